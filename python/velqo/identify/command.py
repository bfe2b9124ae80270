"""The command `velqo identify LOGS... --car DIR --free a,b,c --out DIR`.

Fits the free parameters of the car to the logs, prints the table (value,
standard error, 95 % interval, change from the starting car; the held-out
residual RMS) and the model-fit verdict, and writes into DIR the fitted car
(car.toml), the table (identification.txt), the picture (identification.png,
with matplotlib), the report (identification.md) and the free parameters'
covariance and correlation (covariance.csv, correlation.csv, uncertainty.json).

DIR is checked before the fit: it is replaced only when it is new, empty or an
earlier result's (output_directories), never when it holds the starting car or
a log, and the results are written beside it and renamed into place, so a
refused, failed or interrupted fit leaves it as it was.
"""

import argparse
import math
import os
import pathlib
import sys
import tempfile
import warnings

from .. import output_directories
from ..car_files import CarFileError
from .exports import REPORT_FILE
from .fit import PoorlyDeterminedWarning, identify
from .logs import MAX_SAMPLES, SAMPLE_INTERVAL_RANGE, LogError
from .uncertainty import METHODS
from .verdict import ModelMismatchWarning

UNUSABLE = 2  # the logs, the car or the options cannot be used
FAILED = 1  # the fit was made but its results could not be written
INTERRUPTED = 130  # as a shell reports a process ended by SIGINT
CAR_FILE, TABLE_FILE, PICTURE_FILE = "car.toml", "identification.txt", "identification.png"
_PROGRESS_EVERY = 5.0  # [s] between two progress lines of a long fit


class _Refused(ValueError):
    """An option the command refuses before it fits: one line says why."""


def add_parser(commands):
    parser = commands.add_parser(
        "identify",
        help="fit a car's parameters to logs and write the identified car",
        description="Writes the fitted car (car.toml), the table (identification.txt), "
        "the picture (identification.png, with matplotlib), the report (identification.md) "
        "and the covariance (covariance.csv, correlation.csv, uncertainty.json) into DIR. "
        "Exit status: 0 fitted, "
        "1 the results could not be written, 2 the logs, the car or the options cannot be "
        "used, 130 interrupted.",
    )
    parser.add_argument(
        "logs",
        nargs="+",
        metavar="LOG",
        help="logs to fit (.csv, .parquet, or a ROS bag: a rosbag2 folder, .mcap or .bag)",
    )
    parser.add_argument("--car", required=True, metavar="DIR", help="the starting car")
    parser.add_argument(
        "--free",
        required=True,
        metavar="a,b,c",
        help="parameters to fit, e.g. c_alpha_f,c_alpha_r,izz (mu_y0 alone: both axles; "
        "steer_offset and input_delay: the commands' trim and delay)",
    )
    parser.add_argument(
        "--out",
        required=True,
        metavar="DIR",
        help="where to write the result; replaced only when it is new, empty or an earlier "
        "result's, and never the starting car's folder",
    )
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
        "--revision",
        default="R2",
        choices=["R1", "R2"],
        help="the model revision fitted (default: %(default)s, the environments')",
    )
    _add_log_options(parser)
    _add_fit_options(parser)


def _add_log_options(parser):
    """How the logs are read: commands between samples, irregular logs, bags' topics,
    the sample interval and count allowed."""
    parser.add_argument(
        "--commands",
        default="hold",
        choices=["hold", "linear"],
        help="how the logged commands run between samples (default: %(default)s)",
    )
    parser.add_argument(
        "--resample",
        choices=["linear"],
        help="put an irregular log on an even grid: measurements interpolated, commands held",
    )
    parser.add_argument(
        "--split-at-gaps",
        action="store_true",
        help="cut a log where a sample interval is over 5 times the median; fit each piece",
    )
    parser.add_argument(
        "--sample-interval-range",
        type=_interval_range,
        default=SAMPLE_INTERVAL_RANGE,
        metavar="LOW,HIGH",
        help="the median sample interval [s] each log must have, so that a time column in "
        "milliseconds or nanoseconds is refused (default: "
        f"{SAMPLE_INTERVAL_RANGE[0]:g},{SAMPLE_INTERVAL_RANGE[1]:g})",
    )
    parser.add_argument(
        "--topic",
        dest="topics",
        type=_topic,
        action="append",
        default=[],
        metavar="ROLE=TOPIC",
        help="a ROS bag's topic for a role where it is not the default (odometry=/odom, "
        "imu=/imu, drive=/drive; imu=none for a bag without an IMU); repeat for each role",
    )
    parser.add_argument(
        "--max-samples",
        type=_positive_int,
        default=MAX_SAMPLES,
        metavar="N",
        help="refuse logs of more samples in all; a fit holds about 5 kB per sample "
        "(default: %(default)s)",
    )


def _add_fit_options(parser):
    """What the fit estimates and how: uncertainty, profiles, segments, threads."""
    parser.add_argument(
        "--uncertainty",
        default="sandwich",
        choices=list(METHODS),
        help="how the standard errors are found (default: %(default)s)",
    )
    parser.add_argument(
        "--profile",
        default="",
        metavar="NAMES",
        help="free parameters that also get a 95 %% profile-likelihood interval, "
        "comma-separated (each costs a few fits' worth of evaluations)",
    )
    parser.add_argument(
        "--segment",
        type=_positive_seconds,
        default=1.0,
        metavar="SECONDS",
        help="length of the simulated segments (default: %(default)s)",
    )
    parser.add_argument(
        "--min-speed",
        type=_finite,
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


def _topic(text):
    role, equals, topic = text.partition("=")
    if not equals or not role.strip() or not topic.strip():
        raise argparse.ArgumentTypeError("must be ROLE=TOPIC, such as imu=/sensors/imu")
    topic = topic.strip()
    return role.strip(), None if topic.lower() == "none" else topic


def _threads(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 (one per core) or more")
    return value


def _number(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None


def _positive_seconds(text):
    value = _number(text)
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"must be a positive finite number of seconds, not {text}")
    return value


def _finite(text):
    value = _number(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
    return value


def _interval_range(text):
    parts = text.split(",")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(f"must be LOW,HIGH in seconds, e.g. 1e-4,1, not {text}")
    low, high = (_number(part) for part in parts)
    if not 0.0 < low <= high < math.inf:
        raise argparse.ArgumentTypeError(f"must have 0 < LOW <= HIGH, both finite, not {text}")
    return (low, high)


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {text}")
    return value


def run(args, out=None, err=None):
    """Runs the parsed command, printing to OUT and ERR (default: the standard
    streams); returns the exit status."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    complete, directory = False, pathlib.Path(args.out)
    try:
        checked_out(args)
        result, caught = _fitted(args, err)
        _print_result(result, caught, out, err)
        drawn = _write(result, directory, err)
        complete = True
        print(f"wrote {directory / CAR_FILE}", file=out)
        if drawn:
            print(f"wrote {directory / PICTURE_FILE}", file=out)
    except KeyboardInterrupt:
        said = (
            f"the result in {directory} is complete"
            if complete
            else f"nothing was written; {directory} is as it was"
        )
        print(f"\nvelqo identify: interrupted; {said}", file=err)
        return INTERRUPTED
    except (LogError, CarFileError) as error:
        print(f"velqo identify: {error}", file=err)
        return UNUSABLE
    except (ValueError, output_directories.OutputDirectoryError) as error:
        print(f"velqo identify: error: {error}", file=err)
        return UNUSABLE
    except _NotWritten as error:
        print(f"velqo identify: error: the fit is made, but {error}", file=err)
        return FAILED
    except OSError as error:
        print(f"velqo identify: error: cannot read {error.filename}: {error.strerror}", file=err)
        return UNUSABLE
    return 0


def checked_out(args):
    """Raises _Refused or OutputDirectoryError, writing nothing, when the command may
    not write its results into --out: a car file's name, a directory that holds the
    starting car or a log, one that holds files velqo did not write, or one that
    cannot be written."""
    directory = pathlib.Path(args.out)
    if directory.suffix.lower() == ".toml":
        raise _Refused(
            f"--out {args.out} names a car file; give a directory: identify writes "
            f"{CAR_FILE}, {TABLE_FILE} and {PICTURE_FILE} into it"
        )
    resolved = directory.resolve()
    inputs = [("the starting car", args.car)]
    inputs += [("the log", log) for log in args.logs]
    inputs += [("the held-out log", log) for log in args.held_out]
    for what, path in inputs:
        source = pathlib.Path(path).resolve()
        if source == resolved:
            raise _Refused(
                f"--out {args.out} is {what} ({path}); the result replaces the directory "
                "whole: give another"
            )
        if resolved in source.parents:
            raise _Refused(
                f"--out {args.out} holds {what} {path}; the result replaces the directory "
                "whole: give another"
            )
    output_directories.check_replaceable(directory)
    _check_writable(directory, args.out)


def _check_writable(directory, shown):
    """Raises _Refused unless a directory can be made where the results are staged:
    in the nearest directory that exists above DIRECTORY. Tried, not judged from
    the permission bits, which say nothing of a read-only file system or of root."""
    parent = directory.absolute().parent
    while not os.path.lexists(parent) and parent != parent.parent:
        parent = parent.parent
    if not parent.is_dir():
        raise _Refused(f"--out {shown}: cannot write into {parent}: it is not a directory")
    try:
        probe = tempfile.mkdtemp(prefix=".velqo-probe.", dir=parent)
    except OSError as error:
        raise _Refused(
            f"--out {shown}: cannot write into {parent}: {error.strerror or error}"
        ) from None
    os.rmdir(probe)


def _fitted(args, err):
    """The fit the options ask for, and the warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", PoorlyDeterminedWarning)
        warnings.simplefilter("always", ModelMismatchWarning)
        result = identify(
            args.logs,
            args.car,
            free=args.free,
            tier=args.tier,
            revision=args.revision,
            uncertainty=args.uncertainty,
            profile=args.profile,
            commands=args.commands,
            resample=args.resample,
            split_at_gaps=args.split_at_gaps,
            held_out=args.held_out,
            segment_duration=args.segment,
            min_speed=args.min_speed,
            threads=args.threads,
            sample_interval_range=args.sample_interval_range,
            max_samples=args.max_samples,
            topics=dict(args.topics) or None,
            progress=_Reporter(err),
        )
    return result, caught


class _Reporter:
    """Prints a line on ERR every _PROGRESS_EVERY seconds of a long fit."""

    def __init__(self, err):
        self.err, self.next = err, _PROGRESS_EVERY

    def __call__(self, evaluations, seconds):
        if seconds >= self.next:
            self.next = seconds + _PROGRESS_EVERY
            print(
                f"velqo identify: fitting: {evaluations} evaluations, {seconds:.0f} s",
                file=self.err,
                flush=True,
            )


def _print_result(result, caught, out, err):
    print(result.table(), file=out)
    print(
        f"\n{result.segment_count} segments, {result.evaluations} evaluations, "
        f"{result.seconds:.1f} s",
        file=out,
    )
    for warning in caught:
        print(f"velqo identify: warning: {warning.message}", file=err)


class _NotWritten(Exception):
    """The results could not be written: one line says why."""


def _write(result, directory, err):
    """Writes the car, the table and the picture beside DIRECTORY and then puts them in
    its place; leaves DIRECTORY as it was when anything fails. Returns whether the
    picture was drawn."""
    staging = None
    complete = False
    try:
        staging = output_directories.staging_beside(directory)
        result.save_car(staging)
        (staging / TABLE_FILE).write_text(result.table() + "\n", encoding="utf-8")
        result.save_uncertainty(staging)
        drawn = _draw(result, staging / PICTURE_FILE, err)
        page = result.report(PICTURE_FILE if drawn else None)
        (staging / REPORT_FILE).write_text(page, encoding="utf-8")
        output_directories.replace(directory, staging)
        complete = True
    except (OSError, output_directories.OutputDirectoryError) as error:
        raise _NotWritten(f"{directory} could not be written: {_reason(error)}") from error
    finally:
        if staging is not None and not complete:
            output_directories.remove_staging(staging)
    return drawn


def _draw(result, picture, err):
    try:
        result.plot(picture)
    except ImportError:
        print("velqo identify: no picture without matplotlib; pip install 'velqo[plot]'", file=err)
        return False
    return True


def _reason(error):
    if isinstance(error, OSError) and error.strerror:
        return f"{error.strerror}" + (f": {error.filename}" if error.filename else "")
    return str(error)
