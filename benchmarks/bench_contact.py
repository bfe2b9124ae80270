"""The contact stage's cost, from one run:

- 4,096 cars on a large oval (semi-axes 200 m x 120 m, 3 m wide, its boundaries 41,000
  walls of 5 cm), spread along it in four lanes 0.7 m apart, 1 m apart within a lane,
  heading along the track within 0.01 rad and rolling at 1.8 to 2.2 m/s; 32 of them
  start 1 cm into the car ahead, so that a few bodies touch. A `Simulation` of them (L1,
  RK4, dt = 1 ms, portable maths, diagnostics off, inputs held at zero) is timed with
  contact off, "end" and "bounce": the contact stage's time per step is the difference
  from contact off, next to the time of `VehicleModel.step_many` on the same 4,096
  states (the L1 step alone). pymunk steps the same bodies (boxes of the same size, mass
  and yaw inertia, the same velocities) against the same walls (static segments of no
  radius), with the same restitution, friction and 8 iterations: its time per body-step
  beside velqo's contact stage under "bounce".
- A pile-up: 32 cars nose to tail, 2 mm into each other, driven at 3 m/s (accel_cmd 5 m/s^2)
  into a fixed box, at 1 ms steps: the contact stage's time per step (the difference
  from contact off, as above). The penetration the stage leaves (at most 5 mm) is checked
  by the tests, not here.

Medians of repeated time.perf_counter measurements, the simulations timed in turns so
that their differences hold on a shared machine. pymunk is a benchmark-only dependency
(benchmarks/requirements-contact.txt); without it its rows say so.

    .venv/bin/python benchmarks/bench_contact.py [--smoke]
"""

import argparse
import math
import pathlib
import statistics
import tempfile
import time

import numpy as np
import velqo

CARS = 4096
LANES = (-1.05, -0.35, 0.35, 1.05)  # [m] left of the centre line
TOUCHING = 32  # cars that start 1 cm into the car ahead
DT = 0.001  # [s]
BODY_LENGTH, BODY_WIDTH = 0.45, 0.22  # [m] AgentSpec's defaults
STEPS = 20  # per timed sample
REPEATS = 7


def large_oval(directory):
    """The oval of semi-axes 200 m x 120 m, 3 m wide, from 720 points."""
    angles = np.linspace(0.0, 2.0 * math.pi, 720, endpoint=False)
    rows = ",\n".join(
        f"  [{200.0 * math.cos(a):.6f}, {120.0 * math.sin(a):.6f}, 3.0]" for a in angles
    )
    path = pathlib.Path(directory) / "large_oval.toml"
    path.write_text(f'name = "large_oval"\npoints = [\n{rows}\n]\n', encoding="utf-8")
    return velqo.load_track(path)


def spread_cars(track):
    """Poses (CARS, 3) and speeds (CARS,) of the cars along the track."""
    rng = np.random.default_rng(2027)
    per_lane = CARS // len(LANES)
    spacing = track.length / per_lane  # [m] about 1 m
    poses, speeds = [], []
    for lane, offset in enumerate(LANES):
        s = (np.arange(per_lane) + 0.25 * lane) * spacing
        # The touching few start 1 cm into the car ahead of them in the lane.
        touching = np.arange(TOUCHING // len(LANES)) * (per_lane // (TOUCHING // len(LANES)))
        s[touching] = s[touching + 1] - (BODY_LENGTH - 0.01)
        k = np.minimum(np.searchsorted(track.s_start, s, side="right") - 1, len(track.x) - 1)
        heading = track.heading[k]
        x = track.x[k] - offset * np.sin(heading)
        y = track.y[k] + offset * np.cos(heading)
        yaw = heading + rng.uniform(-0.01, 0.01, per_lane)
        poses.append(np.column_stack([x, y, yaw]))
        speeds.append(rng.uniform(1.8, 2.2, per_lane))
    return np.concatenate(poses), np.concatenate(speeds)


def simulation(contact, poses, speeds, track=None, obstacle=None, accel=0.0):
    config = velqo.SimulationConfig()
    config.dt = DT
    config.maths = velqo.Maths.Portable
    config.keep_diagnostics = False
    config.contact = contact
    sim = velqo.Simulation(config)
    if track is not None:
        sim.set_track(track)
    if obstacle is not None:
        sim.add_obstacle(*obstacle)
    for (x, y, yaw), speed in zip(poses, speeds):
        car = velqo.AgentSpec()
        car.tier = velqo.Tier.L1_Bicycle
        car.initial_state.pos.x, car.initial_state.pos.y = x, y
        car.initial_state.yaw, car.initial_state.vel_body.x = yaw, speed
        sim.add_agent(car)
    sim.set_inputs(np.column_stack([np.zeros(len(poses)), np.full(len(poses), accel)]))
    return sim


def timed(run, steps):
    start = time.perf_counter()
    run(steps)
    return (time.perf_counter() - start) / steps


def median_step_times(runs, steps, repeats):
    """Each run's median time per step [s], the runs timed in turns."""
    samples = [[] for _ in runs]
    for _ in range(repeats):
        for run, out in zip(runs, samples):
            out.append(timed(run, steps))
    return [statistics.median(s) for s in samples]


def step_many_run(poses, speeds):
    model = velqo.VehicleModel.create(
        velqo.Tier.L1_Bicycle,
        velqo.VehicleParams(),
        velqo.Integrator.RK4,
        velqo.Maths.Portable,
    )
    states = np.zeros((len(poses), len(velqo.STATE_FIELDS)))
    fields = list(velqo.STATE_FIELDS)
    states[:, fields.index("pos.x")] = poses[:, 0]
    states[:, fields.index("pos.y")] = poses[:, 1]
    states[:, fields.index("yaw")] = poses[:, 2]
    states[:, fields.index("vel_body.x")] = speeds
    inputs = np.zeros((len(poses), 2))

    def run(steps):
        for _ in range(steps):
            model.step_many(states, inputs, DT)

    return run


def pymunk_run(poses, speeds, walls, params):
    """pymunk's space of the same bodies and walls, or None without pymunk."""
    try:
        import pymunk
    except ImportError:
        return None
    space = pymunk.Space()
    space.iterations = 8
    for a in walls:
        wall = pymunk.Segment(space.static_body, (a[0], a[1]), (a[2], a[3]), 0.0)
        wall.elasticity, wall.friction = 0.2, 0.5
        space.add(wall)
    for (x, y, yaw), speed in zip(poses, speeds):
        body = pymunk.Body(params.mass, params.izz)
        body.position, body.angle = (x, y), yaw
        body.velocity = (speed * math.cos(yaw), speed * math.sin(yaw))
        box = pymunk.Poly.create_box(body, (BODY_LENGTH, BODY_WIDTH))
        box.elasticity, box.friction = 0.2, 0.5
        space.add(body, box)

    def run(steps):
        for _ in range(steps):
            space.step(DT)

    return run


def large_oval_rows(steps, repeats):
    with tempfile.TemporaryDirectory() as directory:
        track = large_oval(directory)
    poses, speeds = spread_cars(track)
    sims = [
        simulation(contact, poses, speeds, track=track)
        for contact in (velqo.Contact.Off, velqo.Contact.End, velqo.Contact.Bounce)
    ]
    runs = [sim.run for sim in sims] + [step_many_run(poses, speeds)]
    pymunk = pymunk_run(poses, speeds, sims[0].walls(), velqo.VehicleParams())
    if pymunk is not None:
        runs.append(pymunk)
    times = median_step_times(runs, steps, repeats)
    off, end, bounce, step_many = times[:4]
    contacts = len(sims[2].contacts())
    rows = [
        ("L1 `step_many` of the 4,096 cars", step_many, ""),
        ('contact stage, "end"', end - off, f"{(end - off) / step_many:.0%} of `step_many`"),
        (
            'contact stage, "bounce"',
            bounce - off,
            f"{(bounce - off) / step_many:.0%} of `step_many`, {contacts} contacts recorded",
        ),
    ]
    if pymunk is not None:
        ratio = times[4] / (bounce - off)
        rows.append(("pymunk `Space.step`", times[4], f'velqo "bounce" at {ratio:.1f}x its rate'))
    else:
        rows.append(("pymunk `Space.step`", math.nan, "pymunk not installed"))
    return rows


def pile_up_rows(steps, repeats):
    cars = 32
    poses = np.column_stack(
        [-0.448 * np.arange(cars) - 0.3, np.zeros(cars), np.zeros(cars)]
    )  # [m] nose to tail, 2 mm into each other
    speeds = np.full(cars, 3.0)
    wall = (0.5, 0.0, 0.0, 1.0, 4.0)  # a fixed box whose face is at x = 0
    sims = [
        simulation(contact, poses, speeds, obstacle=wall, accel=5.0)
        for contact in (velqo.Contact.Off, velqo.Contact.Bounce)
    ]
    for sim in sims:
        sim.run(200)  # into the wall: the pile pressed together
    off, bounce = median_step_times([sim.run for sim in sims], steps, repeats)
    return [("32-car pile-up into a wall, contact stage per step", bounce - off, "")]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="time nothing, run once")
    args = parser.parse_args(argv)
    steps, repeats = (1, 1) if args.smoke else (STEPS, REPEATS)
    print("| what | per step [us] | per body-step [us] | |")
    print("|---|---:|---:|---|")
    for name, seconds, note in large_oval_rows(steps, repeats):
        print(f"| {name} | {seconds * 1e6:,.0f} | {seconds * 1e6 / CARS:.3f} | {note} |")
    for name, seconds, note in pile_up_rows(steps, repeats):
        print(f"| {name} | {seconds * 1e6:,.1f} | {seconds * 1e6 / 32:.3f} | {note} |")


if __name__ == "__main__":
    main()
