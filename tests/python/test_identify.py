"""Fitting a car to logs: recovery of known cars, honest uncertainty, clear
errors for bad logs, the car file and the command line."""

import importlib.util
import json
import math
import pathlib
import signal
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
        # The classic errors follow the information alone; the robust ones, found from
        # the spread over a dozen segments at 8 s, scatter by about a fifth on top.
        result = velqo.identify(
            logs,
            velqo.VehicleParams(),
            free="c_alpha_f,c_alpha_r,izz",
            tier=L1,
            uncertainty="classic",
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


def test_a_profile_interval_is_the_straight_line_one_where_the_model_is_straight():
    truth = _car(380.0, 520.0, 0.058)
    result = velqo.identify(
        _logs(truth, L1, 20.0),
        velqo.VehicleParams(),
        free="c_alpha_f,c_alpha_r,izz",
        tier=L1,
        profile="izz, c_alpha_f",
    )
    stiffness, rear, inertia = result.estimates
    assert rear.profile_interval is None
    for estimate in (stiffness, inertia):
        half = estimate.interval[1] - estimate.value
        for end, straight in zip(estimate.profile_interval, estimate.interval):
            assert abs(end - straight) < 0.05 * half, estimate
    assert "95 % profile interval" in result.table()


@pytest.mark.filterwarnings("ignore::velqo.PoorlyDeterminedWarning")
def test_a_profile_interval_follows_the_residuals_where_the_straight_line_misleads():
    # Gentle steering never nears the friction peak: any friction above what the
    # turns use fits as well, which the straight line at the optimum cannot see.
    truth = _car(380.0, 455.0, 0.05, 0.95)
    time = np.arange(1500) / 100.0
    steer = 0.02 * np.sin(2.0 * np.pi * 0.5 * time)
    log = make_logs.simulate_log(truth, time, steer, np.full(time.size, 3.0), seed=5)
    result = velqo.identify([log], velqo.VehicleParams(), free="c_alpha_f,mu_y0", profile="mu_y0")
    mu = result.estimates[1]
    low, high = mu.profile_interval
    assert low <= 0.95 <= high and high > 4.0 * mu.interval[1]


@pytest.mark.parametrize("name", ["ixx", "lsd_preload"])
def test_a_parameter_the_model_does_not_read_is_refused_before_the_fit(name):
    # L1 reads neither ixx nor lsd_preload: their columns of the Jacobian are zero.
    logs = _logs(_car(380.0, 455.0, 0.05), L1, 6.0)
    with pytest.raises(ValueError, match=f"'{name}' does not change what the L1_Bicycle model"):
        velqo.identify(logs, velqo.VehicleParams(), free=f"c_alpha_f,{name}", tier=L1)


def test_a_change_from_a_start_of_zero_is_shown_as_a_dash():
    from velqo.identify import ParameterEstimate

    car = velqo.VehicleParams()
    estimate = ParameterEstimate("lsd_preload", "drivetrain.lsd_preload", "N m", 0.0, 0.02, 0.001)
    result = velqo.Identification(
        params=car,
        start=car,
        tier=L2,
        estimates=[estimate],
        correlation=np.eye(1),
        sensor_offsets={},
        rms={"vx": 0.01},
        held_out_rms={},
        logs=[],
        held_out_logs=[],
        segment_count=1,
        evaluations=1,
        seconds=0.1,
    )
    row = result.table().splitlines()[1]
    assert row.endswith(" -") and "nan" not in row, row


@pytest.mark.filterwarnings("ignore:the fixed mass")  # c_alpha_r is fixed wrong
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
        return table

    return change


BAD_LOGS = [
    ("unsorted times", _set("time", 40, 0.2), "'time'", "not sorted"),
    ("repeated time", _set("time", 40, 0.39), "'time'", "repeated at row 40"),
    ("NaN", _set("yaw_rate", 17, math.nan), "'yaw_rate'", "nan at row 17"),
    (
        "missing column",
        lambda t: t.drop(columns="accel_cmd"),
        "'accel_cmd'",
        "missing",
    ),
    (
        "steer in degrees",
        lambda t: t.assign(steer_cmd=t["steer_cmd"] * 57.3),
        "'steer_cmd'",
        "degrees",
    ),
    ("uneven samples", _set("time", 40, 0.403), "'time'", "not evenly spaced"),
    ("no speed", lambda t: t.drop(columns="vx"), "'vx'", "needs a speed"),
    (
        "milliseconds",
        lambda t: t.assign(time=t["time"] * 1e3),
        "'time'",
        "median sample interval 10 s is longer than 1 s; it looks like milliseconds (10 ms)",
    ),
    (
        "epoch nanoseconds",
        lambda t: t.assign(time=1.7e18 + t["time"] * 1e9),
        "'time'",
        "it looks like nanoseconds (10 ms)",
    ),
    (
        "hours",
        lambda t: t.assign(time=t["time"] / 3600.0),
        "'time'",
        "is shorter than 0.0001 s; it looks like hours (10 ms)",
    ),
    ("1e300", _set("vx", 3, 1e300), "'vx'", "1e+300 at row 3 is beyond any small car's"),
    ("infinite", _set("accel_cmd", 9, -math.inf), "'accel_cmd'", "-inf at row 9"),
    (
        "misspelt channel",
        lambda t: t.rename(columns={"yaw_rate": "yawrate"}),
        "'yawrate'",
        "is not a log column (did you mean 'yaw_rate'?)",
    ),
    (
        "misspelt command",
        lambda t: t.rename(columns={"steer_cmd": "Steer_Cmd"}),
        "'Steer_Cmd'",
        "did you mean 'steer_cmd'?",
    ),
]


@pytest.mark.parametrize(("case", "change", "column", "message"), BAD_LOGS)
def test_a_bad_log_is_refused_naming_the_file_and_the_column(
    tmp_path, case, change, column, message
):
    table = change(_good_log())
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
    *(
        ({"free": "izz", "segment_duration": value}, f"segment_duration must be a positive {v}")
        for value, v in ((0.0, "finite number of seconds, not 0.0"), (-1.0, ""), (math.nan, ""))
    ),
    ({"free": "izz", "segment_duration": 0.004}, "0.004 s is shorter than the sample interval"),
    ({"free": "izz", "min_speed": math.inf}, "min_speed must be a finite number"),
    *(
        ({"free": "izz", "sample_interval_range": value}, "sample_interval_range must be")
        for value in ((1.0, 0.1), (0.0, 1.0), (1e-4,), (1e-4, math.inf))
    ),
    ({"free": "izz", "logs": [_good_log()] * 2}, "DataFrame 1 is the log DataFrame 0 again"),
    ({"free": "izz", "held_out": [_good_log()]}, "the held-out log DataFrame 1 is the fitted log"),
    ({"free": "izz", "max_samples": 299}, "DataFrame 0: column 'time': 300 samples; a fit takes"),
    ({"free": "c_alpha"}, "unknown free parameter 'c_alpha'; one of: mass"),
    ({"free": "izz,izz"}, "free parameter 'izz' is named twice"),
    ({"free": "izz", "profile": "c_alpha_f"}, "profile: 'c_alpha_f' is not a free parameter"),
    ({"free": "izz", "logs": [_slow_log()]}, "at or above 1.0 m/s in the logs; nothing"),
    ({"free": "izz", "held_out": [_slow_log()]}, "at or above 1.0 m/s in the held-out logs"),
    ({"free": "izz", "sensor_offsets": ["yaw_rat"]}, "'yaw_rat' is not a measured channel"),
    ({"free": "izz", "sensor_offsets": ["gyro"]}, "the channels are vx, vy, yaw_rate, ax, ay"),
    ({"free": "izz", "tier": "L3"}, "tier must be one of L1_Bicycle, L2_DoubleTrack, got 'L3'"),
    ({"free": "izz", "revision": 2}, "revision must be one of R1, R2, got 2"),
    ({"free": "izz", "uncertainty": "sandwitch"}, "did you mean 'sandwich'?"),
    ({"free": "izz", "resamples": 1}, "resamples must be a whole number of at least 2"),
    ({"free": "izz", "jacobian": "exakt"}, "did you mean 'exact'?"),
    (
        {"free": "izz", "tier": velqo.Tier.L0_Kinematic},
        "tier must be one of L1_Bicycle, L2_DoubleTrack, got L0_Kinematic",
    ),
]


@pytest.mark.parametrize(("arguments", "message"), REFUSED)
def test_a_fit_that_cannot_be_made_is_refused_before_it_starts(arguments, message):
    arguments = {"logs": [_good_log()], **arguments}
    with pytest.raises(ValueError, match=message):
        velqo.identify(car=velqo.VehicleParams(), **arguments)


@pytest.mark.filterwarnings("ignore:the fixed mass")  # c_alpha_r is fixed wrong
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
            "--profile",
            "c_alpha_r",
            "--out",
            str(out),
        ]
    )
    printed = capsys.readouterr().out
    assert status == 0
    assert "95 % interval" in printed and "held out" in printed and "c_alpha_r" in printed
    assert "95 % profile interval" in printed
    assert velqo.load_car(out).provenance == velqo.Provenance.Identified
    assert (out / "identification.png").stat().st_size > 0
    assert (out / "identification.txt").read_text().startswith("parameter")
    page = (out / "identification.md").read_text()
    assert "## Does the model fit?" in page and "](identification.png)" in page
    correlation = (out / "correlation.csv").read_text().splitlines()
    assert correlation[0] == "parameter,c_alpha_f,c_alpha_r"
    assert correlation[1].startswith("c_alpha_f,1.0,")
    assert len(json.loads((out / "uncertainty.json").read_text())["covariance"]) == 2
    # What the command wrote it may replace; nothing is left beside it.
    assert sorted(path.name for path in out.iterdir()) == [
        ".velqo-files.json",
        "car.toml",
        "correlation.csv",
        "covariance.csv",
        "identification.md",
        "identification.png",
        "identification.txt",
        "uncertainty.json",
    ]

    def again(car, into):
        ramp = str(tmp_path / "ramp.parquet")
        arguments = [ramp, "--car", str(car), "--free", "izz", "--tier", "L1_Bicycle"]
        return main(["identify", *arguments, "--out", str(into)])

    assert again(out, out) == 2  # the starting car itself
    assert again(out, tmp_path / "again") == 0
    assert again(tmp_path / "again", out) == 0
    assert sorted(path.name for path in tmp_path.iterdir()) == [
        "again",
        "free.parquet",
        "out",
        "ramp.parquet",
    ]


def test_command_refuses_a_bad_log_with_one_line_and_status_2(tmp_path, capsys):
    table = _good_log()
    table.loc[5, "time"] = table.loc[4, "time"]
    table.to_csv(tmp_path / "bad.csv", index=False)
    status = main(
        ["identify", str(tmp_path / "bad.csv"), "--car", "x", "--free", "izz", "--out", "o"]
    )
    assert status == 2
    assert "bad.csv: column 'time'" in capsys.readouterr().err


@pytest.fixture
def inputs(tmp_path):
    """A good log and a car directory on disk, in TMP_PATH/in."""
    folder = tmp_path / "in"
    folder.mkdir()
    _good_log().to_csv(folder / "good.csv", index=False)
    velqo.save_car(velqo.VehicleParams(), folder / "car")
    return folder / "good.csv", folder / "car"


def _listing(root):
    return sorted(str(path.relative_to(root)) for path in root.rglob("*"))


def _refused(tmp_path, capsys, arguments):
    """Runs the command with ARGUMENTS, asserts status 2, one line on the error stream
    and nothing written or changed under TMP_PATH; returns that line."""
    before = _listing(tmp_path)
    status = main(["identify", *map(str, arguments)])
    captured = capsys.readouterr()
    assert status == 2 and captured.out == ""
    assert len(captured.err.splitlines()) == 1, captured.err
    assert _listing(tmp_path) == before
    return captured.err


def _file(path):
    path.write_text("not a directory")
    return path


def _foreign(path):
    path.mkdir()
    (path / "notes.txt").write_text("mine")
    return path


OUT_REFUSED = [
    (lambda t: _foreign(t / "mine"), "mine holds files velqo did not write"),
    (lambda t: t / "in" / "car", "is the starting car ("),
    (lambda t: t / "in", "holds the starting car"),
    (lambda t: _file(t / "file.txt"), "file.txt exists and is not a directory"),
    (lambda t: t / "fitted.toml", "names a car file; give a directory"),
    (lambda t: _file(t / "file.txt") / "out", "file.txt: it is not a directory"),
    (lambda t: pathlib.Path("/proc/velqo-out"), "cannot write into /proc: "),
]


@pytest.mark.parametrize(("out", "words"), OUT_REFUSED)
def test_command_refuses_an_out_it_may_not_write_before_the_fit(
    tmp_path, capsys, inputs, out, words
):
    log, car = inputs
    out = out(tmp_path)
    err = _refused(tmp_path, capsys, [log, "--car", car, "--free", "izz", "--out", out])
    assert err.startswith("velqo identify: error: ") and words in err, err


REPEATED = [
    (lambda log, copy: [log, log], "(the same file); give each log once"),
    (lambda log, copy: [log, log.parent / "." / log.name], "(the same file); give each"),
    (lambda log, copy: [log, copy], "is the log {log} again (the same content, sha256 "),
    (lambda log, copy: [log, "--held-out", copy], "the held-out log {copy} is the fitted log"),
    (lambda log, copy: [log, "--held-out", log], "a log held out must be one the fit does not"),
]


@pytest.mark.parametrize(("logs", "words"), REPEATED)
def test_command_refuses_a_log_given_twice(tmp_path, capsys, inputs, logs, words):
    log, car = inputs
    copy = tmp_path / "in" / "copy.csv"
    copy.write_bytes(log.read_bytes())
    arguments = [*logs(log, copy), "--car", car, "--free", "izz", "--out", tmp_path / "out"]
    err = _refused(tmp_path, capsys, arguments)
    assert words.format(log=log, copy=copy) in err, err


@pytest.mark.parametrize(
    ("option", "value", "words"),
    [
        ("--segment", "0", "argument --segment: must be a positive finite number of seconds"),
        ("--segment", "-1", "must be a positive finite number of seconds, not -1"),
        ("--segment", "nan", "must be a positive finite number of seconds, not nan"),
        ("--segment", "inf", "must be a positive finite number of seconds, not inf"),
        ("--segment", "one", "argument --segment: 'one' is not a number"),
        ("--min-speed", "nan", "argument --min-speed: must be a finite number, not nan"),
        ("--sample-interval-range", "0.001", "must be LOW,HIGH in seconds"),
        ("--sample-interval-range", "0,1", "must have 0 < LOW <= HIGH"),
        ("--max-samples", "0", "argument --max-samples: must be at least 1, not 0"),
    ],
)
def test_command_refuses_an_option_out_of_range_in_one_line(
    tmp_path, capsys, inputs, option, value, words
):
    log, car = inputs
    arguments = [log, "--car", car, "--free", "izz", "--out", tmp_path / "out", option, value]
    before = _listing(tmp_path)
    with pytest.raises(SystemExit) as exited:
        main(["identify", *map(str, arguments)])
    err = capsys.readouterr().err
    assert exited.value.code == 2 and len(err.splitlines()) == 1 and words in err, err
    assert _listing(tmp_path) == before


@pytest.mark.parametrize(("suffix", "words"), [("csv", "more than 100"), ("parquet", "300")])
def test_command_refuses_a_log_too_long_before_reading_it_all(
    tmp_path, capsys, inputs, suffix, words
):
    _, car = inputs
    table = tmp_path / "in" / f"log.{suffix}"
    getattr(_good_log(), f"to_{suffix}")(table, index=False)
    arguments = [table, "--car", car, "--free", "izz", "--out", tmp_path / "out"]
    err = _refused(tmp_path, capsys, [*arguments, "--max-samples", "100"])
    assert f"{table}: column 'time': {words} samples; a fit takes at most 100 samples" in err


def test_ctrl_c_during_a_fit_prints_one_line_exits_130_and_writes_nothing(tmp_path):
    # Four copies of the example's free driving, one after another: a fit of some seconds.
    free = pd.read_parquet(_EXAMPLE / "free.parquet")
    copies = [free.assign(time=free["time"] + 60.0 * k) for k in range(4)]
    pd.concat(copies).to_parquet(tmp_path / "long.parquet", index=False)
    command = [sys.executable, "-m", "velqo", "identify", "long.parquet", "--out", "out"]
    command += ["--car", str(_EXAMPLE.parents[1] / "cars" / "default_1_10")]
    command += ["--free", "c_alpha_f,c_alpha_r,izz,mu_y0"]
    process = subprocess.Popen(
        command, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        first = process.stderr.readline()  # the first progress line: the fit is running
        assert first.startswith("velqo identify: fitting: "), first
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 130, err
    lines = [
        line for line in err.splitlines() if line and not line.startswith("velqo identify: fitting")
    ]
    assert lines == ["velqo identify: interrupted; nothing was written; out is as it was"]
    assert out == "" and _listing(tmp_path) == ["long.parquet"]


def test_the_shipped_example_recovers_its_true_car(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    spec = importlib.util.spec_from_file_location("recover", _EXAMPLE / "recover_true_car.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    assert example.main(tmp_path) == 0, capsys.readouterr().out
    assert velqo.load_car(tmp_path).provenance == velqo.Provenance.Identified
