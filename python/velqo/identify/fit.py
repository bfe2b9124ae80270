"""Fitting a car's free parameters to its logs.

The fit minimises the short-horizon simulation error of the segments of the
logs (segments.py, residuals.py) with scipy's Levenberg-Marquardt, whose
linear algebra is MINPACK's own and so the same on every machine. It runs
twice: first with each channel weighted by the noise its second differences
show, then with each channel weighted by its residual, so that no channel's
unit decides how much it counts. The standard errors come from the Jacobian of
the residuals at the optimum, scaled by the residual variance.
"""

import dataclasses
import math
import os
import pathlib
import time
import warnings

import _velqo
import numpy as np

from ..car_files import load_car
from ..names import nearest, revision_of, tier_of
from . import segments as seg
from .commands import COMMAND_PARAMETERS, MODES
from .irregular import RESAMPLE_MODES, regular_logs
from .logs import (
    CHANNELS,
    MAX_SAMPLES,
    SAMPLE_INTERVAL_RANGE,
    SampleBudget,
    noise_scale,
    read_log,
    warn_fast_commands,
)
from .parameters import free_parameters
from .profile import profile_intervals
from .residuals import Residuals
from .result import Identification, ParameterEstimate, Trace
from .ros import checked_topics
from .uncertainty import METHODS
from .uncertainty import covariance as covariance_of
from .verdict import ModelMismatchWarning, channel_verdicts, warn_mismatch

DEFAULT_OFFSETS = ("yaw_rate", "ax", "ay")  # the inertial sensors, whose bias drifts
JACOBIANS = ("differences", "exact")  # how the parameters' columns of the Jacobian are found
# A fixed mass the logs would move by more than this fraction (and 3 standard errors).
_MASS_CHANGE = 0.05
_SCALE_FLOOR = 1e-9  # [the channel's unit] so that a noiseless channel can still weigh


class PoorlyDeterminedWarning(UserWarning):
    """A fitted parameter that the logs hardly determine: its value is not to be trusted."""


def identify(
    logs,
    car,
    *,
    free,
    tier=_velqo.Tier.L2_DoubleTrack,
    revision=_velqo.Revision.R2,
    held_out=(),
    integrator=_velqo.Integrator.RK4,
    segment_duration=1.0,
    settle_duration=0.25,
    min_speed=1.0,
    max_step=0.005,
    sensor_offsets=DEFAULT_OFFSETS,
    threads=1,
    sample_interval_range=SAMPLE_INTERVAL_RANGE,
    max_samples=MAX_SAMPLES,
    commands="hold",
    resample=None,
    split_at_gaps=False,
    topics=None,
    uncertainty="sandwich",
    jacobian="differences",
    resamples=200,
    seed=0,
    profile=(),
    progress=None,
):
    """Fits the FREE parameters of CAR to LOGS and returns an Identification.

    logs: paths of logs (.csv, .parquet) or pandas DataFrames with the log columns
        (velqo.identify.logs tells them), each given once. Only the samples at or above
        MIN_SPEED [m/s] are fitted, in segments of SEGMENT_DURATION [s], each simulated from
        its own measured state SETTLE_DURATION [s] earlier, so that what the logs do not
        measure has settled.
    car: a VehicleParams or a car directory: the start, and every parameter that is not free.
    free: names of the parameters to fit, a list or a comma-separated text:
        VehicleParams fields (c_alpha_f, tyre_front.mu_y0; mu_y0: both axles),
        each within the car schema's bounds and changing what the model gives.
    tier: the model fitted; L1_Bicycle or L2_DoubleTrack, a velqo.Tier or its name.
    revision: the model revision fitted, a velqo.Revision or its name; R2, the
        environments' default, is sound at low speed (lower MIN_SPEED to fit there).
    held_out: logs not fitted, on which the residual RMS is reported; none in LOGS.
    max_step: the longest model step [s]; a sample interval is cut into equal ones.
    sensor_offsets: measured channels whose constant offset is fitted too.
    threads: threads stepping the segments (0: one per core); the same fit for any.
    sample_interval_range: (low, high) [s] the median sample interval must be in.
    max_samples: the most samples of all logs together (a fit holds 5 kB each).
    commands: "hold" or "linear", how the logged commands run between samples
        (commands.py, which also tells free's "steer_offset" and "input_delay").
    resample, split_at_gaps: "linear" and True take irregular logs (irregular.py).
    topics: the ROS bags' topic names by role, where not the defaults (ros.py).
    uncertainty: "sandwich", "classic" or "bootstrap" (RESAMPLES from SEED; uncertainty.py).
    profile: free parameters that also get a 95 % profile-likelihood interval
        (profile.py), for one the residuals bend in; each costs about a fit.
    jacobian: "differences" or "exact", how the parameters' columns are found (sensitivities.py).
    progress: called as progress(evaluations, seconds) after each evaluation.

    Raises LogError for a log that cannot be used, ValueError for an unknown, unused or
    repeated free parameter, a repeated log, an option out of range or logs without a usable
    segment. Warns with PoorlyDeterminedWarning for a parameter the logs hardly excite.
    """
    started = time.perf_counter()
    tier, revision = tier_of(tier, seg.TIER_CHANNELS, "tier"), revision_of(revision)
    sensor_offsets = _checked_offsets(sensor_offsets)
    _check_options(segment_duration, settle_duration, min_speed, max_step, sample_interval_range)
    _check_choices(commands, uncertainty, resamples, seed, jacobian)
    # (free, logs, car) => segments of the fitted and of the held-out logs
    durations = (segment_duration, settle_duration, min_speed, max_step)
    parameters, command_free, profiled = _split_free(free, profile)
    reading = (sample_interval_range, max_samples, resample, split_at_gaps, checked_topics(topics))
    fit_logs, held_logs = _read_all_logs(logs, held_out, reading)
    start = load_car(car) if not isinstance(car, _velqo.VehicleParams) else car.__copy__()
    batches, held_batches = _all_segments(fit_logs, held_logs, tier, durations, start)

    # (segments) => fitted parameters and offsets, their covariance
    problem = _problem(
        (tier, integrator, revision), start, parameters, batches, fit_logs, sensor_offsets, threads
    ).with_commands(commands, command_free)
    problem = problem.with_jacobian(jacobian)
    _refuse_unused(problem)
    problem, theta, evaluations = _fit(problem, _Progress(progress, started))
    _check_fixed_mass(problem, theta)
    covariance = _covariance(problem, theta, (uncertainty, resamples, seed))
    profiles = profile_intervals(problem, theta, covariance, profiled) if profiled else {}

    # (fit) => residuals on the held-out logs, the result
    held = _held_out(problem, theta, held_logs, held_batches, len(fit_logs))
    error = (covariance, uncertainty, profiles)
    return _identification(problem, theta, error, fit_logs, held_logs, held, evaluations, started)


def _check_fixed_mass(problem, theta):
    """ModelMismatchWarning when the logs pull the fixed mass far from its value: one
    Gauss-Newton step of the fit with the mass freed as well, from the optimum. A
    wrong mass biases every stiffness the fit finds, and silently."""
    if any(f.fields == ("mass",) for f in problem.free):
        return
    (mass,) = free_parameters(["mass"])
    freed = problem.with_free([*problem.free, mass])
    at = np.insert(theta, len(problem.free), mass.get(problem.car) / freed.parameter_scale[-1])
    jacobian = freed.jacobian(at)
    residuals = freed.residuals(at)
    normal = jacobian.T @ jacobian
    try:
        step = -np.linalg.solve(normal, jacobian.T @ residuals)
        inverse = np.linalg.inv(normal)
    except np.linalg.LinAlgError:
        return
    k = len(problem.free)
    freedom = max(residuals.size - jacobian.shape[1], 1)
    error = math.sqrt(max(inverse[k, k], 0.0) * float(residuals @ residuals) / freedom)
    change = float(step[k])  # relative to the fixed mass
    if abs(change) > _MASS_CHANGE and abs(change) > 3.0 * error:
        value = problem.car.mass
        warnings.warn(
            ModelMismatchWarning(
                f"the fixed mass {value:.4g} kg is inconsistent with the logs: freed, the fit "
                f"moves it to about {value * (1.0 + change):.4g} kg ({100.0 * change:+.0f} %, "
                f"{abs(change) / error:.0f} standard errors); a wrong mass (or another fixed "
                "value the mass stands in for) biases the fitted values: weigh the car, or "
                "free mass"
            ),
            stacklevel=3,
        )


def _all_segments(fit_logs, held_logs, tier, durations, start):
    """The batches of the fitted and of the held-out logs; DURATIONS the segment and
    settling durations [s], the least speed [m/s] and the longest model step [s]."""
    segment_duration, settle_duration, min_speed, max_step = durations
    options = {
        "segment_duration": segment_duration,
        "settle_duration": settle_duration,
        "min_speed": min_speed,
        "max_step": max_step,
        "wheel_radius": start.wheel_radius,
    }
    return (
        _segments(fit_logs, tier, options, "logs"),
        _segments(held_logs, tier, options, "held-out logs"),
    )


def _problem(model, start, parameters, batches, fit_logs, sensor_offsets, threads):
    """The residuals of the fit, each channel weighted by the noise its logs show;
    MODEL is (tier, integrator, revision)."""
    tier, integrator, revision = model
    channels = tuple(dict.fromkeys(c for b in batches for c in b.channels))
    return Residuals(
        tier,
        integrator,
        start,
        parameters,
        batches,
        scales={c: max(_log_noise(fit_logs, c), _SCALE_FLOOR) for c in channels},
        offset_channels=[c for c in sensor_offsets if c in channels],
        start_noise=_start_noise(fit_logs),
        threads=threads,
        revision=revision,
    )


def _identification(problem, theta, error, fit_logs, held_logs, held, evaluations, started):
    """The Identification of the fit of PROBLEM at THETA; ERROR (covariance, the method
    that gave it, the profile intervals asked); HELD the held-out RMS and traces."""
    covariance, uncertainty, profiles = error
    size = problem.offset_start
    estimates = _estimates(problem, covariance, problem.car, problem.params(theta), theta)
    estimates = [dataclasses.replace(e, profile_interval=profiles.get(e.name)) for e in estimates]
    _warn_poorly_determined(estimates)
    noise = {c: _log_noise(fit_logs, c) for c in problem.scales}
    verdict = channel_verdicts(problem.batches, problem.raw(theta), noise)
    warn_mismatch(verdict, stacklevel=4)
    held_rms, held_traces = held
    return Identification(
        params=problem.params(theta),
        start=problem.car,
        tier=problem.tier,
        estimates=estimates,
        correlation=_correlation(covariance[:size, :size]),
        covariance=_parameter_covariance(problem, covariance),
        uncertainty=uncertainty,
        jacobian=problem.jacobian_method,
        verdict=verdict,
        sensor_offsets={
            c: (value, math.sqrt(covariance[size + i, size + i]) * problem.scales[c])
            for i, (c, value) in enumerate(problem.offsets(theta).items())
        },
        rms=_rms(problem, theta),
        held_out_rms=held_rms,
        logs=[(log.name, log.digest) for log in fit_logs],
        held_out_logs=[(log.name, log.digest) for log in held_logs],
        segment_count=sum(b.segment_count for b in problem.batches),
        evaluations=evaluations,
        seconds=time.perf_counter() - started,
        traces=_traces(problem, theta, fit_logs, 0) + held_traces,
    )


def _read_all_logs(logs, held_out, reading):
    """The fitted and the held-out logs, read and checked, none of them twice and all
    of them within the samples allowed; READING (sample_interval_range, max_samples,
    resample, split_at_gaps, topics)."""
    _refuse_repeated_files(logs, held_out)
    sample_interval_range, max_samples, resample, split_at_gaps, topics = reading
    if resample not in RESAMPLE_MODES:
        raise ValueError(f"resample must be None or 'linear', not {resample!r}")
    budget = SampleBudget(max_samples)
    regular = (resample, bool(split_at_gaps), topics)
    fit_logs = _read_logs(logs, 0, sample_interval_range, budget, regular)
    held_logs = _read_logs(held_out, len(fit_logs), sample_interval_range, budget, regular)
    _refuse_repeated_logs(fit_logs, held_logs)
    return fit_logs, held_logs


def _split_free(free, profile=()):
    """The car's free parameters (FreeParameters), the commands' (CommandParameters) and
    the names of those of the car's to PROFILE."""
    names = free.split(",") if isinstance(free, str) else list(free)
    names = [str(name).strip() for name in names if str(name).strip()]
    command_free = [COMMAND_PARAMETERS[n] for n in names if n in COMMAND_PARAMETERS]
    car_names = [n for n in names if n not in COMMAND_PARAMETERS]
    if len(set(p.name for p in command_free)) < len(command_free):
        raise ValueError(f"free parameter '{command_free[-1].name}' is named twice")
    parameters = free_parameters(car_names) if car_names or not command_free else []
    return parameters, command_free, _checked_profile(profile, parameters)


def _checked_profile(profile, parameters):
    """The names in PROFILE (a list or a comma-separated text), each a free parameter
    of the car; ValueError naming `profile` otherwise."""
    names = profile.split(",") if isinstance(profile, str) else list(profile)
    names = list(dict.fromkeys(str(name).strip() for name in names if str(name).strip()))
    known = [p.name for p in parameters]
    for name in names:
        if name not in known:
            raise ValueError(
                f"profile: {name!r} is not a free parameter of the car; the free ones are "
                f"{', '.join(known) or 'none'}{nearest(name, known)}"
            )
    return names


def _checked_offsets(sensor_offsets):
    """SENSOR_OFFSETS as a tuple of channel names; ValueError for one that is not a
    measured channel, with the nearest channel's name."""
    names = [sensor_offsets] if isinstance(sensor_offsets, str) else list(sensor_offsets)
    for name in names:
        if name not in CHANNELS:
            raise ValueError(
                f"sensor_offsets: {name!r} is not a measured channel; the channels are "
                f"{', '.join(CHANNELS)}{nearest(name, CHANNELS)}"
            )
    return tuple(dict.fromkeys(names))


def _check_choices(commands, uncertainty, resamples, seed, jacobian):
    for name, value, choices in (
        ("commands", commands, MODES),
        ("uncertainty", uncertainty, METHODS),
        ("jacobian", jacobian, JACOBIANS),
    ):
        if value not in choices:
            raise ValueError(
                f"{name} must be one of {', '.join(choices)}, not {value!r}"
                f"{nearest(value, choices)}"
            )
    for name, value, least in (("resamples", resamples, 2), ("seed", seed, 0)):
        if not isinstance(value, int) or isinstance(value, bool) or value < least:
            raise ValueError(f"{name} must be a whole number of at least {least}, not {value!r}")


def _check_options(segment_duration, settle_duration, min_speed, max_step, sample_interval_range):
    """Raises ValueError for an option no fit can use, naming it."""
    for name, value, least in (
        ("segment_duration", segment_duration, "positive"),
        ("max_step", max_step, "positive"),
        ("settle_duration", settle_duration, "zero or more"),
    ):
        if (
            not _is_number(value)
            or not math.isfinite(value)
            or not (value > 0.0 if least == "positive" else value >= 0.0)
        ):
            raise ValueError(f"{name} must be a {least} finite number of seconds, not {value!r}")
    if not _is_number(min_speed) or not math.isfinite(min_speed):
        raise ValueError(f"min_speed must be a finite number [m/s], not {min_speed!r}")
    low, high = sample_interval_range if len(sample_interval_range) == 2 else (0.0, 0.0)
    if not (_is_number(low) and _is_number(high) and 0.0 < low <= high < math.inf):
        raise ValueError(
            f"sample_interval_range must be (low, high) with 0 < low <= high finite [s], "
            f"not {sample_interval_range!r}"
        )


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _held_out(problem, theta, held_logs, held_batches, first_index):
    """The residual RMS per channel on the held-out logs, with the fitted car and
    offsets, and their traces; nothing when no log is held out."""
    if not held_batches:
        return {}, []
    offsets = problem.offsets(theta)
    held = Residuals(
        problem.tier,
        problem.integrator,
        problem.params(theta),
        [],
        held_batches,
        scales=dict.fromkeys((*offsets, *(c for b in held_batches for c in b.channels)), 1.0),
        offset_channels=list(offsets),
        start_noise=_start_noise(held_logs),
        threads=problem.threads,
        revision=problem.revision,
        commands=problem.commands,
        command_free=problem.command_free,
    )
    held_theta = np.array([*problem.command_values(theta).values(), *offsets.values()])
    return _rms(held, held_theta), _traces(held, held_theta, held_logs, first_index)


def _refuse_repeated_files(logs, held_out):
    """Raises ValueError when a file is given twice among LOGS and HELD_OUT, before
    any is read: a log counted twice would shrink every standard error."""
    seen = {}
    for what, sources in (("log", _listed(logs)), ("held-out log", _listed(held_out))):
        for source in sources:
            if not isinstance(source, (str, os.PathLike)):
                continue
            resolved = pathlib.Path(source).resolve()
            if resolved in seen:
                raise ValueError(_repeated(what, source, seen[resolved], "the same file"))
            seen[resolved] = (source, what)


def _refuse_repeated_logs(fit_logs, held_logs):
    """Raises ValueError when two logs have the same content (their digests agree)."""
    seen = {}
    for what, logs in (("log", fit_logs), ("held-out log", held_logs)):
        for log in logs:
            if log.digest in seen:
                raise ValueError(
                    _repeated(
                        what, log.name, seen[log.digest], f"the same content, sha256 {log.digest}"
                    )
                )
            seen[log.digest] = (log.name, what)


def _repeated(what, name, first, why):
    first_name, first_what = first
    if first_what == "log" and what == "held-out log":
        return (
            f"the held-out log {name} is the fitted log {first_name} ({why}); a log held "
            "out must be one the fit does not see"
        )
    return f"the {what} {name} is the {first_what} {first_name} again ({why}); give each log once"


def _refuse_unused(problem):
    """Raises ValueError for a free parameter that does not change what the model gives
    on the logs at all: the model does not read it (ixx, or lsd_preload on L1), or the
    logs never reach where it acts. Its error would be infinite and its change from
    a start of 0 undefined. The columns are those the optimiser's first Jacobian needs."""
    columns = problem.parameter_columns(problem.evaluate(problem.initial_theta()))
    for j, parameter in enumerate((*problem.free, *problem.command_free)):
        if not np.any(columns[:, j]):
            raise ValueError(
                f"free parameter '{parameter.name}' does not change what the "
                f"{problem.tier.name} model gives on these logs at all (the model does not "
                "read it, or the logs never reach where it acts); leave it out of free"
            )


class _Progress:
    """Counts the optimiser's residual evaluations and reports them to REPORT."""

    def __init__(self, report, started):
        self.report, self.started, self.evaluations = report, started, 0

    def __call__(self):
        self.evaluations += 1
        if self.report is not None:
            self.report(self.evaluations, time.perf_counter() - self.started)


def _segments(logs, tier, options, what):
    """The batches of the segments of LOGS (none for no log); ValueError when there
    are logs but no segment of them to compare."""
    if not logs:
        return []
    for log in logs:
        if options["segment_duration"] < log.dt:
            raise ValueError(
                f"segment_duration {options['segment_duration']:g} s is shorter than the "
                f"sample interval {log.dt:.6g} s of {log.name}; a segment compares at least "
                "one sample"
            )
    batches = seg.cut_segments(logs, tier, **options)
    if not batches:
        raise ValueError(
            f"no segment of {options['segment_duration']} s at or above "
            f"{options['min_speed']} m/s in the {what}; nothing to compare"
        )
    return batches


def _fit(problem, progress):
    """Two fits: with each channel weighted by the noise its log shows, then by
    its residual in the first fit. Returns the second problem, its optimum and
    the residual evaluations of both; PROGRESS is called after each."""
    theta, evaluations = _least_squares(problem, problem.initial_theta(), progress)
    rms = _rms(problem, theta)
    rescaled = problem.with_scales({c: max(rms[c], _SCALE_FLOOR) for c in problem.scales})
    theta = theta.copy()
    for i, channel in enumerate(problem.offset_channels):
        k = problem.offset_start + i
        theta[k] = theta[k] * problem.scales[channel] / rescaled.scales[channel]
    theta, more = _least_squares(rescaled, theta, progress)
    return rescaled, theta, evaluations + more


def _listed(sources):
    """SOURCES as a list: one path or DataFrame alone is a list of one."""
    if isinstance(sources, (str, os.PathLike)) or hasattr(sources, "columns"):
        return [sources]
    return list(sources)


def _read_logs(sources, first_index, sample_interval_range, budget, regular):
    resample, split_at_gaps, topics = regular
    even = resample is None and not split_at_gaps
    logs = []
    for i, source in enumerate(_listed(sources)):
        log = read_log(
            source,
            first_index + i,
            sample_interval_range=sample_interval_range,
            budget=budget,
            even=even,
            topics=topics,
        )
        logs += [log] if even else regular_logs(log, resample, split_at_gaps)
    for log in logs:
        warn_fast_commands(log, stacklevel=5)
    return logs


def _log_noise(logs, channel):
    """The noise of CHANNEL over every log that measures it."""
    present = [log.channels[channel] for log in logs if channel in log.channels]
    variances = [noise_scale(values) ** 2 * (len(values) - 2) for values in present]
    return math.sqrt(math.fsum(variances) / sum(len(values) - 2 for values in present))


def _start_noise(logs):
    """The noise of each channel a segment's start state may come from."""
    present = {c for log in logs for c in log.channels if c in ("vx", "vy", "yaw_rate", "omega_w")}
    return {c: max(_log_noise(logs, c), _SCALE_FLOOR) for c in present}


def _least_squares(problem, theta, progress):
    from scipy.optimize import least_squares

    def residuals(at):
        values = problem.residuals(at)
        progress()
        return values

    result = least_squares(residuals, theta, jac=problem.jacobian, method="lm")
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


def _covariance(problem, theta, uncertainty):
    """The covariance of the scaled unknowns at THETA by the method UNCERTAINTY
    (uncertainty.py); a value held at its bound is not estimated."""
    evaluation = problem.evaluate(theta)
    jacobian = problem.jacobian(theta)
    fitted = problem.params(theta)
    held = [f.get(fitted) in (f.lower, f.upper) for f in problem.free]
    held += [
        v in (p.lower, p.upper)
        for p, v in zip(problem.command_free, problem.command_values(theta).values())
    ]
    held += [False] * (jacobian.shape[1] - len(held))
    method, resamples, seed = uncertainty
    return covariance_of(
        jacobian, evaluation.residuals, problem, held, method, resamples=resamples, seed=seed
    )


def _estimates(problem, covariance, start, fitted, theta):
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
    values = problem.command_values(theta)
    for i, parameter in enumerate(problem.command_free):
        j = len(problem.free) + i
        value = values[parameter.name]
        estimates.append(
            ParameterEstimate(
                name=parameter.name,
                key=parameter.key,
                unit=parameter.unit,
                start=0.0,
                value=value,
                standard_error=math.sqrt(covariance[j, j]),
                at_bound=value in (parameter.lower, parameter.upper),
            )
        )
    return estimates


def _parameter_covariance(problem, covariance):
    """The free parameters' covariance in their own units."""
    size = problem.offset_start
    scale = np.concatenate([problem.parameter_scale, np.ones(len(problem.command_free))])
    return covariance[:size, :size] * scale[:, None] * scale[None, :]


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
