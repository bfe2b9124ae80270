"""`CarEnv`: one car following a closed track, as a Gymnasium environment."""

from typing import Any

import gymnasium as gym
import numpy as np
import numpy.typing as npt

from .car_batch import (
    ACTION_COLUMNS,
    CarBatch,
    ShowsItsBatch,
    checked_commands,
    checked_seed,
    episode_limit,
    refuse_step_before_reset,
)
from .rendering import RENDER_MODES, RendersCars, render_fps

_ROW = np.array([0], dtype=np.intp)


class CarEnv(RendersCars, ShowsItsBatch, gym.Env):
    """One car following a closed track (see `velqo.envs.car_batch` for the observation
    columns, the reward, the starts and the ends of an episode).

    Actions: [steer_cmd [rad], accel_cmd [m/s^2]] within `VehicleModel.input_bounds`
    (or with action="speed", [steer_cmd [rad], target_speed [m/s]] through the speed
    loop of `velqo.envs.car_batch`), converted to float64 explicitly; a non-finite action
    raises ValueError. The same seed gives bit-identical episodes: the car's starts come
    from velqo's stream `derive_seed(seed, 0)` and the model uses velqo's portable maths
    by default.

    dt [s] (default 0.01): one step, control_period steps an action; substeps: the
    physics steps of each step (default: the fewest of at most 2 ms with RK4, 1 ms with
    semi-implicit Euler, so 5 at 10 ms; L0 1), shown as `dt`, `substeps` and
    `control_period`; step_check: "warn" (default), "error" or "off", the step-size
    guard (see `velqo.envs.car_batch`). Both pass through options.

    max_episode_steps: the actions after which an episode is truncated; None sets no
    limit of the env's own, as `gymnasium.make` builds it (its TimeLimit wrapper, of the
    registration's 1000 steps or make's max_episode_steps, truncates instead).

    lidar, observation, obs_noise, map: what the car senses (see `velqo.envs.sensing`): a
    range finder scanned natively inside each step, an observation of the track's
    columns, the ranges or both, noise from the car's stream, and the map it scans.

    randomize: {name: (low, high)} of car parameters each start of the car's episode
    draws (see `velqo.envs.randomizing`); `car_params` tells what the car got. v_max,
    steer_max, accel_max and decel_max, which bound the spaces, are refused.

    render_mode: None, "rgb_array" (render() returns the picture of the track and the
    car, an array (400, 600, 3) of uint8, with no display needed) or "human" (a window,
    drawn after every reset and step at metadata["render_fps"], one picture per action).
    Needs the extra velqo[render].
    """

    metadata = {"render_modes": list(RENDER_MODES), "render_fps": 100}  # noqa: RUF012
    observation_space: gym.spaces.Box
    action_space: gym.spaces.Box

    def __init__(
        self,
        track: Any = "oval",
        tier: Any = "L1_Bicycle",
        dt: float = 0.01,
        control_period: int = 1,
        start_speed: float | None = None,
        max_episode_steps: int | None = 1000,
        render_mode: str | None = None,
        **options: Any,
    ) -> None:
        self._start_rendering(render_mode, 1, "velqo CarEnv")
        self._batch = CarBatch(
            1,
            track=track,
            tier=tier,
            dt=dt,
            control_period=control_period,
            start_speed=start_speed,
            max_episode_steps=episode_limit(max_episode_steps),
            **options,
        )
        batch = self._batch
        self.observation_space = gym.spaces.Box(
            batch.observation_low, batch.observation_high, dtype=np.float64
        )
        self.action_space = gym.spaces.Box(batch.action_low, batch.action_high, dtype=np.float64)
        self.metadata = {**type(self).metadata, "render_fps": render_fps(batch)}

    @property
    def state(self):
        """The car's state as a read-only view of a (28,) row, columns as STATE_FIELDS."""
        view = self._batch.states[0]
        view.flags.writeable = False
        return view

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[npt.NDArray[np.float64], dict[str, Any]]:
        if seed is not None:
            seed = checked_seed(seed)  # before np_random is reseeded
        super().reset(seed=seed)
        if seed is not None:
            self._batch.seed_rows(_ROW, [seed])
        self._batch.reset_rows(_ROW)
        self._after_reset_or_step()
        return self._batch.observations[0].copy(), {}

    def step(
        self, action: npt.ArrayLike
    ) -> tuple[npt.NDArray[np.float64], float, bool, bool, dict[str, Any]]:
        refuse_step_before_reset(self._batch, "CarEnv")
        array = checked_commands(action, (2,), "action", ACTION_COLUMNS[self._batch.action])
        observation, reward, terminated, truncated = self._batch.engine.step_one(array)
        self._after_reset_or_step()
        return observation, reward, terminated, truncated, {}

    def render(self) -> npt.NDArray[np.uint8] | None:
        """The picture of the track and the car (render_mode "rgb_array"), or None after
        drawing it in the window ("human") or without a render mode."""
        if self.render_mode is None:
            return None
        picture = self._current_picture()
        if self.render_mode == "human":
            self._drawing().show(picture)
            return None
        return picture

    def close(self) -> None:
        self._close_pictures()
        super().close()
