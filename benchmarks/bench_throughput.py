"""Throughput of many cars at once, in agent-steps per second, side by side:
VehicleModel.step_many called from Python (L1 and L2, RK4, both maths modes,
1 and 2 threads), and two array implementations of exactly the L1 formulas, written out below:
numpy, and JAX (jit + vmap, 64-bit floats, CPU). N = 1, 64, 4096, 65536 cars
under a steady command from a moving state, dt = 1 ms, medians of repeated
time.perf_counter measurements with the garbage collector off.

    .venv/bin/python benchmarks/bench_throughput.py [--smoke] [--no-jax] [--json PATH]

Before an array implementation is timed it is checked against velqo: 64 cars
from different states under different commands, 200 steps each, every
integrated state (vx, vy, yaw rate, x, y, yaw) within a relative difference
of 1e-9 of step_many's (largest difference over the largest magnitude, per
state), against both maths modes. A failed check is printed and the
implementation is not timed.

JAX (PyPI jax, pinned in benchmarks/requirements-jax.txt) is installed only into a throwaway virtual
environment, build/bench-jax-venv, created from the interpreter that runs this
script, and runs there in worker mode of this same file; the project's own
environment and its tests never need it. Its figure at 1 thread limits XLA to
one thread; at 2 threads XLA uses its default, every core. numpy computes on
one thread. --smoke times nothing and skips JAX: it shows the script works.
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import venv

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JAX_VENV = os.path.join(ROOT, "build", "bench-jax-venv")
JAX_REQUIREMENTS_FILE = os.path.join(ROOT, "benchmarks", "requirements-jax.txt")
# XLA on one thread, for the 1-thread figure.
XLA_ONE_THREAD = "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1"

DT = 0.001
SIZES = [1, 64, 4096, 65536]
THREADS = [1, 2]
# velqo.Maths members, and their names in manifests and the native benchmark.
MATHS_MODES = ["Portable", "CLibrary"]
MATHS_LABELS = {"Portable": "portable", "CLibrary": "c_library"}
COMMAND = (0.1, 0.5)  # [rad], [m/s^2]: steered and driven, inside every limit
START_SPEED = 5.0  # [m/s]
CHECK_CARS = 64
CHECK_STEPS = 200
CHECK_TOLERANCE = 1e-9
TIMED_SECONDS = 0.2  # [s] of one timed run
GRAVITY = 9.80665  # [m/s^2] as the core's kGravity
# The state columns L1 integrates, in the order of velqo.STATE_FIELDS.
L1_COLUMNS = ["vel_body.x", "vel_body.y", "rates.z", "pos.x", "pos.y", "yaw"]
# L1's parameters, read from velqo.VehicleParams() by the driver.
L1_PARAMS = [
    "mass",
    "izz",
    "lf",
    "lr",
    "c_alpha_f",
    "c_alpha_r",
    "mu_clip",
    "accel_max",
    "decel_max",
    "v_max",
    "steer_max",
    "drag_coeff",
    "roll_resist",
    "v_eps",
]


# --- the L1 formulas, for any array module (numpy, or jax.numpy under vmap) ---


def l1_step(xp, p, y, steer_cmd, accel_cmd, dt):
    """One RK4 step of L1 on y = (vx, vy, r, x, y, yaw), each operation in the
    order the core writes it. Branches become where(), a clamp is the core's
    (NaN passes), and the yaw is wrapped as atan2(sin, cos)."""

    def clamp(v, lo, hi):
        return xp.where(v < lo, lo, xp.where(hi < v, hi, v))

    delta = clamp(steer_cmd, -p["steer_max"], p["steer_max"])
    a = clamp(accel_cmd, -p["decel_max"], p["accel_max"])
    a = xp.where((y[0] >= p["v_max"]) & (a > 0.0), 0.0, a)
    cos_delta = xp.cos(delta)
    sin_delta = xp.sin(delta)
    fx_drive = p["mass"] * a
    weight = GRAVITY * p["mass"]
    fy_front_max = ((weight * p["lr"]) / (p["lf"] + p["lr"])) * p["mu_clip"]
    fy_rear_max = ((weight * p["lf"]) / (p["lf"] + p["lr"])) * p["mu_clip"]

    def derivative(q):
        vx, vy, r, _, _, yaw = q
        vx_safe = xp.where(vx >= 0.0, xp.fmax(vx, p["v_eps"]), xp.fmin(vx, -p["v_eps"]))
        alpha_f = xp.arctan2(vy + p["lf"] * r, vx_safe) - delta
        alpha_r = xp.arctan2(vy - p["lr"] * r, vx_safe)
        fy_f = clamp((-p["c_alpha_f"]) * alpha_f, -fy_front_max, fy_front_max)
        fy_r = clamp((-p["c_alpha_r"]) * alpha_r, -fy_rear_max, fy_rear_max)
        f_drag = (p["drag_coeff"] * vx) * xp.abs(vx)
        f_roll = ((p["roll_resist"] * p["mass"]) * GRAVITY) * xp.tanh(vx / p["v_eps"])
        f_resist = f_drag + f_roll
        cos_yaw = xp.cos(yaw)
        sin_yaw = xp.sin(yaw)
        return (
            ((fx_drive - sin_delta * fy_f) - f_resist) / p["mass"] + vy * r,
            (cos_delta * fy_f + fy_r) / p["mass"] - vx * r,
            ((p["lf"] * fy_f) * cos_delta - p["lr"] * fy_r) / p["izz"],
            vx * cos_yaw - vy * sin_yaw,
            vx * sin_yaw + vy * cos_yaw,
            r,
        )

    h = 0.5 * dt
    k1 = derivative(y)
    k2 = derivative(tuple(yi + ki * h for yi, ki in zip(y, k1)))
    k3 = derivative(tuple(yi + ki * h for yi, ki in zip(y, k2)))
    k4 = derivative(tuple(yi + ki * dt for yi, ki in zip(y, k3)))
    sixth_dt = dt / 6.0
    out = [
        yi + sixth_dt * (a1 + (a2 + a2) + (a3 + a3) + a4)
        for yi, a1, a2, a3, a4 in zip(y, k1, k2, k3, k4)
    ]
    out[5] = xp.arctan2(xp.sin(out[5]), xp.cos(out[5]))
    return tuple(out)


def median_rate(run, n, repeats, smoke):
    """Median agent-steps per second of run(steps) with n cars over repeats,
    and the samples. A run lasts about TIMED_SECONDS: the step count is
    calibrated on a short run first, which also warms up (and compiles)."""
    start = time.perf_counter()
    run(3)
    per_step = (time.perf_counter() - start) / 3
    steps = 2 if smoke else max(3, int(TIMED_SECONDS / max(per_step, 1e-9)))
    rates = []
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            run(steps)
            rates.append(n * steps / (time.perf_counter() - start))
        finally:
            gc.enable()
    return statistics.median(rates), rates


def soa_start(np, names, states):
    """The six L1 columns of an (N, 28) state array as separate arrays."""
    return tuple(np.ascontiguousarray(states[:, names.index(c)]) for c in L1_COLUMNS)


# --- worker mode: runs inside build/bench-jax-venv ----------------------------


def jax_worker(request_path, result_path):
    os.environ.setdefault("JAX_PLATFORMS", "cpu")
    import jax
    import jax.numpy as jnp
    import numpy as np

    jax.config.update("jax_enable_x64", True)
    with open(request_path, encoding="utf-8") as handle:
        request = json.load(handle)
    p = request["params"]

    def one(y, u):
        return l1_step(jnp, p, y, u[0], u[1], DT)

    step = jax.jit(jax.vmap(one, in_axes=((0, 0, 0, 0, 0, 0), 0)))

    check = np.load(request["check_path"])
    y = tuple(jnp.asarray(check[c]) for c in L1_COLUMNS)
    u = jnp.asarray(check["inputs"])
    for _ in range(CHECK_STEPS):
        y = step(y, u)
    np.savez(result_path + ".npz", **{c: np.asarray(v) for c, v in zip(L1_COLUMNS, y)})

    results = {}
    for n in request["sizes"]:
        start = tuple(jnp.full((n,), v, dtype=jnp.float64) for v in request["warm"])
        u = jnp.tile(jnp.asarray([COMMAND], dtype=jnp.float64), (n, 1))

        def run(steps, start=start, u=u):
            y = start
            for _ in range(steps):
                y = step(y, u)
            jax.block_until_ready(y)

        run(1)  # compiles for this size
        median, rates = median_rate(run, n, request["repeats"], False)
        results[str(n)] = {"rate": median, "samples": rates}
    with open(result_path, "w", encoding="utf-8") as handle:
        json.dump({"jax": jax.__version__, "results": results}, handle)
    return 0


# --- driver mode: runs with velqo installed -----------------------------------


def jax_python():
    return os.path.join(JAX_VENV, "bin", "python")


def jax_requirements():
    """The pinned lines of the requirements file, comments left out."""
    with open(JAX_REQUIREMENTS_FILE, encoding="utf-8") as handle:
        lines = [line.split("#")[0].strip() for line in handle]
    return [line for line in lines if line]


def ensure_jax_venv():
    stamp = os.path.join(JAX_VENV, "requirements.stamp")
    requirements = jax_requirements()
    wanted = "\n".join(requirements) + "\n"
    if os.path.exists(stamp):
        with open(stamp, encoding="utf-8") as handle:
            if handle.read() == wanted:
                return
    if not os.path.exists(jax_python()):
        print(f"throughput: creating {JAX_VENV} with {sys.executable}", file=sys.stderr)
        venv.EnvBuilder(with_pip=True, clear=True).create(JAX_VENV)
    print("throughput: installing " + " ".join(requirements), file=sys.stderr)
    subprocess.run(
        [
            jax_python(),
            "-m",
            "pip",
            "install",
            "-q",
            "--disable-pip-version-check",
            "-r",
            JAX_REQUIREMENTS_FILE,
        ],
        check=True,
    )
    with open(stamp, "w", encoding="utf-8") as handle:
        handle.write(wanted)


def warm_state(velqo, tier):
    """Moving at START_SPEED, then 1 s under COMMAND, as the native benchmark."""
    model = velqo.VehicleModel.create(tier, velqo.VehicleParams(), velqo.Integrator.RK4)
    state = velqo.VehicleState()
    state.vel_body.x = START_SPEED
    command = velqo.DriveInput(*COMMAND)
    for _ in range(1000):
        model.step(state, command, DT)
    return state


def check_cases(velqo, np):
    """CHECK_CARS different L1 states and commands, and velqo's states after
    CHECK_STEPS steps of them in each maths mode."""
    states = np.zeros((CHECK_CARS, 28))
    names = velqo.STATE_FIELDS
    i = np.arange(CHECK_CARS)
    states[:, names.index("vel_body.x")] = np.linspace(-2.0, 12.0, CHECK_CARS)
    states[:, names.index("vel_body.y")] = 0.2 * np.sin(i)
    states[:, names.index("rates.z")] = 0.5 * np.cos(i)
    states[:, names.index("pos.x")] = i
    states[:, names.index("yaw")] = np.linspace(-3.0, 3.0, CHECK_CARS)
    states[:, names.index("soc")] = 1.0
    inputs = np.column_stack([0.4 * np.sin(0.7 * i), 6.0 * np.cos(1.3 * i)])
    ends = []
    for maths in MATHS_MODES:
        model = velqo.VehicleModel.create(
            velqo.Tier.L1_Bicycle,
            velqo.VehicleParams(),
            velqo.Integrator.RK4,
            getattr(velqo.Maths, maths),
        )
        end = states.copy()
        for _ in range(CHECK_STEPS):
            model.step_many(end, inputs, DT)
        ends.append(end)
    return states, inputs, ends


def relative_difference(np, names, got, expected_ends):
    """Largest |got - expected| / largest |expected| over the integrated states
    and the maths modes."""
    worst = 0.0
    for expected_rows in expected_ends:
        for column, values in zip(L1_COLUMNS, got):
            want = expected_rows[:, names.index(column)]
            scale = max(float(np.max(np.abs(want))), 1e-300)
            worst = max(worst, float(np.max(np.abs(np.asarray(values) - want))) / scale)
    return worst


def velqo_rows(velqo, np, repeats, smoke):
    rows = []
    names = velqo.STATE_FIELDS
    for tier in (velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack):
        warm = velqo.states_to_array([warm_state(velqo, tier)])
        for maths in MATHS_MODES:
            model = velqo.VehicleModel.create(
                tier, velqo.VehicleParams(), velqo.Integrator.RK4, getattr(velqo.Maths, maths)
            )
            for n in SIZES:
                start = np.repeat(warm, n, axis=0)
                start[:, names.index("vel_body.x")] *= 1.0 + 1e-3 * (np.arange(n) % 100)
                inputs = np.tile(np.array([COMMAND]), (n, 1))
                for threads in THREADS:

                    def run(steps, model=model, start=start, inputs=inputs, threads=threads):
                        states = start.copy()
                        for _ in range(steps):
                            model.step_many(states, inputs, DT, threads=threads)

                    median, rates = median_rate(run, n, repeats, smoke)
                    rows.append(
                        {
                            "impl": "velqo step_many",
                            "tier": tier.name,
                            "maths": MATHS_LABELS[maths],
                            "n": n,
                            "threads": threads,
                            "rate": median,
                            "samples": rates,
                        }
                    )
    return rows


def numpy_rows(velqo, np, params, check, repeats, smoke):
    names = velqo.STATE_FIELDS
    states, inputs, expected = check
    y = soa_start(np, names, states)
    for _ in range(CHECK_STEPS):
        y = l1_step(np, params, y, inputs[:, 0], inputs[:, 1], DT)
    difference = relative_difference(np, names, y, expected)
    status = {"impl": "numpy", "difference": difference}
    if not difference < CHECK_TOLERANCE:
        return [], status
    rows = []
    warm = velqo.states_to_array([warm_state(velqo, velqo.Tier.L1_Bicycle)])
    for n in SIZES:
        start = soa_start(np, names, np.repeat(warm, n, axis=0))
        steer = np.full(n, COMMAND[0])
        accel = np.full(n, COMMAND[1])

        def run(steps, start=start, steer=steer, accel=accel):
            y = start
            for _ in range(steps):
                y = l1_step(np, params, y, steer, accel, DT)

        median, rates = median_rate(run, n, repeats, smoke)
        rows.append(
            {
                "impl": "numpy",
                "tier": "L1_Bicycle",
                "maths": "-",
                "n": n,
                "threads": 1,
                "rate": median,
                "samples": rates,
            }
        )
    return rows, status


def jax_rows(velqo, np, params, check, repeats):
    names = velqo.STATE_FIELDS
    states, inputs, expected = check
    ensure_jax_venv()
    warm = velqo.states_to_array([warm_state(velqo, velqo.Tier.L1_Bicycle)])[0]
    rows, status = [], {"impl": "jax"}
    with tempfile.TemporaryDirectory() as scratch:
        check_path = os.path.join(scratch, "check.npz")
        np.savez(check_path, inputs=inputs, **{c: states[:, names.index(c)] for c in L1_COLUMNS})
        request_path = os.path.join(scratch, "request.json")
        with open(request_path, "w", encoding="utf-8") as handle:
            json.dump(
                {
                    "params": params,
                    "check_path": check_path,
                    "sizes": SIZES,
                    "warm": [float(warm[names.index(c)]) for c in L1_COLUMNS],
                    "repeats": repeats,
                },
                handle,
            )
        for threads in THREADS:
            env = dict(os.environ)
            env["JAX_PLATFORMS"] = "cpu"
            if threads == 1:
                env["XLA_FLAGS"] = (env.get("XLA_FLAGS", "") + " " + XLA_ONE_THREAD).strip()
            result_path = os.path.join(scratch, f"result{threads}.json")
            subprocess.run(
                [
                    jax_python(),
                    os.path.abspath(__file__),
                    "--jax-worker",
                    request_path,
                    result_path,
                ],
                check=True,
                env=env,
            )
            with open(result_path, encoding="utf-8") as handle:
                result = json.load(handle)
            end = np.load(result_path + ".npz")
            difference = relative_difference(np, names, [end[c] for c in L1_COLUMNS], expected)
            status["difference"] = max(status.get("difference", 0.0), difference)
            status["version"] = result["jax"]
            if not difference < CHECK_TOLERANCE:
                return [], status
            for n in SIZES:
                entry = result["results"][str(n)]
                rows.append(
                    {
                        "impl": "jax jit+vmap",
                        "tier": "L1_Bicycle",
                        "maths": "-",
                        "n": n,
                        "threads": threads,
                        "rate": entry["rate"],
                        "samples": entry["samples"],
                    }
                )
    return rows, status


def print_table(rows, checks, out):
    print(
        f"{'implementation':<16} {'tier':<15} {'maths':<9} {'threads':>7}  "
        + "  ".join(f"{'N=' + str(n):>11}" for n in SIZES),
        file=out,
    )
    keys = []
    for row in rows:
        key = (row["impl"], row["tier"], row["maths"], row["threads"])
        if key not in keys:
            keys.append(key)
    for impl, tier, maths, threads in keys:
        cells = []
        for n in SIZES:
            match = [
                r
                for r in rows
                if (r["impl"], r["tier"], r["maths"], r["threads"], r["n"])
                == (impl, tier, maths, threads, n)
            ]
            cells.append(f"{match[0]['rate'] / 1e6:>9.3f} M" if match else f"{'':>11}")
        print(f"{impl:<16} {tier:<15} {maths:<9} {threads:>7}  " + "  ".join(cells), file=out)
    print("agent-steps per second (M = million), medians", file=out)
    for check in checks:
        verdict = (
            "passed" if check.get("difference", 1.0) < CHECK_TOLERANCE else "FAILED, not timed"
        )
        version = f" {check['version']}" if "version" in check else ""
        print(
            f"check of {check['impl']}{version} against velqo over {CHECK_STEPS} steps of "
            f"{CHECK_CARS} cars: largest relative difference {check.get('difference', 'n/a'):.3g}"
            f" -- {verdict}",
            file=out,
        )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="short runs, no JAX; times nothing")
    parser.add_argument("--no-jax", action="store_true", help="leave JAX out")
    parser.add_argument("--repeats", type=int, default=None, help="repetitions per measurement")
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON here")
    parser.add_argument(
        "--jax-worker", nargs=2, metavar=("REQUEST", "RESULT"), help=argparse.SUPPRESS
    )
    args = parser.parse_args(argv)
    if args.jax_worker:
        return jax_worker(*args.jax_worker)

    import numpy as np
    import velqo

    repeats = args.repeats or (1 if args.smoke else 7)
    defaults = velqo.VehicleParams()
    params = {name: getattr(defaults, name) for name in L1_PARAMS}
    check = check_cases(velqo, np)
    rows = velqo_rows(velqo, np, repeats, args.smoke)
    numpy_timed, numpy_check = numpy_rows(velqo, np, params, check, repeats, args.smoke)
    rows += numpy_timed
    checks = [numpy_check]
    if not (args.smoke or args.no_jax):
        jax_timed, jax_check = jax_rows(velqo, np, params, check, repeats)
        rows += jax_timed
        checks.append(jax_check)

    print(
        f"velqo {velqo.__version__}, numpy {np.__version__}, dt = {DT} s, RK4"
        + (" -- SMOKE RUN, timings meaningless" if args.smoke else "")
    )
    print_table(rows, checks, sys.stdout)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump({"smoke": args.smoke, "rows": rows, "checks": checks}, handle, indent=1)
    failed = [c for c in checks if not c.get("difference", 1.0) < CHECK_TOLERANCE]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
