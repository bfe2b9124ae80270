"""The price of a gradient through a rollout: `VehicleModel.rollout` of 1,024 cars over 100
steps beside `rollout_vjp` (the rollout again, the Jacobians of every step and the adjoint
recursion), the same gradient with the cotangents of 4 parameters (`params=`, the step's
parameter Jacobian in place of its plain one) and `rollout_jvp`, L1 and L2, RK4, dt = 10 ms,
both maths modes, one thread. Each variant once per round, so that a slow spell of a shared
machine hits every variant alike; the garbage collector off inside each timed region; the ratios
are of the fastest rounds.

    .venv/bin/python benchmarks/bench_rollout.py [--smoke] [--cars N] [--steps T] [--threads K]

Target: the gradient (rollout_vjp) at most 10 times the rollout, for L1 and L2. Its floor is a
rollout plus one linearize_many per step (`bench_linearize.py`), which in the portable maths mode
costs L2 about 9 of its vector-lane steps. Nothing here asserts a speed: the script prints the
figures, the target and whether it was met.
"""

import argparse
import gc
import platform
import statistics
import time

import numpy as np
import velqo

DT = 0.01
TARGET_RATIO = 10.0
# Four parameters a gradient-based identification or design study would ask for.
PARAMS = ["mass", "izz", "c_alpha_f", "tyre_front.mu_y0"]


def problem(model, cars, steps):
    rng = np.random.default_rng(1)
    states0 = model.initial_states(
        rng.uniform(-50, 50, cars),
        rng.uniform(-50, 50, cars),
        rng.uniform(-3, 3, cars),
        rng.uniform(1.0, 5.0, cars),
    )
    t = np.arange(steps) * DT
    phase = rng.uniform(0, 6, (cars, 1))
    inputs = np.stack([0.1 * np.sin(2 * t + phase), 0.5 + np.cos(t - phase)], axis=-1)
    return states0, np.ascontiguousarray(inputs)


def timed(function):
    gc.disable()
    start = time.perf_counter()
    function()
    seconds = time.perf_counter() - start
    gc.enable()
    return seconds


def processor():
    """The processor's model name and family, as /proc/cpuinfo gives them."""
    fields = {}
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        return platform.processor() or platform.machine()
    return f"{fields.get('model name', '?')} family {fields.get('cpu family', '?')}"


def measure(tier, maths, cars, steps, threads, rounds):
    model = velqo.VehicleModel.create(tier, velqo.VehicleParams(), velqo.Integrator.RK4, maths)
    states0, inputs = problem(model, cars, steps)
    cotangent = np.random.default_rng(2).normal(size=(cars, steps + 1, 28))
    tangents = (np.ones_like(states0), np.ones_like(inputs))
    variants = {
        "rollout": lambda: model.rollout(states0, inputs, DT, threads=threads),
        "rollout_vjp": lambda: model.rollout_vjp(states0, inputs, DT, cotangent, threads=threads),
        "vjp params=4": lambda: model.rollout_vjp(
            states0, inputs, DT, cotangent, params=PARAMS, threads=threads
        ),
        "rollout_jvp": lambda: model.rollout_jvp(states0, inputs, DT, *tangents, threads=threads),
    }
    samples = {name: [] for name in variants}
    for _ in range(rounds):
        for name, function in variants.items():
            samples[name].append(timed(function))
    fastest = {name: min(t) for name, t in samples.items()}
    ratio = fastest["rollout_vjp"] / fastest["rollout"]
    print(f"{tier.name} rk4 {maths.name}, {cars} cars x {steps} steps, {threads} thread(s):")
    for name, seconds in fastest.items():
        median = statistics.median(samples[name])
        print(f"  {name:12s} {seconds * 1e3:9.2f} ms (median {median * 1e3:.2f} ms)")
    verdict = "met" if ratio <= TARGET_RATIO else "MISS"
    print(f"  rollout_vjp / rollout = {ratio:.2f} (target <= {TARGET_RATIO}: {verdict})")
    with_params = fastest["vjp params=4"]
    print(
        f"  vjp params=4 / rollout = {with_params / fastest['rollout']:.2f}, "
        f"/ rollout_vjp = {with_params / fastest['rollout_vjp']:.2f}"
    )
    print(f"  rollout_jvp / rollout = {fastest['rollout_jvp'] / fastest['rollout']:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="one round of few cars")
    parser.add_argument("--cars", type=int, default=1024)
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    cars, steps = (16, 10) if args.smoke else (args.cars, args.steps)
    rounds = 1 if args.smoke else 7
    print(f"processor: {processor()}")
    for tier in (velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack):
        for maths in (velqo.Maths.CLibrary, velqo.Maths.Portable):
            measure(tier, maths, cars, steps, args.threads, rounds)


if __name__ == "__main__":
    main()
