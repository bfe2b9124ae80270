"""N cars following a closed track, as arrays: the one engine under `CarEnv` (N = 1),
`CarVectorEnv` and `RaceEnv`.

The work of an action is one native call (`_velqo.CarTrackBatch.step`) for all
cars: the physics (`control_period` steps of `dt`, each of `substeps` physics steps of
dt / substeps, `step_many`'s), the projection onto the
centre line, progress, ends, observations and the resets the autoreset mode
asks for, without the interpreter lock; nothing loops over cars in Python.
Only +, -, *, /, sqrt, comparisons and table look-ups touch the cars' numbers,
each car on its own, so a row's results do not depend on N, on its position in
the batch or on the thread count: car i of a batch is bit for bit the single
car with the same seed.

Observation columns (`OBSERVATION_FIELDS`, then one curvature per look-ahead
distance), defined with their bounds in the engine's table of columns:
    vx [m/s], vy [m/s]         body-frame velocity
    yaw_rate [rad/s]
    steer [rad]                achieved road-wheel angle
    lateral_offset [m]         from the centre line, positive left
    heading_error [rad]        heading minus the centre line's, in [-pi, pi)
    curvature_ahead_<d> [1/m]  of the centre line d metres ahead (positive left)
Each column is clipped to the finite bounds of the observation space.

With `opponents=k` (RaceEnv), k groups of columns follow, one per opponent j, the
j-th nearest other car still racing (by the distance between reference points):
    opponent_<j>_dx, opponent_<j>_dy [m]    its position relative to the car, in the
                                            car's frame (x forward, y left)
    opponent_<j>_dvx, opponent_<j>_dvy [m/s] its velocity relative to the car, in the
                                            car's frame
    opponent_<j>_present [-]                1, or 0 (and zeros) where fewer cars race
bounded by the track's extent (its bounding box's diagonal, width included) and four
times v_max, present in [0, 1]; defined, as the others, in the engine's table.

Step size: an action lasts control_period * dt seconds of simulated time, which
episode steps, lap times and the render rate count; the physics steps at dt /
substeps. By default substeps is the fewest that makes the physics step at most
`MAX_PHYSICS_STEP` of the integrator (2 ms with RK4, 1 ms with semi-implicit Euler;
L0, kinematic, needs none), which keeps L1's and L2's steady yaw rate within 2 % of a
1 ms step at 1-1.5 m/s where a 10 ms step is 25 % off (docs/accuracy.md): each 10 ms
step is 5 substeps with RK4. step_check ("warn" by default, "error" or "off") checks
the physics step against each car's frozen-state stability limit at the first action
and every 50 after it, as `SimulationConfig.step_check` does: one
`velqo.StepSizeWarning` per car, or ValueError before the action; it changes no
result.

With a range finder (`lidar=`, `observation=`, `obs_noise=`, `map=`: `velqo.envs.sensing`)
the row is the columns above, the scan's ranges "range_<i>" [m], or both, assembled natively
after the bookkeeping and each reset, with the noise drawn from each car's stream.

Actions: `action="accel"` (default): [steer_cmd [rad], accel_cmd [m/s^2]] within
`VehicleModel.input_bounds`. `action="speed"`: [steer_cmd [rad], target_speed [m/s]],
target_speed in [-v_max, v_max], followed by a proportional speed loop evaluated at
every physics substep on the car's speed then: accel_cmd = speed_gain * (target_speed -
vx), clipped to the car's acceleration range [-decel_max, accel_max]; speed_gain [1/s]
defaults to 4.

Reward: the progress along the centre line in the step [m] (negative when
driving backwards), less `off_track_penalty` in the step that leaves the track
(|lateral offset| > width / 2, or a position that is not a number), which ends
the episode (terminated). An episode is truncated after `max_episode_steps`
actions.

Starts: each episode starts at a sample of the centre line drawn uniformly, with
a lateral offset up to `start_offset_fraction` of the half width and a heading
error up to `start_heading_spread`, straight ahead at `start_speed`, as
`VehicleModel.initial_states` builds it. The draws come from the car's own
stream, `derive_seed(seed, 0)`, three uniforms per start (`velqo.Rng`'s
SplitMix64, drawn natively). The model steps with revision R2 by default, which
is sound at rest, so episodes start at rest (`start_speed` 0). With
`revision=velqo.Revision.R1` they start rolling at `MIN_START_SPEED`: R1 is
not meant for standing starts (its slip angles are floored at `v_eps`).

An environment steps only after its reset: a step before the first reset, or after a
step that Ctrl-C interrupted part-way (which leaves the cars mid-action), raises
`gymnasium.error.ResetNeeded`.

Pickles and deep copies carry the batch's options and its per-car arrays; unpickling
checks the options as the constructor does and refuses what it refuses. Pickles are
trusted data only: unpickling runs what the pickle names, so never unpickle an
environment from a source you do not trust.
"""

import math
import operator

import _velqo
import gymnasium
import numpy as np
import numpy.typing as npt

from ..track_files import load_track
from . import randomizing, sensing, streams

MIN_START_SPEED = 1.0  # [m/s] the rolling start of revision R1, which is unsound at rest
# [s] the largest physics step of the default substeps, by integrator: below the
# frozen-state stability limit of L1 and L2 at 1-1.5 m/s with a margin, where every
# smaller step keeps the steady yaw rate within 2 % of the reference (docs/accuracy.md).
MAX_PHYSICS_STEP = {
    _velqo.Integrator.RK4: 0.002,
    _velqo.Integrator.SemiImplicitEuler: 0.001,
}
STEP_CHECKS = ("warn", "error", "off")
DEFAULT_LOOKAHEAD_M = (0.5, 1.0, 2.0, 4.0)
OBSERVATION_FIELDS = _velqo.OBSERVATION_FIELDS
_FLOAT64 = np.dtype(np.float64)  # native byte order
_MOST = 2**63 - 1  # the largest count the engine's 64-bit integers hold
# The engine's per-car arrays, each a numpy view the batch shows under the same name.
_ENGINE_ARRAYS = (
    "states",
    "inputs",
    "streams",
    "segment",
    "arc_length",
    "last_progress",
    "episode_steps",
    "observations",
    "final_observations",
    "rewards",
    "terminated",
    "truncated",
    "ended",
    "awaiting_reset",
    "collided",
    "held",
    "laps",
    "race_distance",
    "lap_start_time",
    "last_lap_time",
    "finish_time",
    "position",
)
# The names of each action column, by action kind.
ACTION_COLUMNS = {"accel": "[steer_cmd, accel_cmd]", "speed": "[steer_cmd, target_speed]"}
# The projection searches a few samples around where the car's progress in its last
# action says it is now: motion changes little from one action to the next, and the
# search depends on the car's own history only.
_SEARCH_WINDOW = 2  # [samples] either side of the predicted segment


def tier_of(tier):
    if isinstance(tier, _velqo.Tier):
        return tier
    try:
        return _velqo.Tier.__members__[str(tier)]
    except KeyError:
        names = ", ".join(_velqo.Tier.__members__)
        raise ValueError(f"tier must be one of {names}, got {tier!r}") from None


def default_substeps(dt, tier, integrator):
    """The fewest equal substeps of dt [s] each at most MAX_PHYSICS_STEP[integrator];
    1 for the kinematic L0, whose motion has no fast part to follow."""
    if tier == _velqo.Tier.L0_Kinematic:
        return 1
    # A step that is a whole number of substeps to rounding needs no extra one.
    return max(1, math.ceil(dt / MAX_PHYSICS_STEP[integrator] * (1.0 - 1e-12)))


def whole_number(value, name, least, most=_MOST):
    """value as an int in [least, most]; ValueError naming the argument for a fraction,
    a bool, a text or a number outside."""
    try:
        if isinstance(value, bool):
            raise TypeError
        number = operator.index(value)
    except TypeError:
        raise ValueError(f"{name} must be a whole number, got {value!r}") from None
    if number < least:
        raise ValueError(f"{name} must be at least {least}, got {number}")
    if number > most:
        raise ValueError(f"{name} must be at most {most}, got {number}")
    return number


def real_number(value, name, low=-math.inf, high=math.inf):
    """value as a finite float in [low, high]; ValueError naming the argument otherwise."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        number = math.nan
    if not (math.isfinite(number) and low <= number <= high):
        raise ValueError(f"{name} must be a finite number in [{low:g}, {high:g}], got {value!r}")
    return number


def checked_seed(seed, name="seed"):
    """A master seed as an int in [0, 2**64): velqo's streams are 64-bit. ValueError
    naming the argument for anything else (a bool, a float, a numpy Generator, ...)."""
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise ValueError(f"{name} must be an integer or None, got {seed!r}")
    if not 0 <= int(seed) < 2**64:
        raise ValueError(f"{name} must be in [0, 2**64), got {seed}")
    return int(seed)


def refuse_step_before_reset(batch, env_name):
    """gymnasium.error.ResetNeeded while a car of batch awaits its reset, as Gymnasium's
    OrderEnforcing refuses a step before reset."""
    if batch.engine.needs_reset:
        why = ": the last step was interrupted" if batch.engine.interrupted else ""
        raise gymnasium.error.ResetNeeded(
            f"Cannot call {env_name}.step() before calling {env_name}.reset(){why}"
        )


def checked_commands(actions, shape, name, columns=ACTION_COLUMNS["accel"]):
    """actions as a float64 array of `shape`, its columns [steer_cmd, accel_cmd]: converted
    explicitly (a float32 command converts exactly); ValueError naming the argument and the
    shape for another shape or for values that are not real numbers (complex, boolean, text,
    objects), before anything changes. The engine's step refuses a command that is not
    finite."""
    try:
        array = np.asarray(actions)
    except ValueError:  # ragged nesting
        array = None
    if array is None or array.dtype.kind not in "iuf":
        got = "" if array is None else f", got dtype {array.dtype}"
        raise ValueError(f"{name} must be real numbers of shape {shape} {columns}{got}")
    if array.shape != shape:
        raise ValueError(f"{name} must have shape {shape} {columns}, got {array.shape}")
    return array if array.dtype is _FLOAT64 else array.astype(np.float64)


def episode_limit(max_episode_steps):
    """The engine's truncation count: max_episode_steps, or no limit for None."""
    return _MOST if max_episode_steps is None else max_episode_steps


class ShowsItsBatch:
    """What an environment over a `CarBatch` (its `_batch`) shows of it."""

    @property
    def dt(self):
        """[s] of one step; an action is control_period steps."""
        return self._batch.dt

    @property
    def substeps(self):
        """Physics steps per step of dt, each dt / substeps long."""
        return self._batch.substeps

    @property
    def control_period(self):
        """Steps of dt per action."""
        return self._batch.control_period

    @property
    def track(self):
        return self._batch.track

    @property
    def model(self):
        return self._batch.model

    @property
    def observation_fields(self):
        return self._batch.observation_fields

    @property
    def car_params(self):
        """The randomised parameters of each car's episode (see
        `velqo.envs.randomizing`): a dict of name to a (N,) float64 copy of the values
        the cars drew at their last start, NaN before a car's first; {} without
        randomize."""
        return self._batch.car_params()


class CarBatch:
    """N cars on one track under one model; see the module's documentation."""

    # Views of the engine's per-car arrays (_ENGINE_ARRAYS), set by _make_engine.
    states: npt.NDArray[np.float64]
    inputs: npt.NDArray[np.float64]
    streams: npt.NDArray[np.uint64]
    segment: npt.NDArray[np.int64]
    arc_length: npt.NDArray[np.float64]
    last_progress: npt.NDArray[np.float64]
    episode_steps: npt.NDArray[np.int64]
    observations: npt.NDArray[np.float64]
    final_observations: npt.NDArray[np.float64]
    rewards: npt.NDArray[np.float64]
    terminated: npt.NDArray[np.bool_]
    truncated: npt.NDArray[np.bool_]
    ended: npt.NDArray[np.bool_]

    def __init__(
        self,
        num_cars,
        track="oval",
        tier="L1_Bicycle",
        dt=0.01,
        control_period=1,
        substeps=None,
        step_check="warn",
        params=None,
        maths=_velqo.Maths.Portable,
        integrator=_velqo.Integrator.RK4,
        revision=_velqo.Revision.R2,
        start_speed=None,
        start_offset_fraction=0.25,
        start_heading_spread=0.1,
        lookahead=DEFAULT_LOOKAHEAD_M,
        max_episode_steps=1000,
        off_track_penalty=10.0,
        threads=1,
        autoreset="disabled",
        action="accel",
        speed_gain=4.0,
        opponents=0,
        race=None,
        count_name="num_envs",
        lidar=None,
        observation=None,
        obs_noise=None,
        map=None,
        randomize=None,
    ):
        self.num_cars = whole_number(num_cars, count_name, 1)
        if not real_number(dt, "dt [s]", 0.0) > 0.0:
            raise ValueError(f"dt must be a positive number of seconds, got {dt!r}")
        self.control_period = whole_number(
            control_period, "control_period", 1, _velqo.CarTrackBatch.MAX_CONTROL_PERIOD
        )
        self.max_episode_steps = whole_number(max_episode_steps, "max_episode_steps", 1)
        self.threads = whole_number(threads, "threads", 0)
        self.track = load_track(track)
        self.params = _velqo.VehicleParams() if params is None else params
        self.model = _velqo.VehicleModel.create(
            tier_of(tier), self.params, integrator, maths, revision
        )
        self.dt = float(dt)
        self._choose_substeps(substeps, step_check)
        if start_speed is None:
            start_speed = 0.0 if self.model.revision == _velqo.Revision.R2 else MIN_START_SPEED
        v_max = self.params.v_max
        self.start_speed = real_number(start_speed, "start_speed [m/s]", -v_max, v_max)
        self.start_offset_fraction = real_number(
            start_offset_fraction, "start_offset_fraction", 0.0, 1.0
        )
        self.start_heading_spread = real_number(
            start_heading_spread, "start_heading_spread [rad]", 0.0, math.pi
        )
        self.lookahead = self._checked_lookahead(lookahead)
        self.off_track_penalty = real_number(off_track_penalty, "off_track_penalty")
        if action not in ACTION_COLUMNS:
            raise ValueError(f"action must be 'accel' or 'speed', got {action!r}")
        self.action = action
        self.speed_gain = real_number(speed_gain, "speed_gain [1/s]", 0.0)
        if not self.speed_gain > 0.0:
            raise ValueError(f"speed_gain must be a positive number [1/s], got {speed_gain!r}")
        self.opponents = whole_number(opponents, "opponents", 0, 4096)
        self.race = race
        self.action_low, self.action_high = self.model.input_bounds()
        if action == "speed":
            self.action_low[1], self.action_high[1] = -v_max, v_max
        self.autoreset = str(autoreset)
        self.sensors = sensing.checked_sensors(lidar, observation, obs_noise, map)
        self.randomize = randomizing.checked_randomize(randomize, self.params)
        self._make_engine()
        # The engine's table of columns bounds them, for this car, track and action length.
        self.observation_low = self.engine.observation_low
        self.observation_high = self.engine.observation_high
        # Every car has a stream from the start: a reset before any seed draws from
        # the operating system's entropy, as Gymnasium's unseeded reset does.
        self.streams[:] = streams.derive_seeds(streams.entropy_seeds(self.num_cars), 0)

    def _choose_substeps(self, substeps, step_check):
        """substeps (None: default_substeps) and step_check, checked."""
        most = _velqo.CarTrackBatch.MAX_CONTROL_PERIOD // self.control_period
        if substeps is None:
            substeps = default_substeps(self.dt, self.model.tier, self.model.integrator)
            if substeps > most:
                raise ValueError(
                    f"control_period {self.control_period} leaves room for {most} substeps, "
                    f"fewer than the {substeps} a step of {self.dt:g} s takes by default: "
                    "give substeps"
                )
        self.substeps = whole_number(substeps, "substeps", 1, most)
        if step_check not in STEP_CHECKS:
            raise ValueError(f"step_check must be 'warn', 'error' or 'off', got {step_check!r}")
        self.step_check = step_check

    @property
    def physics_dt(self):
        """[s] the physics step, dt / substeps."""
        return self.dt / self.substeps

    def _make_engine(self):
        self.engine = _velqo.CarTrackBatch(
            self.num_cars,
            self.model,
            self.track,
            self.lookahead,
            _SEARCH_WINDOW,
            self.off_track_penalty,
            self.max_episode_steps,
            self.start_speed,
            self.start_offset_fraction,
            self.start_heading_spread,
            self.dt,
            self.control_period,
            self.threads,
            self.autoreset,
            self.action,
            self.speed_gain,
            self.opponents,
            self.race,
            substeps=self.substeps,
            step_check=self.step_check,
            sensors=sensing.engine_sensors(self.sensors),
        )
        self.engine.randomize(self.randomize)
        # Views of the engine's per-car arrays, read and written in place.
        for name in _ENGINE_ARRAYS:
            setattr(self, name, getattr(self.engine, name))

    # A batch pickles and deep-copies with its options and the engine's arrays by
    # value; unpickling builds the batch anew from the options, checked as the
    # constructor checks them, and writes the arrays back.
    def __getstate__(self):
        state = {k: v for k, v in self.__dict__.items() if k not in _ENGINE_ARRAYS}
        del state["engine"]
        state["engine_arrays"] = {name: getattr(self, name).copy() for name in _ENGINE_ARRAYS}
        if self.scans is not None:
            state["engine_arrays"]["scans"] = self.scans.copy()
        if self.randomize:
            state["car_params"] = self.engine.car_params.copy()
        return state

    def __setstate__(self, state):
        model = state["model"]
        self.__init__(
            state["num_cars"],
            track=state["track"],
            tier=model.tier,
            dt=state["dt"],
            control_period=state["control_period"],
            # Pickled before substeps: one physics step per step, unchecked as then.
            substeps=state.get("substeps", 1),
            step_check=state.get("step_check", "off"),
            params=state["params"],
            maths=model.maths,
            integrator=model.integrator,
            revision=model.revision,
            start_speed=state["start_speed"],
            start_offset_fraction=state["start_offset_fraction"],
            start_heading_spread=state["start_heading_spread"],
            lookahead=state["lookahead"],
            max_episode_steps=state["max_episode_steps"],
            off_track_penalty=state["off_track_penalty"],
            threads=state["threads"],
            autoreset=state["autoreset"],
            # Pickled before actions, opponents and races: the defaults.
            action=state.get("action", "accel"),
            speed_gain=state.get("speed_gain", 4.0),
            opponents=state.get("opponents", 0),
            race=state.get("race"),
            **sensing.pickled_sensors(state),
            randomize={name: (low, high) for name, low, high in state.get("randomize", [])},
        )
        arrays = state["engine_arrays"]
        for name, values in arrays.items():
            self._restore_array(name, values)
        if "car_params" in state:
            self.engine.restore_car_params(state["car_params"])
        if "awaiting_reset" not in arrays:  # pickled before the batch kept it: stepped cars
            self.awaiting_reset[...] = False

    def _restore_array(self, name, values):
        view = getattr(self, name)
        if not (
            isinstance(values, np.ndarray)
            and values.shape == view.shape
            and values.dtype == view.dtype
        ):
            raise ValueError(
                f"a pickled CarBatch's {name} must be a {view.dtype} array of shape {view.shape}"
            )
        # A flag is read natively as a bool, which holds 0 or 1 only.
        view[...] = values != 0 if view.dtype == np.bool_ else values

    def _checked_lookahead(self, lookahead):
        """The look-ahead distances [m] as float64 (K,), each finite, in [0, track length]."""
        try:
            distances = np.asarray(lookahead, dtype=np.float64)
        except (TypeError, ValueError):
            distances = None
        if (
            distances is None
            or distances.ndim != 1
            or not np.all(np.isfinite(distances))
            or not np.all((distances >= 0.0) & (distances <= self.track.length))
        ):
            raise ValueError(
                "lookahead must be a sequence of distances [m] in [0, the track's length "
                f"{self.track.length:g}], got {lookahead!r}"
            )
        return distances

    @property
    def observation_size(self):
        return len(self.observation_low)

    @property
    def observation_fields(self):
        return self.engine.observation_fields

    @property
    def scans(self):
        """(N, beams) [m]: each car's last scan as observed, or None without a lidar."""
        return self.engine.scans

    def car_params(self):
        """{name: (N,) float64 copy} of the values each car drew at its last start."""
        drawn = self.engine.car_params
        return {name: drawn[:, j].copy() for j, (name, _low, _high) in enumerate(self.randomize)}

    # Seeds and starts ------------------------------------------------------------

    def seed_rows(self, rows, master_seeds):
        """Car rows draw their starts from derive_seed(master_seeds, 0) from now on."""
        seeds = [checked_seed(seed) for seed in master_seeds]
        self.set_streams(rows, streams.derive_seeds(seeds, 0))

    def set_streams(self, rows, stream_seeds):
        """Car rows (indices) draw their starts from the streams of stream_seeds from now
        on; refused while a step runs in another thread."""
        self.engine.set_streams(np.asarray(rows, dtype=np.int64), stream_seeds)

    def reset_rows(self, rows):
        """New episodes for the cars of rows (an index array or boolean mask), in place."""
        rows = np.flatnonzero(rows) if rows.dtype == bool else rows
        self.engine.reset_rows(rows)

    # Stepping ----------------------------------------------------------------------

    def step(self, actions):
        """One action for every car, stepped, followed and reset by the engine. The
        results are in the views observations, rewards, terminated, truncated, ended
        (and final_observations) until the next step or reset. Returns whether some
        car's episode ended."""
        return self.engine.step(
            checked_commands(actions, (self.num_cars, 2), "actions", ACTION_COLUMNS[self.action])
        )
