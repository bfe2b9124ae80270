"""Draws docs/contact.png: cars on the oval under Contact.Bounce a moment after two of
them bumped, their trails, the contact ring and car 0's range-finder scan.

    .venv/bin/python scripts/draw_contact.py
"""

import pathlib

import numpy as np
import velqo
from velqo.render import CarPose, Scan, TrackPicture

ROOT = pathlib.Path(__file__).resolve().parents[1]
STEPS = 2600  # [1 ms] until just after the bump
TRAIL = 800  # [steps] of path drawn behind each car


def race():
    track = velqo.load_track("oval")
    config = velqo.SimulationConfig()
    config.contact = velqo.Contact.Bounce
    config.revision = velqo.Revision.R2
    config.maths = velqo.Maths.Portable
    sim = velqo.Simulation(config)
    sim.set_track(track)
    # A slow car ahead, a fast one behind it on the same line, a third beside.
    for name, k, speed, offset in [
        ("slow", 40, 1.5, 0.0),
        ("fast", 0, 4.0, 0.05),
        ("third", 20, 2.5, 0.6),
    ]:
        spec = velqo.AgentSpec()
        spec.name = name
        normal = np.array([-track.tangent_y[k], track.tangent_x[k]])
        spec.initial_state.pos.x, spec.initial_state.pos.y = (
            np.array([track.x[k], track.y[k]]) + offset * normal
        )
        spec.initial_state.yaw = track.heading[k]
        spec.initial_state.vel_body.x = speed
        spec.policy = velqo.follow_track(track, target_speed=speed, lateral_offset=offset)
        sim.add_agent(spec)
    return track, sim


def main():
    track, sim = race()
    paths = []
    for _ in range(STEPS):
        sim.advance()
        paths.append([(sim.state(i).pos.x, sim.state(i).pos.y) for i in range(sim.agent_count)])
    paths = np.array(paths)
    cars = []
    for i in range(sim.agent_count):
        s = sim.state(i)
        speed = float(np.hypot(s.vel_body.x, s.vel_body.y))
        cars.append(CarPose(s.pos.x, s.pos.y, s.yaw, s.steer, trail=paths[-TRAIL:, i],
                            text=f"car {i}: {speed:.2f} m/s"))  # fmt: skip
    lidar = velqo.Lidar(beams=61, max_range=4.0)
    ranges = sim.scan(lidar)[0]
    angles = sim.state(0).yaw + lidar.angles()
    origin = (sim.state(0).pos.x, sim.state(0).pos.y)
    ends = np.stack(
        [origin[0] + ranges * np.cos(angles), origin[1] + ranges * np.sin(angles)], axis=1
    )
    marks = [(r.x, r.y) for r in sim.contacts() if r.other >= 0][-1:]
    picture = TrackPicture(track, size=(900, 520))
    frame = picture.frame(
        cars, Scan(origin, ends), [f"t = {sim.time:.2f} s, Contact.Bounce"], marks
    )
    from PIL import Image

    Image.fromarray(frame).save(ROOT / "docs" / "contact.png", optimize=True)


if __name__ == "__main__":
    main()
