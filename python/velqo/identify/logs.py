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

A command holds from its sample to the next. Other columns are ignored; a
measured channel that is missing is simply not fitted against. A log needs
`vx` or `omega_w`, the speed its segments start from.
"""

import hashlib
import math
import os
import pathlib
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


class LogError(ValueError):
    """A log that cannot be used; the message names the file and the column."""


@dataclass(frozen=True)
class Log:
    """A checked log as the fit uses it: float64 arrays, one entry per sample."""

    name: str  # the file, or "DataFrame N" for a table given in memory
    digest: str  # 16 hex digits of SHA-256 over the file's bytes or the table's columns
    time: np.ndarray  # [s]
    inputs: np.ndarray  # (samples, 2): steer_cmd [rad], accel_cmd [m/s^2]
    channels: dict = field(default_factory=dict)  # channel name -> measured values
    dt: float = 0.0  # [s] the sample interval: the mean over the log

    @property
    def duration(self):
        return float(self.time[-1] - self.time[0])


def load_log(path):
    """The log in PATH (.csv or .parquet) as a pandas DataFrame, checked.

    Raises LogError naming the file and the column of the first problem found:
    a missing column, a value that is not a finite number, times that are not
    strictly increasing or not evenly spaced, a steer command in degrees.
    """
    path = pathlib.Path(path)
    table = _read_table(path)
    check_table(table, str(path))
    return table


def read_log(source, index=0):
    """A Log from a path or a pandas DataFrame with the log's columns."""
    if isinstance(source, (str, os.PathLike)):
        path = pathlib.Path(source)
        table = load_log(path)
        digest = hashlib.sha256(path.read_bytes()).hexdigest()[:16]
        name = str(path)
    else:
        table = source
        name = f"DataFrame {index}"
        check_table(table, name)
        digest = _table_digest(table)
    time = np.ascontiguousarray(table["time"].to_numpy(dtype=np.float64))
    inputs = np.ascontiguousarray(table[list(INPUT_COLUMNS)].to_numpy(dtype=np.float64))
    channels = {
        channel: np.ascontiguousarray(table[channel].to_numpy(dtype=np.float64))
        for channel in CHANNELS
        if channel in table.columns
    }
    dt = (time[-1] - time[0]) / (len(time) - 1)
    return Log(name, digest, time, inputs, channels, float(dt))


def check_table(table, name):
    """Raises LogError for the first problem of TABLE, a log called NAME."""
    columns = list(table.columns)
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
    _check_times(time, name)
    _check_steer(table["steer_cmd"].to_numpy(dtype=np.float64), time, name)


def _read_table(path):
    import pandas as pd

    suffix = path.suffix.lower()
    try:
        if suffix == ".csv":
            return pd.read_csv(path)
        if suffix in (".parquet", ".pq"):
            return pd.read_parquet(path)
    except (OSError, ValueError) as error:
        raise LogError(f"{path}: cannot be read: {error}") from error
    raise LogError(f"{path}: not a log: the name must end in .csv or .parquet")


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


def _check_times(time, name):
    steps = np.diff(time)
    repeated = np.flatnonzero(steps == 0.0)
    if repeated.size:
        row = int(repeated[0]) + 1
        raise LogError(f"{name}: column 'time': time {time[row]!r} repeated at row {row}")
    backwards = np.flatnonzero(steps < 0.0)
    if backwards.size:
        row = int(backwards[0]) + 1
        raise LogError(
            f"{name}: column 'time': not sorted: {time[row]!r} at row {row} comes after "
            f"{time[row - 1]!r}"
        )
    interval = float(np.median(steps))
    uneven = np.flatnonzero(np.abs(steps - interval) > _SPACING_TOLERANCE * interval)
    if uneven.size:
        row = int(uneven[0]) + 1
        raise LogError(
            f"{name}: column 'time': samples are not evenly spaced: {steps[row - 1]!r} s "
            f"before row {row}, {interval!r} s typically"
        )


def _check_steer(steer, time, name):
    outside = np.flatnonzero(np.abs(steer) >= _STEER_LIMIT)
    if outside.size:
        row = int(outside[0])
        raise LogError(
            f"{name}: column 'steer_cmd': {steer[row]!r} at row {row} (time {time[row]!r} s) is "
            "not a road-wheel angle in radians (beyond pi/2); is the column in degrees?"
        )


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
