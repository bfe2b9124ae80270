"""Optimised racing lines in files: the common semicolon-separated raceline CSV, read by
`load_raceline`.

Rows of `s_m; x_m; y_m; psi_rad; kappa_radpm; vx_mps; ax_mps2` (arc length along the
line, position, heading, curvature, speed and longitudinal acceleration), in driving
order; lines starting with `#` are comments. The format measures psi from the y axis
(psi = 0 points north, positive turning left), as the tools that write it do; velqo's
headings are measured from the x axis, counter-clockwise, so `heading` = psi + pi / 2,
wrapped into [-pi, pi). `psi` keeps the file's values.
"""

import os
import pathlib

import numpy as np

from ._track_text import MAX_POINTS, Refusal, read_text
from .track_files import TrackFileError

COLUMNS = ("s_m", "x_m", "y_m", "psi_rad", "kappa_radpm", "vx_mps", "ax_mps2")
_MIN_ROWS = 4


class RacelineFileError(TrackFileError):
    """A raceline file that cannot be used: the message names the file, the line and the reason."""


class Raceline:
    """A racing line: arrays of shape (N,) `s` [m] (increasing), `x`, `y` [m], `psi`
    [rad] (from the y axis, as in the file), `heading` [rad] (from the x axis,
    counter-clockwise, in [-pi, pi)), `kappa` [1/m] (positive turning left), `vx` [m/s]
    and `ax` [m/s^2]; `name`."""

    def __init__(self, name, s, x, y, psi, kappa, vx, ax):
        self.name = name
        self.s, self.x, self.y = (np.asarray(v, dtype=np.float64) for v in (s, x, y))
        self.psi, self.kappa = (np.asarray(v, dtype=np.float64) for v in (psi, kappa))
        self.vx, self.ax = (np.asarray(v, dtype=np.float64) for v in (vx, ax))
        self.heading = np.mod(self.psi + 0.5 * np.pi + np.pi, 2.0 * np.pi) - np.pi

    def __len__(self):
        return len(self.s)

    def __repr__(self):
        return f"Raceline({self.name!r}, rows={len(self)}, s up to {self.s[-1]:.3f} m)"

    def poses(self):
        """(N, 3) [x, y, heading] [m, m, rad]: start poses along the line."""
        return np.stack([self.x, self.y, self.heading], axis=1)


def load_raceline(path: "str | os.PathLike[str]") -> Raceline:
    """The `Raceline` of a raceline CSV file.

    Raises RacelineFileError ("FILE:LINE: reason") for text that is not UTF-8, a row that
    does not hold the seven numbers, values that are not finite, a negative speed, arc
    lengths that do not increase, or fewer than 4 or more than MAX_POINTS rows; OSError
    if the file cannot be read, or is no regular file of at most 16 MiB.
    """
    path = pathlib.Path(path)
    try:
        rows, lines = _rows(read_text(path))
        values = _checked(rows, lines)
    except Refusal as refusal:
        raise RacelineFileError(path, refusal.line, refusal.reason) from None
    return Raceline(path.stem, *values.T)


def _rows(text):
    rows, lines = [], []
    for number, line in enumerate(text.splitlines(), start=1):
        cells = [cell.strip() for cell in line.split(";")]
        if not "".join(cells) or cells[0].startswith("#"):
            continue
        if not rows and tuple(cells) == COLUMNS:  # a header without the '#'
            continue
        if len(cells) != len(COLUMNS):
            raise Refusal(number, f"each line must hold {'; '.join(COLUMNS)}")
        try:
            rows.append([float(cell) for cell in cells])
        except ValueError:
            raise Refusal(number, f"{'; '.join(COLUMNS)} must be numbers") from None
        lines.append(number)
        if len(rows) > MAX_POINTS:
            raise Refusal(number, f"a raceline has at most {MAX_POINTS:,} rows, this one has more")
    return rows, lines


def _checked(rows, lines):
    if len(rows) < _MIN_ROWS:
        raise Refusal(
            lines[-1] if lines else 1,
            f"a raceline needs at least {_MIN_ROWS} rows, this one has {len(rows)}",
        )
    values = np.array(rows, dtype=np.float64)
    bad = np.flatnonzero(~np.isfinite(values).all(axis=1))
    if len(bad):
        raise Refusal(lines[bad[0]], "every value must be finite")
    slow = np.flatnonzero(values[:, 5] < 0.0)
    if len(slow):
        k = int(slow[0])
        raise Refusal(lines[k], f"vx_mps must not be negative, got {values[k, 5]!r}")
    back = np.flatnonzero(np.diff(values[:, 0]) <= 0.0)
    if len(back):
        k = int(back[0]) + 1
        raise Refusal(
            lines[k],
            f"s_m must increase: {values[k, 0]!r} follows {values[k - 1, 0]!r}",
        )
    return values


__all__ = ["COLUMNS", "Raceline", "RacelineFileError", "load_raceline"]
