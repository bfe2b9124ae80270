"""The periodic cubic spline of a track's centre line and widths, in time linear in the points."""

import numpy as np

_CHUNK = 1 << 18  # values evaluated at once: bounds the temporaries of long tracks
_ROUNDING_SLACK = 8.0 * 2.0**-52  # relative: eight units in the last place


class PeriodicSpline:
    """The periodic cubic spline through (t_k, v_k), k < K, with period t_K - t_0.

    Second derivatives m_k from the cyclic system
    h_{k-1} m_{k-1} + 2 (h_{k-1} + h_k) m_k + h_k m_{k+1}
      = 6 ((v_{k+1} - v_k) / h_k - (v_k - v_{k-1}) / h_{k-1})
    (`CyclicSystem`). `clamped` keeps each interval's values between its two knots' values.
    """

    def __init__(self, t_knots, values, system):
        self.t = t_knots
        self.period = t_knots[-1] - t_knots[0]
        v = np.asarray(values, dtype=np.float64)
        slope = (np.roll(v, -1) - v) / system.h
        rhs = 6.0 * (slope - np.roll(slope, 1))
        self.m = system.solve(rhs)
        self.v = v
        self.h = system.h

    def __call__(self, t, derivative=0, clamped=False):
        out = np.empty(np.shape(t))
        for start in range(0, len(out), _CHUNK):
            part = slice(start, start + _CHUNK)
            out[part] = self._evaluate(t[part], derivative, clamped)
        return out

    def _evaluate(self, t, derivative, clamped):
        t = np.mod(t - self.t[0], self.period) + self.t[0]
        k = np.clip(np.searchsorted(self.t, t, side="right") - 1, 0, len(self.v) - 1)
        h = self.h[k]
        a = (self.t[k] + h - t) / h  # weight of knot k
        b = 1.0 - a
        v0, v1 = self.v[k], self.v[(k + 1) % len(self.v)]
        m0, m1 = self.m[k], self.m[(k + 1) % len(self.v)]
        if derivative == 1:
            return (v1 - v0) / h + ((1.0 - 3.0 * a * a) * m0 + (3.0 * b * b - 1.0) * m1) * h / 6.0
        if derivative == 2:
            return a * m0 + b * m1
        value = a * v0 + b * v1 + ((a**3 - a) * m0 + (b**3 - b) * m1) * (h * h) / 6.0
        if clamped:
            # A cubic through 3, 3, 0.01 dips below 0.01 between the knots: a value is
            # cut back to those of the two knots around it where it leaves them by more
            # than the rounding of a flat stretch (a * v + b * v misses v by an ulp or two).
            low, high = np.minimum(v0, v1), np.maximum(v0, v1)
            slack = _ROUNDING_SLACK * np.maximum(np.abs(v0), np.abs(v1))
            value = np.where(value < low - slack, low, np.where(value > high + slack, high, value))
        return value


class CyclicSystem:
    """The cyclic tridiagonal matrix of the spline through knots spaced h_k, factored.

    Row k holds h_{k-1}, 2 (h_{k-1} + h_k), h_k in columns k - 1, k, k + 1 (mod K), K >= 4.
    Gaussian elimination without pivoting (the matrix is strictly diagonally dominant)
    of the dense matrix touches only the three diagonals, the last column and the last
    row; this does the same operations, in the same order, on those alone, so the result
    is that of the dense elimination to the bit, in time and memory linear in K.
    """

    def __init__(self, h):
        self.h = h
        n = len(h)
        h_prev = np.roll(h, 1)
        diag = (2.0 * (h_prev + h)).tolist()
        upper = h.tolist()  # [k]: column k + 1 of row k
        lower = h_prev.tolist()  # [k]: column k - 1 of row k
        last_col = [0.0] * n  # [k]: column n - 1 of row k, k < n - 2
        last_row = [0.0] * n  # [j]: column j of row n - 1, j < n - 2
        last_col[0] = float(h_prev[0])
        last_row[0] = float(h[n - 1])
        below, last = [0.0] * n, [0.0] * n  # the factors of row k + 1 and row n - 1
        for k in range(n - 2):
            below[k] = lower[k + 1] / diag[k]
            last[k] = last_row[k] / diag[k]
            diag[k + 1] = diag[k + 1] - below[k] * upper[k]
            if k + 1 == n - 2:
                upper[k + 1] = upper[k + 1] - below[k] * last_col[k]
                lower[n - 1] = lower[n - 1] - last[k] * upper[k]
            else:
                last_col[k + 1] = last_col[k + 1] - below[k] * last_col[k]
                last_row[k + 1] = last_row[k + 1] - last[k] * upper[k]
            diag[n - 1] = diag[n - 1] - last[k] * last_col[k]
        below[n - 2] = lower[n - 1] / diag[n - 2]
        diag[n - 1] = diag[n - 1] - below[n - 2] * upper[n - 2]
        self._diag, self._upper, self._last_col = diag, upper, last_col
        self._below, self._last = below, last

    def solve(self, rhs):
        b = rhs.tolist()
        n = len(b)
        below, last = self._below, self._last
        for k in range(n - 2):
            b[k + 1] = b[k + 1] - below[k] * b[k]
            b[n - 1] = b[n - 1] - last[k] * b[k]
        b[n - 1] = b[n - 1] - below[n - 2] * b[n - 2]
        diag, upper, last_col = self._diag, self._upper, self._last_col
        x = [0.0] * n
        x[n - 1] = b[n - 1] / diag[n - 1]
        x[n - 2] = (b[n - 2] - upper[n - 2] * x[n - 1]) / diag[n - 2]
        tail = x[n - 1]
        for k in range(n - 3, -1, -1):
            x[k] = (b[k] - (upper[k] * x[k + 1] + last_col[k] * tail)) / diag[k]
        return np.array(x)


class KnotCurves:
    """The splines of x, y [m] and of each column of widths [m] through a closed track's
    points, over the chord-length parameter t, and the arc length s(t) of the centre line."""

    FINE_STEPS = 64  # polyline steps per knot interval for the arc length

    def __init__(self, knots, widths):
        chords = chord_lengths(knots)
        self.t_knots = np.concatenate(([0.0], np.cumsum(chords)))
        self.period = self.t_knots[-1]
        system = CyclicSystem(np.diff(self.t_knots))
        self.x = PeriodicSpline(self.t_knots, knots[:, 0], system)
        self.y = PeriodicSpline(self.t_knots, knots[:, 1], system)
        self.widths = tuple(PeriodicSpline(self.t_knots, column, system) for column in widths.T)

    def arc_length_table(self):
        """(t, s): the arc length s [m] at parameters t, from a polyline of FINE_STEPS
        steps per knot interval, summed in order."""
        t_fine = np.linspace(0.0, self.period, self.FINE_STEPS * (len(self.t_knots) - 1) + 1)
        s_fine = np.empty_like(t_fine)
        s_fine[0] = 0.0
        previous_x = previous_y = None
        for start in range(0, len(t_fine), _CHUNK):
            fx, fy = self.x(t_fine[start : start + _CHUNK]), self.y(t_fine[start : start + _CHUNK])
            if previous_x is not None:
                fx, fy = np.concatenate(([previous_x], fx)), np.concatenate(([previous_y], fy))
            steps = np.sqrt(np.diff(fx) ** 2 + np.diff(fy) ** 2)
            # A cumulative sum started from the last one's total adds in the same order.
            first = max(start, 1)
            s_fine[first : first + len(steps)] = np.cumsum(
                np.concatenate(([s_fine[first - 1]], steps))
            )[1:]
            previous_x, previous_y = fx[-1], fy[-1]
        return t_fine, s_fine


def chord_lengths(knots):
    """[m] from each point to the next (the last to the first)."""
    d = np.roll(knots, -1, axis=0) - knots
    return np.sqrt(d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1])
