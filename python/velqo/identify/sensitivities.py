"""The exact parameter columns of the residuals' Jacobian (jacobian="exact").

Each segment runs from its fitted start state as the residuals run it, and
carries beside its state the sensitivity S = d x / d p of the tier's state
columns to the free parameters: a step maps it to A S + P, where A is the
step's Jacobian in the state and P in the parameters (linearize_many with
params=), both exact. A channel that is a column reads its row of S; the
accelerations and L2's wheel speeds are the step's outputs, whose
sensitivity is C S + Q at the step that reports them. L2's ESC reads the
wheel speeds the previous step wrote, which are no column: that path from a
parameter into the next step (through the slope of the ESC curve,
torque_stall / omega_free) is left out, so L2's columns are exact up to it.
The start states are held, as the residuals' own
parameter columns hold them (the start residuals do not move with a
parameter); so are what a start state takes from the parameters (the steer
clip, L2's lagged slip angles).

The products are numpy.einsum without its optimiser: sums of products over
fixed axes in a fixed order, no BLAS, the same numbers on every machine.
"""

import _velqo
import numpy as np

from . import segments as seg

_COLUMN_CHANNELS = {"vx": "vel_body.x", "vy": "vel_body.y", "yaw_rate": "rates.z"}
_OUTPUT_CHANNELS = {"ax": "ax", "ay": "ay", "omega_w": "wheel_speeds"}


def parameter_columns(problem, evaluation):
    """(m, free): d residuals / d scaled model parameter at the fitted start states,
    exact; the layout of Residuals.parameter_columns."""
    theta = evaluation.theta
    model = problem.model(problem.params(theta))
    fields = sorted({path for f in problem.free for path in f.fields})
    chain = _chain(problem, theta, fields)  # (fields, free)
    parts = []
    for batch, start in zip(problem.batches, evaluation.starts):
        inputs = problem._inputs(batch, theta)
        sensitivity = channel_sensitivities(model, batch, start, fields, inputs, problem.threads)
        for c, channel in enumerate(batch.channels):
            weight = np.where(batch.valid[c], -1.0 / problem.scales[channel], 0.0)
            sensitivity[c] = sensitivity[c] * weight[..., np.newaxis]
        free = np.einsum("csnf,fk->csnk", sensitivity, chain, optimize=False)
        parts.append(free.reshape(-1, chain.shape[1]))
        parts.append(np.zeros((start.size, chain.shape[1])))
    return np.concatenate(parts)


def _chain(problem, theta, fields):
    """d field / d scaled parameter: the scale for each field a free parameter sets,
    0 where its value is clipped at a bound."""
    chain = np.zeros((len(fields), len(problem.free)))
    for j, (f, scale) in enumerate(zip(problem.free, problem.parameter_scale)):
        value = theta[j] * scale
        if f.lower <= value <= f.upper:
            for path in f.fields:
                chain[fields.index(path), j] = scale
    return chain


def channel_sensitivities(model, batch, starts, names, substep_inputs=None, threads=1):
    """(C, S, n, k): d channel / d parameter NAMES along BATCH's segments from STARTS
    (S, 3), stepped as segments.simulate steps them."""
    states = seg._start_states(
        model, batch, starts, 1, None if substep_inputs is None else substep_inputs[0, 0]
    )
    columns = list(model.state_columns)
    rows = {
        name: columns.index(_velqo.STATE_FIELDS.index(field))
        for name, field in _COLUMN_CHANNELS.items()
        if name in batch.channels
    }
    asked_channels = [c for c in _OUTPUT_CHANNELS if c in batch.channels]
    outputs = [_OUTPUT_CHANNELS[c] for c in asked_channels]
    widths = [4 if c == "omega_w" else 1 for c in asked_channels]
    first_row = dict(zip(asked_channels, np.cumsum([0, *widths])))
    count = states.shape[0]
    sensitivity = np.zeros((count, len(columns), len(names)))
    out = np.empty((len(batch.channels), count, batch.steps, len(names)))
    h = batch.dt / batch.substeps
    for i in range(batch.steps):
        for j in range(batch.substeps):
            u = batch.inputs[i] if substep_inputs is None else substep_inputs[i, j]
            u = np.ascontiguousarray(u)
            last = j == batch.substeps - 1
            asked = outputs if last and outputs else None
            result = model.linearize_many(states, u, h, threads, outputs=asked, params=names)
            a, p = result[0], result[-1 if asked is None else -2]
            if asked is not None:
                c, q = result[2], result[-1]
                reported = np.einsum("rmn,rnk->rmk", c, sensitivity, optimize=False) + q
            sensitivity = np.einsum("rab,rbk->rak", a, sensitivity, optimize=False) + p
            model.step_many(states, u, h, None, threads)
        for c, channel in enumerate(batch.channels):
            if channel in rows:
                out[c, :, i] = sensitivity[:, rows[channel]]
            elif channel == "omega_w":  # the mean of the four, summed as the channel sums them
                w = reported[:, first_row[channel] : first_row[channel] + 4]
                out[c, :, i] = ((w[:, 0] + w[:, 1]) + (w[:, 2] + w[:, 3])) * 0.25
            else:
                out[c, :, i] = reported[:, first_row[channel]]
    return out
