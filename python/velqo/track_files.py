"""Closed tracks in files: centre line points and widths in metres, read by `load_track`.

A track file is TOML (`points`, one `[x, y, width]` per line, in driving order),
CSV (a header `x,y,width`, then one point per line) or the common four-column
centre line CSV (rows of `x_m, y_m, w_tr_right_m, w_tr_left_m`, lines starting
with `#` being comments), whose widths are the distances from the centre line to
the right and to the left boundary and may differ. The centre line is the
periodic cubic spline through the points, parametrised by chord length (C2:
its curvature is continuous), sampled at equal arc-length steps of about
`SAMPLE_SPACING_M`; each width is the same spline through the widths, kept
between the widths of the two points around each sample. Shipped tracks
(`TRACK_NAMES`) are read by name. The limits (`MAX_POINTS`, `MAX_SAMPLES`,
`LARGEST_COORDINATE_M`, `LARGEST_WIDTH_M`, `SMALLEST_GAP_M`) are checked before
the work they bound.

Only +, -, *, / and sqrt touch a car's coordinates (`Track.project` and the
environments), so a position projects to the same bits on every machine; the
table is built once with numpy's arctan2 for the headings.
"""

import os
import pathlib

import numpy as np

from ._track_crossing import TooDense, first_contact
from ._track_spline import KnotCurves, chord_lengths
from ._track_text import MAX_POINTS, Refusal, csv_rows, read_text, toml_rows

SAMPLE_SPACING_M = 0.05  # [m] arc length between samples of the centre line
MAX_SAMPLES = 1_000_000  # samples of a centre line: tracks up to 50 km long
LARGEST_COORDINATE_M = 1e6  # [m] |x|, |y| of a point
LARGEST_WIDTH_M = 1e3  # [m]
SMALLEST_GAP_M = 1e-3  # [m] between consecutive points
_SHIPPED = pathlib.Path(__file__).parent / "tracks"
# The centre lines of the shipped maps, in the four-column CSV, are tracks too.
_SHIPPED_FILES = {
    path.stem: path
    for path in [*_SHIPPED.glob("*.toml"), *(_SHIPPED.parent / "maps").glob("*.csv")]
}
TRACK_NAMES = tuple(sorted(_SHIPPED_FILES))
_MIN_POINTS = 4


class TrackFileError(ValueError):
    """A track file that cannot be used: the message names the file, the line and the reason."""

    def __init__(self, file, line, reason):
        super().__init__(f"{file}:{line}: {reason}")
        self.file = str(file)
        self.line = line
        self.reason = reason


class TrackTooLong(ValueError):
    """A centre line of more than MAX_SAMPLES samples."""

    def __init__(self, length_m):
        super().__init__(
            f"the centre line is {length_m:,.0f} m long, over the {MAX_SAMPLES:,} samples of "
            f"{SAMPLE_SPACING_M} m ({MAX_SAMPLES * SAMPLE_SPACING_M / 1000:g} km) a track may have"
        )
        self.length_m = length_m


class Track:
    """A closed track: the centre line as a table of samples at equal arc length.

    Attributes (arrays of shape (M,), sample k at arc length k * spacing):
    `length` [m], `spacing` [m], `x`, `y` [m], `heading` [rad] of the centre
    line's tangent and the unit tangent `tangent_x`, `tangent_y`, `curvature`
    [1/m] (positive turning left), `width_left`, `width_right` [m] (from the
    centre line to the left and the right boundary: the track is where
    -width_right <= lateral offset <= width_left), `width` [m] (the band
    abs(lateral offset) <= width / 2 lies on the track: the full width of a track
    whose sides are equal, twice the narrower side's where they differ, so that
    whatever treats the track as symmetric about its centre line stays on it),
    `name`; the polyline through the samples, onto which points are projected:
    `seg_dx`, `seg_dy` [m] from sample
    k to sample k + 1 (the last to the first), `seg_len2` [m^2] its squared
    length, `s_start` [m] the arc length at sample k.
    """

    def __init__(self, name, knots_xy, knot_widths):
        """`knot_widths`: (K,) full widths [m], the centre line in the middle, or (K, 2)
        [right, left] [m] from the centre line to each boundary. Raises TrackTooLong for
        a centre line of more than MAX_SAMPLES samples."""
        self.name = name
        knots = np.asarray(knots_xy, dtype=np.float64)
        if np.sum(chord_lengths(knots)) > MAX_SAMPLES * SAMPLE_SPACING_M:
            # No curve through the points is shorter than the polygon through them.
            raise TrackTooLong(float(np.sum(chord_lengths(knots))))
        widths = np.asarray(knot_widths, dtype=np.float64)
        curves = KnotCurves(knots, widths[:, None] if widths.ndim == 1 else widths)
        t = self._sample_parameters(curves)
        self._sample_centre_line(curves, t)
        self._build_polyline(len(t))
        self._t_of_sample = t
        self._knot_t = curves.t_knots[:-1]

    @staticmethod
    def _sample_parameters(curves):
        """The spline parameters of the samples, at equal steps of arc length."""
        t_fine, s_fine = curves.arc_length_table()
        count = max(_MIN_POINTS, round(s_fine[-1] / SAMPLE_SPACING_M))
        if count > MAX_SAMPLES:
            raise TrackTooLong(float(s_fine[-1]))
        return np.interp(np.arange(count) * (s_fine[-1] / count), s_fine, t_fine)

    def _sample_centre_line(self, curves, t):
        self.x = curves.x(t)
        self.y = curves.y(t)
        dx, dy = curves.x(t, 1), curves.y(t, 1)
        ddx, ddy = curves.x(t, 2), curves.y(t, 2)
        self.heading = np.arctan2(dy, dx)
        speed = np.sqrt(dx * dx + dy * dy)
        self.curvature = (dx * ddy - dy * ddx) / (speed * speed * speed)
        self.tangent_x = dx / speed
        self.tangent_y = dy / speed
        sides = [spline(t, clamped=True) for spline in curves.widths]
        if len(sides) == 1:
            self.width = sides[0]
            self.width_left = self.width_right = self.width * 0.5
        else:
            self.width_right, self.width_left = sides
            self.width = 2.0 * np.minimum(self.width_left, self.width_right)

    def _build_polyline(self, count):
        # The polyline through the samples is what cars are projected onto: its
        # own segment lengths give the arc length.
        self.seg_dx = np.roll(self.x, -1) - self.x
        self.seg_dy = np.roll(self.y, -1) - self.y
        self.seg_len2 = self.seg_dx * self.seg_dx + self.seg_dy * self.seg_dy
        seg_len = np.sqrt(self.seg_len2)
        self.s_start = np.concatenate(([0.0], np.cumsum(seg_len)[:-1]))
        self.length = float(np.sum(seg_len))
        self.spacing = self.length / count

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
        """[m] the narrower side's width at the samples `segment`."""
        return self.width[segment] * 0.5

    def side_width_at(self, segment, lateral):
        """[m] the width of the side a lateral offset [m] (positive left) is on, at the
        samples `segment`: the track is where abs(lateral) <= side_width_at(segment, lateral)."""
        return np.where(
            np.asarray(lateral) >= 0.0, self.width_left[segment], self.width_right[segment]
        )

    def boundaries(self):
        """The left and the right boundary: (M, 2) arrays of [x, y] [m] beside the samples."""
        normal = np.stack([-self.tangent_y, self.tangent_x], axis=1)  # to the left
        centre = self.centre_line
        return (
            centre + normal * self.width_left[:, None],
            centre - normal * self.width_right[:, None],
        )


def load_track(track: "str | os.PathLike[str] | Track") -> Track:
    """The `Track` of a shipped track's name (`TRACK_NAMES`) or of a file (.toml or .csv).

    Raises TrackFileError ("FILE:LINE: reason") for text that is not UTF-8, TOML or CSV,
    fewer than 4 or more than MAX_POINTS points, values that are not finite numbers, x or y
    beyond LARGEST_COORDINATE_M in magnitude, a width that is not positive or above
    LARGEST_WIDTH_M (of the four-column CSV: a side's width that is not positive, or the two
    summing to more than LARGEST_WIDTH_M), consecutive points
    closer than SMALLEST_GAP_M, a centre line longer than MAX_SAMPLES samples or one that
    crosses, touches or runs back over itself; OSError if the file cannot be read, or is no
    regular file of at most 16 MiB.
    """
    if isinstance(track, Track):
        return track
    path = pathlib.Path(track)
    if str(track) in TRACK_NAMES and not path.exists():
        path = _SHIPPED_FILES[str(track)]
    rows_of = csv_rows if path.suffix.lower() == ".csv" else toml_rows
    header_line = 1
    try:
        name, rows, lines, header_line = rows_of(read_text(path), path.stem)
        return _checked_track(name, rows, lines, header_line)
    except Refusal as refusal:
        raise TrackFileError(path, refusal.line, refusal.reason) from None
    except TrackTooLong as error:
        raise TrackFileError(path, header_line, str(error)) from None


def _checked_track(name, rows, lines, header_line):
    if len(rows) < _MIN_POINTS:
        raise Refusal(
            header_line, f"a track needs at least {_MIN_POINTS} points, this one has {len(rows)}"
        )
    values = np.array(rows, dtype=np.float64)
    _check_values(values, lines)
    _check_gaps(chord_lengths(values[:, :2]), lines)
    track = Track(name, values[:, :2], values[:, 2] if values.shape[1] == 3 else values[:, 2:])
    _check_simple(track, lines, header_line)
    return track


def _check_values(values, lines):
    """Finite, bounded coordinates and widths: the first row that is not, in file order.
    Rows are [x, y, width] or [x, y, right, left]."""
    x, y = values[:, 0], values[:, 1]
    sides = values[:, 2:]
    width = np.sum(sides, axis=1)
    finite = np.isfinite(values).all(axis=1)
    placed = (np.abs(x) <= LARGEST_COORDINATE_M) & (np.abs(y) <= LARGEST_COORDINATE_M)
    wide = (width <= LARGEST_WIDTH_M) & (sides > 0.0).all(axis=1)
    bad = np.flatnonzero(~(finite & placed & wide))
    if len(bad) == 0:
        return
    k = int(bad[0])
    names = "width" if sides.shape[1] == 1 else "w_tr_right_m + w_tr_left_m"
    if not finite[k]:
        what = "width" if sides.shape[1] == 1 else "the widths"
        raise Refusal(lines[k], f"x, y and {what} must be finite")
    if not placed[k]:
        raise Refusal(
            lines[k],
            f"x and y must be within {LARGEST_COORDINATE_M:,.0f} m of the origin, got "
            f"{float(x[k])!r}, {float(y[k])!r}",
        )
    if names == "width" and not width[k] > 0.0:
        raise Refusal(lines[k], f"width must be positive [m], got {float(width[k])!r}")
    if not (sides[k] > 0.0).all():
        raise Refusal(
            lines[k],
            f"w_tr_right_m and w_tr_left_m must be positive [m], got {sides[k].tolist()!r}",
        )
    raise Refusal(
        lines[k], f"{names} must be at most {LARGEST_WIDTH_M:g} m, got {float(width[k])!r}"
    )


def _check_gaps(chords, lines):
    close = np.flatnonzero(chords < SMALLEST_GAP_M)
    if len(close) == 0:
        return
    k = int(close[0])
    line = lines[(k + 1) % len(lines)]
    if chords[k] == 0.0:
        raise Refusal(line, "the point repeats the one before")
    raise Refusal(
        line,
        f"the point is {chords[k]:.3g} m from the one before; points must be at least "
        f"{SMALLEST_GAP_M:g} m apart",
    )


def _check_simple(track, lines, header_line):
    """Refuses a sampled centre line that crosses, touches or runs back over itself."""
    try:
        contact = first_contact(track.x, track.y)
    except TooDense as error:
        raise Refusal(
            header_line, f"the centre line runs through one place too often ({error})"
        ) from None
    if contact is None:
        return
    first, second = (_line_of_sample(track, lines, k) for k in contact)
    x, y = track.x[contact[1]], track.y[contact[1]]
    raise Refusal(
        first,
        f"the centre line crosses or touches itself after this point and again after the "
        f"point on line {second}, near ({x:.3f}, {y:.3f}) m",
    )


def _line_of_sample(track, lines, sample):
    knot = int(np.searchsorted(track._knot_t, track._t_of_sample[sample], side="right") - 1)
    return lines[knot]


__all__ = [
    "LARGEST_COORDINATE_M",
    "LARGEST_WIDTH_M",
    "MAX_POINTS",
    "MAX_SAMPLES",
    "SAMPLE_SPACING_M",
    "SMALLEST_GAP_M",
    "TRACK_NAMES",
    "Track",
    "TrackFileError",
    "TrackTooLong",
    "load_track",
]
