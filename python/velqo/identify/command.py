"""The command `velqo identify LOGS... --car DIR --free a,b,c --out DIR`.

Fits the free parameters of the car to the logs, prints the table (value,
standard error, 95 % interval, change from the starting car; the held-out
residual RMS) and writes into DIR the fitted car (car.toml), the table
(identification.txt) and the picture (identification.png, with matplotlib).
"""

import argparse
import pathlib
import sys
import warnings

import _velqo

from ..car_files import CarFileError
from .fit import PoorlyDeterminedWarning, identify
from .logs import LogError

UNUSABLE = 2  # the logs, the car or the options cannot be used


def add_parser(commands):
    parser = commands.add_parser(
        "identify",
        help="fit a car's parameters to logs and write the identified car",
        description="Writes the fitted car (car.toml), the table (identification.txt) and "
        "the picture (identification.png, with matplotlib) into DIR. Exit status: 0 fitted, "
        "2 the logs, the car or the options cannot be used.",
    )
    parser.add_argument("logs", nargs="+", metavar="LOG", help="logs to fit (.csv or .parquet)")
    parser.add_argument("--car", required=True, metavar="DIR", help="the starting car")
    parser.add_argument(
        "--free",
        required=True,
        metavar="a,b,c",
        help="parameters to fit, e.g. c_alpha_f,c_alpha_r,izz (mu_y0 alone: both axles)",
    )
    parser.add_argument("--out", required=True, metavar="DIR", help="where to write the result")
    parser.add_argument(
        "--held-out",
        action="append",
        default=[],
        metavar="LOG",
        help="a log not fitted, on which the residual RMS is reported (repeatable)",
    )
    parser.add_argument(
        "--tier",
        default="L2_DoubleTrack",
        choices=["L1_Bicycle", "L2_DoubleTrack"],
        help="the model fitted (default: %(default)s)",
    )
    parser.add_argument(
        "--segment",
        type=float,
        default=1.0,
        metavar="SECONDS",
        help="length of the simulated segments (default: %(default)s)",
    )
    parser.add_argument(
        "--min-speed",
        type=float,
        default=1.0,
        metavar="M_PER_S",
        help="fit only samples at or above this speed (default: %(default)s)",
    )
    parser.add_argument(
        "--threads",
        type=_threads,
        default=1,
        metavar="N",
        help="threads stepping the segments, 0 for one per core; the fit is the same "
        "for every N (default: %(default)s)",
    )


def _threads(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 (one per core) or more")
    return value


def run(args, out=None, err=None):
    """Runs the parsed command, printing to OUT and ERR (default: the standard
    streams); returns the exit status."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", PoorlyDeterminedWarning)
        try:
            result = identify(
                args.logs,
                args.car,
                free=args.free,
                tier=_velqo.Tier.__members__[args.tier],
                held_out=args.held_out,
                segment_duration=args.segment,
                min_speed=args.min_speed,
                threads=args.threads,
            )
        except (LogError, CarFileError) as error:
            print(f"velqo identify: {error}", file=err)
            return UNUSABLE
        except ValueError as error:
            print(f"velqo identify: error: {error}", file=err)
            return UNUSABLE
        except OSError as error:
            print(
                f"velqo identify: error: cannot read {error.filename}: {error.strerror}", file=err
            )
            return UNUSABLE
    table = result.table()
    print(table, file=out)
    print(
        f"\n{result.segment_count} segments, {result.evaluations} evaluations, "
        f"{result.seconds:.1f} s",
        file=out,
    )
    for warning in caught:
        print(f"velqo identify: warning: {warning.message}", file=err)
    directory = pathlib.Path(args.out)
    car_file = result.save_car(directory)
    (directory / "identification.txt").write_text(table + "\n", encoding="utf-8")
    print(f"wrote {car_file}", file=out)
    try:
        picture = directory / "identification.png"
        result.plot(picture)
        print(f"wrote {picture}", file=out)
    except ImportError:
        print("velqo identify: no picture without matplotlib; pip install 'velqo[plot]'", file=err)
    return 0
