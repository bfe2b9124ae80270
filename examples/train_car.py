"""
Training a driving policy
=========================

Trains a small policy to drive the oval with ``velqo.envs.CarVectorEnv``, then saves it and
draws its lap. The policy is linear in the observation, squashed into the command bounds; it is
trained by the cross-entropy method in numpy: each generation draws a population of weight
vectors, drives every one of them from the same few starts at once (one car per candidate and
start, all in one vector env), and moves the sampling distribution towards the best tenth. The
fitness is the progress along the centre line in one episode, less the penalty for leaving the
track.

    .venv/bin/python examples/train_car.py [--quick] [--out DIR]

writes DIR/policy.json (the weights) and DIR/lap.png (the track and the trained car's lap, with
its lap time). --quick trains for a moment only (a smoke test); the default trains until the car
laps the oval, in a few seconds on one core.
"""

import argparse
import json
import pathlib
import time
from dataclasses import dataclass

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
import velqo
import velqo.envs
from gymnasium.vector import AutoresetMode

Array = npt.NDArray[np.float64]


@dataclass
class Settings:
    generations: int
    population: int
    starts: int  # starts each candidate drives from; the fitness is their mean
    episode_steps: int  # [actions] of dt each


FULL = Settings(generations=25, population=48, starts=4, episode_steps=1000)
QUICK = Settings(generations=2, population=8, starts=1, episode_steps=60)
TRACK = "oval"
ELITE_FRACTION = 0.1


class LinearPolicy:
    """[steer_cmd, accel_cmd] = mid + half * tanh(W @ [obs / obs_high, 1]): the observation
    scaled to [-1, 1], then a linear map and a squash into the command bounds."""

    def __init__(
        self, observation_high: npt.ArrayLike, action_low: npt.ArrayLike, action_high: npt.ArrayLike
    ) -> None:
        high = np.asarray(observation_high, dtype=np.float64)
        low_command = np.asarray(action_low, dtype=np.float64)
        high_command = np.asarray(action_high, dtype=np.float64)
        self.scale = 1.0 / high
        self.mid = 0.5 * (high_command + low_command)
        self.half = 0.5 * (high_command - low_command)
        self.inputs = len(high) + 1  # the observation and a constant

    @property
    def size(self) -> int:
        return 2 * self.inputs

    def actions(self, weights: Array, observations: Array) -> Array:
        """Commands (N, 2) of N cars, car i under the weights of row i of weights (N, size)."""
        features = np.concatenate(
            [observations * self.scale, np.ones((len(observations), 1))], axis=1
        )
        w = weights.reshape(len(weights), 2, self.inputs)
        z = np.einsum("nki,ni->nk", w, features)
        actions: Array = self.mid + self.half * np.tanh(z)
        return actions


def episode_returns(
    env: velqo.envs.CarVectorEnv, policy: LinearPolicy, weights: Array, seed: int, steps: int
) -> Array:
    """Each car's return over one episode from reset(seed), under its own row of weights;
    a car's return stops growing when it leaves the track."""
    observations, _ = env.reset(seed=seed)
    returns = np.zeros(len(weights))
    driving = np.ones(len(weights), dtype=bool)
    for _ in range(steps):
        observations, rewards, terminated, _, _ = env.step(policy.actions(weights, observations))
        returns += np.where(driving, rewards, 0.0)
        driving &= ~terminated
    return returns


def train(settings: Settings, seed: int) -> tuple[LinearPolicy, Array]:
    """The mean of the cross-entropy method's last distribution."""
    cars = settings.population * settings.starts
    env = velqo.envs.CarVectorEnv(
        cars,
        track=TRACK,
        autoreset_mode=AutoresetMode.DISABLED,
        max_episode_steps=settings.episode_steps,
    )
    space = env.single_observation_space
    actions = env.single_action_space
    policy = LinearPolicy(space.high, actions.low, actions.high)
    draws = np.random.default_rng(seed)
    mean = np.zeros(policy.size)
    spread = np.full(policy.size, 0.5)
    elite = max(2, round(ELITE_FRACTION * settings.population))
    for generation in range(settings.generations):
        candidates = mean + spread * draws.standard_normal((settings.population, policy.size))
        # Candidate c drives cars c * starts ... (c + 1) * starts - 1, each from its own start.
        weights = np.repeat(candidates, settings.starts, axis=0)
        returns = episode_returns(env, policy, weights, seed + generation, settings.episode_steps)
        fitness = returns.reshape(settings.population, settings.starts).mean(axis=1)
        best = candidates[np.argsort(fitness)[::-1][:elite]]
        mean = best.mean(axis=0)
        spread = best.std(axis=0) + 0.02  # a floor that keeps exploring
        print(
            f"generation {generation + 1:2d}: best {fitness.max():6.1f} m, "
            f"elite mean {np.sort(fitness)[-elite:].mean():6.1f} m"
        )
    return policy, mean


def drive_lap(
    policy: LinearPolicy, weights: Array, seed: int, max_steps: int = 3000
) -> tuple[Array, float | None]:
    """The path (x, y) of one car under the policy from the start of seed, until it has
    driven one lap or left the track, and the lap time [s] (None without a lap)."""
    env = velqo.envs.CarEnv(track=TRACK, max_episode_steps=max_steps)
    observation, _ = env.reset(seed=seed)
    track_length = env.track.length
    path = [env.state[[0, 1]].copy()]
    progress = 0.0  # [m]
    for step in range(1, max_steps + 1):
        action = policy.actions(weights[None, :], observation[None, :])[0]
        observation, reward, terminated, truncated, _ = env.step(action)
        path.append(env.state[[0, 1]].copy())
        progress += reward
        if progress >= track_length:
            return np.array(path), step * 0.01
        if terminated or truncated:
            break
    return np.array(path), None


def draw(path: Array, lap_time: float | None, out: pathlib.Path) -> None:
    track = velqo.load_track(TRACK)
    figure, ax = plt.subplots(figsize=(7.0, 4.5))
    half = 0.5 * track.width
    for side in (-1.0, 1.0):
        ax.plot(
            track.x - side * half * track.tangent_y,
            track.y + side * half * track.tangent_x,
            color="0.3",
            linewidth=1.0,
        )
    ax.plot(track.x, track.y, "--", color="0.6", linewidth=0.8, label="centre line")
    label = f"trained car, lap {lap_time:.2f} s" if lap_time else "trained car (no lap)"
    ax.plot(path[:, 0], path[:, 1], color="tab:red", linewidth=1.4, label=label)
    ax.plot(path[0, 0], path[0, 1], "o", color="tab:red")
    ax.set_aspect("equal")
    ax.set_xlabel("x [m]")
    ax.set_ylabel("y [m]")
    ax.set_title(f"{TRACK}: {track.length:.1f} m")
    ax.legend(loc="upper right", fontsize=8)
    figure.tight_layout()
    figure.savefig(out, dpi=110)
    plt.close(figure)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.strip().split("\n\n")[1])
    parser.add_argument("--quick", action="store_true", help="train for a moment only")
    parser.add_argument("--out", default="runs/train_car", help="directory of the results")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    settings = QUICK if args.quick else FULL

    began = time.perf_counter()
    policy, weights = train(settings, args.seed)
    trained = time.perf_counter() - began
    (out / "policy.json").write_text(
        json.dumps({"track": TRACK, "weights": weights.tolist()}, indent=1) + "\n",
        encoding="utf-8",
    )
    path, lap_time = drive_lap(policy, weights, seed=args.seed + 1000)
    draw(path, lap_time, out / "lap.png")
    lap = f"lap of the {TRACK} in {lap_time:.2f} s" if lap_time else "no lap"
    print(f"trained in {trained:.1f} s; {lap}; wrote {out / 'policy.json'}, {out / 'lap.png'}")
    return 0 if args.quick or lap_time is not None else 1


# %%
# Run as a program: the documentation's gallery shows this file without running it.
if __name__ == "__main__":
    raise SystemExit(main())
