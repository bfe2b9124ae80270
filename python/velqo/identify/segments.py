"""Logs cut into short segments, and their simulation through the batch step.

A fit compares each log with short simulations rather than one long one: a
segment of about a second starts from the state measured at its first sample
and runs on the logged commands, so a model error cannot carry a simulation
away from the log. Segments of one sample interval form one batch, and every
segment of a batch is a row of the same `VehicleModel.step_many` call; so are
copies of them started from nudged states, which is how the fit finds each
segment's start state.
"""

import math
from dataclasses import dataclass

import _velqo
import numpy as np

from .commands import pad_rows
from .logs import CHANNELS

_STATE = {name: i for i, name in enumerate(_velqo.STATE_FIELDS)}
_DIAGNOSTIC = {name: i for i, name in enumerate(_velqo.DIAGNOSTIC_FIELDS)}
_VX, _VY, _R = _STATE["vel_body.x"], _STATE["vel_body.y"], _STATE["rates.z"]
_STEER = _STATE["steer"]
_OMEGA = [_STATE[f"omega_w[{i}]"] for i in range(4)]
_LAG = [_STATE[f"alpha_lag[{i}]"] for i in range(4)]
_ALPHA = [_DIAGNOSTIC[f"alpha[{i}]"] for i in range(4)]
_AX, _AY = _DIAGNOSTIC["ax"], _DIAGNOSTIC["ay"]

# What each tier can be compared with: L0 has no sideslip dynamics and no
# specific force worth fitting, L1 turns no wheels.
TIER_CHANNELS = {
    _velqo.Tier.L1_Bicycle: ("vx", "vy", "yaw_rate", "ax", "ay"),
    _velqo.Tier.L2_DoubleTrack: CHANNELS,
}
START_STATES = ("vx", "vy", "yaw_rate")  # the state each segment's fit starts from


@dataclass
class Batch:
    """Segments of one sample interval and length, as arrays (S segments, n steps)."""

    dt: float  # [s] the sample interval
    substeps: int  # model steps per sample interval
    channels: tuple  # the measured channels compared, in the order of `measured`
    origins: list  # (log index, row of the first sample) per segment
    inputs: np.ndarray  # (n, S, 2): the commands of each step, row per segment
    start: np.ndarray  # (S, 3): vx, vy, yaw rate measured at the first sample
    start_sources: list  # per segment, the channel each start value came from, or None
    measured: np.ndarray  # (C, S, n): samples 1..n of each segment; 0 where not measured
    valid: np.ndarray  # (C, S, n) bool: measured and past the settling time
    # (S, pad + n + 1 + pad, 2): the logged commands around each segment, rows
    # before the log's first or after its last repeating those
    commands: "np.ndarray | None" = None
    pad: int = 0

    @property
    def segment_count(self):
        return self.start.shape[0]

    @property
    def steps(self):
        return self.inputs.shape[0]


def cut_segments(
    logs, tier, *, segment_duration, settle_duration, min_speed, max_step, wheel_radius
):
    """Batches of the segments of LOGS that a fit compares: every whole segment
    of about SEGMENT_DURATION [s] whose speed stays at or above MIN_SPEED [m/s].
    A segment's simulation starts SETTLE_DURATION [s] before its first compared
    sample, so that what the log does not measure (the steering servo, the tyres'
    lagged slip) has settled by then; every sample is compared once.
    """
    channels = tuple(c for c in TIER_CHANNELS[tier] if any(c in log.channels for log in logs))
    groups = {}
    for index, log in enumerate(logs):
        # Intervals that differ in the ninth digit are the same rate written twice.
        dt = float(f"{log.dt:.9g}")
        groups.setdefault(dt, []).append(index)
    batches = []
    for dt, members in sorted(groups.items()):
        compared = max(1, round(segment_duration / dt))
        settle = round(settle_duration / dt)
        steps = settle + compared
        rows = [
            (index, first - settle)
            for index in members
            for first in range(settle, len(logs[index].time) - compared, compared)
            if _fast_enough(logs[index], first - settle, steps, min_speed, wheel_radius)
        ]
        if rows:
            substeps = max(1, math.ceil(dt / max_step - 1e-9))
            batches.append(_batch(logs, rows, dt, steps, settle, substeps, channels, wheel_radius))
    return batches


def _speed(log, wheel_radius):
    if "vx" in log.channels:
        return log.channels["vx"]
    return log.channels["omega_w"] * wheel_radius


def _fast_enough(log, first, steps, min_speed, wheel_radius):
    return bool(np.all(_speed(log, wheel_radius)[first : first + steps + 1] >= min_speed))


def _batch(logs, rows, dt, steps, settle, substeps, channels, wheel_radius):
    count = len(rows)
    inputs = np.empty((steps, count, 2))
    start = np.zeros((count, 3))
    sources = []
    measured = np.zeros((len(channels), count, steps))
    valid = np.zeros((len(channels), count, steps), dtype=bool)
    pad = pad_rows(dt)
    commands = np.empty((count, pad + steps + 1 + pad, 2))
    for s, (index, first) in enumerate(rows):
        log = logs[index]
        inputs[:, s, :] = log.inputs[first : first + steps]
        around = np.arange(first - pad, first + steps + 1 + pad)
        commands[s] = log.inputs[np.clip(around, 0, len(log.time) - 1)]
        start[s, 0] = _speed(log, wheel_radius)[first]
        start[s, 1] = log.channels["vy"][first] if "vy" in log.channels else 0.0
        start[s, 2] = log.channels["yaw_rate"][first] if "yaw_rate" in log.channels else 0.0
        sources.append(
            (
                "vx" if "vx" in log.channels else "omega_w",
                "vy" if "vy" in log.channels else None,
                "yaw_rate" if "yaw_rate" in log.channels else None,
            )
        )
        for c, channel in enumerate(channels):
            if channel in log.channels:
                measured[c, s] = log.channels[channel][first + 1 : first + steps + 1]
                valid[c, s, settle:] = True
    return Batch(
        dt, substeps, channels, rows, inputs, start, sources, measured, valid, commands, pad
    )


def simulate(model, batch, starts, threads=1, substep_inputs=None):
    """The channels of BATCH simulated by MODEL from STARTS (k S, 3): rows of k
    copies of the batch's segments, each started at its row of vx, vy, yaw rate.
    Returns (C, k S, n), sample by sample as the log has them. THREADS as for
    step_many, whose rows end the same for every thread count. SUBSTEP_INPUTS
    (n, substeps, S, 2), when given, commands each model step; otherwise each
    sample's command holds over its steps."""
    copies = starts.shape[0] // batch.segment_count
    if substep_inputs is not None:
        states = _start_states(model, batch, starts, copies, substep_inputs[0, 0])
        inputs = np.tile(substep_inputs, (1, 1, copies, 1))
        return _run_substeps(model, batch, states, threads, inputs, None)
    states = _start_states(model, batch, starts, copies)
    return _run_holding(model, batch, states, threads, copies, None)


def simulate_sets(models, cars, batch, start, threads=1, substep_inputs=None):
    """The channels of BATCH simulated from START (S, 3) once per parameter set:
    MODELS[j] (made from CARS[j], the VehicleParams, all in one tier and
    configuration) steps rows [j S, (j + 1) S) of one step_many call per model
    step, with per-car parameters. Each row ends as simulate with MODELS[j]
    would leave it, bit for bit. Returns (C, len(MODELS) S, n). SUBSTEP_INPUTS:
    None, or per model its (n, substeps, S, 2) commands."""
    count = batch.segment_count
    params = _velqo.ParamArray([car for car in cars for _ in range(count)])
    if substep_inputs is not None:
        states = np.concatenate(
            [_start_states(m, batch, start, 1, u[0, 0]) for m, u in zip(models, substep_inputs)]
        )
        inputs = np.concatenate(substep_inputs, axis=2)
        return _run_substeps(models[0], batch, states, threads, inputs, params)
    states = np.concatenate([_start_states(m, batch, start, 1) for m in models])
    return _run_holding(models[0], batch, states, threads, len(models), params)


def _run_holding(model, batch, states, threads, copies, params):
    """Steps STATES through the batch, each sample's command holding over its
    steps; PARAMS: None (the model's own) or a ParamArray of the rows."""
    inputs = [np.ascontiguousarray(np.tile(u, (copies, 1))) for u in batch.inputs]
    need_diagnostics = "ax" in batch.channels or "ay" in batch.channels
    diagnostics = np.empty((states.shape[0], len(_velqo.DIAGNOSTIC_FIELDS)))
    out = np.empty((len(batch.channels), states.shape[0], batch.steps))
    h = batch.dt / batch.substeps
    for i, u in enumerate(inputs):
        for _ in range(batch.substeps - 1):
            model.step_many(states, u, h, None, threads, params=params)
        model.step_many(
            states, u, h, diagnostics if need_diagnostics else None, threads, params=params
        )
        for c, channel in enumerate(batch.channels):
            out[c, :, i] = _channel(channel, states, diagnostics)
    return out


def _run_substeps(model, batch, states, threads, inputs, params):
    """Steps STATES through the batch under INPUTS (n, substeps, rows, 2), a
    command per model step; PARAMS as _run_holding's."""
    need_diagnostics = "ax" in batch.channels or "ay" in batch.channels
    diagnostics = np.empty((states.shape[0], len(_velqo.DIAGNOSTIC_FIELDS)))
    out = np.empty((len(batch.channels), states.shape[0], batch.steps))
    h = batch.dt / batch.substeps
    for i in range(batch.steps):
        for j in range(batch.substeps):
            u = np.ascontiguousarray(inputs[i, j])
            last = j == batch.substeps - 1
            model.step_many(
                states,
                u,
                h,
                diagnostics if last and need_diagnostics else None,
                threads,
                params=params,
            )
        for c, channel in enumerate(batch.channels):
            out[c, :, i] = _channel(channel, states, diagnostics)
    return out


def _channel(channel, states, diagnostics):
    if channel == "vx":
        return states[:, _VX]
    if channel == "vy":
        return states[:, _VY]
    if channel == "yaw_rate":
        return states[:, _R]
    if channel == "ax":
        return diagnostics[:, _AX]
    if channel == "ay":
        return diagnostics[:, _AY]
    # omega_w, summed in a fixed order
    w = states[:, _OMEGA]
    return ((w[:, 0] + w[:, 1]) + (w[:, 2] + w[:, 3])) * 0.25


def _start_states(model, batch, starts, copies, first_inputs=None):
    """Full states at the segments' first samples: the speed and yaw rate of
    STARTS, the steering at its command, and (L2) each tyre's lagged slip angle
    at its kinematic value, which a step of zero length reports."""
    template = _velqo.states_to_array([_velqo.VehicleState()])
    states = np.repeat(template, starts.shape[0], axis=0)
    states[:, _VX] = starts[:, 0]
    states[:, _VY] = starts[:, 1]
    states[:, _R] = starts[:, 2]
    first_inputs = batch.inputs[0] if first_inputs is None else first_inputs
    steer_max = model.params.steer_max
    states[:, _STEER] = np.tile(np.clip(first_inputs[:, 0], -steer_max, steer_max), copies)
    if model.tier == _velqo.Tier.L2_DoubleTrack:
        inputs = np.tile(first_inputs, (copies, 1))
        states[:, _LAG] = _zero_length_step(model, states, inputs)
    return states


def _zero_length_step(model, states, inputs):
    """Steps each row of STATES in place by zero time under its row of INPUTS
    and returns the (N, 4) slip angles it reports. The batch step refuses a
    zero step, so each row takes the single step, which gives the same bits."""
    rows = _velqo.array_to_states(states)
    alphas = np.empty((len(rows), 4))
    diagnostics = _velqo.StepDiagnostics()
    for i, (row, (steer, accel)) in enumerate(zip(rows, inputs)):
        command = _velqo.DriveInput(steer_cmd=float(steer), accel_cmd=float(accel))
        model.step(row, command, 0.0, diagnostics)
        alphas[i] = diagnostics.alpha
    states[:] = _velqo.states_to_array(rows)
    return alphas
