"""Closed tracks in files: centre line points and widths in metres, read by `load_track`.

A track file is TOML (`points`, one `[x, y, width]` per line, in driving order)
or CSV (a header `x,y,width`, then one point per line). The centre line is the
periodic cubic spline through the points, parametrised by chord length (C2:
its curvature is continuous), sampled at equal arc-length steps of about
`SAMPLE_SPACING_M`; the width is the same spline through the widths. Shipped
tracks (`TRACK_NAMES`) are read by name.

Only +, -, *, / and sqrt touch a car's coordinates (`Track.project` and the
environments), so a position projects to the same bits on every machine; the
table is built once with numpy's arctan2 for the headings.
"""

import csv
import os
import pathlib
import re

import numpy as np
from velqo_schema.files import TOMLDecodeError, parse_toml

SAMPLE_SPACING_M = 0.05  # [m] arc length between samples of the centre line
_SHIPPED = pathlib.Path(__file__).parent / "tracks"
TRACK_NAMES = tuple(sorted(path.stem for path in _SHIPPED.glob("*.toml")))
_MIN_POINTS = 4
_NUMBER = r"[-+]?(?:nan|inf|\d+\.?\d*(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?)"
_POINT_TEXT = re.compile(rf"\[\s*{_NUMBER}\s*,\s*{_NUMBER}\s*,\s*{_NUMBER}\s*\]")


class TrackFileError(ValueError):
    """A track file that cannot be used: the message names the file, the line and the reason."""

    def __init__(self, file, line, reason):
        super().__init__(f"{file}:{line}: {reason}")
        self.file = str(file)
        self.line = line
        self.reason = reason


class Track:
    """A closed track: the centre line as a table of samples at equal arc length.

    Attributes (arrays of shape (M,), sample k at arc length k * spacing):
    `length` [m], `spacing` [m], `x`, `y` [m], `heading` [rad] of the centre
    line's tangent and the unit tangent `tangent_x`, `tangent_y`, `curvature`
    [1/m] (positive turning left), `width` [m] (full width; the car is on the
    track while the magnitude of its lateral offset is at most width / 2),
    `name`; the polyline through the samples, onto which points are projected:
    `seg_dx`, `seg_dy` [m] from sample
    k to sample k + 1 (the last to the first), `seg_len2` [m^2] its squared
    length, `s_start` [m] the arc length at sample k.
    """

    def __init__(self, name, knots_xy, knot_widths):
        self.name = name
        self._build_table(np.asarray(knots_xy, dtype=np.float64), np.asarray(knot_widths))

    def _build_table(self, knots, widths):
        chords = _chord_lengths(knots)
        t_knots = np.concatenate(([0.0], np.cumsum(chords)))
        period = t_knots[-1]
        spline_x = _PeriodicSpline(t_knots, knots[:, 0])
        spline_y = _PeriodicSpline(t_knots, knots[:, 1])
        spline_w = _PeriodicSpline(t_knots, widths)
        # Arc length as a function of the spline parameter, from a fine polyline.
        t_fine = np.linspace(0.0, period, 64 * len(knots) + 1)
        fx, fy = spline_x(t_fine), spline_y(t_fine)
        s_fine = np.concatenate(([0.0], np.cumsum(np.sqrt(np.diff(fx) ** 2 + np.diff(fy) ** 2))))
        count = max(_MIN_POINTS, round(s_fine[-1] / SAMPLE_SPACING_M))
        t = np.interp(np.arange(count) * (s_fine[-1] / count), s_fine, t_fine)
        self.x = spline_x(t)
        self.y = spline_y(t)
        dx, dy = spline_x(t, 1), spline_y(t, 1)
        ddx, ddy = spline_x(t, 2), spline_y(t, 2)
        self.heading = np.arctan2(dy, dx)
        speed = np.sqrt(dx * dx + dy * dy)
        self.curvature = (dx * ddy - dy * ddx) / (speed * speed * speed)
        self.tangent_x = dx / speed
        self.tangent_y = dy / speed
        self.width = spline_w(t)
        # The polyline through the samples is what cars are projected onto: its
        # own segment lengths give the arc length.
        self.seg_dx = np.roll(self.x, -1) - self.x
        self.seg_dy = np.roll(self.y, -1) - self.y
        self.seg_len2 = self.seg_dx * self.seg_dx + self.seg_dy * self.seg_dy
        seg_len = np.sqrt(self.seg_len2)
        self.s_start = np.concatenate(([0.0], np.cumsum(seg_len)[:-1]))
        self.length = float(np.sum(seg_len))
        self.spacing = self.length / count
        self._t_of_sample = t
        self._knot_t = t_knots[:-1]

    @property
    def centre_line(self):
        """The samples as an (M, 2) array of [x, y] [m]."""
        return np.stack([self.x, self.y], axis=1)

    def __len__(self):
        return len(self.x)

    def __repr__(self):
        return f"Track({self.name!r}, length={self.length:.3f} m, samples={len(self)})"

    def project(self, x, y):
        """(arc length [m] in [0, length), lateral offset [m], positive left, heading
        of the centre line [rad]) of points (x, y), arrays of one shape; searches the
        whole centre line."""
        px = np.atleast_1d(np.asarray(x, dtype=np.float64))
        py = np.atleast_1d(np.asarray(y, dtype=np.float64))
        if px.shape != py.shape:
            raise ValueError(
                f"project(): x and y must have one shape, got {px.shape} and {py.shape}"
            )
        best = np.zeros(px.shape, dtype=np.intp)
        best_d2 = np.full(px.shape, np.inf)
        for start in range(0, len(self), 256):
            candidates = np.arange(start, min(start + 256, len(self)))
            d2, _ = self._segment_distance(px[..., None], py[..., None], candidates)
            k = np.argmin(d2, axis=-1)
            d2_min = np.take_along_axis(d2, k[..., None], axis=-1)[..., 0]
            closer = d2_min < best_d2
            best = np.where(closer, candidates[k], best)
            best_d2 = np.where(closer, d2_min, best_d2)
        s, lateral, _ = self.project_near(px.ravel(), py.ravel(), best.ravel(), 1)
        heading = self.heading[best.ravel()]
        shape = np.shape(np.asarray(x))
        return s.reshape(shape), lateral.reshape(shape), heading.reshape(shape)

    def project_near(self, x, y, hint, window):
        """Projection of points (x, y) (shape (N,)) onto the segments within
        `window` samples of `hint` (shape (N,), sample indices): (arc length,
        lateral offset, segment index), the segment index being the next hint.
        Vectorised over N; a car moving less than window * spacing per call
        stays found."""
        offsets = np.arange(-window, window + 1)
        candidates = (hint[:, None] + offsets[None, :]) % len(self)
        d2, t = self._segment_distance(x[:, None], y[:, None], candidates)
        k = np.argmin(d2, axis=1)
        rows = np.arange(len(x))
        segment = candidates[rows, k]
        along = t[rows, k]
        ex = x - self.x[segment]
        ey = y - self.y[segment]
        # Left of the segment's direction is positive: the z of (segment x offset).
        cross = self.seg_dx[segment] * ey - self.seg_dy[segment] * ex
        lateral = np.sign(cross) * np.sqrt(d2[rows, k])
        s = self.s_start[segment] + along * np.sqrt(self.seg_len2[segment])
        s = np.where(s >= self.length, s - self.length, s)
        return s, lateral, segment

    def _segment_distance(self, x, y, segments):
        """Squared distance from (x, y) to segments, and the clamped position along each [0, 1]."""
        ex = x - self.x[segments]
        ey = y - self.y[segments]
        sx = self.seg_dx[segments]
        sy = self.seg_dy[segments]
        t = np.clip((ex * sx + ey * sy) / self.seg_len2[segments], 0.0, 1.0)
        rx = ex - t * sx
        ry = ey - t * sy
        return rx * rx + ry * ry, t

    def sample_at(self, s):
        """Index of the sample at or before arc length s (any real, wrapped)."""
        return (np.floor(np.asarray(s) / self.spacing).astype(np.intp)) % len(self)

    def half_width_at(self, segment):
        return self.width[segment] * 0.5


class _PeriodicSpline:
    """The periodic cubic spline through (t_k, v_k), k < K, with period t_K - t_0.

    Second derivatives m_k from the cyclic system
    h_{k-1} m_{k-1} + 2 (h_{k-1} + h_k) m_k + h_k m_{k+1}
      = 6 ((v_{k+1} - v_k) / h_k - (v_k - v_{k-1}) / h_{k-1}),
    solved by elimination without pivoting (the matrix is strictly diagonally dominant).
    """

    def __init__(self, t_knots, values):
        self.t = t_knots
        self.period = t_knots[-1] - t_knots[0]
        v = np.asarray(values, dtype=np.float64)
        k_count = len(v)
        h = np.diff(t_knots)
        h_prev = np.roll(h, 1)
        slope = (np.roll(v, -1) - v) / h
        rhs = 6.0 * (slope - np.roll(slope, 1))
        matrix = np.zeros((k_count, k_count))
        rows = np.arange(k_count)
        matrix[rows, rows] = 2.0 * (h_prev + h)
        matrix[rows, (rows - 1) % k_count] += h_prev
        matrix[rows, (rows + 1) % k_count] += h
        self.m = _solve(matrix, rhs)
        self.v = v
        self.h = h

    def __call__(self, t, derivative=0):
        t = np.mod(t - self.t[0], self.period) + self.t[0]
        k = np.clip(np.searchsorted(self.t, t, side="right") - 1, 0, len(self.v) - 1)
        h = self.h[k]
        a = (self.t[k] + h - t) / h  # weight of knot k
        b = 1.0 - a
        v0, v1 = self.v[k], self.v[(k + 1) % len(self.v)]
        m0, m1 = self.m[k], self.m[(k + 1) % len(self.v)]
        if derivative == 0:
            return a * v0 + b * v1 + ((a**3 - a) * m0 + (b**3 - b) * m1) * (h * h) / 6.0
        if derivative == 1:
            return (v1 - v0) / h + ((1.0 - 3.0 * a * a) * m0 + (3.0 * b * b - 1.0) * m1) * h / 6.0
        return a * m0 + b * m1


def _solve(matrix, rhs):
    """Gaussian elimination, written out so that the result does not depend on the linear
    algebra library numpy was built with."""
    a = matrix.copy()
    b = rhs.copy()
    n = len(b)
    for i in range(n):
        factors = a[i + 1 :, i] / a[i, i]
        a[i + 1 :, i:] -= factors[:, None] * a[i, i:][None, :]
        b[i + 1 :] -= factors * b[i]
    x = np.zeros(n)
    for i in range(n - 1, -1, -1):
        x[i] = (b[i] - np.dot(a[i, i + 1 :], x[i + 1 :])) / a[i, i]
    return x


def _chord_lengths(knots):
    d = np.roll(knots, -1, axis=0) - knots
    return np.sqrt(d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1])


def load_track(track: "str | os.PathLike[str] | Track") -> Track:
    """The `Track` of a shipped track's name (`TRACK_NAMES`) or of a file (.toml or .csv).

    Raises TrackFileError ("FILE:LINE: reason") for fewer than 4 points, a width that is
    not positive, coinciding consecutive points, a centre line that crosses itself or
    values that are not finite numbers; OSError if the file cannot be read.
    """
    if isinstance(track, Track):
        return track
    path = pathlib.Path(track)
    if str(track) in TRACK_NAMES and not path.exists():
        path = _SHIPPED / f"{track}.toml"
    if path.suffix.lower() == ".csv":
        name, rows, lines, header_line = _read_csv(path)
    else:
        name, rows, lines, header_line = _read_toml(path)
    return _checked_track(path, name, rows, lines, header_line)


def _read_toml(path):
    text = path.read_text(encoding="utf-8")
    try:
        document = parse_toml(path)
    except TOMLDecodeError as error:
        raise TrackFileError(path, _line_of_error(error), f"not valid TOML: {error}") from error
    points = document.get("points")
    header_line = _key_line(text, "points")
    if not isinstance(points, list) or not all(
        isinstance(p, list) and len(p) == 3 and all(_is_number(v) for v in p) for p in points
    ):
        raise TrackFileError(
            path, header_line, "points must be a list of [x, y, width] numbers in metres"
        )
    lines = _point_lines(text, header_line, len(points))
    name = document.get("name", path.stem)
    return str(name), [[float(v) for v in p] for p in points], lines, header_line


def _read_csv(path):
    with path.open(newline="", encoding="utf-8") as file:
        reader = csv.reader(file)
        header = next(reader, None)
        if header is None or [c.strip() for c in header] != ["x", "y", "width"]:
            raise TrackFileError(path, 1, "the first line must be the header x,y,width")
        rows, lines = [], []
        for row in reader:
            if not row or not "".join(row).strip():
                continue
            line = reader.line_num
            try:
                values = [float(v) for v in row]
            except ValueError:
                raise TrackFileError(path, line, "x, y and width must be numbers") from None
            if len(values) != 3:
                raise TrackFileError(path, line, "each line must hold x, y and width")
            rows.append(values)
            lines.append(line)
    return path.stem, rows, lines, 1


def _checked_track(path, name, rows, lines, header_line):
    if len(rows) < _MIN_POINTS:
        raise TrackFileError(
            path,
            header_line,
            f"a track needs at least {_MIN_POINTS} points, this one has {len(rows)}",
        )
    values = np.array(rows, dtype=np.float64)
    for i, row in enumerate(values):
        if not np.isfinite(row).all():
            raise TrackFileError(path, lines[i], "x, y and width must be finite")
        if not row[2] > 0.0:
            raise TrackFileError(path, lines[i], f"width must be positive [m], got {row[2]!r}")
    chords = _chord_lengths(values[:, :2])
    for i, chord in enumerate(chords):
        if chord == 0.0:
            raise TrackFileError(
                path, lines[(i + 1) % len(rows)], "the point repeats the one before"
            )
    track = Track(name, values[:, :2], values[:, 2])
    crossing = _first_crossing(track)
    if crossing is not None:
        knot = int(np.searchsorted(track._knot_t, track._t_of_sample[crossing], side="right") - 1)
        raise TrackFileError(path, lines[knot], "the centre line crosses itself after this point")
    return track


def _first_crossing(track):
    """The first sample whose segment crosses a segment not next to it, or None."""
    ax, ay = track.x, track.y
    bx, by = np.roll(ax, -1), np.roll(ay, -1)
    count = len(ax)
    for i in range(count):
        j = np.arange(i + 2, count)
        if i == 0:
            j = j[:-1]  # the last segment touches the first
        if len(j) == 0:
            continue
        d1 = _orientation(ax[i], ay[i], bx[i], by[i], ax[j], ay[j])
        d2 = _orientation(ax[i], ay[i], bx[i], by[i], bx[j], by[j])
        d3 = _orientation(ax[j], ay[j], bx[j], by[j], ax[i], ay[i])
        d4 = _orientation(ax[j], ay[j], bx[j], by[j], bx[i], by[i])
        if np.any((d1 * d2 < 0.0) & (d3 * d4 < 0.0)):
            return i
    return None


def _orientation(ax, ay, bx, by, cx, cy):
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _key_line(text, key):
    for number, line in enumerate(text.splitlines(), start=1):
        if re.match(rf"\s*{key}\s*=", line):
            return number
    return 1


def _point_lines(text, header_line, count):
    """The line of each [x, y, width] after the points key; the key's line if they cannot
    be told apart."""
    lines = []
    for number, line in enumerate(text.splitlines()[header_line - 1 :], start=header_line):
        code = line.split("#", 1)[0]
        lines.extend([number] * len(_POINT_TEXT.findall(code)))
    return lines[:count] if len(lines) >= count else [header_line] * count


def _line_of_error(error):
    match = re.search(r"line (\d+)", str(error))
    return int(match.group(1)) if match else 1


__all__ = ["SAMPLE_SPACING_M", "TRACK_NAMES", "Track", "TrackFileError", "load_track"]
