"""The price of randomised cars in the environments: CarVectorEnv at 1,024 cars
(the oval, L1, RK4, dt = 10 ms in the default 5 substeps, portable maths, R2,
next-step autoreset, episodes of 100 actions so that cars restart and draw
while timed) with randomize={"mass": (3.0, 4.0), "mu_y0": (0.8, 1.2)} beside
the same environment without, at 1 and 4 threads. Env-steps per second:
medians of repeated time.perf_counter measurements, the two variants timed in
turns (bench_envs.paired_median_rates) with the garbage collector off.

    .venv/bin/python benchmarks/bench_randomize.py [--smoke] [--cars N] [--json PATH]

Nothing here asserts a speed: the script prints the figures.
"""

import argparse
import json
import warnings

import numpy as np
import velqo
import velqo.envs
from bench_envs import ACTION_SETS, paired_median_rates

RANDOMIZE = {"mass": (3.0, 4.0), "mu_y0": (0.8, 1.2)}
THREADS = (1, 4)


def stepping(cars, threads, randomize):
    env = velqo.envs.CarVectorEnv(cars, threads=threads, max_episode_steps=100, randomize=randomize)
    env.reset(seed=0)
    low, high = env.single_action_space.low, env.single_action_space.high
    actions = np.random.default_rng(0).uniform(low, high, size=(ACTION_SETS, cars, 2))

    def run(steps):
        for i in range(steps):
            env.step(actions[i % ACTION_SETS])

    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="time nothing, check it runs")
    parser.add_argument("--cars", type=int, default=1024)
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    # Random actions spin a few cars past the step-size guard's limit; its warnings
    # are alike with and without randomize and say nothing of the cost.
    warnings.filterwarnings("ignore", category=velqo.StepSizeWarning)
    repeats = 1 if args.smoke else 7
    rows = []
    for threads in THREADS:
        runs = [stepping(args.cars, threads, r) for r in (None, RANDOMIZE)]
        plain, randomised = paired_median_rates(runs, args.cars, repeats, args.smoke)
        rows.append({"threads": threads, "plain": plain, "randomised": randomised})
        print(
            f"{args.cars} cars, {threads} thread(s): {plain:12,.0f} env-steps/s without, "
            f"{randomised:12,.0f} with randomize ({randomised / plain:.2f}x)"
        )
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(rows, handle, indent=2)


if __name__ == "__main__":
    main()
