"""The residuals a fit minimises and their Jacobian.

The unknowns are the free parameters (scaled by their starting values), the
offsets of the inertial sensors (scaled by the channel's noise) and, for every
segment, the speed, lateral speed and yaw rate it starts from. A start state is
also measured, so each adds a residual of its own, (start - measured) / noise:
a start the later samples hardly tell (the yaw rate, whose transient dies out
in tens of milliseconds) stays near its measurement. The start states are
eliminated inside each evaluation (a Gauss-Newton step per segment, the
segments side by side), so the optimiser sees only the parameters and offsets;
its Jacobian is that of the parameters with the start-state directions
projected out (the variable-projection approximation of Kaufman, 1975), which
is also what makes the parameters' covariance account for the unknown starts.

The residual vector holds, batch by batch, the channels (C, S, n) and then the
start residuals (S, 3).

The columns of the parameters are forward differences through the batch step,
every nudged parameter set of a batch in one call with per-car parameters, or
(jacobian="exact") the model's own exact parameter Jacobians carried along
each segment (sensitivities.py); the columns of the command parameters are
differences either way.

Everything here is elementwise arithmetic and sums over fixed axes, no BLAS
and no transcendental function, so the same logs give the same numbers on
every machine and for every thread count.
"""

from dataclasses import dataclass

import _velqo
import numpy as np

from . import commands, sensitivities
from . import segments as seg

_START_STEP = 1e-5  # [m/s] or [rad/s]: nudge of a start state for its sensitivity
_PARAMETER_STEP = 1e-6  # relative nudge of a scaled parameter
# Gauss-Newton steps from the measured start to the fitted one: the starts enter
# nearly linearly, and one step leaves them well inside their noise.
_START_ITERATIONS = 1
# [m/s], [rad/s]: how far a start that was not measured may be from the guess of 0.
_UNMEASURED_START = {"vy": 0.5, "yaw_rate": 1.0}


@dataclass
class Evaluation:
    """The residuals at one point, with what its Jacobian needs."""

    theta: np.ndarray
    residuals: np.ndarray  # (m,) weighted, zero where nothing was measured
    starts: list  # per batch (S, 3): the fitted start states
    outputs: list  # per batch (C, S, n): the simulated channels
    start_jacobians: list  # per batch (3, C, S, n): residual change per start state


class Residuals:
    """The residual function of a fit over fixed batches of segments."""

    def __init__(
        self,
        tier,
        integrator,
        car,
        free,
        batches,
        *,
        scales,
        offset_channels,
        start_noise,
        threads,
        revision=_velqo.Revision.R1,
        commands="hold",
        command_free=(),
        jacobian="differences",
    ):
        self.tier = tier
        self.integrator = integrator
        self.revision = revision
        self.commands = commands  # how commands run between samples (commands.py)
        self.command_free = tuple(command_free)  # CommandParameters fitted, after `free`
        self.jacobian_method = jacobian  # "differences" or "exact": how parameter_columns works
        self.car = car
        self.free = free
        self.batches = batches
        self.scales = dict(scales)  # channel -> weight divisor [the channel's unit]
        self.offset_channels = tuple(offset_channels)
        self.threads = threads
        self.start_noise = dict(start_noise)  # channel -> noise [the channel's unit]
        # Per batch (S, 3): the noise of each segment's measured start [m/s, m/s, rad/s].
        self.start_scales = [_start_scales(b, start_noise, car.wheel_radius) for b in batches]
        self.parameter_scale = np.array([abs(f.get(car)) or 1.0 for f in free])
        self._last = None
        self._last_columns = None  # (theta bytes, parameter columns there)

    def with_free(self, free):
        """The same problem with the car's parameters FREE fitted instead."""
        return self._changed(free=free)

    def with_commands(self, mode, command_free):
        """The same problem with its commands run as MODE and COMMAND_FREE fitted."""
        return self._changed(commands=mode, command_free=command_free)

    def with_jacobian(self, jacobian):
        """The same problem with its parameter columns found by JACOBIAN."""
        return self._changed(jacobian=jacobian)

    def with_scales(self, scales):
        """The same problem with each channel weighted by SCALES[channel] instead."""
        return self._changed(scales=scales)

    def _changed(self, **changes):
        settings = {
            "free": self.free,
            "scales": self.scales,
            "offset_channels": self.offset_channels,
            "start_noise": self.start_noise,
            "threads": self.threads,
            "revision": self.revision,
            "commands": self.commands,
            "command_free": self.command_free,
            "jacobian": self.jacobian_method,
            **changes,
        }
        free = settings.pop("free")
        return Residuals(self.tier, self.integrator, self.car, free, self.batches, **settings)

    # ---- the unknowns -------------------------------------------------------

    @property
    def size(self):
        return self.offset_start + len(self.offset_channels)

    @property
    def offset_start(self):
        """The index of the first sensor offset in theta."""
        return len(self.free) + len(self.command_free)

    def command_values(self, theta):
        """CommandParameter name -> its value at THETA, clipped into its bounds."""
        values = theta[len(self.free) : self.offset_start]
        return {
            p.name: min(max(float(t), p.lower), p.upper) for p, t in zip(self.command_free, values)
        }

    def _inputs(self, batch, theta):
        """Each model step's commands at THETA; None when each sample's command
        simply holds (the batch's own inputs, the quickest)."""
        if self.commands == "hold" and not self.command_free:
            return None
        values = self.command_values(theta)
        return commands.substep_inputs(
            batch, self.commands, values.get("steer_offset", 0.0), values.get("input_delay", 0.0)
        )

    def initial_theta(self):
        theta = np.zeros(self.size)
        theta[: len(self.free)] = [
            f.get(self.car) / s for f, s in zip(self.free, self.parameter_scale)
        ]
        return theta

    def params(self, theta):
        """The VehicleParams at THETA, each free value clipped into its bounds."""
        params = self.car.__copy__()
        for f, scale, t in zip(self.free, self.parameter_scale, theta):
            f.set(params, min(max(t * scale, f.lower), f.upper))
        params.provenance = _velqo.Provenance.Identified
        return params

    def offsets(self, theta):
        """Sensor offsets at THETA: channel -> [the channel's unit]."""
        tail = theta[self.offset_start :]
        return {c: float(t) * self.scales[c] for c, t in zip(self.offset_channels, tail)}

    def model(self, params):
        return _velqo.VehicleModel.create(
            self.tier, params, self.integrator, _velqo.Maths.Portable, self.revision
        )

    # ---- evaluation ---------------------------------------------------------

    def evaluate(self, theta):
        """Residuals at THETA with each segment's start state fitted; cached."""
        theta = np.array(theta, dtype=np.float64)
        if self._last is not None and self._last.theta.tobytes() == theta.tobytes():
            return self._last
        model = self.model(self.params(theta))
        offsets = self.offsets(theta)
        parts, starts, outputs, jacobians = [], [], [], []
        for batch, start_scale in zip(self.batches, self.start_scales):
            start = batch.start.copy()
            count = batch.segment_count
            inputs = self._inputs(batch, theta)
            for iteration in range(_START_ITERATIONS + 1):
                out = seg.simulate(model, batch, _nudged(start), self.threads, inputs)
                base = self.weighted(batch, out[:, :count], offsets)
                jacobian = np.stack(
                    [
                        (
                            self.weighted(batch, out[:, (k + 1) * count : (k + 2) * count], offsets)
                            - base
                        )
                        / _START_STEP
                        for k in range(3)
                    ]
                )
                prior = (start - batch.start) / start_scale
                if iteration == _START_ITERATIONS:
                    break
                normal, gradient = _segment_normal_equations(jacobian, base[np.newaxis])
                for a in range(3):
                    normal[a, a] = normal[a, a] + 1.0 / (start_scale[:, a] * start_scale[:, a])
                    gradient[a, :, 0] = gradient[a, :, 0] + prior[:, a] / start_scale[:, a]
                start = start - _solve3(normal, gradient)[..., 0].T
            parts.append(base.ravel())
            parts.append(prior.ravel())
            starts.append(start)
            outputs.append(out[:, :count])
            jacobians.append(jacobian)
        residuals = np.concatenate(parts)
        self._last = Evaluation(theta, residuals, starts, outputs, jacobians)
        return self._last

    def residuals(self, theta):
        return self.evaluate(theta).residuals

    def weighted(self, batch, simulated, offsets):
        """(measured - offset - simulated) / scale per channel, 0 where not compared."""
        return differences(batch, simulated, offsets, self.scales)

    def raw(self, theta):
        """Per batch (C, S, n): measured - offset - simulated in the channel's unit."""
        evaluation = self.evaluate(theta)
        offsets = self.offsets(theta)
        return [
            differences(batch, out, offsets, None)
            for batch, out in zip(self.batches, evaluation.outputs)
        ]

    # ---- Jacobian -----------------------------------------------------------

    def jacobian(self, theta):
        """(m, size): the residuals' Jacobian in the parameters and offsets, with
        every segment's start-state directions projected out."""
        evaluation = self.evaluate(theta)
        columns = np.concatenate(
            [self.parameter_columns(evaluation), self._offset_columns()], axis=1
        )
        self._last_columns = None  # used once: not held through the fit
        return self._project(columns, evaluation)

    def parameter_columns(self, evaluation):
        """(m, free): d residuals / d scaled parameter at fixed start states, by
        forward differences: every nudged parameter set of a batch steps its
        segments as rows of one call, each set with its own parameters. Cached
        for the last theta, so that a look before the fit costs the fit nothing."""
        key = evaluation.theta.tobytes()
        if self._last_columns is not None and self._last_columns[0] == key:
            return self._last_columns[1]
        columns = np.empty((evaluation.residuals.size, self.offset_start))
        offsets = self.offsets(evaluation.theta)
        first_difference = 0
        if self.jacobian_method == "exact":
            columns[:, : len(self.free)] = sensitivities.parameter_columns(self, evaluation)
            first_difference = len(self.free)
        nudges, steps = [], []
        for j in range(first_difference, self.offset_start):
            nudged = evaluation.theta.copy()
            nudged[j] = nudged[j] + _PARAMETER_STEP * max(abs(nudged[j]), 1.0)
            nudges.append(nudged)
            steps.append(nudged[j] - evaluation.theta[j])  # the step as the doubles hold it
        if not nudges:
            self._last_columns = (key, columns)
            return columns
        cars = [self.params(nudged) for nudged in nudges]
        models = [self.model(car) for car in cars]
        parts = [[] for _ in nudges]
        for b, (batch, start) in enumerate(zip(self.batches, evaluation.starts)):
            inputs = [self._inputs(batch, nudged) for nudged in nudges]
            out = seg.simulate_sets(
                models, cars, batch, start, self.threads, None if inputs[0] is None else inputs
            )
            count = batch.segment_count
            for j in range(len(nudges)):
                simulated = out[:, j * count : (j + 1) * count]
                parts[j].append(self.weighted(batch, simulated, offsets).ravel())
                parts[j].append(((start - batch.start) / self.start_scales[b]).ravel())
        for j, step in enumerate(steps):
            column = first_difference + j
            columns[:, column] = (np.concatenate(parts[j]) - evaluation.residuals) / step
        self._last_columns = (key, columns)
        return columns

    def _offset_columns(self):
        columns = []
        for channel in self.offset_channels:
            parts = []
            for batch in self.batches:
                column = np.zeros(batch.valid.shape)
                if channel in batch.channels:
                    c = batch.channels.index(channel)
                    column[c] = np.where(batch.valid[c], -1.0, 0.0)
                parts.append(column.ravel())
                parts.append(np.zeros(batch.start.size))
            columns.append(np.concatenate(parts))
        if not columns:
            return np.zeros((self._last.residuals.size, 0))
        return np.stack(columns, axis=1)

    def _project(self, columns, evaluation):
        """COLUMNS with each segment's start directions projected out: the
        start residual rows of COLUMNS are zero, as a start does not move when
        a parameter or an offset does."""
        projected = np.empty_like(columns)
        width = columns.shape[1]
        begin = 0
        for jn, start_scale in zip(evaluation.start_jacobians, self.start_scales):
            size = jn[0].size
            block = columns[begin : begin + size].T.reshape((width, *jn.shape[1:]))
            normal, products = _segment_normal_equations(jn, block)
            for a in range(3):
                normal[a, a] = normal[a, a] + 1.0 / (start_scale[:, a] * start_scale[:, a])
            coefficients = _solve3(normal, products)  # (3, S, k)
            removed = np.zeros_like(block)
            for a in range(3):
                moved = coefficients[a].T[:, np.newaxis, :, np.newaxis]
                removed = removed + jn[a][np.newaxis] * moved
            projected[begin : begin + size] = (block - removed).reshape(width, size).T
            begin += size
            # The start residuals move by (d start) / scale = -coefficients / scale.
            starts = -(coefficients / start_scale.T[:, :, np.newaxis])  # (3, S, k)
            projected[begin : begin + start_scale.size] = starts.transpose(1, 0, 2).reshape(
                start_scale.size, width
            )
            begin += start_scale.size
        return projected


def differences(batch, simulated, offsets, scales):
    """(measured - offset - simulated) per channel, divided by SCALES[channel]
    unless SCALES is None; 0 where the channel is not compared."""
    out = np.zeros_like(simulated)
    for c, channel in enumerate(batch.channels):
        difference = (batch.measured[c] - offsets.get(channel, 0.0)) - simulated[c]
        if scales is not None:
            difference = difference / scales[channel]
        out[c] = np.where(batch.valid[c], difference, 0.0)
    return out


def _start_scales(batch, noise, wheel_radius):
    scales = np.empty(batch.start.shape)
    for s, sources in enumerate(batch.start_sources):
        for a, (source, name) in enumerate(zip(sources, seg.START_STATES)):
            if source is None:
                scales[s, a] = _UNMEASURED_START[name]
            elif source == "omega_w":
                scales[s, a] = noise["omega_w"] * wheel_radius
            else:
                scales[s, a] = noise[source]
    return scales


def _nudged(start):
    """START and three copies, each with one start state nudged, as rows."""
    rows = [start]
    for k in range(3):
        copy = start.copy()
        copy[:, k] = copy[:, k] + _START_STEP
        rows.append(copy)
    return np.concatenate(rows)


def _segment_normal_equations(jn, rhs):
    """Per segment, Jn^T Jn (3, 3, S) and Jn^T rhs (3, S, k) for rhs (k, C, S, n)."""
    count = jn.shape[2]
    normal = np.empty((3, 3, count))
    for a in range(3):
        for b in range(3):
            normal[a, b] = (jn[a] * jn[b]).sum(axis=(0, 2))
    products = np.empty((3, count, rhs.shape[0]))
    for a in range(3):
        products[a] = (jn[a][np.newaxis] * rhs).sum(axis=(1, 3)).T
    return normal, products


def _solve3(a, b):
    """X with A X = B per segment, by the adjugate: A (3, 3, S), B (3, S, k).
    A segment whose start states the logs cannot tell apart gets no step."""
    c00 = a[1, 1] * a[2, 2] - a[1, 2] * a[2, 1]
    c01 = a[1, 2] * a[2, 0] - a[1, 0] * a[2, 2]
    c02 = a[1, 0] * a[2, 1] - a[1, 1] * a[2, 0]
    c10 = a[0, 2] * a[2, 1] - a[0, 1] * a[2, 2]
    c11 = a[0, 0] * a[2, 2] - a[0, 2] * a[2, 0]
    c12 = a[0, 1] * a[2, 0] - a[0, 0] * a[2, 1]
    c20 = a[0, 1] * a[1, 2] - a[0, 2] * a[1, 1]
    c21 = a[0, 2] * a[1, 0] - a[0, 0] * a[1, 2]
    c22 = a[0, 0] * a[1, 1] - a[0, 1] * a[1, 0]
    det = a[0, 0] * c00 + a[0, 1] * c01 + a[0, 2] * c02
    scale = (a[0, 0] * a[1, 1]) * a[2, 2]
    usable = det > 1e-12 * scale
    inverse_det = np.where(usable, 1.0 / np.where(usable, det, 1.0), 0.0)
    adjugate = ((c00, c10, c20), (c01, c11, c21), (c02, c12, c22))
    out = np.zeros_like(b)
    for i in range(3):
        row = (adjugate[i][0][:, None] * b[0] + adjugate[i][1][:, None] * b[1]) + adjugate[i][2][
            :, None
        ] * b[2]
        out[i] = row * inverse_det[:, None]
    return out
