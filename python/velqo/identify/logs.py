"""Logs of a driven car: reading and checking them.

A log is a table (CSV, or Parquet) sampled at an even rate, one row per sample:

    time       [s]       sample time, strictly increasing, evenly spaced
    steer_cmd  [rad]     road-wheel angle commanded, positive left
    accel_cmd  [m/s^2]   longitudinal acceleration commanded

and whichever of these measured channels the car logged:

    vx         [m/s]     body-frame forward speed of the centre of gravity
    vy         [m/s]     body-frame lateral speed, positive left
    yaw_rate   [rad/s]   positive counter-clockwise
    ax, ay     [m/s^2]   body-frame specific force (what an accelerometer reads)
    omega_w    [rad/s]   mean speed of the four wheels

A command holds from its sample to the next (or, with `commands="linear"`, runs
straight to the next sample's). Other columns are ignored, except one whose name
is a near miss of a log column the table lacks (`yawrate` for `yaw_rate`): that
is refused, naming the column meant, rather than left out of the fit. A measured
channel that is missing is simply not fitted against. A log needs
`vx` or `omega_w`, the speed its segments start from. Its sample interval must
lie within SAMPLE_INTERVAL_RANGE unless told otherwise, so that a time column
in milliseconds or nanoseconds is refused rather than fitted.
"""

import difflib
import hashlib
import math
import os
import pathlib
import warnings
from dataclasses import dataclass, field

import numpy as np

INPUT_COLUMNS = ("steer_cmd", "accel_cmd")
CHANNELS = ("vx", "vy", "yaw_rate", "ax", "ay", "omega_w")
CHANNEL_UNITS = {
    "vx": "m/s",
    "vy": "m/s",
    "yaw_rate": "rad/s",
    "ax": "m/s^2",
    "ay": "m/s^2",
    "omega_w": "rad/s",
}
SPEED_CHANNELS = ("vx", "omega_w")

# A road-wheel angle beyond pi/2 cannot be steered: such a column holds degrees.
_STEER_LIMIT = 1.5707963267948966
# How far a sample interval may stray from the log's median interval, as a fraction.
_SPACING_TOLERANCE = 0.1
# [s] the sample intervals a car's logger writes: 10 kHz down to 1 Hz.
SAMPLE_INTERVAL_RANGE = (1e-4, 1.0)
# Time units a column might be written in by mistake, [s] per unit.
_TYPICAL_INTERVAL = 0.01  # [s] 100 Hz, the most common rate of a car's logger
_TIME_UNITS = (
    ("milliseconds", 1e-3),
    ("microseconds", 1e-6),
    ("nanoseconds", 1e-9),
    ("minutes", 60.0),
    ("hours", 3600.0),
)
# Magnitudes no small car reaches by far [the column's unit]: a value beyond is a
# fault of the log (a sentinel, an overflow), which the fit would only turn into NaN.
_LARGEST = {
    "accel_cmd": 1e3,
    "vx": 1e3,
    "vy": 1e3,
    "yaw_rate": 1e3,
    "ax": 1e4,
    "ay": 1e4,
    "omega_w": 1e5,
}
# The samples of all logs of one fit, at most: a fit of four parameters holds about
# 5 kB per sample (peak RSS of 96,000 samples at L2), so this bounds it to about
# 2.5 GB, 83 minutes of logs at 100 Hz.
MAX_SAMPLES = 500_000
# How alike a column's name and a log column's must be to be taken as a misspelling
# (difflib's ratio: 'yawrate' and 'yaw_rate' 0.93, 'az' and 'ax' 0.5).
_NEAR_MISS = 0.8
# sum(d2^2) / sum(d1^2) of a command beyond which it changes faster than the log shows.
_FAST_COMMAND_RATIO = 1.0
_DIGEST_CHUNK = 2**20  # [bytes] read at a time for a file's digest


class CommandRateWarning(UserWarning):
    """A command that changes from sample to sample as fast as the log's rate allows:
    it likely changed between the samples too, which the log cannot show."""


def warn_fast_commands(log, stacklevel=4):
    """CommandRateWarning for each command of LOG whose second differences are as
    large as its first: a command sampled well above its bandwidth has
    sum(d2^2) / sum(d1^2) near (2 pi f dt)^2, one that steps every sample near 3,
    one that alternates 4; the limit is a content at about a sixth of the log's rate."""
    for c, column in enumerate(INPUT_COLUMNS):
        values = log.inputs[:, c]
        first = np.diff(values)
        second = np.diff(first)
        changes = math.fsum((first * first).tolist())
        if changes == 0.0:
            continue
        ratio = math.fsum((second * second).tolist()) / changes
        if ratio > _FAST_COMMAND_RATIO:
            row = int(np.argmax(np.abs(second))) + 1
            warnings.warn(
                CommandRateWarning(
                    f"{log.name}: column '{column}' changes from sample to sample as fast as "
                    f"{1.0 / log.dt:.4g} Hz can show (largest jump at row {row}, time "
                    f"{float(log.time[row])!r} s): the controller likely ran faster than the "
                    "log, and its commands between the samples are lost; log the commands at "
                    "the controller's rate (a noisy command of a controller at the log's rate "
                    "looks the same: then this is no fault)"
                ),
                stacklevel=stacklevel,
            )


class LogError(ValueError):
    """A log that cannot be used; the message names the file and the column."""


@dataclass
class SampleBudget:
    """The samples the logs of one fit may still hold, of LIMIT in all."""

    limit: int
    used: int = 0

    @property
    def left(self):
        return self.limit - self.used

    def take(self, name, rows, more=False):
        """Counts ROWS samples of the log NAME; LogError beyond the limit (MORE: the
        log holds more rows than were read)."""
        if rows > self.left or more:
            held = f"more than {rows}" if more else str(rows)
            others = f" after the {self.used} of the logs before it" if self.used else ""
            raise LogError(
                f"{name}: column 'time': {held} samples{others}; a fit takes at most "
                f"{self.limit} samples in all (about 5 kB of memory each): fit a part of "
                "the logs, or raise the limit (max_samples, --max-samples) where the "
                "memory allows"
            )
        self.used += rows


@dataclass(frozen=True)
class Log:
    """A checked log as the fit uses it: float64 arrays, one entry per sample."""

    name: str  # the file, or "DataFrame N" for a table given in memory
    digest: str  # 16 hex digits of SHA-256 over the file's bytes or the table's columns
    path: "pathlib.Path | None"  # the file, resolved; None for a table given in memory
    time: np.ndarray  # [s]
    inputs: np.ndarray  # (samples, 2): steer_cmd [rad], accel_cmd [m/s^2]
    channels: dict = field(default_factory=dict)  # channel name -> measured values
    dt: float = 0.0  # [s] the sample interval: the mean over the log

    @property
    def duration(self):
        return float(self.time[-1] - self.time[0])


def load_log(
    path, *, sample_interval_range=SAMPLE_INTERVAL_RANGE, max_samples=MAX_SAMPLES, topics=None
):
    """The log in PATH (.csv or .parquet, or a ROS bag: ros.py) as a pandas DataFrame,
    checked. TOPICS maps a bag's roles ("odometry", "imu", "drive") to its topic
    names where they are not the defaults (/odom, /imu, /drive; "imu": None for a
    bag without one); a table file has no topics and ignores it.

    Raises LogError naming the file and the column of the first problem found:
    a missing column, a value that is not a finite number or far beyond any
    small car's, times that are not strictly increasing or not evenly spaced, a
    median sample interval outside SAMPLE_INTERVAL_RANGE ([s] low, high), a
    steer command in degrees, more than MAX_SAMPLES rows (refused before they
    are all read).
    """
    from .ros import checked_topics

    topics = checked_topics(topics)
    return _load_log(pathlib.Path(path), sample_interval_range, SampleBudget(max_samples), topics)


def _load_log(path, sample_interval_range, budget, topics, even=True):
    table = _read_table(path, budget, topics)
    check_table(table, str(path), sample_interval_range, even)
    return table


def read_log(
    source,
    index=0,
    *,
    sample_interval_range=SAMPLE_INTERVAL_RANGE,
    budget=None,
    even=True,
    topics=None,
):
    """A Log from a path or a pandas DataFrame with the log's columns; its samples
    are taken from BUDGET (a SampleBudget; default: MAX_SAMPLES for this log).
    EVEN: refuse samples that are not evenly spaced (otherwise irregular.py makes
    them so). TOPICS: a bag's topic map, as load_log takes it."""
    budget = SampleBudget(MAX_SAMPLES) if budget is None else budget
    if isinstance(source, (str, os.PathLike)):
        path = pathlib.Path(source)
        from .ros import checked_topics

        table = _load_log(path, sample_interval_range, budget, checked_topics(topics), even)
        digest = _file_digest(path) if path.is_file() else _table_digest(table)
        name = str(path)
        resolved = path.resolve()
    else:
        table = source
        name = f"DataFrame {index}"
        budget.take(name, len(table))
        check_table(table, name, sample_interval_range, even)
        digest = _table_digest(table)
        resolved = None
    time = np.ascontiguousarray(table["time"].to_numpy(dtype=np.float64))
    inputs = np.ascontiguousarray(table[list(INPUT_COLUMNS)].to_numpy(dtype=np.float64))
    channels = {
        channel: np.ascontiguousarray(table[channel].to_numpy(dtype=np.float64))
        for channel in CHANNELS
        if channel in table.columns
    }
    dt = (time[-1] - time[0]) / (len(time) - 1)
    return Log(name, digest, resolved, time, inputs, channels, float(dt))


def check_table(table, name, sample_interval_range=SAMPLE_INTERVAL_RANGE, even=True):
    """Raises LogError for the first problem of TABLE, a log called NAME."""
    columns = list(table.columns)
    _refuse_near_misses(columns, name)
    for column in ("time", *INPUT_COLUMNS):
        if column not in columns:
            raise LogError(f"{name}: column '{column}' is missing (columns: {', '.join(columns)})")
    if not any(channel in columns for channel in CHANNELS):
        raise LogError(
            f"{name}: no measured channel; a log needs at least one of {', '.join(CHANNELS)}"
        )
    if not any(channel in columns for channel in SPEED_CHANNELS):
        raise LogError(f"{name}: column 'vx' is missing, and so is 'omega_w': a log needs a speed")
    if len(table) < 3:
        raise LogError(f"{name}: column 'time': {len(table)} samples; a log needs at least 3")
    used = ["time", *INPUT_COLUMNS, *(c for c in CHANNELS if c in columns)]
    for column in used:
        _check_finite(table, column, name)
    time = table["time"].to_numpy(dtype=np.float64)
    _check_times(time, name, sample_interval_range, even)
    for column in used:
        if column in _LARGEST:
            _check_magnitude(table[column].to_numpy(dtype=np.float64), column, name)
    _check_steer(table["steer_cmd"].to_numpy(dtype=np.float64), time, name)


def _refuse_near_misses(columns, name):
    """Raises LogError for a column that is no log column but close to one the table
    lacks: a misspelt channel would otherwise be silently left out of the fit."""
    known = ("time", *INPUT_COLUMNS, *CHANNELS)
    lacking = [c for c in known if c not in columns]
    for column in columns:
        text = str(column)
        if text in known:
            continue
        close = difflib.get_close_matches(text.lower(), lacking, n=1, cutoff=_NEAR_MISS)
        if close:
            raise LogError(
                f"{name}: column {text!r} is not a log column (did you mean '{close[0]}'?); "
                f"rename it, or it would be left out of the fit (log columns: {', '.join(known)})"
            )


def _read_table(path, budget, topics):
    """The table in PATH, its rows taken from BUDGET: never more than one row beyond
    what is left of it is read."""
    import pandas as pd

    suffix = path.suffix.lower()
    from .ros import is_bag, read_bag

    if is_bag(path):
        table = read_bag(path, topics)
        budget.take(path, len(table))
        return table
    try:
        if suffix == ".csv":
            table = pd.read_csv(path, nrows=budget.left + 1)
            budget.take(path, min(len(table), budget.left), more=len(table) > budget.left)
            return table
        if suffix in (".parquet", ".pq"):
            import pyarrow.parquet as pq

            budget.take(path, pq.read_metadata(path).num_rows)
            return pd.read_parquet(path)
    except LogError:
        raise
    except (OSError, ValueError) as error:
        raise LogError(f"{path}: cannot be read: {error}") from error
    raise LogError(
        f"{path}: not a log: the name must end in .csv or .parquet, or name a ROS bag "
        "(a rosbag2 folder, its .mcap file, a .bag file)"
    )


def _check_finite(table, column, name):
    values = table[column]
    if values.dtype.kind not in "fiu":
        raise LogError(f"{name}: column '{column}' is not numeric (it holds {values.dtype})")
    array = values.to_numpy(dtype=np.float64)
    bad = np.flatnonzero(~np.isfinite(array))
    if bad.size:
        row = int(bad[0])
        raise LogError(
            f"{name}: column '{column}': {array[row]} at row {row}; every value must be a "
            "finite number"
        )


def _check_times(time, name, sample_interval_range, even=True):
    steps = np.diff(time)
    repeated = np.flatnonzero(steps == 0.0)
    if repeated.size:
        row = int(repeated[0]) + 1
        raise LogError(f"{name}: column 'time': time {float(time[row])!r} repeated at row {row}")
    backwards = np.flatnonzero(steps < 0.0)
    if backwards.size:
        row = int(backwards[0]) + 1
        raise LogError(
            f"{name}: column 'time': not sorted: {float(time[row])!r} at row {row} comes after "
            f"{float(time[row - 1])!r}"
        )
    interval = float(np.median(steps))
    _check_interval(interval, name, sample_interval_range)
    if even:
        check_even(steps, interval, name)


def check_even(steps, interval, name, first_row=0):
    """Raises LogError naming the first sample interval of STEPS [s] that strays from
    INTERVAL by more than the tolerance; FIRST_ROW: the row of STEPS[0]'s end, less 1."""
    uneven = np.flatnonzero(np.abs(steps - interval) > _SPACING_TOLERANCE * interval)
    if uneven.size:
        row = int(uneven[0]) + 1
        raise LogError(
            f"{name}: column 'time': samples are not evenly spaced: {float(steps[row - 1])!r} s "
            f'before row {first_row + row}, {interval!r} s typically (resample="linear" or '
            "split_at_gaps=True, --resample, --split-at-gaps, for an irregular log)"
        )


def _check_interval(interval, name, sample_interval_range):
    """Raises LogError when the median sample INTERVAL [s] is outside the range, with
    the time unit that would bring it inside, if one does."""
    low, high = sample_interval_range
    if low <= interval <= high:
        return
    side = f"longer than {high:g} s" if interval > high else f"shorter than {low:g} s"
    # Of the units that would bring it inside, the one nearest a typical logger's rate.
    fitting = [(unit, interval * seconds) for unit, seconds in _TIME_UNITS]
    fitting = [(unit, value) for unit, value in fitting if low <= value <= high]
    fitting.sort(key=lambda candidate: abs(math.log(candidate[1] / _TYPICAL_INTERVAL)))
    guess = f"; it looks like {fitting[0][0]} ({_seconds(fitting[0][1])})" if fitting else ""
    raise LogError(
        f"{name}: column 'time': median sample interval {interval:.6g} s is {side}{guess}: "
        "give the time in seconds, or widen sample_interval_range (--sample-interval-range)"
    )


def _seconds(value):
    """VALUE [s] in the unit that reads best: 10 ms, 250 us, 2 s."""
    if value >= 1.0:
        return f"{value:.3g} s"
    if value >= 1e-3:
        return f"{value * 1e3:.3g} ms"
    return f"{value * 1e6:.3g} us"


def _check_magnitude(values, column, name):
    limit = _LARGEST[column]
    beyond = np.flatnonzero(np.abs(values) > limit)
    if beyond.size:
        row = int(beyond[0])
        raise LogError(
            f"{name}: column '{column}': {float(values[row])!r} at row {row} is beyond any small "
            f"car's (at most {limit:g} in magnitude); is the column corrupt or in another unit?"
        )


def _check_steer(steer, time, name):
    outside = np.flatnonzero(np.abs(steer) >= _STEER_LIMIT)
    if outside.size:
        row = int(outside[0])
        raise LogError(
            f"{name}: column 'steer_cmd': {float(steer[row])!r} at row {row} "
            f"(time {float(time[row])!r} s) is not a road-wheel angle in radians (beyond "
            "pi/2); is the column in degrees?"
        )


def _file_digest(path):
    """16 hex digits of SHA-256 over the bytes of the file PATH, read a piece at a time."""
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for piece in iter(lambda: stream.read(_DIGEST_CHUNK), b""):
            digest.update(piece)
    return digest.hexdigest()[:16]


def _table_digest(table):
    """SHA-256 over the names and float64 bytes of the columns a fit reads."""
    digest = hashlib.sha256()
    for column in ("time", *INPUT_COLUMNS, *CHANNELS):
        if column in table.columns:
            digest.update(column.encode())
            digest.update(np.ascontiguousarray(table[column].to_numpy(np.float64)).tobytes())
    return digest.hexdigest()[:16]


def noise_scale(values):
    """An estimate of the white noise on VALUES [their unit], from second differences.

    For white noise of deviation s, x[i-1] - 2 x[i] + x[i+1] has variance 6 s^2,
    while a signal sampled well above its bandwidth contributes little to it.
    Summed with math.fsum, so the value is the same on every machine.
    """
    second = values[:-2] - 2.0 * values[1:-1] + values[2:]
    return math.sqrt(math.fsum((second * second).tolist()) / (6.0 * len(second)))
