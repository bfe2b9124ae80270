"""Draws the shipped tracks (docs/tracks.png) and, with --lap, one lap of a simple
steering controller on each, driven through velqo.envs.CarEnv.

    .venv/bin/python scripts/draw_tracks.py [--out docs/tracks.png]
"""

import argparse

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import velqo
import velqo.envs


def drive(track_name, steps=1800):
    """x, y of a car under a proportional controller on lateral offset, heading error and
    the curvature ahead (observation columns 4, 5 and 7), holding 3 m/s."""
    env = velqo.envs.CarEnv(track=track_name, max_episode_steps=steps)
    obs, _ = env.reset(seed=0)
    path = [env.state[[0, 1]].copy()]
    for _ in range(steps):
        wheelbase = env.model.params.wheelbase
        steer = -0.8 * obs[4] - 1.2 * obs[5] + wheelbase * obs[7]
        obs, _, terminated, truncated, _ = env.step([steer, 2.0 * (3.0 - obs[0])])
        path.append(env.state[[0, 1]].copy())
        if terminated or truncated:
            break
    return np.array(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default="docs/tracks.png")
    args = parser.parse_args()
    names = velqo.track_files.TRACK_NAMES
    figure, axes = plt.subplots(1, len(names), figsize=(5.5 * len(names), 4.5))
    for ax, name in zip(np.atleast_1d(axes), names):
        track = velqo.load_track(name)
        half = 0.5 * track.width
        for side in (-1.0, 1.0):
            ax.plot(
                track.x - side * half * track.tangent_y,
                track.y + side * half * track.tangent_x,
                color="0.3",
                linewidth=1.0,
            )
        ax.plot(track.x, track.y, "--", color="0.6", linewidth=0.8, label="centre line")
        path = drive(name)
        ax.plot(path[:, 0], path[:, 1], color="tab:red", linewidth=1.2, label="car, 3 m/s")
        ax.set_title(f"{name}: {track.length:.1f} m")
        ax.set_aspect("equal")
        ax.set_xlabel("x [m]")
        ax.set_ylabel("y [m]")
        ax.legend(loc="upper right", fontsize=8)
    figure.tight_layout()
    figure.savefig(args.out, dpi=110)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
