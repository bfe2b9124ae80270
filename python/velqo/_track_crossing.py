"""Whether a closed polyline touches itself, decided exactly, in time near linear in its segments.

Segment k runs from point k to point k + 1 (the last to the first). Segments that are not
neighbours must share no point at all (crossing, touching at an end or overlapping along
a line); neighbours share their common point only (no folding back along a line). Only
segments in a common cell of a uniform grid, a cell as wide as the longest segment, are
compared. Orientations are signs of 2x2 determinants: evaluated in floating point where
an error bound proves the sign, exactly in rationals where it does not.
"""

from fractions import Fraction

import numpy as np

# Relative error bound of the floating-point orientation (3 + 16 eps) eps, eps = 2^-53.
_ORIENTATION_ERROR = (3.0 + 16.0 * 2.0**-53) * 2.0**-53
_SMALLEST_SAFE = 2.0**-900  # [m^2] products above this are far from underflow
# Segment pairs compared per segment, at most: a track's centre line passes a place a few
# times; one that passes it thousands of times within a few centimetres is no track.
PAIRS_PER_SEGMENT = 64


class TooDense(ValueError):
    """The polyline runs through one cell of the grid too often to be compared pair by pair."""


def first_contact(x, y):
    """(i, j), i < j, the first pair of segments that touch where they should not, or None.

    Raises TooDense past PAIRS_PER_SEGMENT pairs per segment."""
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    pairs = [_folding_neighbours(x, y), _touching_others(x, y)]
    found = np.concatenate([p for p in pairs if len(p)]) if any(len(p) for p in pairs) else []
    if len(found) == 0:
        return None
    first = np.lexsort((found[:, 1], found[:, 0]))[0]
    return int(found[first, 0]), int(found[first, 1])


def _folding_neighbours(x, y):
    """Pairs (k, k + 1) and (0, M - 1) whose common point is not their only one: the
    three points are on one line and the outer two on one side of the middle one, or
    a segment has no length."""
    count = len(x)
    before = np.arange(count)
    middle = (before + 1) % count
    after = (before + 2) % count
    turn = _orientation_signs(x[before], y[before], x[middle], y[middle], x[after], y[after])
    # Differences of doubles keep the sign of the exact difference.
    same_side = (np.sign(x[before] - x[middle]) * np.sign(x[after] - x[middle]) > 0) | (
        np.sign(y[before] - y[middle]) * np.sign(y[after] - y[middle]) > 0
    )
    empty = ((x[before] == x[middle]) & (y[before] == y[middle])) | (
        (x[after] == x[middle]) & (y[after] == y[middle])
    )
    k = before[((turn == 0) & same_side) | empty]
    first, second = k, (k + 1) % count
    return np.stack([np.minimum(first, second), np.maximum(first, second)], axis=1)


def _touching_others(x, y):
    """Pairs (i, j) of segments that are not neighbours and share a point."""
    i, j = _candidate_pairs(x, y)
    count = len(x)
    ax, ay, bx, by = x[i], y[i], x[(i + 1) % count], y[(i + 1) % count]
    cx, cy, dx, dy = x[j], y[j], x[(j + 1) % count], y[(j + 1) % count]
    c_side = _orientation_signs(ax, ay, bx, by, cx, cy)
    d_side = _orientation_signs(ax, ay, bx, by, dx, dy)
    a_side = _orientation_signs(cx, cy, dx, dy, ax, ay)
    b_side = _orientation_signs(cx, cy, dx, dy, bx, by)
    proper = (c_side * d_side < 0) & (a_side * b_side < 0)
    touching = (
        ((c_side == 0) & _in_box(cx, cy, ax, ay, bx, by))
        | ((d_side == 0) & _in_box(dx, dy, ax, ay, bx, by))
        | ((a_side == 0) & _in_box(ax, ay, cx, cy, dx, dy))
        | ((b_side == 0) & _in_box(bx, by, cx, cy, dx, dy))
    )
    hit = proper | touching
    return np.stack([i[hit], j[hit]], axis=1)


def _candidate_pairs(x, y):
    """Pairs (i, j), i < j, of segments that are not neighbours and share a grid cell."""
    count = len(x)
    nx, ny = np.roll(x, -1), np.roll(y, -1)
    cell = 1.01 * float(np.max(np.maximum(np.abs(nx - x), np.abs(ny - y))))
    if not cell > 0.0:
        return np.zeros(0, np.intp), np.zeros(0, np.intp)
    # floor((v - lowest) / cell) does not decrease with v, so two segments sharing a
    # point share that point's cell; a segment spans at most two cells each way.
    col = np.floor((x - np.min(x)) / cell).astype(np.int64)
    row = np.floor((y - np.min(y)) / cell).astype(np.int64)
    col0, col1 = np.minimum(col, np.roll(col, -1)), np.maximum(col, np.roll(col, -1))
    row0, row1 = np.minimum(row, np.roll(row, -1)), np.maximum(row, np.roll(row, -1))
    rows = int(np.max(row)) + 3
    keys, owners = [], []
    segment = np.arange(count)
    for step_col in range(3):
        for step_row in range(3):
            inside = (col0 + step_col <= col1) & (row0 + step_row <= row1)
            keys.append((col0[inside] + step_col) * rows + row0[inside] + step_row)
            owners.append(segment[inside])
    return _pairs_sharing_a_key(np.concatenate(keys), np.concatenate(owners), count)


def _pairs_sharing_a_key(keys, owners, count):
    order = np.lexsort((owners, keys))
    keys, owners = keys[order], owners[order]
    starts = np.flatnonzero(np.concatenate(([True], keys[1:] != keys[:-1])))
    sizes = np.diff(np.append(starts, len(keys)))
    total = int(np.sum(sizes * (sizes - 1) // 2))
    if total > PAIRS_PER_SEGMENT * count:
        raise TooDense(f"{int(np.max(sizes))} segments share one cell of the grid")
    # Each entry pairs with the entries after it in its cell.
    position = np.arange(len(keys)) - np.repeat(starts, sizes)
    partners = np.repeat(sizes, sizes) - 1 - position
    first = np.repeat(np.arange(len(keys)), partners)
    run_start = np.repeat(np.cumsum(partners) - partners, partners)
    second = first + 1 + (np.arange(total) - run_start)
    i, j = owners[first], owners[second]  # i < j: sorted by owner within a cell
    apart = (j - i > 1) & ~((i == 0) & (j == count - 1))
    unique = np.unique(i[apart] * count + j[apart])
    return unique // count, unique % count


def _in_box(px, py, ax, ay, bx, by):
    """Whether p lies in the bounding box of segment a-b (on it, when on its line)."""
    return (
        (np.minimum(ax, bx) <= px)
        & (px <= np.maximum(ax, bx))
        & (np.minimum(ay, by) <= py)
        & (py <= np.maximum(ay, by))
    )


def _orientation_signs(ax, ay, bx, by, cx, cy):
    """Sign of (a - c) x (b - c): +1 when a, b, c turn left, -1 right, 0 on one line."""
    left = (ax - cx) * (by - cy)
    right = (ay - cy) * (bx - cx)
    det = left - right
    bound = _ORIENTATION_ERROR * (np.abs(left) + np.abs(right))
    sign = np.sign(det).astype(np.int8)
    # A product is zero exactly when a difference is (differences of doubles do not
    # underflow); the bound needs products clear of underflow.
    left_nonzero = (ax != cx) & (by != cy)
    right_nonzero = (ay != cy) & (bx != cx)
    unsure = (~(np.abs(det) > bound) & (left_nonzero | right_nonzero)) | (
        (left_nonzero & (np.abs(left) < _SMALLEST_SAFE))
        | (right_nonzero & (np.abs(right) < _SMALLEST_SAFE))
    )
    for k in np.flatnonzero(unsure):
        sign[k] = _exact_orientation(ax[k], ay[k], bx[k], by[k], cx[k], cy[k])
    return sign


def _exact_orientation(ax, ay, bx, by, cx, cy):
    ax, ay, bx, by, cx, cy = (Fraction(float(v)) for v in (ax, ay, bx, by, cx, cy))
    det = (ax - cx) * (by - cy) - (ay - cy) * (bx - cx)
    return (det > 0) - (det < 0)
