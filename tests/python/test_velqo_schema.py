"""velqo_schema: the shipped schemas and rules, check(), and python -m velqo_schema check."""

import pathlib
import subprocess
import sys
from importlib import resources

import jsonschema
import pytest
import velqo_schema
from velqo_schema import problems as kinds
from velqo_schema import rules

DEFAULT_CAR = pathlib.Path(__file__).resolve().parents[2] / "cars" / "default_1_10"
EXAMPLE_CLASS = "Example 1/10 electric, 3 cells"


def run_check(*args, cwd):
    # Run outside the source tree, so the schema and rules come from the installed package.
    return subprocess.run(
        [sys.executable, "-m", "velqo_schema", "check", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
    )


def car_with(tmp_path, *changes, name="car"):
    text = (DEFAULT_CAR / "car.toml").read_text()
    for old, new in changes:
        assert old in text, old
        text = text.replace(old, new, 1)
    (tmp_path / name).mkdir()
    (tmp_path / name / "car.toml").write_text(text)
    return tmp_path / name


@pytest.mark.parametrize("name", ["car", "rules"])
def test_the_shipped_schemas_are_draft_2020_12(name):
    schema = velqo_schema.schema(name)
    assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    jsonschema.Draft202012Validator.check_schema(schema)


def test_the_shipped_example_class_says_it_is_an_example():
    assert "example_1_10" in rules.shipped()
    example = rules.load("example_1_10")
    assert example.example is True and example.name == EXAMPLE_CLASS
    text = resources.files("velqo_schema").joinpath("rules", "example_1_10.toml").read_text()
    assert "not the rules of any real" in text
    assert example.allowed == {("drivetrain", "layout"): ["2WD_rear", "4WD"]}
    assert set(example.limits) == {
        ("chassis", "mass"),
        ("chassis", "wheelbase"),
        ("chassis", "track_front"),
        ("chassis", "track_rear"),
        ("chassis", "h_cog"),
        ("drivetrain", "current_max"),
        ("battery", "pack_v_full"),
    }


def test_check_returns_problems_and_rule_violations():
    assert velqo_schema.check(DEFAULT_CAR) == []
    assert velqo_schema.check(DEFAULT_CAR / "car.toml", rules="example_1_10") == []


def test_rules_skip_keys_the_schema_already_rejects(tmp_path):
    car = car_with(tmp_path, ("lf = 0.16 ", "lf = -0.16 "), ("mass = 3.5 ", "mass = 4.5 "))
    found = velqo_schema.check(car, rules="example_1_10")
    assert [(problem.key, problem.kind) for problem in found] == [
        ("chassis.lf", kinds.OUT_OF_RANGE),
        ("chassis.mass", kinds.RULE),  # but no wheelbase rule: lf is already wrong
    ]
    assert found[1].message == f"4.5 kg is above the maximum 4.0 kg of class {EXAMPLE_CLASS!r}"


def test_command_line_clean_car_exits_0(tmp_path):
    for extra in [(), ("--rules", "example_1_10")]:
        result = run_check(DEFAULT_CAR, *extra, cwd=tmp_path)
        assert (result.returncode, result.stderr) == (0, "")
        clean = f"{DEFAULT_CAR / 'car.toml'}: no problems; checked against the schema"
        assert result.stdout.startswith(clean)
    assert EXAMPLE_CLASS in result.stdout


def test_command_line_prints_every_violation_with_its_key_and_exits_1(tmp_path):
    car = car_with(
        tmp_path,
        ("mass = 3.5 ", "mass = 4.5 "),
        ("lr = 0.16 ", "lr = 0.2 "),
        ('layout = "2WD_rear"', 'layout = "2WD_front"'),
        ("izz = 0.05 ", "izz = 0.05\nyaw_inertia = 0.05"),
        ("current_max = 120.0 ", "current_max = 150.5 "),
    )
    result = run_check(car, "--rules", "example_1_10", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (1, "")
    file = car / "car.toml"
    assert result.stdout.splitlines() == [
        f"{file}: chassis.yaw_inertia: unknown key; chassis holds: source, mass, izz, ixx, iyy, "
        "lf, lr, track_front, track_rear, h_cog",
        f'{file}: drivetrain.layout: "2WD_front" is not allowed in class {EXAMPLE_CLASS!r}; '
        'allowed: "2WD_rear", "4WD"',
        f"{file}: chassis.mass: 4.5 kg is above the maximum 4.0 kg of class {EXAMPLE_CLASS!r}",
        f"{file}: chassis.lf + chassis.lr: wheelbase 0.36 m is above the maximum 0.35 m of class "
        f"{EXAMPLE_CLASS!r}",
        f"{file}: drivetrain.current_max: 150.5 A is above the maximum 150.0 A of class "
        f"{EXAMPLE_CLASS!r}",
    ]


def test_command_line_takes_a_rules_file_by_path(tmp_path):
    mine = tmp_path / "club.toml"
    mine.write_text(
        '[class]\nname = "Club"\nexample = false\n[limits.tyres.front]\nmu_y0 = { max = 1.0 }\n'
    )
    result = run_check(DEFAULT_CAR, "--rules", mine, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == (
        f"{DEFAULT_CAR / 'car.toml'}: tyres.front.mu_y0: 1.1 is above the "
        "maximum 1.0 of class 'Club'\n"
    )


@pytest.mark.parametrize(
    "car, rules_text, says",
    [
        ("nothing", None, "cannot read {tmp}/nothing: No such file or directory"),
        ("broken", None, "{tmp}/broken/car.toml is not valid TOML: "),
        ("car", "[class\n", "{tmp}/rules.toml is not valid TOML: "),
        (
            "car",
            '[class]\nname = "X"\nexample = false\n[limits.chassis]\nweight = { max = 4 }\n',
            "unusable rules file {tmp}/rules.toml: limits.chassis.weight: not a number key of a "
            "car file",
        ),
        (
            "car",
            '[class]\nname = "X"\n[limits.chassis]\nmass = { max = "4 kg" }\n',
            "unusable rules file {tmp}/rules.toml: class.example: missing; expected true or false "
            "(and 1 more)",
        ),
        (
            "car",
            '[class]\nname = "X"\nexample = false\n[limits.chassis]\n'
            "mass = { min = 4.0, max = 1.5 }\n",
            "unusable rules file {tmp}/rules.toml: limits.chassis.mass: min 4.0 is above max 1.5",
        ),
    ],
    ids=[
        "missing car",
        "car not TOML",
        "rules not TOML",
        "rules with an unknown key",
        "rules wrongly typed",
        "rules with min above max",
    ],
)
def test_command_line_unusable_input_exits_2_with_one_line(tmp_path, car, rules_text, says):
    car_with(tmp_path)
    (tmp_path / "broken").mkdir()
    (tmp_path / "broken" / "car.toml").write_text("[chassis\n")
    extra = ()
    if rules_text is not None:
        (tmp_path / "rules.toml").write_text(rules_text)
        extra = ("--rules", tmp_path / "rules.toml")
    result = run_check(tmp_path / car, *extra, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.count("\n") == 1
    assert result.stderr.startswith("velqo_schema: " + says.format(tmp=tmp_path)), result.stderr


def test_command_line_usage_errors_exit_2(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "velqo_schema"], capture_output=True, text=True, cwd=tmp_path
    )
    assert result.returncode == 2 and result.stderr.startswith("velqo_schema: error: ")
