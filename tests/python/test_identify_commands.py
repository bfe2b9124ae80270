"""The commands as the fit replays them: held or linear between samples, a steer
trim and an input delay fitted, and the option's refusals."""

import importlib.util
import math
import pathlib
import warnings

import numpy as np
import pytest
import velqo

pytest.importorskip("scipy")
pd = pytest.importorskip("pandas")

_EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "identify"
_spec = importlib.util.spec_from_file_location("make_logs", _EXAMPLE / "make_logs.py")
make_logs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_logs)
L1 = velqo.Tier.L1_Bicycle
_STATE = {name: i for i, name in enumerate(velqo.STATE_FIELDS)}


def _truth():
    car = velqo.VehicleParams()
    car.c_alpha_f, car.c_alpha_r, car.izz = 380.0, 520.0, 0.058
    return car


def _fit(log, free, **options):
    """The fit from the default car with the true yaw inertia."""
    start = velqo.VehicleParams()
    start.izz = 0.058
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", velqo.PoorlyDeterminedWarning)
        warnings.simplefilter("ignore", velqo.ModelMismatchWarning)
        return velqo.identify(log, start, free=free, tier=L1, **options)


def test_a_steer_trim_and_an_input_delay_are_recovered():
    # The car steers 0.01 rad more than logged, on the command logged 30 ms earlier.
    time, steer, speed = make_logs.free_driving(duration=24.0)
    log = make_logs.simulate_log(_truth(), time, steer + 0.01, speed, tier=L1)
    log["steer_cmd"] = np.concatenate([steer[3:], np.full(3, steer[-1])])
    log = log.iloc[:-3]
    result = _fit(log, ["c_alpha_f", "c_alpha_r", "steer_offset", "input_delay"])
    found = {e.name: e for e in result.estimates}
    for name, truth in (("steer_offset", 0.01), ("c_alpha_f", 380.0)):
        e = found[name]
        assert abs(e.value - truth) < 3.0 * e.standard_error, (name, e.value, e.standard_error)
    # A delay of whole samples sits where the replayed commands have a kink in the
    # delay, which the optimiser reaches to within a small part of a model step.
    assert abs(found["input_delay"].value - 0.03) < 1e-3
    assert found["input_delay"].unit == "s" and found["steer_offset"].key == "commands.steer_offset"
    assert "steer_offset" in result.table()
    # Without them, the same logs bias the stiffnesses.
    plain = _fit(log, ["c_alpha_f", "c_alpha_r"])
    assert abs(plain.values["c_alpha_f"] / 380.0 - 1.0) > 0.05


def _fast_controller_log(duration=20.0, rate=100.0, substeps=10):
    """A car steered by a smooth command from a 1 kHz controller, logged at 100 Hz:
    the logged command is the controller's at each sample."""
    model = velqo.VehicleModel.create(L1, _truth(), velqo.Integrator.RK4, velqo.Maths.Portable)
    dt = 1.0 / rate
    samples = round(duration * rate)
    state = velqo.states_to_array([velqo.VehicleState()])
    state[0, _STATE["vel_body.x"]] = 3.0
    rows = []
    for k in range(samples):
        t = k * dt
        rows.append((t, state[0, _STATE["vel_body.x"]], state[0, _STATE["rates.z"]]))
        rows[-1] += (0.12 * math.sin(2.0 * math.pi * 1.3 * t),)
        for j in range(substeps):
            ts = t + j * dt / substeps
            command = np.array([[0.12 * math.sin(2.0 * math.pi * 1.3 * ts), 0.0]])
            model.step_many(state, command, dt / substeps, None)
    time, vx, yaw_rate, steer = (np.array(column) for column in zip(*rows))
    return pd.DataFrame(
        {"time": time, "steer_cmd": steer, "accel_cmd": 0.0, "vx": vx, "yaw_rate": yaw_rate}
    )


def test_linear_commands_replay_a_fast_controller_that_held_ones_do_not():
    log = _fast_controller_log()
    held = _fit(log, "c_alpha_f,c_alpha_r", sensor_offsets=())
    linear = _fit(log, "c_alpha_f,c_alpha_r", sensor_offsets=(), commands="linear")
    held_error = abs(held.values["c_alpha_f"] / 380.0 - 1.0)
    linear_error = abs(linear.values["c_alpha_f"] / 380.0 - 1.0)
    assert linear_error < 0.01 and linear_error < 0.2 * held_error, (linear_error, held_error)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"commands": "lienar"}, "commands must be one of hold, linear, not 'lienar'"),
        ({"free": "izz,input_delay,input_delay"}, "'input_delay' is named twice"),
    ],
)
def test_a_command_option_is_refused_in_words(options, message):
    log = make_logs.simulate_log(_truth(), *make_logs.free_driving(duration=4.0), tier=L1)
    arguments = {"free": "izz", **options}
    with pytest.raises(ValueError, match=message):
        velqo.identify(log, velqo.VehicleParams(), tier=L1, **arguments)


def test_commands_that_change_faster_than_the_log_shows_are_warned_of_naming_the_column():
    # A 100 Hz controller steering on a noisy yaw rate, logged at 50 Hz: every logged
    # steer is a fresh step.
    log = make_logs.simulate_log(_truth(), *make_logs.free_driving(duration=8.0), tier=L1)
    rng = np.random.Generator(np.random.PCG64(7))
    log["steer_cmd"] = log["steer_cmd"] + rng.normal(0.0, 0.02, len(log))
    sparse = log.iloc[::2].reset_index(drop=True)
    with pytest.warns(velqo.CommandRateWarning) as caught:
        _fit(sparse, "c_alpha_f", sensor_offsets=())
    text = str(caught[0].message)
    assert "DataFrame 0: column 'steer_cmd'" in text and "at row" in text and "50 Hz" in text
    with warnings.catch_warnings():
        warnings.simplefilter("error", velqo.CommandRateWarning)
        _fit(log.assign(steer_cmd=make_logs.free_driving(duration=8.0)[1]), "c_alpha_f")


def _dropped_rows_log():
    """An L1 log of 16 s at 100 Hz with 3 % of its rows dropped and a gap of 0.5 s."""
    log = make_logs.simulate_log(_truth(), *make_logs.free_driving(duration=16.0), tier=L1)
    rng = np.random.Generator(np.random.PCG64(3))
    keep = rng.random(len(log)) > 0.03
    keep[800:850] = False
    return log[keep].reset_index(drop=True)


def test_an_irregular_log_is_refused_naming_the_options_and_fitted_with_them():
    log = _dropped_rows_log()
    with pytest.raises(velqo.LogError, match=r"DataFrame 0: column 'time': samples are not even"):
        _fit(log, "c_alpha_f")
    with pytest.raises(velqo.LogError, match=r"split_at_gaps=True"):
        _fit(log, "c_alpha_f")
    resampled = _fit(log, "c_alpha_f,c_alpha_r", resample="linear")
    split = _fit(log, "c_alpha_f,c_alpha_r", resample="linear", split_at_gaps=True)
    assert len(split.logs) == 2 and split.logs[0][0].startswith("DataFrame 0 rows 0-")
    for result in (resampled, split):
        for e in result.estimates:
            truth = getattr(_truth(), e.name)
            assert abs(e.value - truth) < 4.0 * e.standard_error + 0.01 * truth, (e, truth)
    with pytest.raises(ValueError, match="resample must be None or 'linear'"):
        _fit(log, "c_alpha_f", resample="cubic")
