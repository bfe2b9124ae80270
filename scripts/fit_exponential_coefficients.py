#!/usr/bin/env python3
"""Generates the tables and polynomial coefficients of the portable exp, expm1,
log, pow and tanh routines, and writes them as a C++ header.

    .venv/bin/python scripts/fit_exponential_coefficients.py \
        > src/core/velqo_core/include/velqo/portable/exp_log_tables.hpp

Everything is computed with mpmath at 40 significant digits and rounded to
double once, at the end:
  - 2^(j/128) for j = 0..127 as a head and a relative tail, hi (1 + t);
  - a reciprocal c_i of each logarithm table interval's centre with 9 or 10
    significant bits, chosen so that m c_i - 1 is exact in a double, and
    -log(c_i) as hi (a multiple of 2^-42) + lo; the script asserts both;
  - ln(2)/128 and ln(2) split into a short head and a tail (Cody and Waite);
  - minimax polynomials (Remez exchange, weighted for relative error) for the
    remainders of exp, expm1, tanh and log1p on their reduced intervals.
The script prints the approximation error of each rounded polynomial to stderr.
"""

import struct
import sys

import mpmath
from mpmath import mp, mpf

mp.dps = 40

EXP_TABLE_BITS = 7  # 2^7 intervals per octave
LOG_TABLE_BITS = 8
# Bit pattern of 0.7001953125: the logarithm reduces x to 2^e * m with m in
# [0.7001953125, 1.400390625); the table interval that holds m = 1 is then
# [1 - 2^-10, 1 + 2^-9), so x near 1 needs no table value (c = 1 exactly).
LOG_OFFSET_BITS = 0x3FE6680000000000
LOG_C_BITS = 10  # at most this many significant bits in the reciprocals c_i
LOG_C_BITS_MIN = 9
LOG_HEAD_QUANTUM = mpf(2) ** -42  # grid of ln2_hi and every -log(c_i) head


def to_double(x):
    """Nearest double to x, as a Python float (round to nearest, ties to even)."""
    with mp.workprec(53):
        return float(+x)


def round_to_bits(x, bits):
    """x rounded to `bits` significant bits."""
    with mp.workprec(bits):
        return +x


def round_to_quantum(x, q):
    return mpmath.nint(x / q) * q


def hexd(x):
    return float(x).hex()


def remez(f, weight, basis, a, b, iterations=25, grid=1500):
    """Coefficients c minimising max over [a, b] of |weight(x) (f(x) - sum c_k basis_k(x))|.

    A plain Remez exchange: the reference is refreshed from a dense grid (one
    extremum per run of equal sign), which converges to the minimax solution to
    well within the rounding of the coefficients to double. Every remainder
    fitted here vanishes at the origin, so the origin is kept out of the grid.
    """
    n = len(basis)
    mid = (a + b) / 2
    half = (b - a) / 2
    xs = [mid - half * mpmath.cos(mpmath.pi * i / grid) for i in range(grid + 1)]
    xs = [x for x in xs if abs(x) > half * mpf(10) ** -6]
    # Chebyshev extrema as the first reference, moved off the origin.
    ref = [mid - half * mpmath.cos(mpmath.pi * i / n) for i in range(n + 1)]
    ref = [x if abs(x) > half * mpf(10) ** -6 else x + half / (4 * n) for x in ref]
    fx = {x: f(x) for x in xs}
    wx = {x: weight(x) for x in xs}
    px = {x: [phi(x) for phi in basis] for x in xs}
    coeffs = None
    for _ in range(iterations):
        rows = []
        rhs = []
        for i, x in enumerate(ref):
            w = weight(x)
            rows.append([w * phi(x) for phi in basis] + [(-1) ** i])
            rhs.append(w * f(x))
        sol = mpmath.lu_solve(mpmath.matrix(rows), mpmath.matrix(rhs))
        coeffs = [sol[k] for k in range(n)]
        runs = []
        for x in xs:
            v = wx[x] * (fx[x] - sum(c * p for c, p in zip(coeffs, px[x])))
            if runs and (runs[-1][1] > 0) == (v > 0):
                if abs(v) > abs(runs[-1][1]):
                    runs[-1] = (x, v)
            else:
                runs.append((x, v))
        # Keep n + 1 alternating extrema, dropping the smaller end each time.
        while len(runs) > n + 1:
            if abs(runs[0][1]) < abs(runs[-1][1]):
                runs.pop(0)
            else:
                runs.pop()
        if len(runs) < n + 1:
            break
        new_ref = [x for x, _ in runs]
        if new_ref == ref:
            break
        ref = new_ref
    return coeffs


def max_error_bits(f, weight, basis, coeffs, a, b, points=4000):
    """log2 of the largest weighted error of the rounded polynomial on [a, b]."""
    worst = mpf(0)
    for i in range(points + 1):
        x = a + (b - a) * mpf(i) / points
        if x == 0:
            continue
        p = sum(mpf(c) * phi(x) for c, phi in zip(coeffs, basis))
        worst = max(worst, abs(weight(x) * (f(x) - p)))
    return float(mpmath.log(worst, 2))


def fit(name, f, weight, basis, a, b):
    coeffs = [to_double(c) for c in remez(f, weight, basis, a, b)]
    bits = max_error_bits(f, weight, basis, coeffs, a, b)
    print(
        f"{name}: {len(basis)} coefficients on [{float(a):.6g}, {float(b):.6g}], "
        f"relative error 2^{bits:.1f}",
        file=sys.stderr,
    )
    return coeffs


def powers(first, last):
    return [(lambda k: (lambda x: x**k))(k) for k in range(first, last + 1)]


def exp_table():
    """Rows (hi, t) with 2^(j/128) = hi (1 + t): the tail relative to the head."""
    n = 1 << EXP_TABLE_BITS
    rows = []
    for j in range(n):
        v = mpf(2) ** (mpf(j) / n)
        hi = to_double(v)
        rows.append((hi, to_double((v - mpf(hi)) / mpf(hi))))
    return rows


def log_table():
    """Rows (c, -log(c) head, -log(c) tail, m_lo, m_hi), one per interval of m."""
    n = 1 << LOG_TABLE_BITS
    o = mpf(struct_double(LOG_OFFSET_BITS))
    rows = []
    for i in range(n):
        # The index is the top bits of the fraction field f of bits(x) - offset:
        # f = 2m - 2o for m < 1 and f = m - 2o + 1 for m >= 1 (see m_of_f).
        m_lo = m_of_f(mpf(i) / n, o)
        m_hi = m_of_f(mpf(i + 1) / n, o)
        if m_lo <= 1 < m_hi:
            c = mpf(1)
        else:
            # The short c making max |m c - 1| smallest, among those for which
            # m c - 1 is exact (see check_log_table).
            centre = 2 / (m_lo + m_hi)
            candidates = []
            for bits in range(LOG_C_BITS_MIN, LOG_C_BITS + 1):
                step = mpf(2) ** (mpmath.floor(mpmath.log(centre, 2)) + 1 - bits)
                candidates += [
                    mpmath.floor(centre / step) * step,
                    mpmath.ceil(centre / step) * step,
                ]
            candidates = [v for v in candidates if log_r_is_exact(v, m_lo, m_hi)]
            c = min(candidates, key=lambda v: max(abs(v * m_lo - 1), abs(v * m_hi - 1)))
        neg_log_c = -mpmath.log(c)
        head = round_to_quantum(neg_log_c, LOG_HEAD_QUANTUM)
        rows.append((to_double(c), to_double(head), to_double(neg_log_c - head), m_lo, m_hi))
    check_log_table(rows)
    return rows


def log_r_is_exact(c, m_lo, m_hi):
    """Whether r = m c - 1 fits in a double for every double m in [m_lo, m_hi].

    r is a multiple of ulp(m) * ulp(c); it fits when below 2^53 of those.
    """
    if c == 1:
        return True
    ulp_m = mpf(2) ** (-53 if m_hi <= 1 else -52)
    ulp_c = mpf(2) ** (mpmath.floor(mpmath.log(c, 2)) + 1 - significant_bits(c))
    r_max = max(abs(c * m_lo - 1), abs(c * m_hi - 1))
    return r_max < mpf(2) ** 53 * ulp_m * ulp_c


def significant_bits(c):
    bits = 1
    while round_to_bits(c, bits) != c:
        bits += 1
    return bits


def check_log_table(rows):
    """The properties the logarithm relies on, asserted rather than assumed."""
    for c, head, _, m_lo, m_hi in rows:
        c = mpf(c)
        # At most LOG_C_BITS significant bits, so that c times the reduced
        # argument's head (53 - LOG_C_BITS bits) is exact, and r = m c - 1 exact.
        assert significant_bits(c) <= LOG_C_BITS
        assert log_r_is_exact(c, m_lo, m_hi), (c, m_lo, m_hi)
        r_max = max(abs(c * m_lo - 1), abs(c * m_hi - 1))
        assert r_max < mpf(2) ** -8, (c, r_max)
        # Fast2Sum(-log c, r) is exact when -log c is 0 or its exponent is at
        # least the exponent of any r in the interval.
        if head != 0:
            assert mpmath.floor(mpmath.log(abs(mpf(head)), 2)) >= mpmath.floor(mpmath.log(r_max, 2))


def log_tail_ratio(rows, samples=64):
    """An upper bound of |lo| / |log x| for the logarithm's hi + lo.

    lo gathers r^3/3 and smaller terms, the table tail and the roundings of
    the head sums (each below 2^-53 |log x|); x = 2^e m with e != 0 keeps
    |log x| above 0.33, so the worst case is e = 0, sampled here finely.
    """
    worst = mpf(0)
    for c, _, tail, m_lo, m_hi in rows:
        for k in range(samples + 1):
            m = m_lo + (m_hi - m_lo) * k / samples
            if m == 1:
                continue
            log_m = abs(mpmath.log(m))
            r = abs(mpf(c) * m - 1)
            bound = (r**3 / 3 * (1 + mpf(2) ** -10) + abs(mpf(tail))) / log_m + mpf(2) ** -51
            worst = max(worst, bound)
    return worst * (1 + mpf(2) ** -6)  # margin for the sampling


def m_of_f(f, o):
    """Inverse of the index map: the m whose offset fraction is f (0 <= f <= 1)."""
    m = (f + 2 * o) / 2
    if m < 1:
        return m
    return f + 2 * o - 1


def struct_double(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def split_head(x, bits):
    head = round_to_bits(x, bits)
    return to_double(head), to_double(x - head)


def main():
    ln2 = mpmath.log(2)
    n_exp = 1 << EXP_TABLE_BITS

    # exp: x = k ln2/128 + r; k * head must be exact for |k| < 2^18.
    ln2_n_hi, ln2_n_lo = split_head(ln2 / n_exp, 53 - 18)
    inv_ln2_n = to_double(n_exp / ln2)
    # log: e ln2_hi + head_i must be exact for |e| <= 1075: both on the 2^-42 grid.
    ln2_hi = to_double(round_to_quantum(ln2, LOG_HEAD_QUANTUM))
    ln2_lo = to_double(ln2 - mpf(ln2_hi))

    rows = log_table()
    # pow passes y log x to the exponential as a head (the products of y with
    # a 26-bit head of log x's hi) and a tail up to (lo_ratio + 2^-25) |z|
    # (see log_tail_ratio), |z| <= 745.2: the exponential's polynomial covers
    # that much beyond ln2/256.
    lo_ratio = log_tail_ratio(rows)
    r_exp = ln2 / (2 * n_exp) * (1 + mpf(2) ** -20) + mpf("745.2") * (lo_ratio + mpf(2) ** -25)
    print(f"log tail below 2^{float(mpmath.log(lo_ratio, 2)):.2f} of log x", file=sys.stderr)
    exp_poly = fit(
        "exp: e^r - 1 - r",
        lambda r: mpmath.exp(r) - 1 - r,
        lambda r: 1 / mpmath.exp(r),
        powers(2, 5),
        -r_exp,
        r_exp,
    )

    expm1_bound = mpf(1) / 8
    expm1_poly = fit(
        "expm1: expm1(x) - x - x^2/2",
        lambda x: mpmath.expm1(x) - x - x**2 / 2,
        lambda x: 1 / abs(mpmath.expm1(x)),
        powers(3, 10),
        -expm1_bound,
        expm1_bound,
    )

    # tanh is odd: fit in t = x^2 with the terms x^3, x^5, ..., x^13.
    tanh_bound = mpf(1) / 8
    tanh_poly = fit(
        "tanh: tanh(x) - x, in t = x^2",
        lambda t: mpmath.tanh(mpmath.sqrt(t)) - mpmath.sqrt(t),
        lambda t: 1 / mpmath.tanh(mpmath.sqrt(t)),
        [(lambda k: (lambda t: t**k * mpmath.sqrt(t)))(k) for k in range(1, 7)],
        mpf(0),
        tanh_bound**2,
    )

    r_min = min(mpf(c) * m_lo - 1 for c, _, _, m_lo, _ in rows)
    r_max = max(mpf(c) * m_hi - 1 for c, _, _, _, m_hi in rows)
    widen = mpf(2) ** -30
    log_poly = fit(
        "log: log1p(r) - r + r^2/2",
        lambda r: mpmath.log1p(r) - r + r**2 / 2,
        lambda r: 1 / abs(r),
        powers(3, 8),
        r_min - widen,
        r_max + widen,
    )
    print(f"log reduced argument in [{float(r_min):.6g}, {float(r_max):.6g}]", file=sys.stderr)

    out = []
    w = out.append
    w("// Tables and polynomial coefficients of the portable exponential, logarithm,")
    w("// power and hyperbolic tangent. GENERATED by")
    w("// scripts/fit_exponential_coefficients.py (mpmath, 40 digits, each value")
    w("// rounded to double once); do not edit by hand, rerun the script.")
    w("#pragma once")
    w("")
    w("#include <cstdint>")
    w("")
    w("namespace velqo::portable::detail {")
    w("")
    w("// exp: x = k ln2/128 + r, |r| <= ln2/256.")
    w(f"inline constexpr int kExpTableBits = {EXP_TABLE_BITS};")
    w(f"inline constexpr double kExpInvLn2N = {hexd(inv_ln2_n)};  // 128 / ln2")
    w(f"inline constexpr double kExpLn2NHi = {hexd(ln2_n_hi)};  // ln2/128, 35-bit head")
    w(f"inline constexpr double kExpLn2NLo = {hexd(ln2_n_lo)};  // ln2/128 - head")
    w(f"// e^r = 1 + r + r^2 (c0 + c1 r + c2 r^2 + c3 r^3), |r| <= {float(r_exp):.4g}")
    w("inline constexpr double kExpPoly[4] = {")
    for c in exp_poly:
        w(f"    {hexd(c)},")
    w("};")
    w("// 2^(j/128) = hi (1 + t), {hi, t}")
    w(f"inline constexpr double kExp2Table[{n_exp}][2] = {{")
    for hi, lo in exp_table():
        w(f"    {{{hexd(hi)}, {hexd(lo)}}},")
    w("};")
    w("")
    w("// expm1(x) = x + x^2/2 + x^3 (c0 + c1 x + ... + c7 x^7) for |x| <= 1/8.")
    w("inline constexpr double kExpm1Poly[8] = {")
    for c in expm1_poly:
        w(f"    {hexd(c)},")
    w("};")
    w("")
    w("// tanh(x) = x + x^3 (c0 + c1 t + ... + c5 t^5), t = x^2, for |x| <= 1/8.")
    w("inline constexpr double kTanhPoly[6] = {")
    for c in tanh_poly:
        w(f"    {hexd(c)},")
    w("};")
    w("")
    w("// log: x = 2^e m, m in [0.701171875, 1.40234375), index = top 7 bits of")
    w("// the fraction of bits(x) - kLogOffset; r = m c - 1 with c from the table.")
    w(f"inline constexpr int kLogTableBits = {LOG_TABLE_BITS};")
    w(f"inline constexpr std::uint64_t kLogOffset = 0x{LOG_OFFSET_BITS:016x};")
    w(f"inline constexpr double kLogLn2Hi = {hexd(ln2_hi)};  // ln2 on the 2^-42 grid")
    w(f"inline constexpr double kLogLn2Lo = {hexd(ln2_lo)};  // ln2 - head")
    w(
        f"// log1p(r) = r - r^2/2 + r^3 (c0 + c1 r + ... + c5 r^5), r in "
        f"[{float(r_min):.4g}, {float(r_max):.4g}]"
    )
    w("inline constexpr double kLogPoly[6] = {")
    for c in log_poly:
        w(f"    {hexd(c)},")
    w("};")
    w("// {c, -log(c) head on the 2^-42 grid, -log(c) - head}")
    w("struct LogTableRow {")
    w("  double c;")
    w("  double neg_log_c_hi;")
    w("  double neg_log_c_lo;")
    w("};")
    w(f"inline constexpr LogTableRow kLogTable[{1 << LOG_TABLE_BITS}] = {{")
    for c, hi, lo, _, _ in rows:
        w(f"    {{{hexd(c)}, {hexd(hi)}, {hexd(lo)}}},")
    w("};")
    w("")
    w("}  // namespace velqo::portable::detail")
    print("\n".join(out))


if __name__ == "__main__":
    main()
