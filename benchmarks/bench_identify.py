"""The fit of 60 s of a 100 Hz log (examples/identify/free.parquet) from the
default car, by the L1 and the L2 model, on 1 and 2 threads; prints the wall
and processor times, the segments and the residual evaluations, and whether
the thread counts gave the same fitted values bit for bit (they must).

    .venv/bin/python benchmarks/bench_identify.py

Needs velqo[identify]. Timings only: nothing fails on a slow result.
"""

import pathlib
import time
import warnings

import velqo

ROOT = pathlib.Path(__file__).resolve().parents[1]
LOG = ROOT / "examples" / "identify" / "free.parquet"
CAR = ROOT / "cars" / "default_1_10"
CASES = (
    (velqo.Tier.L1_Bicycle, "c_alpha_f,c_alpha_r,izz"),
    (velqo.Tier.L2_DoubleTrack, "c_alpha_f,c_alpha_r,izz,mu_y0"),
)


def main():
    print(f"{'tier':<16}{'threads':>8}{'wall [s]':>10}{'cpu [s]':>10}{'segments':>10}{'evals':>7}")
    for tier, free in CASES:
        fitted = []
        for threads in (1, 2):
            wall, cpu = time.perf_counter(), time.process_time()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", velqo.PoorlyDeterminedWarning)
                result = velqo.identify(LOG, CAR, free=free, tier=tier, threads=threads)
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            fitted.append([e.value.hex() for e in result.estimates])
            print(
                f"{tier.name:<16}{threads:>8}{wall:>10.2f}{cpu:>10.2f}"
                f"{result.segment_count:>10}{result.evaluations:>7}"
            )
        print(f"{'':<16}same fit on 1 and 2 threads: {fitted[0] == fitted[1]}")


if __name__ == "__main__":
    main()
