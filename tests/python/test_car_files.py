"""Cars in files: velqo.load_car, velqo.save_car, velqo.CarFileError, velqo.params_digest."""

import math
import pathlib
import random
import struct
import sys

import pytest
import velqo
from velqo_schema import problems as kinds
from velqo_schema import schemas

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

DEFAULT_CAR = pathlib.Path(__file__).resolve().parents[2] / "cars" / "default_1_10"
DEFAULT_DIGEST = "7babfa471934f533"
FIELD_KEYS = [(parts, node) for parts, node in schemas.leaves("car") if "param" in node]


def get(params, field):
    owner, _, name = field.rpartition(".")
    return getattr(getattr(params, owner) if owner else params, name)


def put(params, field, value):
    owner, _, name = field.rpartition(".")
    setattr(getattr(params, owner) if owner else params, name, value)


def fields(params):
    """Every field: doubles as bit patterns (so -0.0 differs from 0.0), enumerators by name."""
    out = {}
    for _, node in FIELD_KEYS:
        value = get(params, node["param"])
        out[node["param"]] = value.name if "members" in node else struct.pack("<d", value).hex()
    return out


def round_trip(params, tmp_path, **keywords):
    return velqo.load_car(velqo.save_car(params, tmp_path / "car", **keywords))


def test_the_shipped_default_car_is_the_defaults():
    loaded = velqo.load_car(DEFAULT_CAR)
    assert fields(loaded) == fields(velqo.VehicleParams())
    assert velqo.params_digest(loaded) == DEFAULT_DIGEST
    assert loaded.provenance == velqo.Provenance.Provisional
    assert velqo.params_digest(velqo.load_car(DEFAULT_CAR / "car.toml")) == DEFAULT_DIGEST


def test_save_car_writes_the_shipped_default_car(tmp_path):
    shipped = (DEFAULT_CAR / "car.toml").read_text(encoding="utf-8")
    source = tomllib.loads(shipped)["source"]
    assert "1/10-scale" in source and "not a measured one" in source
    written = velqo.save_car(velqo.VehicleParams(), tmp_path / "car", source=source)
    assert written == tmp_path / "car" / "car.toml"
    assert written.read_text(encoding="utf-8") == shipped


def test_every_field_has_one_key_and_every_number_a_unit():
    params = velqo.VehicleParams()
    expected = set()
    for name in dir(params):
        if name.startswith("_") or name in ("validate", "wheelbase"):
            continue
        if isinstance(getattr(params, name), velqo.TyreCoefficients):
            tyre = getattr(params, name)
            expected |= {f"{name}.{sub}" for sub in dir(tyre) if not sub.startswith("_")}
        else:
            expected.add(name)
    mapped = [node["param"] for _, node in FIELD_KEYS]
    assert sorted(mapped) == sorted(expected)
    for parts, node in FIELD_KEYS:
        assert ("unit" in node) == (node["type"] == "number"), parts


RANGE_KEYS = ("minimum", "exclusiveMinimum", "maximum", "exclusiveMaximum")


def test_the_schema_gives_each_field_the_units_and_range_of_the_parameter_table():
    table = {entry["name"]: entry for entry in velqo.params_table()}
    assert sorted(node["param"] for _, node in FIELD_KEYS) == sorted(table)
    for parts, node in FIELD_KEYS:
        entry = table[node["param"]]
        assert node.get("unit") == entry.get("unit"), parts
        schema_range = {key: node[key] for key in RANGE_KEYS if key in node}
        assert schema_range == {key: entry[key] for key in RANGE_KEYS if key in entry}, parts


MAX_SUBNORMAL = 2.225073858507201e-308
EDGE_VALUES = [
    ("lsd_preload", -0.0),  # >= 0 lets the negative zero through
    ("regen_current_max", 0.0),
    ("tyre_front.k_mu", 5e-324),  # the smallest subnormal
    ("drag_coeff", MAX_SUBNORMAL),
    ("mass", 0.05),  # the ends of plausible ranges
    ("c_alpha_f", 1e7),
    ("tyre_rear.curvature_e", -10.0),
    ("lf", 0.1 + 0.2),  # 17 significant digits
    ("tyre_front.k_mu", 1 / 3),
    ("torque_per_amp", 1e-6),  # written with an exponent: 1e-06
    ("v_eps", 1.5e-6),
    ("current_max", 65536.0),  # a whole number, written as a float
    ("h_cog", math.nextafter(1.0, 0.0)),
    ("steer_max", math.nextafter(1.5707963267948966, 0.0)),
    ("tyre_front.shape_c", math.nextafter(1.0, 2.0)),
    ("drive_efficiency", 1.0),
    ("layout", velqo.DriveLayout.AllWheelDrive),
    ("differential", velqo.Differential.Lsd),
    ("provenance", velqo.Provenance.Measured),
]


@pytest.mark.parametrize("field, value", EDGE_VALUES, ids=[field for field, _ in EDGE_VALUES])
def test_save_then_load_gives_the_same_bits(tmp_path, field, value):
    params = velqo.VehicleParams()
    put(params, field, value)
    loaded = round_trip(params, tmp_path)
    assert fields(loaded) == fields(params)
    assert velqo.params_digest(loaded) == velqo.params_digest(params)


def random_plausible_double(rng, node):
    """A double in NODE's plausible range, its exponent drawn across the range and
    its 52 mantissa bits at random."""
    low, high = node.get("minimum", -10.0), node.get("maximum", 1e3)
    magnitude = max(abs(low), abs(high), 1e-300)
    tiny = max(
        min(abs(value) for value in (low, high) if value != 0.0) if low or high else 1.0, 1e-6
    )
    value = tiny * (magnitude / tiny) ** rng.random()
    bits = struct.unpack("<Q", struct.pack("<d", value))[0]
    bits = (bits & ~((1 << 52) - 1)) | rng.getrandbits(52)
    value = struct.unpack("<d", struct.pack("<Q", bits))[0]
    return -value if low < 0 and rng.random() < 0.5 else value


def random_valid_params(rng):
    """A valid set with every double drawn with random mantissa bits and exponents
    spanning its plausible range; a field keeps its default when no draw keeps the
    set valid."""
    params = velqo.VehicleParams()
    # Backwards, so the pack voltages are drawn from the ends in: nominal must lie between.
    for _, node in reversed(FIELD_KEYS):
        field = node["param"]
        if "members" in node:
            enumeration = type(get(params, field))
            put(params, field, getattr(enumeration, rng.choice(sorted(node["members"].values()))))
            continue
        kept = get(params, field)
        for _ in range(64):
            candidate = random_plausible_double(rng, node)
            put(params, field, candidate)
            in_range = node.get("minimum", -math.inf) <= candidate <= node.get("maximum", math.inf)
            if in_range and params.validate() is None:
                break
            put(params, field, kept)
    return params


def test_random_valid_sets_round_trip_bit_for_bit(tmp_path):
    rng = random.Random(20240615)
    for index in range(20):
        params = random_valid_params(rng)
        assert params.validate() is None
        loaded = velqo.load_car(velqo.save_car(params, tmp_path / f"car{index}"))
        assert fields(loaded) == fields(params)
        assert velqo.params_digest(loaded) == velqo.params_digest(params)


def edit(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


def write_car(tmp_path, text):
    (tmp_path / "car").mkdir()
    file = tmp_path / "car" / "car.toml"
    file.write_text(text, encoding="utf-8")
    return file


# (what is changed in the shipped file, key path, kind, words the message must hold)
FILE_PROBLEMS = [
    (
        ("mass = 3.5 ", "mass = 3.5\nmas = 3.5 "),
        "chassis.mas",
        kinds.UNKNOWN_KEY,
        "did you mean 'mass'?",
    ),
    (
        ("v_eps = 0.5 ", "# v_eps = 0.5 "),
        "numerics.v_eps",
        kinds.MISSING_KEY,
        "missing; expected a finite number in [1e-06, 1] [m/s]",
    ),
    (
        ("mu_y0 = 1.1 ", 'mu_y0 = "1.1" '),
        "tyres.front.mu_y0",
        kinds.WRONG_TYPE,
        'a text ("1.1"); expected a finite number in [0.01, 10] [-]',
    ),
    (
        ("h_cog = 0.06 ", "h_cog = nan "),
        "chassis.h_cog",
        kinds.NOT_FINITE,
        "nan is not finite; expected a finite number in [0.001, 1.0) [m]",
    ),
    (("v_max = 20.0 ", "v_max = -inf "), "limits.v_max", kinds.NOT_FINITE, "-inf is not finite"),
    (
        ("mass = 3.5 ", "mass = 1" + "0" * 400 + " "),
        "chassis.mass",
        kinds.NOT_FINITE,
        "is not finite",
    ),  # an integer too large for a double
    (
        ("steer_max = 0.4 ", "steer_max = 23 "),
        "steering.steer_max",
        kinds.OUT_OF_RANGE,
        "23 is out of range; expected a finite number in [0.001, 1.5707963267948966) [rad]",
    ),
    (
        ("drive_efficiency = 0.85 ", "drive_efficiency = 1.0000001 "),
        "drivetrain.drive_efficiency",
        kinds.OUT_OF_RANGE,
        "in (0, 1] [-]",
    ),
    (
        ('layout = "2WD_rear"', 'layout = "RWD"'),
        "drivetrain.layout",
        kinds.OUT_OF_RANGE,
        'expected one of "2WD_rear", "2WD_front", "4WD"',
    ),
    (
        ("pack_nominal_v = 11.1 ", "pack_nominal_v = 13.0 "),
        "battery",
        kinds.IMPOSSIBLE,
        "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V] "
        "(pack_v_empty = 9.9, pack_nominal_v = 13.0, pack_v_full = 12.6)",
    ),
    (("[chassis]", "[chassis\n"), "", kinds.UNREADABLE, "not valid TOML"),
]


@pytest.mark.parametrize(
    "change, key, kind, words", FILE_PROBLEMS, ids=[f"{row[2]} {row[1]}" for row in FILE_PROBLEMS]
)
def test_each_kind_of_file_problem(tmp_path, change, key, kind, words):
    file = write_car(tmp_path, edit((DEFAULT_CAR / "car.toml").read_text(), *change))
    with pytest.raises(velqo.CarFileError) as caught:
        velqo.load_car(file.parent)
    [problem] = caught.value.problems
    assert (problem.file, problem.key, problem.kind) == (str(file), key, kind)
    assert words in problem.message
    assert f"{file}: {key or '(whole file)'}: {problem.message}" in str(caught.value)


def test_one_error_lists_every_problem_in_key_order(tmp_path):
    text = (DEFAULT_CAR / "car.toml").read_text()
    for change in [
        ("mass = 3.5 ", "mass = -3.5 "),
        ("[numerics]", "[numerics]\nspeed = 1.0"),
        ("lr = 0.16 ", "lr = true "),
        ("v_eps = 0.5 ", "# v_eps "),
    ]:
        text = edit(text, *change)
    file = write_car(tmp_path, text)
    with pytest.raises(ValueError) as caught:  # CarFileError is a ValueError
        velqo.load_car(file)
    assert isinstance(caught.value, velqo.CarFileError) and caught.value.file == str(file)
    assert [(problem.key, problem.kind) for problem in caught.value.problems] == [
        ("chassis.mass", kinds.OUT_OF_RANGE),
        ("chassis.lr", kinds.WRONG_TYPE),
        ("numerics.v_eps", kinds.MISSING_KEY),
        ("numerics.speed", kinds.UNKNOWN_KEY),
    ]
    assert str(caught.value).startswith(f"{file}: 4 problems:\n  {file}: chassis.mass: ")


def test_integers_are_read_as_doubles(tmp_path):
    file = write_car(
        tmp_path,
        edit((DEFAULT_CAR / "car.toml").read_text(), "current_max = 120.0 ", "current_max = 120 "),
    )
    assert velqo.params_digest(velqo.load_car(file)) == DEFAULT_DIGEST


def test_a_missing_car_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        velqo.load_car(tmp_path)
    with pytest.raises(FileNotFoundError):
        velqo.load_car(tmp_path / "nothing" / "car.toml")


def test_save_car_to_a_named_file_with_a_source(tmp_path):
    file = velqo.save_car(
        velqo.VehicleParams(), tmp_path / "cars" / "mine.toml", source='scales, "2024"\n'
    )
    assert file == tmp_path / "cars" / "mine.toml"
    assert tomllib.loads(file.read_text())["source"] == 'scales, "2024"\n'
    assert velqo.params_digest(velqo.load_car(file)) == DEFAULT_DIGEST
    without_source = velqo.save_car(velqo.VehicleParams(), tmp_path)
    assert "source" not in tomllib.loads(without_source.read_text())


@pytest.mark.parametrize(
    "field, value, key, kind",
    [
        ("mass", math.nan, "chassis.mass", kinds.NOT_FINITE),
        ("v_max", math.inf, "limits.v_max", kinds.NOT_FINITE),
        ("pack_nominal_v", 13.0, "battery", kinds.IMPOSSIBLE),
    ],
)
def test_save_car_refuses_what_load_car_would_refuse(tmp_path, field, value, key, kind):
    params = velqo.VehicleParams()
    put(params, field, value)
    with pytest.raises(velqo.CarFileError) as caught:
        velqo.save_car(params, tmp_path / "car")
    assert [(problem.key, problem.kind) for problem in caught.value.problems] == [(key, kind)]
    assert str(caught.value).startswith(f"{tmp_path / 'car' / 'car.toml'}: not written:")
    assert not (tmp_path / "car").exists()


def test_save_car_refuses_an_enumerator_outside_its_enumeration(tmp_path):
    params = velqo.VehicleParams()
    params.provenance = velqo.Provenance(77)
    with pytest.raises(velqo.CarFileError) as caught:
        velqo.save_car(params, tmp_path / "car")
    assert {problem.key for problem in caught.value.problems} == {"provenance"}
    assert not (tmp_path / "car").exists()


def earlier_car(directory):
    file = directory / "car.toml"
    file.write_text("# an earlier car\n")
    return file


def private_car(directory):
    file = earlier_car(directory)
    file.chmod(0o600)
    return file


def linked_car(directory):
    (directory / "store").mkdir()
    earlier_car(directory / "store")
    (directory / "car.toml").symlink_to(directory / "store" / "car.toml")
    return directory / "store" / "car.toml"


def planted_partial(directory):
    (directory / "victim.txt").write_text("not velqo's")
    (directory / "car.toml.partial").symlink_to(directory / "victim.txt")
    return directory / "car.toml"


@pytest.mark.parametrize(
    "make, mode",
    [(earlier_car, None), (private_car, 0o600), (linked_car, None), (planted_partial, None)],
    ids=["replaced", "mode kept", "link kept", "planted link not followed"],
)
def test_save_car_replaces_the_file_whole_and_safely(tmp_path, make, mode):
    written = make(tmp_path)

    def others():
        return {
            path: path.read_bytes()
            for path in tmp_path.rglob("*")
            if path.is_file() and path.resolve() != written.resolve()
        }

    before = others()
    links = sorted(path for path in tmp_path.rglob("*") if path.is_symlink())
    assert velqo.save_car(velqo.VehicleParams(), tmp_path) == tmp_path / "car.toml"
    assert velqo.params_digest(velqo.load_car(written)) == DEFAULT_DIGEST
    assert sorted(path for path in tmp_path.rglob("*") if path.is_symlink()) == links
    assert others() == before
    if mode is not None:
        assert written.stat().st_mode & 0o777 == mode


def test_a_failed_save_car_leaves_nothing_behind(tmp_path):
    (tmp_path / "car.toml").mkdir()  # the rename over it fails
    with pytest.raises(IsADirectoryError):
        velqo.save_car(velqo.VehicleParams(), tmp_path / "car.toml")
    assert [path.name for path in tmp_path.iterdir()] == ["car.toml"]


def test_save_car_takes_only_a_text_as_source(tmp_path):
    with pytest.raises(TypeError, match="source must be a text or None"):
        velqo.save_car(velqo.VehicleParams(), tmp_path, source=42)


# Values either side of every bound that VehicleParams.validate() knows.
PROBE_VALUES = [
    -1.0,
    -0.0,
    0.0,
    5e-324,
    0.5,
    1.0,
    math.nextafter(1.0, 2.0),
    1.5707963267948966,
    2.0,
    1e300,
]
PACK_VOLTAGES = {"pack_nominal_v", "pack_v_full", "pack_v_empty"}  # also ordered among themselves


NUMBER_KEYS = [(parts, node) for parts, node in FIELD_KEYS if node["type"] == "number"]


@pytest.mark.parametrize("parts, node", NUMBER_KEYS, ids=[".".join(row[0]) for row in NUMBER_KEYS])
def test_the_schema_is_validate_narrowed_to_plausible_ranges(parts, node):
    """Inside its plausible range a key is refused exactly when validate() refuses
    it (a pack voltage also when validate() accepts it: the schema cannot order the
    three); outside, always."""
    document = tomllib.loads((DEFAULT_CAR / "car.toml").read_text())
    for value in PROBE_VALUES:
        table = document
        for part in parts[:-1]:
            table = table[part]
        table[parts[-1]] = value
        schema_accepts = not schemas.document_problems(document, "car", "car.toml")
        params = velqo.VehicleParams()
        put(params, node["param"], value)
        validate_accepts = params.validate() is None
        plausible = node.get("minimum", -math.inf) <= value <= node.get("maximum", math.inf)
        if not plausible:
            assert not schema_accepts, value
        elif node["param"] in PACK_VOLTAGES:
            assert schema_accepts or not validate_accepts, value
        else:
            assert schema_accepts == validate_accepts, value


@pytest.mark.parametrize(
    "key, value",
    [("chassis.mass", 5e-324), ("chassis.mass", 1e6), ("chassis.lf", 1e300), ("limits.v_max", 1e4)],
)
def test_implausible_values_are_refused_with_their_key(key, value):
    document = tomllib.loads((DEFAULT_CAR / "car.toml").read_text())
    table, name = document, key.split(".")[-1]
    for part in key.split(".")[:-1]:
        table = table[part]
    table[name] = value
    problems = schemas.document_problems(document, "car", "car.toml")
    assert [(problem.key, problem.kind) for problem in problems] == [(key, kinds.OUT_OF_RANGE)]


def test_params_digest_is_the_manifest_digest():
    assert velqo.params_digest(velqo.VehicleParams()) == DEFAULT_DIGEST
    params = velqo.VehicleParams()
    params.mass = -1.0
    with pytest.raises(ValueError, match="mass must be positive"):
        velqo.params_digest(params)
