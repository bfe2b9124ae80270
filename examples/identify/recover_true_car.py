"""Recovers the true car of the example logs from the default car.

    python examples/identify/recover_true_car.py [OUT_DIR]

Fits c_alpha_f, c_alpha_r, izz and mu_y0 (both axles) of cars/default_1_10 to
ramp.parquet and free.parquet, holds slalom.parquet out, prints the table and
each fitted value beside the truth (true_car/car.toml), and writes the
identified car and the picture into OUT_DIR (default: identified/ here).
The check is the 99 % interval: of four 95 % intervals all four cover the truth
in only about four noise draws of five (coverage.py shows each one's share).
The same as the command line

    python -m velqo identify examples/identify/ramp.parquet examples/identify/free.parquet \\
        --held-out examples/identify/slalom.parquet --car cars/default_1_10 \\
        --free c_alpha_f,c_alpha_r,izz,mu_y0 --out examples/identify/identified
"""

import pathlib
import sys

import velqo

HERE = pathlib.Path(__file__).resolve().parent
FREE = "c_alpha_f,c_alpha_r,izz,mu_y0"
Z_99 = 2.5758293035489004  # the two-sided 99 % quantile of the normal distribution


def main(out):
    result = velqo.identify(
        [HERE / "ramp.parquet", HERE / "free.parquet"],
        HERE.parents[1] / "cars" / "default_1_10",
        free=FREE,
        held_out=[HERE / "slalom.parquet"],
    )
    print(result.table())
    truth = velqo.load_car(HERE / "true_car")
    print(f"\n{'parameter':<12}{'true':>10}{'fitted':>12}{'error / std error':>20}")
    recovered = True
    for estimate in result.estimates:
        field = "tyre_front.mu_y0" if estimate.name == "mu_y0" else estimate.name
        true_value = _get(truth, field)
        ratio = (estimate.value - true_value) / estimate.standard_error
        recovered = recovered and abs(ratio) < Z_99
        print(f"{estimate.name:<12}{true_value:>10.5g}{estimate.value:>12.5g}{ratio:>+20.2f}")
    out = pathlib.Path(out)
    print(f"\nwrote {result.save_car(out)}")
    result.plot(out / "identification.png")
    print(f"wrote {out / 'identification.png'}")
    print("every true value inside its 99 % interval" if recovered else "NOT RECOVERED")
    return 0 if recovered else 1


def _get(params, path):
    for part in path.split("."):
        params = getattr(params, part)
    return params


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else HERE / "identified"))
