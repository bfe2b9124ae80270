"""`CarEnv`: one car following a closed track, as a Gymnasium environment."""

from typing import Any

import gymnasium as gym
import numpy as np
import numpy.typing as npt

from .car_batch import (
    CarBatch,
    ShowsItsBatch,
    checked_commands,
    checked_seed,
    refuse_render_mode,
    refuse_step_before_reset,
)

_ROW = np.array([0], dtype=np.intp)


class CarEnv(ShowsItsBatch, gym.Env):
    """One car following a closed track (see `velqo.envs.car_batch` for the observation
    columns, the reward, the starts and the ends of an episode).

    Actions: [steer_cmd [rad], accel_cmd [m/s^2]] within `VehicleModel.input_bounds`,
    converted to float64 explicitly; a non-finite action raises ValueError. The same
    seed gives bit-identical episodes: the car's starts come from velqo's stream
    `derive_seed(seed, 0)` and the model uses velqo's portable maths by default.
    """

    metadata = {"render_modes": []}  # noqa: RUF012
    observation_space: gym.spaces.Box
    action_space: gym.spaces.Box

    def __init__(
        self,
        track: Any = "oval",
        tier: Any = "L1_Bicycle",
        dt: float = 0.01,
        control_period: int = 1,
        start_speed: float | None = None,
        max_episode_steps: int = 1000,
        render_mode: str | None = None,
        **options: Any,
    ) -> None:
        refuse_render_mode(render_mode)
        self.render_mode = None
        self._batch = CarBatch(
            1,
            track=track,
            tier=tier,
            dt=dt,
            control_period=control_period,
            start_speed=start_speed,
            max_episode_steps=max_episode_steps,
            **options,
        )
        batch = self._batch
        self.observation_space = gym.spaces.Box(
            batch.observation_low, batch.observation_high, dtype=np.float64
        )
        self.action_space = gym.spaces.Box(batch.action_low, batch.action_high, dtype=np.float64)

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
        return self._batch.observations[0].copy(), {}

    def step(
        self, action: npt.ArrayLike
    ) -> tuple[npt.NDArray[np.float64], float, bool, bool, dict[str, Any]]:
        refuse_step_before_reset(self._batch, "CarEnv")
        array = checked_commands(action, (2,), "action")
        observation, reward, terminated, truncated = self._batch.engine.step_one(array)
        return observation, reward, terminated, truncated, {}
