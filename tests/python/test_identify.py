"""Fitting a car to logs: recovery of known cars, honest uncertainty, clear
errors for bad logs, the car file and the command line."""

import importlib.util
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import velqo
from velqo.cli import main

pytest.importorskip("scipy")
pd = pytest.importorskip("pandas")

_EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "identify"


def _load_make_logs():
    spec = importlib.util.spec_from_file_location("make_logs", _EXAMPLE / "make_logs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


make_logs = _load_make_logs()
L1 = velqo.Tier.L1_Bicycle
L2 = velqo.Tier.L2_DoubleTrack


def _car(c_alpha_f, c_alpha_r, izz, mu_y0=1.1):
    car = velqo.VehicleParams()
    car.c_alpha_f, car.c_alpha_r, car.izz = c_alpha_f, c_alpha_r, izz
    car.tyre_front.mu_y0 = car.tyre_rear.mu_y0 = mu_y0
    return car


def _true_value(car, name):
    """The value of free parameter NAME in CAR (a tyre coefficient alone: the front's)."""
    path = f"tyre_front.{name}" if name == "mu_y0" else name
    for part in path.split("."):
        car = getattr(car, part)
    return car


def _noise(scale):
    return {c: (deviation * scale, offset) for c, (deviation, offset) in make_logs.NOISE.items()}


def _logs(car, tier, duration, noise_scale=1.0, seed=1):
    noise = _noise(noise_scale)
    return [
        make_logs.simulate_log(
            car, *make_logs.ramp_steer(duration=duration), noise=noise, seed=seed, tier=tier
        ),
        make_logs.simulate_log(
            car, *make_logs.free_driving(duration=duration), noise=noise, seed=seed + 1, tier=tier
        ),
    ]


# The recovery table: true car, tier, noise (times the example's sensors), free parameters.
RECOVERY = [
    (_car(380.0, 520.0, 0.058), L1, 1.0, "c_alpha_f,c_alpha_r,izz"),
    (_car(380.0, 520.0, 0.058), L1, 4.0, "c_alpha_f,c_alpha_r,izz"),
    (_car(500.0, 400.0, 0.042), L1, 1.0, "c_alpha_f,c_alpha_r,izz"),
    (_car(380.0, 520.0, 0.058, 0.95), L2, 1.0, "c_alpha_f,c_alpha_r,izz,mu_y0"),
    (_car(460.0, 430.0, 0.047, 1.25), L2, 2.0, "c_alpha_f,c_alpha_r,izz,mu_y0"),
]


@pytest.mark.parametrize(("truth", "tier", "noise", "free"), RECOVERY)
def test_fit_recovers_the_true_car_within_its_95_percent_intervals(truth, tier, noise, free):
    result = velqo.identify(
        _logs(truth, tier, 20.0, noise), velqo.VehicleParams(), free=free, tier=tier
    )
    for estimate in result.estimates:
        true_value = _true_value(truth, estimate.name)
        low, high = estimate.interval
        assert low <= true_value <= high, (estimate, true_value)
        assert estimate.standard_error < 0.1 * abs(estimate.value)
    assert result.params.provenance == velqo.Provenance.Identified


def test_intervals_shrink_as_the_logs_get_longer():
    truth = _car(380.0, 520.0, 0.058)
    errors = []
    for duration in (8.0, 32.0):
        logs = _logs(truth, L1, duration)
        result = velqo.identify(
            logs, velqo.VehicleParams(), free="c_alpha_f,c_alpha_r,izz", tier=L1
        )
        errors.append(result.standard_errors)
    for name in errors[0]:
        # Four times the samples: about half the standard error.
        assert errors[1][name] < 0.7 * errors[0][name], name


def test_a_parameter_the_logs_do_not_excite_gets_a_large_error_and_a_warning():
    # Gentle steering at low lateral acceleration never nears the friction peak.
    # The parameters not fitted are the starting car's, as they must be.
    truth = _car(380.0, 455.0, 0.05, 0.95)
    time = np.arange(1500) / 100.0
    steer = 0.02 * np.sin(2.0 * np.pi * 0.5 * time)
    log = make_logs.simulate_log(truth, time, steer, np.full(time.size, 3.0), seed=5)
    with pytest.warns(velqo.PoorlyDeterminedWarning, match="mu_y0 is poorly determined"):
        result = velqo.identify([log], velqo.VehicleParams(), free="c_alpha_f,mu_y0")
    stiffness, mu = result.estimates
    assert mu.standard_error > 0.25 * mu.value
    mu_row = result.table().splitlines()[2]
    assert mu_row.startswith("mu_y0") and mu_row.endswith("(poorly determined)")
    assert not stiffness.poorly_determined
    assert stiffness.standard_error < 0.05 * stiffness.value
    assert stiffness.interval[0] <= 380.0 <= stiffness.interval[1]


def test_a_parameter_the_model_does_not_read_is_not_determined_and_spoils_no_other():
    # L1 never reads ixx: its column of the Jacobian is zero.
    logs = _logs(_car(380.0, 455.0, 0.05), L1, 6.0)
    with pytest.warns(velqo.PoorlyDeterminedWarning, match="ixx is not determined by these logs"):
        result = velqo.identify(logs, velqo.VehicleParams(), free="c_alpha_f,ixx", tier=L1)
    stiffness, ixx = result.estimates
    assert ixx.standard_error == math.inf and ixx.value == velqo.VehicleParams().ixx
    assert abs(stiffness.value - 380.0) < 3.0 * stiffness.standard_error < 0.05 * 380.0


def test_the_same_logs_give_the_same_fit_bit_for_bit_for_any_thread_count(tmp_path):
    truth = _car(380.0, 520.0, 0.058)
    paths = []
    for i, log in enumerate(_logs(truth, L2, 6.0)):
        paths.append(tmp_path / f"log{i}.parquet")
        log.to_parquet(paths[-1], index=False)
    fits = [
        velqo.identify(paths, velqo.VehicleParams(), free="c_alpha_f,mu_y0,izz", threads=threads)
        for threads in (1, 2)
    ]
    for first, second in zip(fits[0].estimates, fits[1].estimates):
        assert first.value.hex() == second.value.hex(), first.name
        assert first.standard_error.hex() == second.standard_error.hex(), first.name
    assert fits[0].logs == fits[1].logs


def _good_log():
    time = np.arange(300) / 100.0
    return pd.DataFrame(
        {
            "time": time,
            "steer_cmd": 0.05 * np.sin(time),
            "accel_cmd": np.zeros(time.size),
            "vx": np.full(time.size, 3.0),
            "yaw_rate": np.zeros(time.size),
        }
    )


def _set(column, row, value):
    def change(table):
        table.loc[row, column] = value

    return change


BAD_LOGS = [
    ("unsorted times", _set("time", 40, 0.2), "'time'", "not sorted"),
    ("repeated time", _set("time", 40, 0.39), "'time'", "repeated at row 40"),
    ("NaN", _set("yaw_rate", 17, math.nan), "'yaw_rate'", "nan at row 17"),
    (
        "missing column",
        lambda t: t.drop(columns="accel_cmd", inplace=True),
        "'accel_cmd'",
        "missing",
    ),
    (
        "steer in degrees",
        lambda t: t.__setitem__("steer_cmd", t["steer_cmd"] * 57.3),
        "'steer_cmd'",
        "degrees",
    ),
    ("uneven samples", _set("time", 40, 0.403), "'time'", "not evenly spaced"),
    ("no speed", lambda t: t.drop(columns="vx", inplace=True), "'vx'", "needs a speed"),
]


@pytest.mark.parametrize(("case", "change", "column", "message"), BAD_LOGS)
def test_a_bad_log_is_refused_naming_the_file_and_the_column(
    tmp_path, case, change, column, message
):
    table = _good_log()
    change(table)
    path = tmp_path / "bad.csv"
    table.to_csv(path, index=False)
    with pytest.raises(velqo.LogError) as raised:
        velqo.load_log(path)
    text = str(raised.value)
    assert str(path) in text and column in text and message in text, text
    with pytest.raises(velqo.LogError, match=r"DataFrame 0: column"):
        velqo.identify([table], velqo.VehicleParams(), free="c_alpha_f")


def _slow_log():
    table = _good_log()
    table["vx"] = 0.5
    return table


REFUSED = [
    ({"free": "c_alpha"}, "unknown free parameter 'c_alpha'; one of: mass"),
    ({"free": "izz,izz"}, "free parameter 'izz' is named twice"),
    ({"free": "izz", "logs": [_slow_log()]}, "at or above 1.0 m/s in the logs; nothing"),
    ({"free": "izz", "held_out": [_slow_log()]}, "at or above 1.0 m/s in the held-out logs"),
    ({"free": "izz", "tier": velqo.Tier.L0_Kinematic}, "cannot fit the tier L0_Kinematic"),
]


@pytest.mark.parametrize(("arguments", "message"), REFUSED)
def test_a_fit_that_cannot_be_made_is_refused_before_it_starts(arguments, message):
    arguments = {"logs": [_good_log()], **arguments}
    with pytest.raises(ValueError, match=message):
        velqo.identify(car=velqo.VehicleParams(), **arguments)


def test_the_identified_car_file_loads_and_passes_the_schema_check(tmp_path):
    truth = _car(380.0, 520.0, 0.058)
    logs = []
    for i, log in enumerate(_logs(truth, L1, 8.0)):
        logs.append(tmp_path / f"log{i}.csv")
        log.to_csv(logs[-1], index=False)
    result = velqo.identify(logs, velqo.VehicleParams(), free="c_alpha_f,izz", tier=L1)
    file = result.save_car(tmp_path / "car")
    loaded = velqo.load_car(file)
    assert loaded.provenance == velqo.Provenance.Identified
    assert loaded.c_alpha_f == result.params.c_alpha_f and loaded.izz == result.params.izz
    text = file.read_text()
    for name, digest in result.logs:
        assert pathlib.Path(name).name in text and digest in text
    check = subprocess.run(
        [sys.executable, "-m", "velqo_schema", "check", str(tmp_path / "car")],
        capture_output=True,
        text=True,
    )
    assert check.returncode == 0, check.stdout + check.stderr


def test_command_prints_the_table_and_writes_car_table_and_picture(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    truth = _car(380.0, 520.0, 0.058)
    ramp, free = _logs(truth, L1, 8.0)
    ramp.to_parquet(tmp_path / "ramp.parquet", index=False)
    free.to_parquet(tmp_path / "free.parquet", index=False)
    out = tmp_path / "out"
    status = main(
        [
            "identify",
            str(tmp_path / "ramp.parquet"),
            "--held-out",
            str(tmp_path / "free.parquet"),
            "--car",
            str(_EXAMPLE.parents[1] / "cars" / "default_1_10"),
            "--free",
            "c_alpha_f,c_alpha_r",
            "--tier",
            "L1_Bicycle",
            "--out",
            str(out),
        ]
    )
    printed = capsys.readouterr().out
    assert status == 0
    assert "95 % interval" in printed and "held out" in printed and "c_alpha_r" in printed
    assert velqo.load_car(out).provenance == velqo.Provenance.Identified
    assert (out / "identification.png").stat().st_size > 0
    assert (out / "identification.txt").read_text().startswith("parameter")


def test_command_refuses_a_bad_log_with_one_line_and_status_2(tmp_path, capsys):
    table = _good_log()
    table.loc[5, "time"] = table.loc[4, "time"]
    table.to_csv(tmp_path / "bad.csv", index=False)
    status = main(
        ["identify", str(tmp_path / "bad.csv"), "--car", "x", "--free", "izz", "--out", "o"]
    )
    assert status == 2
    assert "bad.csv: column 'time'" in capsys.readouterr().err


def test_the_shipped_example_recovers_its_true_car(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    spec = importlib.util.spec_from_file_location("recover", _EXAMPLE / "recover_true_car.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    assert example.main(tmp_path) == 0, capsys.readouterr().out
    assert velqo.load_car(tmp_path).provenance == velqo.Provenance.Identified
