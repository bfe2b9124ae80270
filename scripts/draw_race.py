"""Draws docs/race.gif: four cars of two tiers on the oval under Contact.Bounce, each
following the track at its own speed, so that the faster ones catch and bump the slower.

    .venv/bin/python scripts/draw_race.py
"""

import pathlib

import numpy as np
import velqo
from velqo.render import CarPose, TrackPicture
from velqo.render.animation import write_animation

ROOT = pathlib.Path(__file__).resolve().parents[1]
SECONDS = 12.0
FPS = 12
TRAIL = 1.5  # [s]
# name, tier, start sample, speed [m/s], lateral offset [m]
CARS = [
    ("bicycle slow", "L1_Bicycle", 60, 1.6, 0.0),
    ("double track", "L2_DoubleTrack", 30, 2.4, 0.1),
    ("bicycle fast", "L1_Bicycle", 0, 3.2, -0.1),
    ("double track fast", "L2_DoubleTrack", 90, 2.0, 0.25),
]


def race(track):
    config = velqo.SimulationConfig()
    config.contact = velqo.Contact.Bounce
    config.revision = velqo.Revision.R2
    config.maths = velqo.Maths.Portable
    sim = velqo.Simulation(config)
    sim.set_track(track)
    for name, tier, k, speed, offset in CARS:
        spec = velqo.AgentSpec()
        spec.name, spec.tier = name, velqo.Tier.__members__[tier]
        normal = np.array([-track.tangent_y[k], track.tangent_x[k]])
        x, y = np.array([track.x[k], track.y[k]]) + offset * normal
        spec.initial_state.pos.x, spec.initial_state.pos.y = x, y
        spec.initial_state.yaw = track.heading[k]
        spec.initial_state.vel_body.x = speed
        spec.policy = velqo.follow_track(track, target_speed=speed, lateral_offset=offset)
        sim.add_agent(spec)
    return sim


def pictures(track, sim):
    picture = TrackPicture(track, size=(420, 260), margin=8)
    steps_per_frame = round(1.0 / (FPS * sim.dt))
    paths = []
    for _ in range(round(SECONDS * FPS)):
        sim.run(steps_per_frame)
        paths.append([(sim.state(i).pos.x, sim.state(i).pos.y) for i in range(sim.agent_count)])
        trail = np.array(paths[-round(TRAIL * FPS) :])
        cars = [
            CarPose(sim.state(i).pos.x, sim.state(i).pos.y, sim.state(i).yaw,
                    sim.state(i).steer, trail=trail[:, i])
            for i in range(sim.agent_count)
        ]  # fmt: skip
        # One ring per pair of cars touching now, at its latest contact point.
        touching = {}
        for r in sim.contacts():
            if r.other >= 0 and r.step == sim.step_count:
                touching[(r.agent, r.other)] = (r.x, r.y)
        lines = [f"t = {sim.time:4.1f} s, {bumps(sim)} bumps"]
        yield picture.frame(cars, lines=lines, marks=list(touching.values()))


def bumps(sim):
    """Times two cars came into contact: contacts of a pair not touching the step before."""
    steps = {}
    for r in sim.contacts():
        if r.other >= 0:
            steps.setdefault((r.agent, r.other), set()).add(r.step)
    return sum(sum(1 for step in touched if step - 1 not in touched) for touched in steps.values())


def main():
    track = velqo.load_track("oval")
    sim = race(track)
    written = write_animation(pictures(track, sim), ROOT / "docs" / "race.gif", FPS)
    print(f"{written}: {written.stat().st_size / 1024:.0f} KiB, {bumps(sim)} bumps")


if __name__ == "__main__":
    main()
