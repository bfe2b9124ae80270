"""Irregular logs made regular: dropped rows, jittered clocks, gaps.

    split_at_gaps=True   the log is cut where a sample interval is more than
                         GAP_FACTOR times the median, and each piece is a log of its
                         own (named "FILE rows A-B"); pieces of fewer than 3 samples
                         are dropped
    resample="linear"    each piece is put on an even grid of its median interval:
                         measured channels interpolated linearly between samples,
                         commands held (the last command at or before each grid time)

Without resample a piece must be evenly spaced; without split_at_gaps, a gap is
resampled across (or refused).
"""

import hashlib
from dataclasses import replace

import numpy as np

from .logs import LogError, check_even

GAP_FACTOR = (
    5.0  # a sample interval this many times the median is a gap; shorter ones are resampled
)
RESAMPLE_MODES = (None, "linear")


def regular_logs(log, resample, split_at_gaps):
    """The evenly spaced logs LOG makes: itself, its pieces, resampled or not."""
    steps = np.diff(log.time)
    interval = float(np.median(steps))
    cuts = list(np.flatnonzero(steps > GAP_FACTOR * interval) + 1) if split_at_gaps else []
    bounds = list(zip([0, *cuts], [*cuts, log.time.size]))
    pieces = []
    for begin, end in bounds:
        if end - begin < 3:
            continue
        piece = _piece(log, begin, end, len(bounds) > 1)
        if resample == "linear":
            piece = _resampled(piece, interval)
        else:
            check_even(np.diff(piece.time), interval, log.name, begin)
        pieces.append(piece)
    if not pieces:
        raise LogError(f"{log.name}: column 'time': no piece of 3 or more samples between its gaps")
    return pieces


def _piece(log, begin, end, named):
    if not named:
        return log
    name = f"{log.name} rows {begin}-{end - 1}"
    digest = hashlib.sha256(f"{log.digest}:{begin}:{end}".encode()).hexdigest()[:16]
    time = log.time[begin:end]
    return replace(
        log,
        name=name,
        digest=digest,
        time=time,
        inputs=log.inputs[begin:end],
        channels={c: v[begin:end] for c, v in log.channels.items()},
        dt=float((time[-1] - time[0]) / (time.size - 1)),
    )


def _resampled(log, interval):
    count = int(np.floor((log.time[-1] - log.time[0]) / interval + 1e-9)) + 1
    time = log.time[0] + np.arange(count) * interval
    # The command in force at each grid time: that of the last sample at or before it.
    held = np.clip(np.searchsorted(log.time, time, side="right") - 1, 0, log.time.size - 1)
    return replace(
        log,
        time=time,
        inputs=np.ascontiguousarray(log.inputs[held]),
        channels={c: np.interp(time, log.time, v) for c, v in log.channels.items()},
        dt=float(interval),
    )
