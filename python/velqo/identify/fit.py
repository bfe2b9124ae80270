"""Fitting a car's free parameters to its logs.

The fit minimises the short-horizon simulation error of the segments of the
logs (segments.py, residuals.py) with scipy's Levenberg-Marquardt, whose
linear algebra is MINPACK's own and so the same on every machine. It runs
twice: first with each channel weighted by the noise its second differences
show, then with each channel weighted by its residual, so that no channel's
unit decides how much it counts. The standard errors come from the Jacobian of
the residuals at the optimum, scaled by the residual variance.
"""

import math
import os
import time
import warnings

import _velqo
import numpy as np

from ..car_files import load_car
from . import segments as seg
from .logs import noise_scale, read_log
from .parameters import free_parameters
from .residuals import Residuals
from .result import Identification, ParameterEstimate, Trace

DEFAULT_OFFSETS = ("yaw_rate", "ax", "ay")  # the inertial sensors, whose bias drifts
_SCALE_FLOOR = 1e-9  # [the channel's unit] so that a noiseless channel can still weigh


class PoorlyDeterminedWarning(UserWarning):
    """A fitted parameter that the logs hardly determine: its value is not to be trusted."""


def identify(
    logs,
    car,
    *,
    free,
    tier=_velqo.Tier.L2_DoubleTrack,
    held_out=(),
    integrator=_velqo.Integrator.RK4,
    segment_duration=1.0,
    settle_duration=0.25,
    min_speed=1.0,
    max_step=0.005,
    sensor_offsets=DEFAULT_OFFSETS,
    threads=1,
):
    """Fits the FREE parameters of CAR to LOGS and returns an Identification.

    logs: paths of logs (.csv, .parquet) or pandas DataFrames with the log
        columns (velqo.identify.logs tells them). Only the samples at or above
        MIN_SPEED [m/s] are fitted, in segments of SEGMENT_DURATION [s], each
        simulated from its own measured state SETTLE_DURATION [s] earlier, so
        that what the logs do not measure has settled.
    car: a VehicleParams, or a car directory; the starting point, and the
        value of every parameter that is not free.
    free: names of the parameters to fit, a list or a comma-separated text:
        VehicleParams fields (c_alpha_f, izz, drag_coeff, tyre_front.mu_y0) or
        a tyre coefficient alone (mu_y0), shared by both axles. Each stays
        within the car schema's bounds.
    tier: the model fitted; L1_Bicycle or L2_DoubleTrack.
    held_out: logs not fitted, on which the residual RMS is reported.
    max_step: the longest model step [s]; each sample interval is cut into
        equal steps no longer than it.
    sensor_offsets: channels whose constant offset is fitted too.
    threads: threads stepping the segments (0: one per core); the result is the
        same bit for bit for every thread count.

    Raises LogError for a log that cannot be used, ValueError for an unknown
    free parameter or logs without a usable segment. Warns with
    PoorlyDeterminedWarning for a parameter the logs hardly excite.
    """
    started = time.perf_counter()
    if tier not in seg.TIER_CHANNELS:
        raise ValueError(f"cannot fit the tier {tier.name}; fit L1_Bicycle or L2_DoubleTrack")
    # (free, logs, car) => segments of the fitted and of the held-out logs
    parameters = free_parameters(free)
    fit_logs = _read_logs(logs, 0)
    held_logs = _read_logs(held_out, len(fit_logs))
    start = load_car(car) if not isinstance(car, _velqo.VehicleParams) else car.__copy__()
    options = {
        "segment_duration": segment_duration,
        "settle_duration": settle_duration,
        "min_speed": min_speed,
        "max_step": max_step,
        "wheel_radius": start.wheel_radius,
    }
    batches = _segments(fit_logs, tier, options, "logs")
    held_batches = _segments(held_logs, tier, options, "held-out logs") if held_logs else []

    # (segments) => fitted parameters and offsets, their covariance
    channels = tuple(dict.fromkeys(c for b in batches for c in b.channels))
    problem = Residuals(
        tier,
        integrator,
        start,
        parameters,
        batches,
        scales={c: max(_log_noise(fit_logs, c), _SCALE_FLOOR) for c in channels},
        offset_channels=[c for c in sensor_offsets if c in channels],
        start_noise=_start_noise(fit_logs),
        threads=threads,
    )
    problem, theta, evaluations = _fit(problem)
    covariance = _covariance(problem, theta)

    # (fit) => residuals on the held-out logs, the result
    fitted = problem.params(theta)
    offsets = problem.offsets(theta)
    held_rms, held_traces = {}, []
    if held_batches:
        held = Residuals(
            tier,
            integrator,
            fitted,
            [],
            held_batches,
            scales=dict.fromkeys((*offsets, *(c for b in held_batches for c in b.channels)), 1.0),
            offset_channels=list(offsets),
            start_noise=_start_noise(held_logs),
            threads=threads,
        )
        held_theta = np.array(list(offsets.values()))
        held_rms = _rms(held, held_theta)
        held_traces = _traces(held, held_theta, held_logs, len(fit_logs))
    size = len(parameters)
    estimates = _estimates(problem, covariance, start, fitted)
    _warn_poorly_determined(estimates)
    return Identification(
        params=fitted,
        start=start,
        tier=tier,
        estimates=estimates,
        correlation=_correlation(covariance[:size, :size]),
        sensor_offsets={
            c: (value, math.sqrt(covariance[size + i, size + i]) * problem.scales[c])
            for i, (c, value) in enumerate(offsets.items())
        },
        rms=_rms(problem, theta),
        held_out_rms=held_rms,
        logs=[(log.name, log.digest) for log in fit_logs],
        held_out_logs=[(log.name, log.digest) for log in held_logs],
        segment_count=sum(b.segment_count for b in batches),
        evaluations=evaluations,
        seconds=time.perf_counter() - started,
        traces=_traces(problem, theta, fit_logs, 0) + held_traces,
    )


def _segments(logs, tier, options, what):
    batches = seg.cut_segments(logs, tier, **options)
    if not batches:
        raise ValueError(
            f"no segment of {options['segment_duration']} s at or above "
            f"{options['min_speed']} m/s in the {what}; nothing to compare"
        )
    return batches


def _fit(problem):
    """Two fits: with each channel weighted by the noise its log shows, then by
    its residual in the first fit. Returns the second problem, its optimum and
    the residual evaluations of both."""
    theta, evaluations = _least_squares(problem, problem.initial_theta())
    rms = _rms(problem, theta)
    rescaled = problem.with_scales({c: max(rms[c], _SCALE_FLOOR) for c in problem.scales})
    theta = theta.copy()
    for i, channel in enumerate(problem.offset_channels):
        k = len(problem.free) + i
        theta[k] = theta[k] * problem.scales[channel] / rescaled.scales[channel]
    theta, more = _least_squares(rescaled, theta)
    return rescaled, theta, evaluations + more


def _read_logs(sources, first_index):
    if isinstance(sources, (str, os.PathLike)) or hasattr(sources, "columns"):
        sources = [sources]
    return [read_log(source, first_index + i) for i, source in enumerate(sources)]


def _log_noise(logs, channel):
    """The noise of CHANNEL over every log that measures it."""
    present = [log.channels[channel] for log in logs if channel in log.channels]
    variances = [noise_scale(values) ** 2 * (len(values) - 2) for values in present]
    return math.sqrt(math.fsum(variances) / sum(len(values) - 2 for values in present))


def _start_noise(logs):
    """The noise of each channel a segment's start state may come from."""
    present = {c for log in logs for c in log.channels if c in ("vx", "vy", "yaw_rate", "omega_w")}
    return {c: max(_log_noise(logs, c), _SCALE_FLOOR) for c in present}


def _least_squares(problem, theta):
    from scipy.optimize import least_squares

    result = least_squares(problem.residuals, theta, jac=problem.jacobian, method="lm")
    return result.x, int(result.nfev)


def _rms(problem, theta):
    """Residual RMS per channel [the channel's unit] over the compared samples."""
    sums, counts = {}, {}
    for batch, raw in zip(problem.batches, problem.raw(theta)):
        for c, channel in enumerate(batch.channels):
            values = raw[c][batch.valid[c]]
            sums.setdefault(channel, []).append(math.fsum((values * values).tolist()))
            counts[channel] = counts.get(channel, 0) + values.size
    return {c: math.sqrt(math.fsum(sums[c]) / counts[c]) for c in sums if counts[c]}


def _covariance(problem, theta):
    """s^2 (J^T J)^-1 of the scaled unknowns, with s^2 the residual variance per
    degree of freedom left after the parameters, offsets and start states."""
    evaluation = problem.evaluate(theta)
    jacobian = problem.jacobian(theta)
    size = jacobian.shape[1]
    normal = np.empty((size, size))
    for a in range(size):
        for b in range(size):
            normal[a, b] = math.fsum((jacobian[:, a] * jacobian[:, b]).tolist())
    # Each start state adds a residual and an unknown, so the samples compared
    # less the parameters and offsets are the degrees of freedom.
    compared = sum(int(b.valid.sum()) for b in problem.batches)
    freedom = max(compared - size, 1)
    variance = math.fsum((evaluation.residuals * evaluation.residuals).tolist()) / freedom
    # A value held at its bound, or one the residuals do not move at all, is not
    # estimated: the others' covariance is that with it fixed, its own error infinite.
    fitted = problem.params(theta)
    held = [f.get(fitted) in (f.lower, f.upper) for f in problem.free]
    held += [False] * (size - len(held))
    active = [j for j in range(size) if not held[j] and normal[j, j] > 0.0]
    covariance = np.full((size, size), math.inf)
    if not active:
        return covariance
    try:
        inverse = np.linalg.inv(normal[np.ix_(active, active)])
    except np.linalg.LinAlgError:
        return covariance
    covariance[np.ix_(active, active)] = inverse * variance
    # A direction the logs do not see at all leaves a useless, perhaps negative, diagonal.
    diagonal = np.diag(covariance)
    if not np.all(np.isfinite(diagonal)) or np.any(diagonal <= 0.0):
        bad = ~np.isfinite(diagonal) | (diagonal <= 0.0)
        covariance[bad, :] = math.inf
        covariance[:, bad] = math.inf
    return covariance


def _estimates(problem, covariance, start, fitted):
    estimates = []
    for j, parameter in enumerate(problem.free):
        value = parameter.get(fitted)
        error = math.sqrt(covariance[j, j]) * problem.parameter_scale[j]
        estimates.append(
            ParameterEstimate(
                name=parameter.name,
                key=parameter.key,
                unit=parameter.unit,
                start=parameter.get(start),
                value=value,
                standard_error=error,
                at_bound=value in (parameter.lower, parameter.upper),
            )
        )
    return estimates


def _correlation(covariance):
    errors = np.sqrt(np.diag(covariance))
    with np.errstate(invalid="ignore", divide="ignore"):
        correlation = covariance / errors[:, None] / errors[None, :]
    return correlation


def _warn_poorly_determined(estimates):
    for e in estimates:
        if e.at_bound:
            warnings.warn(
                PoorlyDeterminedWarning(
                    f"{e.name} ended at its bound {_quantity(e.value, e.unit)}: the logs pull it "
                    "beyond what a car can have, so the model or the logs are wrong there, or "
                    "it trades off against another free parameter; do not trust its value, "
                    "and read the others' intervals as holding only with it at that bound"
                ),
                stacklevel=3,
            )
        elif not math.isfinite(e.standard_error):
            warnings.warn(
                PoorlyDeterminedWarning(
                    f"{e.name} is not determined by these logs at all (its standard error is "
                    "infinite); keep it fixed or log a manoeuvre that excites it"
                ),
                stacklevel=3,
            )
        elif e.poorly_determined:
            warnings.warn(
                PoorlyDeterminedWarning(
                    f"{e.name} is poorly determined by these logs: its standard error "
                    f"{_quantity(e.standard_error, e.unit, '.3g')} is {_share(e)}; the logs "
                    "hardly excite it, so keep it fixed or log a manoeuvre that does"
                ),
                stacklevel=3,
            )


def _share(estimate):
    if estimate.value == 0.0:
        return "not small beside its value 0"
    return f"{100.0 * estimate.standard_error / abs(estimate.value):.0f} % of its value"


def _quantity(value, unit, form=".6g"):
    return f"{value:{form}}" if unit == "-" else f"{value:{form}} {unit}"


def _traces(problem, theta, logs, first_index):
    """Measured and simulated channels along each log's time, segment by segment."""
    evaluation = problem.evaluate(theta)
    offsets = problem.offsets(theta)
    traces = []
    for index, log in enumerate(logs):
        pieces = {}
        for batch, out in zip(problem.batches, evaluation.outputs):
            n = batch.steps
            for s, (log_index, first) in enumerate(batch.origins):
                if log_index != index:
                    continue
                rows = slice(first + 1, first + n + 1)
                for c, channel in enumerate(batch.channels):
                    compared = batch.valid[c, s]
                    if not compared.any():
                        continue
                    simulated = out[c, s][compared] + offsets.get(channel, 0.0)
                    times = log.time[rows][compared]
                    pieces.setdefault(channel, []).append((times, simulated))
        measured = dict(log.channels)
        traces.append(Trace(log.name, first_index + index, log.time, measured, pieces))
    return traces
