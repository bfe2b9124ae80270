"""`CarVectorEnv`: N cars following a closed track in one (N, 28) array, as a Gymnasium
vector environment."""

from typing import Any

import gymnasium as gym
import numpy as np
import numpy.typing as npt
from gymnasium.vector import AutoresetMode
from gymnasium.vector.utils import batch_space

from ..env_registration import REGISTERED_EPISODE_STEPS
from .car_batch import (
    CarBatch,
    ShowsItsBatch,
    checked_seed,
    episode_limit,
    refuse_step_before_reset,
    whole_number,
)
from .rendering import RENDER_MODES, RendersCars, episode_time, render_fps

_ENGINE_AUTORESET = {
    AutoresetMode.NEXT_STEP: "next_step",
    AutoresetMode.SAME_STEP: "same_step",
    AutoresetMode.DISABLED: "disabled",
}


class CarVectorEnv(RendersCars, ShowsItsBatch, gym.vector.VectorEnv):
    """N cars following a closed track, stepped together by `VehicleModel.step_many`.

    Car i behaves bit for bit like a `CarEnv` reset with seed + i (Gymnasium's seeding
    of vector environments), so this env equals `SyncVectorEnv` of N `CarEnv`s given
    the same seed, in each autoreset mode:
      - NEXT_STEP (default): the step after an episode ended resets that car and
        returns its first observation, reward 0 and no end flag; its action is ignored.
      - SAME_STEP: an ending car is reset in the same step; the observation is the new
        episode's, and infos["final_obs"] (N, D) with mask infos["_final_obs"] holds
        the last one of the ended episode.
      - DISABLED: nothing resets by itself; reset(options={"reset_mask": mask}) resets
        the cars of a boolean (N,) mask.
    A step is one native call for all cars: the physics, the track bookkeeping and
    the resets, in place in the batch. Observations, rewards and actions as `CarEnv`;
    actions are an (N, 2) array, converted to float64 explicitly.

    copy: as `SyncVectorEnv`'s; True (default) returns new arrays from reset and step.
    With copy=False, the observations, rewards, terminations, truncations (and
    infos["final_obs"], infos["_final_obs"]) are the env's own arrays, overwritten by
    the next step or reset, and a step allocates no array.

    dt, substeps, step_check: as `CarEnv`'s.

    max_episode_steps: as `CarEnv`'s; None sets no limit.

    lidar, observation, obs_noise, map: what the car senses (see `velqo.envs.sensing`): a
    range finder scanned natively inside each step, an observation of the track's
    columns, the ranges or both, noise from the car's stream, and the map it scans.

    randomize: {name: (low, high)} of car parameters each start of the car's episode
    draws (see `velqo.envs.randomizing`); `car_params` tells what the car got. v_max,
    steer_max, accel_max and decel_max, which bound the spaces, are refused.

    render_mode: None, "rgb_array" or "human" (as `CarEnv`'s): one picture of the track
    with the first `render_cars` cars (default 1). render() returns it as a tuple of
    num_envs references to the one picture, the form Gymnasium's vector wrappers take;
    give them record_first_only=True. Needs the extra velqo[render].
    """

    single_observation_space: gym.spaces.Box
    single_action_space: gym.spaces.Box

    def __init__(
        self,
        num_envs: int,
        track: Any = "oval",
        tier: Any = "L1_Bicycle",
        dt: float = 0.01,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        threads: int = 1,
        control_period: int = 1,
        copy: bool = True,
        start_speed: float | None = None,
        max_episode_steps: int | None = 1000,
        render_mode: str | None = None,
        render_cars: int = 1,
        **options: Any,
    ) -> None:
        mode = AutoresetMode(autoreset_mode)
        self._batch = CarBatch(
            num_envs,
            track=track,
            tier=tier,
            dt=dt,
            control_period=control_period,
            start_speed=start_speed,
            max_episode_steps=episode_limit(max_episode_steps),
            threads=threads,
            autoreset=_ENGINE_AUTORESET[mode],
            **options,
        )
        self.copy = bool(copy)
        batch = self._batch
        self.num_envs = batch.num_cars
        self.single_observation_space = gym.spaces.Box(
            batch.observation_low, batch.observation_high, dtype=np.float64
        )
        self.single_action_space = gym.spaces.Box(
            batch.action_low, batch.action_high, dtype=np.float64
        )
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        self.metadata = {
            "render_modes": list(RENDER_MODES),
            "render_fps": render_fps(batch),
            "autoreset_mode": mode,
        }
        self.render_cars = whole_number(render_cars, "render_cars", 1)
        if self.render_cars > self.num_envs:
            raise ValueError(
                f"render_cars must be at most num_envs = {self.num_envs}, got {self.render_cars}"
            )
        self._start_rendering(render_mode, self.render_cars, "velqo CarVectorEnv")

    @property
    def autoreset_mode(self):
        return self.metadata["autoreset_mode"]

    @property
    def states(self):
        """Every car's state as a read-only view of the (N, 28) batch, columns as
        STATE_FIELDS."""
        view = self._batch.states.view()
        view.flags.writeable = False
        return view

    def reset(
        self,
        *,
        seed: int | list[int | None] | None = None,
        options: dict[str, Any] | None = None,
    ) -> tuple[npt.NDArray[np.float64], dict[str, Any]]:
        rows: npt.NDArray[np.intp] = np.arange(self.num_envs)
        if options is not None and "reset_mask" in options:
            rows = np.flatnonzero(self._checked_mask(options["reset_mask"]))
        # Every seed is checked before np_random or any car is reseeded.
        seeds = self._seeds(seed)
        if seeds is not None and isinstance(seed, (int, np.integer)):
            super().reset(seed=seeds[0])
        if seeds is not None:
            given = np.array([seeds[i] is not None for i in rows], dtype=bool)
            seeded_rows = rows[given]
            if len(seeded_rows) > 0:
                self._batch.seed_rows(seeded_rows, [seeds[i] for i in seeded_rows])
        self._batch.reset_rows(rows)
        self._after_reset_or_step()
        observations = self._batch.observations
        return (observations.copy() if self.copy else observations), {}

    def step(
        self, actions: npt.ArrayLike
    ) -> tuple[
        npt.NDArray[np.float64],
        npt.NDArray[np.float64],
        npt.NDArray[np.bool_],
        npt.NDArray[np.bool_],
        dict[str, Any],
    ]:
        batch = self._batch
        refuse_step_before_reset(batch, "CarVectorEnv")
        some_ended = batch.step(actions)
        self._after_reset_or_step()
        infos: dict[str, Any] = {}
        if some_ended and self.autoreset_mode == AutoresetMode.SAME_STEP:
            infos["final_obs"] = batch.final_observations
            infos["_final_obs"] = batch.ended
        if not self.copy:
            return batch.observations, batch.rewards, batch.terminated, batch.truncated, infos
        return (
            batch.observations.copy(),
            batch.rewards.copy(),
            batch.terminated.copy(),
            batch.truncated.copy(),
            {key: array.copy() for key, array in infos.items()},
        )

    def render(self) -> tuple[npt.NDArray[np.uint8], ...] | None:
        """The picture of the first render_cars cars, num_envs times (render_mode
        "rgb_array"), or None after drawing it in the window ("human") or without a
        render mode."""
        if self.render_mode is None:
            return None
        picture = self._current_picture([f"t = {episode_time(self._batch):.2f} s (car 0)"])
        if self.render_mode == "human":
            self._drawing().show(picture)
            return None
        return (picture,) * self.num_envs

    def close_extras(self, **kwargs: Any) -> None:
        self._close_pictures()

    def _seeds(self, seed):
        """Each car's master seed (None: unchanged), or None for seed=None; ValueError
        naming the argument for anything but an integer or a list of num_envs integers or
        Nones, and for an integer whose cars' seeds seed + i leave [0, 2**64)."""
        n = self.num_envs
        if seed is None:
            return None
        if isinstance(seed, (int, np.integer)) and not isinstance(seed, bool):
            first = int(seed)
            if not 0 <= first <= 2**64 - n:
                raise ValueError(
                    f"seed must be in [0, 2**64 - num_envs] = [0, {2**64 - n}], as car i "
                    f"draws from seed + i, got {first}"
                )
            return [first + i for i in range(n)]
        listed = isinstance(seed, (list, tuple, range))
        if not (listed or (isinstance(seed, np.ndarray) and seed.ndim == 1)):
            raise ValueError(
                f"seed must be an integer, a list of num_envs={n} integers or Nones, or None, "
                f"got {seed!r}"
            )
        if len(seed) != n:
            raise ValueError(
                f"seed must be an integer or a list of num_envs={n} seeds, got {len(seed)} seeds"
            )
        return [None if s is None else checked_seed(s, f"seed[{i}]") for i, s in enumerate(seed)]

    def _checked_mask(self, mask):
        if (
            not isinstance(mask, np.ndarray)
            or mask.dtype != np.bool_
            or mask.shape != (self.num_envs,)
        ):
            raise ValueError(
                f"options['reset_mask'] must be a boolean numpy array of shape ({self.num_envs},)"
            )
        return mask


def registered_vector_env(num_envs: int, max_episode_steps: int | None = None, **kwargs: Any):
    """The vector entry point of "velqo/CarTrack-v0": a `CarVectorEnv` truncating after
    max_episode_steps actions, the registration's 1000 unless `gymnasium.make_vec` is
    given another."""
    limit = REGISTERED_EPISODE_STEPS if max_episode_steps is None else max_episode_steps
    return CarVectorEnv(num_envs, max_episode_steps=limit, **kwargs)
