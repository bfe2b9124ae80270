"""The fit's verdict and its uncertainty: a model that cannot reproduce the logs
is named, a model that can is not, and the 95 % intervals cover the truth."""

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


def _single_track_log(steer_lag, duration=30.0, speed=3.0, seed=5):
    """A log of a linear single-track car whose road wheels follow the command through
    a first-order lag of STEER_LAG [s] (0: none), at constant speed, 100 Hz, with
    the example's sensor noise on yaw rate, lateral speed and acceleration."""
    car = velqo.VehicleParams()
    m, a, b, izz = car.mass, car.lf, car.lr, car.izz
    cf, cr = car.c_alpha_f, car.c_alpha_r
    time, steer, _ = make_logs.free_driving(duration=duration, seed=seed)
    h, substeps = 0.001, 10
    vy = r = delta = 0.0
    rows = []
    for command in steer:
        for _ in range(substeps):
            alpha_f = delta - (vy + a * r) / speed
            alpha_r = -(vy - b * r) / speed
            fy_f, fy_r = cf * alpha_f, cr * alpha_r
            ay = (fy_f + fy_r) / m
            vy, r = vy + h * (ay - speed * r), r + h * (a * fy_f - b * fy_r) / izz
            delta = command if steer_lag == 0.0 else delta + h * (command - delta) / steer_lag
        rows.append((vy, r, ay))
    vy, r, ay = (np.array(column) for column in zip(*rows))
    rng = np.random.Generator(np.random.PCG64(seed))
    return pd.DataFrame(
        {
            "time": time,
            "steer_cmd": steer,
            "accel_cmd": np.zeros(time.size),
            "vx": speed + rng.normal(0.0, 0.02, time.size),
            "vy": vy + rng.normal(0.0, 0.03, time.size),
            "yaw_rate": r + rng.normal(0.0, 0.01, time.size),
            "ay": ay + rng.normal(0.0, 0.08, time.size),
        }
    )


def _fit(log, sensor_offsets=()):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = velqo.identify(
            log,
            velqo.VehicleParams(),
            free="c_alpha_f,c_alpha_r",
            tier="L1_Bicycle",
            sensor_offsets=sensor_offsets,
        )
    return result, [w for w in caught if issubclass(w.category, velqo.ModelMismatchWarning)]


def test_a_model_that_cannot_reproduce_the_logs_is_named_channel_by_channel():
    result, mismatches = _fit(_single_track_log(steer_lag=0.04))
    failing = [c for c, v in result.verdict.items() if not v.fits]
    assert "yaw_rate" in failing
    assert result.verdict["yaw_rate"].noise_ratio > 1.5
    # (the fixed mass may be flagged too: a lagged steer reads as a heavier car)
    messages = [str(w.message) for w in mismatches if "channel" in str(w.message)]
    assert len(messages) == len(failing)
    assert any("channel yaw_rate" in text and "the log's noise" in text for text in messages)
    assert "**no**" in result.report()


def _own_model_log(duration=20.0):
    """A log of the L1 model itself, with the example's sensor noise and offsets."""
    truth = velqo.VehicleParams()
    truth.c_alpha_f, truth.c_alpha_r = 380.0, 520.0
    return make_logs.simulate_log(truth, *make_logs.free_driving(duration=duration), tier=L1)


def test_a_model_that_reproduces_the_logs_passes_the_verdict():
    result, mismatches = _fit(_own_model_log(), sensor_offsets=("yaw_rate", "ax", "ay"))
    assert mismatches == []
    for verdict in result.verdict.values():
        assert 0.8 < verdict.noise_ratio < 1.2, verdict.describe()
        assert verdict.white, verdict.describe()
        assert verdict.spectrum.shape == verdict.frequencies.shape
    assert "Every channel fits." in result.report()


@pytest.mark.parametrize("uncertainty", ["sandwich", "bootstrap"])
def test_the_95_percent_intervals_cover_the_truth_over_noise_draws(uncertainty):
    truth = velqo.VehicleParams()
    truth.c_alpha_f, truth.c_alpha_r, truth.izz = 380.0, 520.0, 0.058
    clean = make_logs.simulate_log(
        truth, *make_logs.free_driving(duration=20.0), noise=None, tier=L1
    )
    draws, covered = 12, {"c_alpha_f": 0, "c_alpha_r": 0, "izz": 0}
    for draw in range(draws):
        rng = np.random.Generator(np.random.PCG64(100 + draw))
        log = clean.copy()
        for channel, (deviation, offset) in make_logs.NOISE.items():
            log[channel] = log[channel] + offset + rng.normal(0.0, deviation, len(log))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", velqo.PoorlyDeterminedWarning)
            result = velqo.identify(
                log, velqo.VehicleParams(), free=list(covered), tier=L1, uncertainty=uncertainty
            )
        for e in result.estimates:
            low, high = e.interval
            covered[e.name] += low <= getattr(truth, e.name) <= high
    # 95 % of 12: 11.4 expected; 9 or fewer happens by chance once in about 50 runs.
    assert all(count >= 10 for count in covered.values()), covered


def test_the_bootstrap_is_the_same_for_the_same_seed_and_moves_with_another():
    log = _own_model_log(duration=12.0)

    def errors(seed):
        warnings.simplefilter("ignore", velqo.ModelMismatchWarning)  # c_alpha_r is fixed wrong
        return velqo.identify(
            log,
            velqo.VehicleParams(),
            free="c_alpha_f",
            tier=L1,
            sensor_offsets=(),
            uncertainty="bootstrap",
            resamples=50,
            seed=seed,
        ).standard_errors["c_alpha_f"]

    first = errors(3)
    assert errors(3) == first and errors(4) != first
    assert math.isfinite(first) and first > 0.0


def test_the_covariance_and_the_correlation_agree_with_the_errors(tmp_path):
    result, _ = _fit(_own_model_log(duration=12.0))
    errors = np.array([e.standard_error for e in result.estimates])
    assert np.allclose(np.sqrt(np.diag(result.covariance)), errors, rtol=1e-12)
    files = result.save_uncertainty(tmp_path)
    assert [f.name for f in files] == ["covariance.csv", "correlation.csv", "uncertainty.json"]
    table = pd.read_csv(tmp_path / "covariance.csv", index_col="parameter")
    assert np.allclose(table.to_numpy(), result.covariance, rtol=1e-15)


def test_a_fixed_mass_the_logs_contradict_is_warned_of():
    truth = velqo.VehicleParams()
    truth.mass = truth.mass * 1.3
    log = make_logs.simulate_log(truth, *make_logs.free_driving(duration=20.0), tier=L1)
    with pytest.warns(velqo.ModelMismatchWarning, match=r"the fixed mass [\d.]+ kg is incons"):
        velqo.identify(log, velqo.VehicleParams(), free="c_alpha_f,c_alpha_r", tier=L1)
