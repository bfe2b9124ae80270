"""Per-step cost of velqo's tiers against the CommonRoad vehicle models, timed
in one run on one machine.

    .venv/bin/python benchmarks/compare.py [--smoke] [--repeats N]

The CommonRoad models (PyPI package commonroad-vehicle-models, pinned below)
are pure Python right-hand sides f(x, u, p). They are installed into a
throwaway virtual environment, build/bench-venv, created from the interpreter
that runs this script, and called there by this same file in worker mode;
nothing of theirs is copied into this repository. Each is stepped by a
classic hand-written RK4 loop at dt = 1 ms over 5 s:

    vehicle_dynamics_ks  (kinematic single track, 5 states)  vs  L0_Kinematic
    vehicle_dynamics_st  (single track, 7 states)            vs  L1_Bicycle
    vehicle_dynamics_mb  (multi-body, 29 states)             vs  L2_DoubleTrack

velqo's tiers are stepped over the same 5 s from a Python loop,
model.step(state, input, 0.001), with the RK4 integrator and no diagnostics
record. For reference the native loop (the conformance run, make +
run_for(5.0), per step) is reported too. Both sides start at 5 m/s under a
steady 0.1 rad steer and 0.5 m/s^2 (CommonRoad: steering angle 0.1 rad held
by zero steering velocity, parameter set vehicle 2). The ratio is the
reference model's time per step over velqo's. Medians of repeated
time.perf_counter measurements with the garbage collector off.
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time
import venv

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENV = os.path.join(ROOT, "build", "bench-venv")
REQUIREMENTS = [
    "commonroad-vehicle-models==3.0.2",
    "omegaconf==2.4.0",
    "PyYAML==6.0.4",
]
DT = 0.001
DURATION = 5.0
SPEED = 5.0  # [m/s]
STEER = 0.1  # [rad]
ACCEL = 0.5  # [m/s^2]
PAIRS = [("ks", "L0_Kinematic"), ("st", "L1_Bicycle"), ("mb", "L2_DoubleTrack")]
# Targets: how many times faster than the reference model velqo's tier steps.
TARGET_RATIO = {"L1_Bicycle": 20.0, "L2_DoubleTrack": 25.0}


def median_time(fn, repeats):
    samples = []
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            fn()
            samples.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return statistics.median(samples), samples


# --- worker mode: runs inside build/bench-venv --------------------------------


def rk4_loop(f, x, u, p, dt, steps):
    """Classic fourth-order Runge-Kutta on a list state."""
    half = 0.5 * dt
    sixth = dt / 6.0
    for _ in range(steps):
        k1 = f(x, u, p)
        k2 = f([xi + half * ki for xi, ki in zip(x, k1)], u, p)
        k3 = f([xi + half * ki for xi, ki in zip(x, k2)], u, p)
        k4 = f([xi + dt * ki for xi, ki in zip(x, k3)], u, p)
        x = [xi + sixth * (a + 2.0 * b + 2.0 * c + d) for xi, a, b, c, d in zip(x, k1, k2, k3, k4)]
    return x


def worker(repeats, steps):
    from vehiclemodels.init_ks import init_ks
    from vehiclemodels.init_mb import init_mb
    from vehiclemodels.init_st import init_st
    from vehiclemodels.parameters_vehicle2 import parameters_vehicle2
    from vehiclemodels.vehicle_dynamics_ks import vehicle_dynamics_ks
    from vehiclemodels.vehicle_dynamics_mb import vehicle_dynamics_mb
    from vehiclemodels.vehicle_dynamics_st import vehicle_dynamics_st

    p = parameters_vehicle2()
    # sx, sy, steering angle, speed, yaw, yaw rate, slip angle
    core = [0.0, 0.0, STEER, SPEED, 0.0, 0.0, 0.0]
    u = [0.0, ACCEL]  # steering velocity, longitudinal acceleration
    models = {
        "ks": (vehicle_dynamics_ks, init_ks(core)),
        "st": (vehicle_dynamics_st, init_st(core)),
        "mb": (vehicle_dynamics_mb, init_mb(core, p)),
    }
    results = {}
    for name, (f, x0) in models.items():
        end = rk4_loop(f, list(x0), u, p, DT, steps)  # also a warm-up
        median, samples = median_time(
            lambda f=f, x0=x0: rk4_loop(f, list(x0), u, p, DT, steps), repeats
        )
        results[name] = {
            "median_s": median,
            "samples_s": samples,
            "steps": steps,
            "states": len(x0),
            "end_speed": end[3],
        }
    json.dump(results, sys.stdout)
    return 0


# --- driver mode: runs with velqo installed -----------------------------------


def venv_python():
    return os.path.join(VENV, "bin", "python")


def ensure_venv():
    stamp = os.path.join(VENV, "requirements.stamp")
    wanted = "\n".join(REQUIREMENTS) + "\n"
    if os.path.exists(stamp):
        with open(stamp, encoding="utf-8") as handle:
            if handle.read() == wanted:
                return
    if not os.path.exists(venv_python()):
        print(f"compare: creating {VENV} with {sys.executable}", file=sys.stderr)
        venv.EnvBuilder(with_pip=True, clear=True).create(VENV)
    print("compare: installing " + " ".join(REQUIREMENTS), file=sys.stderr)
    subprocess.run(
        [venv_python(), "-m", "pip", "install", "-q", "--disable-pip-version-check", *REQUIREMENTS],
        check=True,
    )
    with open(stamp, "w", encoding="utf-8") as handle:
        handle.write(wanted)


def velqo_python_loop(velqo, tier_name, repeats, steps):
    model = velqo.VehicleModel.create(
        velqo.Tier.__members__[tier_name], velqo.VehicleParams(), velqo.Integrator.RK4
    )
    command = velqo.DriveInput(STEER, ACCEL)

    def run():
        state = velqo.VehicleState()
        state.vel_body.x = SPEED
        step = model.step
        for _ in range(steps):
            step(state, command, DT)

    run()  # warm-up
    median, samples = median_time(run, repeats)
    return {"median_s": median, "samples_s": samples, "steps": steps}


def velqo_native(velqo, tier_name, repeats, duration):
    spec = velqo.ConformanceSpec()
    spec.tier = velqo.Tier.__members__[tier_name]
    spec.integrator = velqo.Integrator.RK4
    probe = velqo.make_conformance_run(spec)
    probe.run_for(duration)

    def run():
        simulation = velqo.make_conformance_run(spec)
        simulation.run_for(duration)

    median, samples = median_time(run, repeats)
    return {"median_s": median, "samples_s": samples, "steps": probe.step_count}


def fmt(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.3f} us"
    return f"{seconds * 1e9:.1f} ns"


def driver(args):
    import velqo

    ensure_venv()
    steps = round(DURATION / DT) if not args.smoke else 50
    repeats = args.repeats or (1 if args.smoke else 5)

    # velqo before and after the reference models, so a drift of the
    # machine's speed during the run shows up on both sides.
    ours = {}
    for half in range(2):
        for _, tier in PAIRS:
            # velqo's runs are short (milliseconds): more of them, for a stable median.
            loop = velqo_python_loop(velqo, tier, max(1, 2 * repeats), steps)
            native = velqo_native(velqo, tier, max(1, 2 * repeats), steps * DT)
            entry = ours.setdefault(tier, {"loop": [], "native": []})
            entry["loop"] += loop["samples_s"]
            entry["native"] += [s / native["steps"] for s in native["samples_s"]]
        if half == 0:
            reference = json.loads(
                subprocess.run(
                    [
                        venv_python(),
                        os.path.abspath(__file__),
                        "--worker",
                        "--repeats",
                        str(repeats),
                        "--steps",
                        str(steps),
                    ],
                    check=True,
                    capture_output=True,
                    text=True,
                ).stdout
            )

    rows = []
    for ref, tier in PAIRS:
        ref_step = reference[ref]["median_s"] / reference[ref]["steps"]
        loop_step = statistics.median(ours[tier]["loop"]) / steps
        native_step = statistics.median(ours[tier]["native"])
        rows.append(
            {
                "reference": f"vehicle_dynamics_{ref} + RK4 ({reference[ref]['states']} states)",
                "tier": tier,
                "reference_step_s": ref_step,
                "python_loop_step_s": loop_step,
                "native_step_s": native_step,
                "ratio_python_loop": ref_step / loop_step,
                "ratio_native": ref_step / native_step,
                "target_ratio": TARGET_RATIO.get(tier),
            }
        )

    print(
        f"per-step times, dt = {DT} s over {steps * DT:g} s ({steps} steps), medians of "
        f"{repeats} (reference) and {4 * repeats} (velqo, before and after) repetitions"
        + (" -- SMOKE RUN, timings meaningless" if args.smoke else "")
    )
    header = (
        f"{'reference model':<37} {'ref/step':>10}  {'velqo tier':<15} {'py loop':>10} "
        f"{'ratio':>7}  {'native':>9} {'ratio':>7}  {'target':>7} verdict"
    )
    print(header)
    print("-" * len(header))
    for r in rows:
        target = r["target_ratio"]
        verdict = "" if target is None else ("pass" if r["ratio_python_loop"] >= target else "MISS")
        print(
            f"{r['reference']:<37} {fmt(r['reference_step_s']):>10}  {r['tier']:<15} "
            f"{fmt(r['python_loop_step_s']):>10} {r['ratio_python_loop']:>6.1f}x  "
            f"{fmt(r['native_step_s']):>9} {r['ratio_native']:>6.0f}x  "
            f"{'' if target is None else f'>={target:.0f}x':>7} {verdict}"
        )
    print(
        "ratio = reference time per step / velqo time per step; 'py loop' is "
        "model.step from a Python loop (the compared figure), 'native' the conformance run."
    )
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"smoke": args.smoke, "rows": rows, "reference": reference}, handle, indent=1)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="one short repetition; times nothing")
    parser.add_argument("--repeats", type=int, default=None, help="repetitions per measurement")
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON here")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--steps", type=int, default=round(DURATION / DT), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args.repeats or 1, args.steps)
    return driver(args)


if __name__ == "__main__":
    sys.exit(main())
