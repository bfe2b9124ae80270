"""`RaceEnv`: several cars racing on one closed track, as a PettingZoo parallel
environment over one `CarBatch`, whose engine steps every car, their contacts, laps,
ranks and observations in one native call."""

import math

import _velqo
import gymnasium
import numpy as np
from pettingzoo import ParallelEnv

from ..track_files import load_track
from . import streams
from .car_batch import (
    ACTION_COLUMNS,
    CarBatch,
    ShowsItsBatch,
    checked_commands,
    checked_seed,
    real_number,
    refuse_step_before_reset,
    whole_number,
)
from .rendering import RENDER_MODES, RendersCars, checked_render_mode, render_fps

CONTACT_MODES = ("end", "bounce", "off")
GRIDS = ("staggered", "random")
REWARDS = ("progress", "rank")
RESET_OPTIONS = ("poses",)
# The staggered grid: consecutive cars GRID_SLOT body lengths apart along the track,
# alternating left and right of the centre line by a quarter of its width (so a column's
# cars are two body lengths apart); the pole's front GRID_GAP body lengths behind the
# line.
GRID_SLOT = 1.0
GRID_GAP = 0.25
WALL_CELL_BODY_LENGTHS = 0.5


class RaceEnv(RendersCars, ShowsItsBatch, ParallelEnv):
    """num_agents cars ("car_0", "car_1", ...) racing on one closed track.

    Observations, rewards and actions per car as `CarEnv` (see `velqo.envs.car_batch`),
    with `opponents=k` columns for the k nearest other cars still racing. step() takes
    an action for every car in `agents` and refuses a dict that leaves one out.

    contact: "end" (default): a car whose body touches another car's or a wall (the
    track's boundaries) is terminated; "bounce": the bodies collide as rigid bodies
    (restitution, contact_friction) and race on; "off": the cars pass through each
    other and the walls. Bodies are body_length x body_width [m] rectangles centred on
    the cars' reference points. The contact stage runs natively after the physics of
    every physics substep, on the calling thread, so no result depends on `threads`.
    dt, substeps and step_check as `CarEnv`'s: lap times and episode time are seconds of
    simulated time whatever the substeps.

    Starts (reset): grid="staggered" (default): two columns behind the start/finish
    line, pole (car_0) first, a quarter of the track's width left and right of the
    centre line, one body length apart along the track (two within a column), at rest
    (or start_speed); grid="random": each car at a start drawn from its own stream
    (`derive_seed(seed, i)`, as `CarEnv` draws them), redrawn until no two bodies
    overlap (with 5 cm to spare); reset(options={"poses": array (num_agents, 3)})
    places the cars at chosen [x m, y m, yaw rad]. Any other option key is refused.

    Laps: counted where a car's distance along the centre line passes the start/finish
    line at arc length finish_s [m] (default 0); a car starting in the half lap behind
    the line, as the grid stands, starts its first lap when it crosses it. laps=k ends a
    car's episode (terminated) when it completes k laps (default None: no limit).
    infos[agent]: "lap" (completed laps), "lap_time" (of the last lap [s], None before
    one), "lap_times" (a tuple of all), "position" (rank by finish, then by laps and
    progress: 1 leads) and "collided" (its body touched another or a wall in the step).

    lidar, observation, obs_noise, map: as `CarEnv`'s (see `velqo.envs.sensing`); a car's
    range finder also meets the bodies of the other cars still racing.

    randomize: as `CarEnv`'s; in contact each car has its episode's mass and izz.

    reward="progress" (default): the progress as `CarEnv`'s; reward="rank": the progress
    plus rank_bonus [m] (default 1) times the places gained in the step (negative for
    places lost).

    A car that leaves the track, collides under contact="end", completes its laps or
    reaches max_episode_steps leaves `agents`; its car is held at rest where it
    stopped and removed from contact (other cars pass through it and no longer see it
    as an opponent) until the next reset. A step before the first reset raises
    `gymnasium.error.ResetNeeded`. RaceEnv pickles and deep-copies, and a copy goes on
    exactly as the original.
    """

    metadata = {  # noqa: RUF012
        "name": "velqo_race_v0",
        "render_modes": list(RENDER_MODES),
        "render_fps": 100,
        "is_parallelizable": True,
    }

    def __init__(
        self,
        num_agents=2,
        track="oval",
        tier="L1_Bicycle",
        dt=0.01,
        control_period=1,
        start_speed=None,
        max_episode_steps=1000,
        render_mode=None,
        contact="end",
        grid="staggered",
        opponents=0,
        laps=None,
        finish_s=0.0,
        reward="progress",
        rank_bonus=1.0,
        body_length=0.45,
        body_width=0.22,
        restitution=0.2,
        contact_friction=0.5,
        **options,
    ):
        render_mode = checked_render_mode(render_mode)
        self.grid = _one_of(grid, GRIDS, "grid")
        self.reward = _one_of(reward, REWARDS, "reward")
        self.rank_bonus = real_number(rank_bonus, "rank_bonus [m]", 0.0)
        self.body_length = _length(body_length, "body_length")
        self.body_width = _length(body_width, "body_width")
        track = load_track(track)
        race = {
            "contact": _one_of(contact, CONTACT_MODES, "contact"),
            "restitution": real_number(restitution, "restitution", 0.0, 1.0),
            "friction": real_number(contact_friction, "contact_friction", 0.0),
            "body_length": self.body_length,
            "body_width": self.body_width,
            "laps": 0 if laps is None else whole_number(laps, "laps", 1),
            "finish_s": real_number(finish_s, "finish_s [m]", 0.0, track.length),
            "walls": _walls_of(track),
            # [m] cells of the walls' grid: a body meets a few cells of a few walls each.
            "wall_cell_size": WALL_CELL_BODY_LENGTHS * self.body_length,
        }
        self._batch = CarBatch(
            num_agents,
            track=track,
            tier=tier,
            dt=dt,
            control_period=control_period,
            start_speed=start_speed,
            max_episode_steps=max_episode_steps,
            opponents=opponents,
            count_name="num_agents",
            race=race,
            **options,
        )
        batch = self._batch
        self.contact = race["contact"]
        self.laps = laps if laps is None else race["laps"]
        self.finish_s = race["finish_s"]
        self.possible_agents = [f"car_{i}" for i in range(batch.num_cars)]
        # The grid's poses, known from the track: a field too long for it is refused here.
        self._grid_poses = (
            staggered_grid(track, batch.num_cars, self.finish_s, self.body_length, self.body_width)
            if self.grid == "staggered"
            else None
        )
        self._observation_space = gymnasium.spaces.Box(
            batch.observation_low, batch.observation_high, dtype=np.float64
        )
        self._action_space = gymnasium.spaces.Box(
            batch.action_low, batch.action_high, dtype=np.float64
        )
        self._lap_times = [()] * batch.num_cars  # each car's lap times [s] this episode
        self._dicts = _velqo.RaceDicts(batch.engine, self.possible_agents)
        self.agents = []
        self.metadata = {**type(self).metadata, "render_fps": render_fps(batch)}
        self._start_rendering(render_mode, batch.num_cars, "velqo RaceEnv")

    def observation_space(self, agent):
        return self._observation_space

    def action_space(self, agent):
        return self._action_space

    # Starts ----------------------------------------------------------------------

    def reset(self, seed=None, options=None):
        batch = self._batch
        poses = self._checked_options(options)
        rows = np.arange(batch.num_cars)
        if seed is not None:
            # Car i's stream is derive_seed(seed, i), velqo's stream of agent i.
            batch.set_streams(rows, streams.derive_seeds(checked_seed(seed), rows))
        if poses is None:
            poses = self._grid_poses
        if poses is None:
            batch.engine.reset_rows_apart(rows)
        else:
            batch.engine.place_rows(rows, poses)
        self._lap_times = [()] * batch.num_cars
        observations, infos = self._dicts.reset_results(self._lap_times)
        self.agents = self._dicts.agents
        self._after_reset_or_step()
        return observations, infos

    def _checked_options(self, options):
        """The poses of reset's options, checked, or None; ValueError for an unknown key
        or poses of another shape."""
        if options is None:
            return None
        if not isinstance(options, dict):
            raise ValueError(f"options must be a dict or None, got {options!r}")
        unknown = sorted(set(options) - set(RESET_OPTIONS))
        if unknown:
            raise ValueError(
                f"options has unknown keys {unknown}: RaceEnv.reset takes only 'poses'"
            )
        if "poses" not in options:
            return None
        shape = (self._batch.num_cars, 3)
        try:
            poses = np.asarray(options["poses"], dtype=np.float64)
        except (TypeError, ValueError):
            poses = None
        if poses is None or poses.shape != shape:
            raise ValueError(f"poses must be real numbers of shape {shape} [x, y, yaw]")
        return poses

    # Stepping --------------------------------------------------------------------

    def step(self, actions):
        refuse_step_before_reset(self._batch, "RaceEnv")
        dicts = self._dicts
        # A dict of float64 pairs in the order of agents is read natively; any other
        # actions go through the checks that name what is wrong.
        commands = dicts.commands(actions)
        if commands is None:
            commands = self._commands(actions)
        self._step_engine(commands)
        results = dicts.results(self._lap_times, self.rank_bonus if self.reward == "rank" else None)
        agents = dicts.agents
        if agents is not self.agents:
            self.agents = agents
        self._after_reset_or_step()
        return results

    # The native dicts are built anew from the batch, which knows which cars race.
    def __getstate__(self):
        state = super().__getstate__()
        del state["_dicts"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._dicts = _velqo.RaceDicts(self._batch.engine, self.possible_agents)
        self.agents = self._dicts.agents

    def render(self):
        """The picture of the track and every car with its lap and position (render_mode
        "rgb_array"), or None after drawing it in the window ("human") or without a render
        mode."""
        if self.render_mode is None:
            return None
        batch = self._batch
        texts = [
            f"{name}: P{int(batch.position[i])}, lap {int(batch.laps[i])}"
            for i, name in enumerate(self.possible_agents)
        ]
        picture = self._current_picture(texts=texts)
        if self.render_mode == "human":
            self._drawing().show(picture)
            return None
        return picture

    def close(self):
        self._close_pictures()

    def _commands(self, actions):
        """The (N, 2) commands of an actions dict, zero for cars out of agents;
        ValueError naming the agent for an action that is missing, extra or of another
        shape, before anything changes (the engine refuses a command that is not
        finite)."""
        batch = self._batch
        agents = self.agents
        commands = np.zeros((batch.num_cars, 2))
        if not agents:
            if actions:
                raise ValueError(f"actions for agents that are not in agents: {sorted(actions)}")
            return commands
        # Most callers give the actions in the order of agents: their values in one array.
        in_order = list(actions) == agents
        if not in_order:
            self._refuse_other_agents(actions)
        try:
            values = actions.values() if in_order else [actions[n] for n in agents]
            given = np.array(list(values), dtype=np.float64)
        except (TypeError, ValueError):
            given = None
        if given is None or given.shape != (len(agents), 2):
            for name in agents:  # names the first action at fault
                checked_commands(actions[name], (2,), f"actions[{name!r}]", self._columns)
        commands[[self.possible_agents.index(n) for n in agents]] = given
        return commands

    def _refuse_other_agents(self, actions):
        unknown = set(actions) - set(self.agents)
        if unknown:
            raise ValueError(f"actions for agents that are not in agents: {sorted(unknown)}")
        missing = [n for n in self.agents if n not in actions]
        if missing:
            raise ValueError(
                f"actions has no action for agent {missing[0]!r}, which is in agents "
                "(every agent in agents needs one)"
            )

    def _step_engine(self, commands):
        try:
            self._batch.engine.step(commands)
        except ValueError:
            finite = np.isfinite(commands).all(axis=1)
            if finite.all():
                raise
            name = self.possible_agents[int(np.argmin(finite))]
            raise ValueError(
                f"actions[{name!r}] must be finite: a NaN or infinite command was given"
            ) from None

    @property
    def _columns(self):
        return ACTION_COLUMNS[self._batch.action]


def staggered_grid(track, count, finish_s, body_length, body_width):
    """Poses (count, 3) [x, y, yaw] of the staggered grid behind the line at finish_s;
    ValueError naming num_agents when the grid would reach half a lap back, and naming
    body_width when the columns, half the width apart, would touch."""
    behind = (GRID_GAP + 0.5) * body_length + GRID_SLOT * body_length * np.arange(count)
    if behind[-1] + body_length > 0.5 * track.length:
        raise ValueError(
            f"num_agents: {count} cars do not fit on a grid in half of the track's "
            f"length {track.length:g} m"
        )
    s = np.mod(finish_s - behind, track.length)
    k = np.minimum(np.searchsorted(track.s_start, s, side="right") - 1, len(track.x) - 1)
    along = (s - track.s_start[k]) / np.sqrt(track.seg_len2[k])
    if count > 1 and not np.all(0.5 * track.width[k] > body_width):
        raise ValueError(
            f"body_width: cars {body_width:g} m wide do not fit two abreast on the grid"
        )
    side = np.where(np.arange(count) % 2 == 0, 0.25, -0.25) * track.width[k]  # [m] left
    x = track.x[k] + along * track.seg_dx[k] - side * track.tangent_y[k]
    y = track.y[k] + along * track.seg_dy[k] + side * track.tangent_x[k]
    return np.column_stack([x, y, track.heading[k]])


def _walls_of(track):
    """The track's boundaries as wall segments (K, 4), as `Simulation.set_track` makes
    them."""
    simulation = _velqo.Simulation(_velqo.SimulationConfig())
    simulation.set_track(track)
    return simulation.walls()


def _one_of(value, choices, name):
    if not isinstance(value, str) or value not in choices:
        names = ", ".join(repr(c) for c in choices)
        raise ValueError(f"{name} must be one of {names}, got {value!r}")
    return value


def _length(value, name):
    length = real_number(value, f"{name} [m]", 0.0)
    if not length > 0.0 or not math.isfinite(length):
        raise ValueError(f"{name} must be a positive length [m], got {value!r}")
    return length
