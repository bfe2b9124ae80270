"""The price of the step's Jacobians: per car, one step_many, one
linearize_many, linearize_many with every output the tier has (C and D
beside A and B), linearize_many with the Jacobians with respect to four
parameters (P beside A and B), hessian_many (the second derivatives),
derivative and linearize_continuous (continuous time), and the central
differences of one step_many call over every perturbed row (2 (n + 2) rows
per car), at N = 4,096 cars, L1 and L2, RK4,
dt = 10 ms, both maths modes, one thread. Medians of repeated time.perf_counter
measurements, taken in rounds (each variant once per round) so that a slow
spell of a shared machine hits every variant alike; the garbage collector is
off inside each timed region. The ratios are of the fastest rounds.

    .venv/bin/python benchmarks/bench_linearize.py [--smoke] [--cars N] [--json PATH]

Targets: linearize_many at most 6 times step_many per car for L1 and 10
times for L2, and faster than the central differences; four parameters'
Jacobians at most 1.5 times the plain Jacobians; hessian_many at most 40
times step_many per car for L1 and 60 times for L2. Nothing here asserts
a speed: the script prints the figures, the targets and whether they were
met.
"""

import argparse
import gc
import json
import statistics
import time

import numpy as np
import velqo

DT = 0.01
OUTPUTS = {
    velqo.Tier.L1_Bicycle: ["ax", "ay", "beta", "slip_angles", "lateral_forces", "friction_use"],
    velqo.Tier.L2_DoubleTrack: ["ax", "ay", "beta", "slip_angles", "lateral_forces"],
}
TARGET_RATIO = {velqo.Tier.L1_Bicycle: 6.0, velqo.Tier.L2_DoubleTrack: 10.0}
PARAMS = ["c_alpha_f", "c_alpha_r", "izz", "mass"]
TARGET_PARAMS_RATIO = 1.5
TARGET_HESSIAN_RATIO = {velqo.Tier.L1_Bicycle: 40.0, velqo.Tier.L2_DoubleTrack: 60.0}


def rows(model, cars):
    rng = np.random.default_rng(1)
    states = model.initial_states(
        rng.uniform(-50, 50, cars),
        rng.uniform(-50, 50, cars),
        rng.uniform(-3, 3, cars),
        rng.uniform(1.0, 5.0, cars),
    )
    inputs = np.column_stack([rng.uniform(-0.3, 0.3, cars), rng.uniform(-2.0, 2.0, cars)])
    return np.ascontiguousarray(states), np.ascontiguousarray(inputs)


def central_differences(model, states, inputs, h=1e-6):
    columns = list(model.state_columns)
    n = len(columns)
    perturbed_states = np.repeat(states[None], 2 * (n + 2), axis=0)
    perturbed_inputs = np.repeat(inputs[None], 2 * (n + 2), axis=0)
    for k in range(n + 2):
        for j, sign in enumerate((1.0, -1.0)):
            if k < n:
                perturbed_states[2 * k + j, :, columns[k]] += sign * h
            else:
                perturbed_inputs[2 * k + j, :, k - n] += sign * h
    flat_states = perturbed_states.reshape(-1, states.shape[1])
    model.step_many(flat_states, perturbed_inputs.reshape(-1, 2), DT)
    ends = flat_states[:, columns].reshape(n + 2, 2, len(states), n)
    return (ends[:, 0] - ends[:, 1]) / (2.0 * h)


def timed(function, rounds):
    times = []
    for _ in range(rounds):
        gc.disable()
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
        gc.enable()
    return times


def measure(tier, maths, cars, rounds):
    """Per-car medians of the variants for one tier and maths mode, printed."""
    model = velqo.VehicleModel.create(tier, velqo.VehicleParams(), velqo.Integrator.RK4, maths)
    states, inputs = rows(model, cars)
    work = states.copy()
    variants = {
        "step_many": lambda: model.step_many(work, inputs, DT),
        "linearize_many": lambda: model.linearize_many(states, inputs, DT),
        "with_outputs": lambda: model.linearize_many(states, inputs, DT, outputs=OUTPUTS[tier]),
        "with_4_params": lambda: model.linearize_many(states, inputs, DT, params=PARAMS),
        "hessian_many": lambda: model.hessian_many(states, inputs, DT),
        "derivative": lambda: model.derivative(states, inputs),
        "linearize_continuous": lambda: model.linearize_continuous(states, inputs),
        "central_differences": lambda: central_differences(model, states, inputs),
    }
    samples = {name: [] for name in variants}
    for _ in range(rounds):
        for name, function in variants.items():
            work[:] = states
            samples[name] += timed(function, 1)
    # The fastest round is the one least disturbed by other work on a shared
    # machine; the ratios are taken of those, the medians printed beside.
    per_car = {name: min(t) / cars for name, t in samples.items()}
    median = {name: statistics.median(t) / cars for name, t in samples.items()}
    ratio = per_car["linearize_many"] / per_car["step_many"]
    faster = per_car["linearize_many"] < per_car["central_differences"]
    print(f"{tier.name} rk4 {maths.name}, N = {cars}, one thread, per car:")
    for variant, seconds in per_car.items():
        print(f"  {variant:20s} {seconds * 1e9:10.1f} ns (median {median[variant] * 1e9:.1f} ns)")
    target = TARGET_RATIO[tier]
    verdict = "met" if ratio <= target else "MISS"
    print(f"  linearize_many / step_many = {ratio:.2f} (target <= {target}: {verdict})")
    print(f"  linearize_many faster than central differences: {'met' if faster else 'MISS'}")
    outputs_ratio = per_car["with_outputs"] / per_car["linearize_many"]
    print(f"  linearize_many with every output / without = {outputs_ratio:.2f}")
    params_ratio = per_car["with_4_params"] / per_car["linearize_many"]
    verdict = "met" if params_ratio <= TARGET_PARAMS_RATIO else "MISS"
    print(
        f"  linearize_many with 4 parameters / without = {params_ratio:.2f}"
        f" (target <= {TARGET_PARAMS_RATIO}: {verdict})"
    )
    hessian_ratio = print_hessian_ratio(tier, per_car)
    return {
        **{k + "_s_per_car": v for k, v in per_car.items()},
        "ratio": ratio,
        "params_ratio": params_ratio,
        "hessian_ratio": hessian_ratio,
    }


def print_hessian_ratio(tier, per_car):
    ratio = per_car["hessian_many"] / per_car["step_many"]
    target = TARGET_HESSIAN_RATIO[tier]
    verdict = "met" if ratio <= target else "MISS"
    print(f"  hessian_many / step_many = {ratio:.2f} (target <= {target}: {verdict})")
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="one round of few cars")
    parser.add_argument("--cars", type=int, default=4096)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    cars = 64 if args.smoke else args.cars
    rounds = 1 if args.smoke else 15

    results = {}
    for tier in TARGET_RATIO:
        for maths in (velqo.Maths.CLibrary, velqo.Maths.Portable):
            results[f"{tier.name}/{maths.name}"] = measure(tier, maths, cars, rounds)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(results, out, indent=2)


if __name__ == "__main__":
    main()
