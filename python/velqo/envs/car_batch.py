"""N cars following a closed track, as arrays: the one engine under `CarEnv` (N = 1)
and `CarVectorEnv`.

Every operation here works on whole columns of the (N, 28) state array: the
physics in one `step_many` call per substep, the bookkeeping of an action
(projection, progress, ends, observations) in one `TrackFollower.follow` call,
resets numpy-vectorised over the cars they concern; nothing loops over cars.
Only +, -, *, /, sqrt, comparisons and table look-ups touch the cars' numbers,
each car on its own, so a row's results do not depend on N or on its position
in the batch: car i of a batch is bit for bit the single car with the same seed.

Observation columns (`OBSERVATION_FIELDS`, then one curvature per look-ahead
distance):
    vx [m/s], vy [m/s]         body-frame velocity
    yaw_rate [rad/s]
    steer [rad]                achieved road-wheel angle
    lateral_offset [m]         from the centre line, positive left
    heading_error [rad]        heading minus the centre line's, in [-pi, pi)
    curvature_ahead_<d> [1/m]  of the centre line d metres ahead (positive left)
Each column is clipped to the finite bounds of the observation space.

Reward: the progress along the centre line in the step [m] (negative when
driving backwards), less `off_track_penalty` in the step that leaves the track
(|lateral offset| > width / 2), which ends the episode (terminated). An episode
is truncated after `max_episode_steps` actions.

Starts: each episode starts at a sample of the centre line drawn uniformly, with
a lateral offset up to `start_offset_fraction` of the half width and a heading
error up to `start_heading_spread`, rolling straight ahead at `start_speed`,
from `VehicleModel.initial_states`. The draws come from the car's own stream,
`derive_seed(seed, 0)`, three uniforms per start. The start speed defaults to
`MIN_START_SPEED`: today's model is not meant for standing starts (its slip
angles are floored at `v_eps`), so episodes start rolling.
"""

import math

import _velqo
import numpy as np

from ..track_files import load_track
from . import streams

MIN_START_SPEED = 1.0  # [m/s] documented rolling start of today's model
DEFAULT_LOOKAHEAD_M = (0.5, 1.0, 2.0, 4.0)
OBSERVATION_FIELDS = ("vx", "vy", "yaw_rate", "steer", "lateral_offset", "heading_error")
_TWO_PI = 2.0 * math.pi
_YAW_RATE_BOUND = 20.0  # [rad/s] observation bound; beyond any yaw rate a tier reaches on track
_COL_X, _COL_Y, _COL_YAW = 0, 1, 3
_COL_VX, _COL_VY, _COL_R, _COL_STEER = 6, 7, 11, 16
_STATE_COLUMNS = 28
_FOLLOWER_ARRAYS = (
    "segment",
    "arc_length",
    "last_progress",
    "episode_steps",
    "observations",
    "rewards",
    "terminated",
    "truncated",
)
_SEARCH_WINDOW = 2  # [samples] either side of the predicted segment


def tier_of(tier):
    if isinstance(tier, _velqo.Tier):
        return tier
    try:
        return _velqo.Tier.__members__[str(tier)]
    except KeyError:
        names = ", ".join(_velqo.Tier.__members__)
        raise ValueError(f"tier must be one of {names}, got {tier!r}") from None


def refuse_render_mode(render_mode):
    """The environments draw nothing: Gymnasium's render_mode can only be None."""
    if render_mode is not None:
        raise ValueError(f"render_mode must be None, got {render_mode!r}")


class ShowsItsBatch:
    """What an environment over a `CarBatch` (its `_batch`) shows of it."""

    @property
    def track(self):
        return self._batch.track

    @property
    def model(self):
        return self._batch.model

    @property
    def observation_fields(self):
        return self._batch.observation_fields


class CarBatch:
    """N cars on one track under one model; see the module's documentation."""

    def __init__(
        self,
        num_cars,
        track="oval",
        tier="L1_Bicycle",
        dt=0.01,
        control_period=1,
        params=None,
        maths=_velqo.Maths.Portable,
        integrator=_velqo.Integrator.RK4,
        start_speed=MIN_START_SPEED,
        start_offset_fraction=0.25,
        start_heading_spread=0.1,
        lookahead=DEFAULT_LOOKAHEAD_M,
        max_episode_steps=1000,
        off_track_penalty=10.0,
        threads=1,
    ):
        if int(num_cars) < 1:
            raise ValueError(f"num_envs must be at least 1, got {num_cars!r}")
        if not (math.isfinite(dt) and dt > 0.0):
            raise ValueError(f"dt must be a positive number of seconds, got {dt!r}")
        if int(control_period) < 1:
            raise ValueError(f"control_period must be at least 1 step, got {control_period!r}")
        if int(max_episode_steps) < 1:
            raise ValueError(f"max_episode_steps must be at least 1, got {max_episode_steps!r}")
        self.num_cars = int(num_cars)
        self.track = load_track(track)
        self.params = _velqo.VehicleParams() if params is None else params
        self.model = _velqo.VehicleModel.create(tier_of(tier), self.params, integrator, maths)
        self.dt = float(dt)
        self.control_period = int(control_period)
        self.start_speed = float(start_speed)
        self.start_offset_fraction = float(start_offset_fraction)
        self.start_heading_spread = float(start_heading_spread)
        self.lookahead = np.asarray(lookahead, dtype=np.float64)
        self.max_episode_steps = int(max_episode_steps)
        self.off_track_penalty = float(off_track_penalty)
        self.threads = int(threads)
        self.action_low, self.action_high = self.model.input_bounds()
        self._init_observation_bounds()
        # The projection searches a few samples around where the car's progress in its
        # last action says it is now: motion changes little from one action to the next,
        # and the search depends on the car's own history only.
        self._window = _SEARCH_WINDOW
        self._normal_x = -self.track.tangent_y
        self._normal_y = self.track.tangent_x

        n = self.num_cars
        self.states = np.zeros((n, _STATE_COLUMNS))
        self.inputs = np.zeros((n, 2))
        self.streams = np.zeros(n, dtype=np.uint64)
        self.seeded = np.zeros(n, dtype=bool)
        self._make_follower()

    def _make_follower(self):
        t = self.track
        self.follower = _velqo.TrackFollower(
            self.num_cars,
            t.x,
            t.y,
            t.heading,
            t.curvature,
            t.width,
            t.seg_dx,
            t.seg_dy,
            t.seg_len2,
            t.s_start,
            t.length,
            t.spacing,
            self.lookahead,
            self.observation_low,
            self.observation_high,
            self._window,
            self.off_track_penalty,
            self.max_episode_steps,
        )
        # Views of the follower's per-car arrays, written in place by resets.
        for name in _FOLLOWER_ARRAYS:
            setattr(self, name, getattr(self.follower, name))

    # A batch pickles and deep-copies with the follower's arrays by value; the
    # follower is rebuilt around them.
    def __getstate__(self):
        state = {k: v for k, v in self.__dict__.items() if k not in _FOLLOWER_ARRAYS}
        del state["follower"]
        state["follower_arrays"] = {name: getattr(self, name).copy() for name in _FOLLOWER_ARRAYS}
        return state

    def __setstate__(self, state):
        arrays = state.pop("follower_arrays")
        self.__dict__.update(state)
        self._make_follower()
        for name, values in arrays.items():
            getattr(self, name)[...] = values

    @property
    def observation_size(self):
        return len(OBSERVATION_FIELDS) + len(self.lookahead)

    @property
    def observation_fields(self):
        ahead = tuple(f"curvature_ahead_{d:g}" for d in self.lookahead)
        return OBSERVATION_FIELDS + ahead

    def _init_observation_bounds(self):
        speed = 2.0 * self.params.v_max
        half_width = 0.5 * float(np.max(self.track.width))
        # Where a car that just left the track can be at most, one action later.
        lateral = half_width + 2.0 * speed * self.dt * self.control_period
        curvature = float(np.max(np.abs(self.track.curvature)))
        fixed = [speed, speed, _YAW_RATE_BOUND, self.params.steer_max, lateral, math.pi]
        self.observation_high = np.array(fixed + [curvature] * len(self.lookahead))
        self.observation_low = -self.observation_high

    # Seeds and starts ------------------------------------------------------------

    def seed_rows(self, rows, master_seeds):
        """Car rows draw their starts from derive_seed(master_seeds, 0) from now on."""
        self.streams[rows] = streams.derive_seeds(master_seeds, 0)
        self.seeded[rows] = True

    def reset_rows(self, rows):
        """New episodes for the cars of rows (an index array or boolean mask), in place."""
        rows = np.flatnonzero(rows) if rows.dtype == bool else rows
        unseeded = rows[~self.seeded[rows]]
        if len(unseeded) > 0:
            self.seed_rows(unseeded, streams.entropy_seeds(len(unseeded)))
        own = self.streams[rows]
        draws = streams.draw_uniforms(own, 3)
        self.streams[rows] = own
        track = self.track
        sample = np.minimum((draws[:, 0] * len(track)).astype(np.intp), len(track) - 1)
        offset = (
            ((draws[:, 1] * 2.0) - 1.0) * (self.start_offset_fraction * 0.5) * track.width[sample]
        )
        heading_noise = ((draws[:, 2] * 2.0) - 1.0) * self.start_heading_spread
        x = track.x[sample] + offset * self._normal_x[sample]
        y = track.y[sample] + offset * self._normal_y[sample]
        yaw = track.heading[sample] + heading_noise
        self.states[rows] = self.model.initial_states(x, y, yaw, self.start_speed)
        self.inputs[rows] = 0.0
        self.episode_steps[rows] = 0
        s, lateral, segment = track.project_near(x, y, sample, self._window)
        self.arc_length[rows] = s
        self.segment[rows] = segment
        self.last_progress[rows] = self.start_speed * self.dt * self.control_period
        self.observations[rows] = self._observe(self.states[rows], s, lateral, segment)

    # Stepping ----------------------------------------------------------------------

    def checked_actions(self, actions, name="actions"):
        """actions as float64 (N, 2) [steer_cmd, accel_cmd]: converted explicitly (a
        float32 command converts exactly), refused if of another shape or not finite."""
        try:
            array = np.asarray(actions, dtype=np.float64)
        except (TypeError, ValueError):
            raise ValueError(
                f"{name} must be real numbers of shape ({self.num_cars}, 2) [steer_cmd, accel_cmd]"
            ) from None
        if array.shape != (self.num_cars, 2):
            raise ValueError(
                f"{name} must have shape ({self.num_cars}, 2) [steer_cmd, accel_cmd], "
                f"got {array.shape}"
            )
        if not np.isfinite(array).all():
            raise ValueError(f"{name} must be finite: a NaN or infinite command was given")
        return array

    def step(self, actions):
        """One action for every car. The results are in the views observations,
        rewards, terminated and truncated until the next step or reset. actions must
        have passed checked_actions."""
        self.inputs[...] = actions
        for _ in range(self.control_period):
            self.model.step_many(self.states, self.inputs, self.dt, threads=self.threads)
        self.follower.follow(self.states)

    def _observe(self, states, s, lateral, segment):
        track = self.track
        obs = np.empty((len(s), self.observation_size))
        obs[:, 0] = states[:, _COL_VX]
        obs[:, 1] = states[:, _COL_VY]
        obs[:, 2] = states[:, _COL_R]
        obs[:, 3] = states[:, _COL_STEER]
        obs[:, 4] = lateral
        error = states[:, _COL_YAW] - track.heading[segment]
        obs[:, 5] = ((error + math.pi) % _TWO_PI) - math.pi
        ahead = track.sample_at(s[:, None] + self.lookahead[None, :])
        obs[:, 6:] = track.curvature[ahead]
        np.clip(obs, self.observation_low, self.observation_high, out=obs)
        return obs
