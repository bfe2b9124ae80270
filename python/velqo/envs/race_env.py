"""`RaceEnv`: several cars on one closed track, as a PettingZoo parallel environment over
a `velqo.Simulation` driven from outside."""

import functools

import _velqo
import gymnasium
import numpy as np
from pettingzoo import ParallelEnv

from . import streams
from .car_batch import (
    CarBatch,
    ShowsItsBatch,
    checked_commands,
    checked_seed,
    refuse_render_mode,
    refuse_step_before_reset,
)


class RaceEnv(ShowsItsBatch, ParallelEnv):
    """num_agents cars ("car_0", "car_1", ...) following one closed track in one
    `velqo.Simulation`: the cars are added without policies and driven by
    `Simulation.set_inputs`, and each new episode places them with
    `Simulation.set_states`, so the simulation is built once.

    log_inputs: True (default) keeps the simulation's input and state logs, which
    replay the whole run (`replay(input_log_array(), state_log())`) and grow with it:
    16 bytes per car and substep, and a state per car and reset. False keeps no log,
    for long training runs, whose memory then stays flat.

    Observations, actions and rewards per car as `CarEnv`. step() takes an action for
    every car in `agents` and refuses a dict that leaves one out. A car that leaves the
    track or reaches max_episode_steps leaves `agents` (its car stands still in the
    simulation, commanded zero, until the next reset). Car i draws its starts from
    velqo's stream derive_seed(seed, i). The cars do not collide. A step before the
    first reset raises `gymnasium.error.ResetNeeded`.
    """

    metadata = {"name": "velqo_race_v0", "render_modes": [], "is_parallelizable": True}  # noqa: RUF012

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
        log_inputs=True,
        **options,
    ):
        refuse_render_mode(render_mode)
        self.render_mode = None
        self._batch = CarBatch(
            num_agents,
            track=track,
            tier=tier,
            dt=dt,
            control_period=control_period,
            start_speed=start_speed,
            max_episode_steps=max_episode_steps,
            count_name="num_agents",
            **options,
        )
        batch = self._batch
        config = _velqo.SimulationConfig()
        config.dt = batch.dt
        config.maths = batch.model.maths
        config.revision = batch.model.revision
        config.integrator = batch.model.integrator
        self.simulation = _velqo.Simulation(config)
        self.possible_agents = [f"car_{i}" for i in range(batch.num_cars)]
        self._index = {name: i for i, name in enumerate(self.possible_agents)}
        for name in self.possible_agents:
            spec = _velqo.AgentSpec()
            spec.name = name
            spec.tier = batch.model.tier
            spec.params = batch.params
            spec.policy = None
            self.simulation.add_agent(spec)
        if not isinstance(log_inputs, bool):
            raise ValueError(f"log_inputs must be True or False, got {log_inputs!r}")
        self.simulation.set_input_logging(log_inputs)
        self._observation_space = gymnasium.spaces.Box(
            batch.observation_low, batch.observation_high, dtype=np.float64
        )
        self._action_space = gymnasium.spaces.Box(
            batch.action_low, batch.action_high, dtype=np.float64
        )
        self._active = np.zeros(batch.num_cars, dtype=bool)
        self.agents = []

    @functools.cache  # noqa: B019
    def observation_space(self, agent):
        return self._observation_space

    @functools.cache  # noqa: B019
    def action_space(self, agent):
        return self._action_space

    def reset(self, seed=None, options=None):
        batch = self._batch
        rows = np.arange(batch.num_cars)
        if seed is not None:
            # Car i's stream is derive_seed(seed, i), velqo's stream of agent i.
            cars = np.arange(batch.num_cars)
            batch.set_streams(cars, streams.derive_seeds(checked_seed(seed), cars))
        batch.reset_rows(rows)
        self.simulation.set_states(rows, batch.states)
        self._active[:] = True
        self.agents = list(self.possible_agents)
        observations = batch.observations
        return (
            {name: observations[i].copy() for i, name in enumerate(self.agents)},
            {name: {} for name in self.agents},
        )

    def step(self, actions):
        batch = self._batch
        refuse_step_before_reset(batch, "RaceEnv")
        inputs = np.zeros((batch.num_cars, 2))
        unknown = set(actions) - set(self.agents)
        if unknown:
            raise ValueError(f"actions for agents that are not in agents: {sorted(unknown)}")
        missing = [name for name in self.agents if name not in actions]
        if missing:
            raise ValueError(
                f"actions has no action for agent {missing[0]!r}, which is in agents "
                "(every agent in agents needs one)"
            )
        for name, action in actions.items():
            command = checked_commands(action, (2,), f"actions[{name!r}]")
            if not np.isfinite(command).all():
                raise ValueError(
                    f"actions[{name!r}] must be finite: a NaN or infinite command was given"
                )
            inputs[self._index[name]] = command
        self.simulation.set_inputs(inputs)
        for _ in range(batch.control_period):
            self.simulation.advance()
        batch.states[...] = self.simulation.states()
        batch.engine.follow()
        acting = list(self.agents)
        observations = {n: batch.observations[self._index[n]].copy() for n in acting}
        rewards = {n: float(batch.rewards[self._index[n]]) for n in acting}
        terminations = {n: bool(batch.terminated[self._index[n]]) for n in acting}
        truncations = {n: bool(batch.truncated[self._index[n]]) for n in acting}
        infos = {n: {} for n in acting}
        self.agents = [n for n in acting if not (terminations[n] or truncations[n])]
        return observations, rewards, terminations, truncations, infos
