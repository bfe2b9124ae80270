"""How often the 95 % intervals of the example's fit cover the true car, over
repeated noise draws of the example's logs (make_logs.py): the same drive, new
sensor noise each draw.

    python examples/identify/coverage.py [DRAWS] [WORKERS] [METHOD]

Prints a Markdown table: per free parameter, the share of draws whose 95 %
interval holds the true value, the mean standard error and the spread of the
fitted values over the draws (which a calibrated standard error matches).
Defaults: 50 draws, 4 worker processes, the default uncertainty ("sandwich").
"""

import concurrent.futures
import math
import pathlib
import sys
import warnings

import numpy as np
import velqo

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_logs  # noqa: E402

FREE = "c_alpha_f,c_alpha_r,izz,mu_y0"
TRUTH = {"c_alpha_f": 380.0, "c_alpha_r": 520.0, "izz": 0.058, "mu_y0": 0.95}
_CLEAN = {}


def clean_logs():
    """The example's ramp and free drive without noise, simulated once per process."""
    if not _CLEAN:
        car = make_logs.true_car()
        for name, manoeuvre in (
            ("ramp", make_logs.ramp_steer()),
            ("free", make_logs.free_driving()),
        ):
            _CLEAN[name] = make_logs.simulate_log(car, *manoeuvre, noise=None)
    return _CLEAN


def noisy(log, seed):
    """LOG with the example's sensor noise and offsets drawn from SEED, stored in
    single precision as the shipped logs are."""
    rng = velqo.Rng(seed, velqo.Maths.Portable)
    log = log.copy()
    for channel, (deviation, offset) in make_logs.NOISE.items():
        draws = np.array([rng.normal(0.0, deviation) for _ in range(len(log))])
        log[channel] = log[channel] + offset + draws
    return log.astype({column: "float32" for column in log.columns if column != "time"})


def one_draw(arguments):
    draw, uncertainty = arguments
    logs = [noisy(log, 1000 + 2 * draw + k) for k, log in enumerate(clean_logs().values())]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = velqo.identify(
            logs, HERE.parents[1] / "cars" / "default_1_10", free=FREE, uncertainty=uncertainty
        )
    return {e.name: (e.value, e.standard_error) for e in result.estimates}


def main(draws=50, workers=4, uncertainty="sandwich"):
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        results = list(pool.map(one_draw, [(d, uncertainty) for d in range(draws)]))
    print(f'{draws} noise draws, uncertainty="{uncertainty}"\n')
    print("| parameter | true | 95 % intervals covering it | mean std error | spread of values |")
    print("|---|---|---|---|---|")
    for name, truth in TRUTH.items():
        values = np.array([r[name][0] for r in results])
        errors = np.array([r[name][1] for r in results])
        covered = int(np.sum(np.abs(values - truth) <= 1.959963984540054 * errors))
        spread = math.sqrt(float(np.sum((values - values.mean()) ** 2)) / (draws - 1))
        print(
            f"| {name} | {truth:g} | {covered}/{draws} ({100.0 * covered / draws:.0f} %) "
            f"| {errors.mean():.3g} | {spread:.3g} |"
        )


if __name__ == "__main__":
    arguments = sys.argv[1:]
    main(
        int(arguments[0]) if arguments else 50,
        int(arguments[1]) if len(arguments) > 1 else 4,
        arguments[2] if len(arguments) > 2 else "sandwich",
    )
