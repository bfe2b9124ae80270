"""The fit of 60 s of a 100 Hz log (examples/identify/free.parquet) from the
default car, by the L1 and the L2 model, on 1 and 2 threads; prints the wall
and processor times, the segments and the residual evaluations, and whether
the thread counts gave the same fitted values bit for bit (they must). Then the
shipped example's fit (recover_true_car.py) with each way of finding the
standard errors: the default ("sandwich"), "classic" (the errors before the
robust ones were the default) and "bootstrap" with 200 resamples, on 2 threads;
and the shipped example's fit with each way of finding the parameters' columns
of the Jacobian, jacobian="differences" (the default) beside "exact", with the
largest relative difference of their fitted values.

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
EXAMPLE = ROOT / "examples" / "identify"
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
                # L1 cannot reproduce the L2 car's logs: the verdict says so, as it should.
                warnings.simplefilter("ignore", velqo.ModelMismatchWarning)
                result = velqo.identify(LOG, CAR, free=free, tier=tier, threads=threads)
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            fitted.append([e.value.hex() for e in result.estimates])
            print(
                f"{tier.name:<16}{threads:>8}{wall:>10.2f}{cpu:>10.2f}"
                f"{result.segment_count:>10}{result.evaluations:>7}"
            )
        print(f"{'':<16}same fit on 1 and 2 threads: {fitted[0] == fitted[1]}")
    example()
    jacobians()


def jacobians():
    print(f"\n{'shipped example, jacobian=':<28}{'wall [s]':>10}{'cpu [s]':>10}{'evals':>7}")
    values = {}
    for jacobian in ("differences", "exact"):
        wall, cpu = time.perf_counter(), time.process_time()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", velqo.PoorlyDeterminedWarning)
            result = velqo.identify(
                [EXAMPLE / "ramp.parquet", EXAMPLE / "free.parquet"],
                CAR,
                free="c_alpha_f,c_alpha_r,izz,mu_y0",
                held_out=[EXAMPLE / "slalom.parquet"],
                jacobian=jacobian,
                threads=2,
            )
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        values[jacobian] = [e.value for e in result.estimates]
        print(f"{jacobian:<28}{wall:>10.2f}{cpu:>10.2f}{result.evaluations:>7}")
    relative = max(
        abs(e / d - 1.0) for e, d in zip(values["exact"], values["differences"], strict=True)
    )
    print(f"largest relative difference of the fitted values: {relative:.2g}")


def example():
    print(f"\n{'shipped example':<24}{'wall [s]':>10}{'cpu [s]':>10}{'c_alpha_f error':>18}")
    for uncertainty in ("sandwich", "classic", "bootstrap"):
        wall, cpu = time.perf_counter(), time.process_time()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", velqo.PoorlyDeterminedWarning)
            result = velqo.identify(
                [EXAMPLE / "ramp.parquet", EXAMPLE / "free.parquet"],
                CAR,
                free="c_alpha_f,c_alpha_r,izz,mu_y0",
                held_out=[EXAMPLE / "slalom.parquet"],
                uncertainty=uncertainty,
                resamples=200,
                threads=2,
            )
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        error = result.standard_errors["c_alpha_f"]
        print(f"{uncertainty:<24}{wall:>10.2f}{cpu:>10.2f}{error:>18.4g}")


if __name__ == "__main__":
    main()
