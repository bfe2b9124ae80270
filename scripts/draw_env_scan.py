"""Draws docs/env_scan.png: a CarEnv on the shipped corridor map with a 136-beam
range finder, its picture (render_mode "rgb_array") after the car has driven a few
seconds along the centre line under a simple steering law, the beams drawn over
the map.

    .venv/bin/python scripts/draw_env_scan.py
"""

import pathlib

import numpy as np
import velqo
from PIL import Image
from velqo.envs import CarEnv

ROOT = pathlib.Path(__file__).resolve().parents[1]
STEPS = 300  # 3 s at 10 ms
SPEED = 1.5  # [m/s] the target of the speed loop
GAIN = (1.5, 1.0)  # [rad/m, rad/rad] on the lateral offset and the heading error


def main():
    env = CarEnv(
        track="corridor",
        map="corridor",
        lidar=velqo.Lidar(beams=136, max_range=6.0),  # every 2 degrees: beams told apart
        action="speed",
        render_mode="rgb_array",
    )
    observation, _ = env.reset(seed=7)
    fields = env.observation_fields
    offset, heading = fields.index("lateral_offset"), fields.index("heading_error")
    for _ in range(STEPS):
        steer = -GAIN[0] * observation[offset] - GAIN[1] * observation[heading]
        observation, *_ = env.step(np.array([steer, SPEED]))
    Image.fromarray(env.render()).save(ROOT / "docs" / "env_scan.png", optimize=True)
    env.close()


if __name__ == "__main__":
    main()
