"""The price of per-car parameters: step_many at N = 4,096 cars with one
parameter set for all (the model's own) against params= a ParamArray of
4,096 different cars (mass and tyre friction drawn per car), every tier,
both maths modes, RK4, dt = 10 ms, one thread. Medians of repeated
time.perf_counter measurements taken in rounds (each variant once per round),
the garbage collector off inside each timed region; the ParamArray's models
are built before the timing (once per array and configuration, as in use).

    .venv/bin/python benchmarks/bench_param_array.py [--smoke] [--cars N] [--json PATH]

Target: per-car parameters at most 1.5 times the shared-parameter step.
Nothing here asserts a speed: the script prints the figures, the target and
whether it was met.
"""

import argparse
import gc
import json
import statistics
import time

import numpy as np
import velqo
from bench_linearize import rows  # the same moving cars

DT = 0.01
TARGET_RATIO = 1.5
TIERS = (velqo.Tier.L0_Kinematic, velqo.Tier.L1_Bicycle, velqo.Tier.L2_DoubleTrack)
MATHS = (velqo.Maths.CLibrary, velqo.Maths.Portable)


def cars_array(cars):
    rng = np.random.default_rng(2)
    return velqo.ParamArray(
        velqo.VehicleParams(),
        mass=rng.uniform(3.0, 4.0, cars),
        mu_y0=rng.uniform(0.8, 1.2, cars),
    )


def timed(call, steps):
    gc.disable()
    try:
        begin = time.perf_counter()
        for _ in range(steps):
            call()
        return (time.perf_counter() - begin) / steps
    finally:
        gc.enable()


def measure(tier, maths, cars, params, steps, rounds):
    model = velqo.VehicleModel.create(tier, velqo.VehicleParams(), velqo.Integrator.RK4, maths)
    states, inputs = rows(model, cars)
    shared_states = states.copy()
    row_states = states.copy()
    model.step_many(row_states, inputs, DT, params=params)  # builds the rows' models
    shared, per_row = [], []
    for _ in range(rounds):
        shared.append(timed(lambda: model.step_many(shared_states, inputs, DT), steps))
        per_row.append(timed(lambda: model.step_many(row_states, inputs, DT, params=params), steps))
    return {
        "tier": tier.name,
        "maths": maths.name,
        "cars": cars,
        "shared_us_per_car": statistics.median(shared) / cars * 1e6,
        "per_row_us_per_car": statistics.median(per_row) / cars * 1e6,
        "ratio": min(per_row) / min(shared),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cars", type=int, default=4096)
    parser.add_argument("--smoke", action="store_true", help="a few cars and steps")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    cars = 64 if args.smoke else args.cars
    steps, rounds = (2, 2) if args.smoke else (20, 7)
    params = cars_array(cars)
    results = [measure(t, m, cars, params, steps, rounds) for t in TIERS for m in MATHS]
    print(f"step_many at N = {cars}, RK4, dt = {DT} s, one thread (us per car-step, medians)")
    print("| tier | maths | shared params | per-car params | ratio (fastest rounds) |")
    print("|---|---|---|---|---|")
    for r in results:
        print(
            f"| {r['tier']} | {r['maths']} | {r['shared_us_per_car']:.3f} | "
            f"{r['per_row_us_per_car']:.3f} | {r['ratio']:.2f} |"
        )
    met = all(r["ratio"] <= TARGET_RATIO for r in results)
    print(f"target: per-car params at most {TARGET_RATIO}x shared: {'met' if met else 'NOT met'}")
    for r in results:
        if r["ratio"] > TARGET_RATIO:
            print(f"  over target: {r['tier']} {r['maths']} {r['ratio']:.2f}x")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
