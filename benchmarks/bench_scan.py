"""The price of a range finder: a 1,080-beam scan (270 degrees, 10 m) for 64 cars
spread along the centre line, on the twisty track (its boundaries, 1,932 segments)
and on the shipped corridor map (290 x 390 cells of 5 cm), per scan, beside two
ray casters written here:

- numpy: every beam against every wall segment at once (float64, one array
  operation over beams x walls per car, no Python loop over beams); exact to
  rounding, so it is also the reference the errors are measured against. On the
  map its walls are the boundaries between blocked and free cells
  (`OccupancyMap.walls`), the cells' exact edges.
- EDT marching (the map only): ray marching on the Euclidean distance transform
  of the map (scipy's distance_transform_edt of the free cells, in metres), each
  march stepping by the distance to the nearest blocked cell's centre until it
  is below 0.1 mm or the range is reached, compiled with numba (one thread).

velqo's figure is `Simulation.scan` of one car alone in each of 64 simulations
(so that no car's body is in another's scan), portable maths. Then the rate of
`CarVectorEnv` at 1,024 cars on the twisty track with observation="lidar" (the
environments' default range finder, and 1,080 beams) beside observation="track".
Medians of repeated time.perf_counter measurements.

    .venv/bin/python benchmarks/bench_scan.py [--smoke] [--json PATH]

numba and scipy (pinned in benchmarks/requirements-scan.txt) are installed only
into build/bench-scan-venv, created from the interpreter that runs this script,
and the EDT march runs there in worker mode of this same file. --smoke times
little, on a few cars, and skips the EDT march: it shows the script works.
Targets: velqo at least 20x the numpy caster and 2x the EDT march per scan, and
the lidar environment at least 30 % of the track environment's rate. Nothing here
asserts a speed.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
import venv

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCAN_VENV = os.path.join(ROOT, "build", "bench-scan-venv")
SCAN_REQUIREMENTS_FILE = os.path.join(ROOT, "benchmarks", "requirements-scan.txt")
CARS = 64
BEAMS = 1080
FOV = 4.71238898  # [rad]
MAX_RANGE = 10.0  # [m]
EDT_STOP = 1e-4  # [m] a march ends where the nearest blocked cell is this close
ENV_CARS = 1024
TARGETS = {"numpy": 20.0, "edt": 2.0, "env": 0.30}


def beam_angles():
    return -0.5 * FOV + np.arange(BEAMS) * FOV / (BEAMS - 1)


def median_seconds(run, repeats):
    run()  # warm
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# --- the numpy caster ------------------------------------------------------------


def numpy_scan(walls, pose, angles, max_range):
    """The ranges [m] of one scan from pose (x, y, yaw) against walls (K, 4): for each
    beam d and wall a + u e, t = (a x e) / (d x e) where 0 <= u = (a x d) / (d x e) <= 1."""
    x, y, yaw = pose
    heading = yaw + angles
    dx, dy = np.cos(heading)[:, None], np.sin(heading)[:, None]
    ax, ay = (walls[:, 0] - x)[None], (walls[:, 1] - y)[None]
    ex, ey = (walls[:, 2] - walls[:, 0])[None], (walls[:, 3] - walls[:, 1])[None]
    with np.errstate(divide="ignore", invalid="ignore"):
        across = dx * ey - dy * ex
        t = (ax * ey - ay * ex) / across
        u = (ax * dy - ay * dx) / across
    hit = (across != 0.0) & (t >= 0.0) & (u >= 0.0) & (u <= 1.0)
    return np.minimum(np.where(hit, t, np.inf).min(axis=1), max_range)


def numpy_scans(walls, poses, angles, max_range):
    return np.array([numpy_scan(walls, pose, angles, max_range) for pose in poses])


# --- worker mode: the EDT march, inside build/bench-scan-venv ---------------------


def edt_worker(request_path, result_path):
    import numba
    import scipy
    from scipy.ndimage import distance_transform_edt

    request = np.load(request_path)
    blocked = request["blocked"]
    resolution, x0, y0 = (float(v) for v in request["frame"])
    # [m] from each free cell's centre to the nearest blocked cell's centre.
    field = distance_transform_edt(~blocked) * resolution

    @numba.njit(cache=False)
    def march(field, x0, y0, resolution, poses, angles, max_range, stop, out):
        rows, columns = field.shape
        for car in range(poses.shape[0]):
            x, y, yaw = poses[car, 0], poses[car, 1], poses[car, 2]
            for beam in range(angles.shape[0]):
                dx = math.cos(yaw + angles[beam])
                dy = math.sin(yaw + angles[beam])
                t = 0.0
                while t < max_range:
                    column = math.floor((x + t * dx - x0) / resolution)
                    row = math.floor((y + t * dy - y0) / resolution)
                    if column < 0 or column >= columns or row < 0 or row >= rows:
                        break
                    distance = field[row, column]
                    if distance < stop:
                        break
                    t += distance
                out[car, beam] = min(t, max_range)

    poses, angles = request["poses"], request["angles"]
    out = np.empty((poses.shape[0], angles.shape[0]))
    arguments = (field, x0, y0, resolution, poses, angles, MAX_RANGE, EDT_STOP, out)
    seconds = median_seconds(lambda: march(*arguments), int(request["repeats"]))
    np.save(result_path + ".npy", out)
    with open(result_path, "w", encoding="utf-8") as handle:
        json.dump(
            {"seconds": seconds, "numba": numba.__version__, "scipy": scipy.__version__}, handle
        )
    return 0


def scan_requirements():
    with open(SCAN_REQUIREMENTS_FILE, encoding="utf-8") as handle:
        lines = [line.split("#")[0].strip() for line in handle]
    return [line for line in lines if line]


def scan_python():
    return os.path.join(SCAN_VENV, "bin", "python")


def ensure_scan_venv():
    stamp = os.path.join(SCAN_VENV, "requirements.stamp")
    wanted = "\n".join(scan_requirements()) + "\n"
    if os.path.exists(stamp):
        with open(stamp, encoding="utf-8") as handle:
            if handle.read() == wanted:
                return
    if not os.path.exists(scan_python()):
        print(f"scan: creating {SCAN_VENV} with {sys.executable}", file=sys.stderr)
        venv.EnvBuilder(with_pip=True, clear=True).create(SCAN_VENV)
    subprocess.run(
        [scan_python(), "-m", "pip", "install", "-q", "--disable-pip-version-check"]
        + ["-r", SCAN_REQUIREMENTS_FILE],
        check=True,
    )
    with open(stamp, "w", encoding="utf-8") as handle:
        handle.write(wanted)


def edt_scans(the_map, poses, angles, repeats):
    """The EDT march's ranges and its seconds for all cars, run in build/bench-scan-venv."""
    if the_map.origin[2] != 0.0:
        raise ValueError("the EDT march here takes maps without a yaw")
    ensure_scan_venv()
    with tempfile.TemporaryDirectory() as scratch:
        request = os.path.join(scratch, "request.npz")
        frame = np.array([the_map.resolution, the_map.origin[0], the_map.origin[1]])
        np.savez(
            request,
            blocked=the_map.blocked,
            frame=frame,
            poses=poses,
            angles=angles,
            repeats=repeats,
        )
        result = os.path.join(scratch, "result.json")
        worker = [scan_python(), os.path.abspath(__file__), "--edt-worker", request, result]
        subprocess.run(worker, check=True, env={**os.environ, "NUMBA_NUM_THREADS": "1"})
        with open(result, encoding="utf-8") as handle:
            figures = json.load(handle)
        return np.load(result + ".npy"), figures


# --- driver mode: velqo installed ---------------------------------------------


def car_poses(track, cars):
    k = np.linspace(0, len(track.x) - 1, cars).astype(int)
    return np.column_stack([track.x[k], track.y[k], track.heading[k]])


def lone_simulations(velqo, poses, set_walls):
    """One simulation per pose, each with a single car there and the walls set."""
    simulations = []
    for x, y, yaw in poses:
        config = velqo.SimulationConfig()
        config.maths = velqo.Maths.Portable
        sim = velqo.Simulation(config)
        spec = velqo.AgentSpec()
        spec.initial_state.pos.x, spec.initial_state.pos.y = float(x), float(y)
        spec.initial_state.yaw = float(yaw)
        sim.add_agent(spec)
        set_walls(sim)
        simulations.append(sim)
    return simulations


def errors(ranges, exact):
    difference = ranges - exact
    return {
        "median_error_m": float(np.median(np.abs(difference))),
        "max_error_m": float(np.abs(difference).max()),
        "long_share": float(np.mean(difference > 1e-9)),
    }


def scan_case(velqo, name, cars, repeats, smoke):
    """The rows of one case: velqo, numpy and (on the map, not in smoke) the EDT march."""
    track = velqo.load_track("twisty" if name == "twisty" else "corridor")
    the_map = velqo.load_map("corridor") if name == "corridor map" else None
    poses = car_poses(track, cars)
    if the_map is None:
        walls = velqo.Simulation(velqo.SimulationConfig())
        walls.set_track(track)
        walls = walls.walls()
    else:
        walls = the_map.walls()
    sims = lone_simulations(
        velqo,
        poses,
        (lambda s: s.set_track(track)) if the_map is None else (lambda s: s.set_map(the_map)),
    )
    lidar = velqo.Lidar(beams=BEAMS, fov=FOV, max_range=MAX_RANGE)
    angles = lidar.angles()
    exact = numpy_scans(walls, poses, angles, MAX_RANGE)
    ours = np.array([sim.scan(lidar)[0] for sim in sims])
    rows = [
        {
            "case": name,
            "method": "velqo Simulation.scan",
            "seconds": median_seconds(lambda: [sim.scan(lidar) for sim in sims], repeats),
            **errors(ours, exact),
        },
        {
            "case": name,
            "method": "numpy caster",
            "seconds": median_seconds(
                lambda: numpy_scans(walls, poses, angles, MAX_RANGE), max(1, repeats // 10)
            ),
            **errors(exact, exact),
        },
    ]
    if the_map is not None and not smoke:
        marched, figures = edt_scans(the_map, poses, angles, repeats)
        rows.append(
            {
                "case": name,
                "method": f"EDT march (numba {figures['numba']})",
                "seconds": figures["seconds"],
                **errors(marched, exact),
            }
        )
    for row in rows:
        row["cars"] = cars
        row["per_scan_us"] = row["seconds"] / cars * 1e6
    return rows


def env_rates(velqo, cars, steps):
    """Env-steps per second of CarVectorEnv on the twisty track by observation."""
    from velqo.envs import CarVectorEnv
    from velqo.envs.sensing import DEFAULT_LIDAR_BEAMS

    variants = {
        "track": {},
        f"lidar ({DEFAULT_LIDAR_BEAMS} beams, the default)": {"observation": "lidar"},
        f"lidar ({BEAMS} beams)": {"observation": "lidar", "lidar": velqo.Lidar(beams=BEAMS)},
    }
    rates = {}
    for label, options in variants.items():
        env = CarVectorEnv(cars, track="twisty", copy=False, **options)
        env.reset(seed=0)
        actions = np.tile([0.1, 2.0], (cars, 1))
        count = steps if "1080" not in label else max(1, steps // 10)

        def run(env=env, actions=actions, count=count):
            for _ in range(count):
                env.step(actions)

        rates[label] = count * cars / median_seconds(run, 5)
    return rates


def processor_name():
    from bench_rollout import processor  # imports velqo: not in the worker's environment

    return processor()


def print_tables(rows, rates, env_cars):
    print(f"processor: {processor_name()}; one thread")
    print(
        f"{'case':14} {'method':30} {'per scan':>11} {str(rows[0]['cars']) + ' cars':>10} "
        f"{'velqo x':>8} {'median err':>11} {'max err':>9} {'long':>6}"
    )
    for row in rows:
        ours = next(r for r in rows if r["case"] == row["case"] and r["method"].startswith("velqo"))
        ratio = row["seconds"] / ours["seconds"]
        print(
            f"{row['case']:14} {row['method']:30} {row['per_scan_us']:9.1f} us "
            f"{row['seconds'] * 1e3:7.2f} ms {ratio:8.1f} {row['median_error_m']:9.2e} m "
            f"{row['max_error_m']:7.2e} m {100 * row['long_share']:5.1f}%"
        )
    track = rates["track"]
    print(f"\nCarVectorEnv, twisty, {env_cars} cars, env-steps/s:")
    for label, rate in rates.items():
        print(f"  {label:28} {rate:12.4g} ({100 * rate / track:5.1f} % of track)")


def print_targets(rows, rates):
    print("\ntargets:")
    for row in rows:
        ours = next(r for r in rows if r["case"] == row["case"] and r["method"].startswith("velqo"))
        kind = "numpy" if row["method"].startswith("numpy") else "edt"
        if row is ours:
            continue
        ratio = row["seconds"] / ours["seconds"]
        verdict = "pass" if ratio >= TARGETS[kind] else "MISS"
        print(
            f"  {row['case']}: velqo {ratio:.1f}x {row['method']} (>= {TARGETS[kind]:g}x) {verdict}"
        )
    default = next(label for label in rates if "default" in label)
    share = rates[default] / rates["track"]
    verdict = "pass" if share >= TARGETS["env"] else "MISS"
    print(f"  env {default}: {100 * share:.1f} % of track (>= 30 %) {verdict}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="a few cars, little timing, no EDT")
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--edt-worker", nargs=2, help=argparse.SUPPRESS)
    arguments = parser.parse_args(argv)
    if arguments.edt_worker:
        return edt_worker(*arguments.edt_worker)
    import velqo

    cars, repeats = (4, 1) if arguments.smoke else (CARS, 21)
    rows = []
    for name in ("twisty", "corridor map"):
        rows += scan_case(velqo, name, cars, repeats, arguments.smoke)
    env_cars = 16 if arguments.smoke else ENV_CARS
    rates = env_rates(velqo, env_cars, 2 if arguments.smoke else 100)
    print_tables(rows, rates, env_cars)
    print_targets(rows, rates)
    if arguments.json:
        with open(arguments.json, "w", encoding="utf-8") as handle:
            json.dump({"processor": processor_name(), "scans": rows, "env_rates": rates}, handle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
