#!/usr/bin/env python3
"""Constants of velqo's portable trigonometric routines, regenerated from scratch.

Prints, as C++ initialisers, everything the headers under
src/core/velqo_core/include/velqo/portable/ take from high-precision
arithmetic (mpmath):

  - the minimax polynomials of the sine, cosine and arctangent kernels, fitted
    with a weighted Remez exchange so that the *relative error of the final
    function* is minimal, then rounded to doubles one coefficient at a time,
    each later coefficient refitted after the earlier ones are rounded;
  - pi/2 split into parts for the Cody-Waite reduction;
  - the bits of 2/pi for the Payne-Hanek reduction;
  - double-double constants (pi/2, and the arctangent's base angles).

  maths_coefficients.py            print everything (takes about a minute)
  maths_coefficients.py --quick    fewer iterations, for a look
"""

from __future__ import annotations

import argparse

import mpmath
from mpmath import mp, mpf

mp.dps = 60


def remez(f, weight, a, b, degree, fixed=(), grid=2000, iterations=25):
    """Coefficients c_j (j <= degree) minimising max |weight(z) (f(z) - sum c_j z^j)|
    over [a, b], with the first len(fixed) coefficients given. Returns (c, max error)."""
    k0 = len(fixed)
    free = degree - k0 + 1

    def target(z):
        return f(z) - sum(c * z**j for j, c in enumerate(fixed))

    zs = [a + (b - a) * mpf(i) / grid for i in range(grid + 1)]
    tz = [target(z) for z in zs]
    wz = [weight(z) for z in zs]
    # Start from Chebyshev points; then exchange for the error's extrema.
    ref = [(a + b) / 2 - (b - a) / 2 * mpmath.cos(mp.pi * i / free) for i in range(free + 1)]
    best = None
    for _ in range(iterations):
        matrix = mpmath.matrix(free + 1, free + 1)
        rhs = mpmath.matrix(free + 1, 1)
        for i, z in enumerate(ref):
            for j in range(free):
                matrix[i, j] = z ** (k0 + j)
            matrix[i, free] = (-1) ** i / weight(z)
            rhs[i] = target(z)
        solution = mpmath.lu_solve(matrix, rhs)
        coefficients = [solution[j] for j in range(free)]
        err = [
            wz[i] * (tz[i] - sum(c * zs[i] ** (k0 + j) for j, c in enumerate(coefficients)))
            for i in range(len(zs))
        ]
        max_err = max(abs(e) for e in err)
        if best is None or max_err < best[1]:
            best = (list(fixed) + coefficients, max_err)
        # Local extrema of the error, one per run of equal sign.
        runs = []
        for i, e in enumerate(err):
            if runs and mpmath.sign(e) == mpmath.sign(err[runs[-1]]):
                if abs(e) > abs(err[runs[-1]]):
                    runs[-1] = i
            else:
                runs.append(i)
        while len(runs) > free + 1:
            if abs(err[runs[0]]) < abs(err[runs[-1]]):
                runs.pop(0)
            else:
                runs.pop()
        if len(runs) < free + 1:
            break
        ref = [zs[i] for i in runs]
    return best


def fit(f, weight, a, b, degree, grid):
    """Coefficients rounded to doubles, later ones refitted; and the final error."""
    fixed: list[mpf] = []
    for k in range(degree + 1):
        coefficients, _ = remez(f, weight, a, b, degree, fixed, grid)
        fixed.append(mpf(float(coefficients[k])))
    zs = [a + (b - a) * mpf(i) / (4 * grid) for i in range(4 * grid + 1)]
    error = max(abs(weight(z) * (f(z) - sum(c * z**j for j, c in enumerate(fixed)))) for z in zs)
    return [float(c) for c in fixed], error


def hex_double(x: float) -> str:
    return float.hex(float(x))


def print_polynomial(name, coefficients, error, note):
    print(f"// {note}")
    error_bits = float(mpmath.log(error, 2))
    print(f"// max relative error of the function with these doubles: 2^{error_bits:.1f}")
    print(f"constexpr double {name}[{len(coefficients)}] = {{")
    for c in coefficients:
        print(f"    {hex_double(c)},  // {c!r}")
    print("};")
    print()


def leading_bits(x, bits):
    """x rounded towards zero to `bits` significant bits."""
    exponent = int(mpmath.floor(mpmath.log(abs(x), 2)))
    scale = mpf(2) ** (bits - 1 - exponent)
    return mpmath.floor(x * scale) / scale


def double_double(x):
    hi = float(x)
    lo = float(x - hi)
    return hi, lo


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    grid = 300 if parser.parse_args().quick else 1500

    # Reduced arguments of sine and cosine: |r| <= pi/4, widened for the
    # rounding of the quotient that picks the quadrant.
    z_trig = (mp.pi / 4 * (1 + mpf(2) ** -20)) ** 2
    eps = z_trig * mpf(10) ** -9

    def sqrtz(z):
        return mpmath.sqrt(z)

    # sin(r) = r + r^3 S(r^2); weight: relative error of sin(r).
    coefficients, error = fit(
        lambda z: (mpmath.sin(sqrtz(z)) - sqrtz(z)) / (z * sqrtz(z)),
        lambda z: z * sqrtz(z) / mpmath.sin(sqrtz(z)),
        eps,
        z_trig,
        6,
        grid,
    )
    print_polynomial("kSinTail", coefficients, error, "sin(r) = r + r^3 * S(r^2), |r| <= pi/4")
    # cos(r) = 1 - r^2/2 + r^4 C(r^2); weight: relative error of cos(r).
    coefficients, error = fit(
        lambda z: (mpmath.cos(sqrtz(z)) - 1 + z / 2) / (z * z),
        lambda z: z * z / mpmath.cos(sqrtz(z)),
        eps,
        z_trig,
        5,
        grid,
    )
    print_polynomial(
        "kCosTail", coefficients, error, "cos(r) = 1 - r^2/2 + r^4 * C(r^2), |r| <= pi/4"
    )
    # atan(u) = u + u^3 A(u^2), |u| <= 1/4; weight: relative error of atan(u).
    z_atan = mpf(1) / 16 * (1 + mpf(2) ** -20)
    coefficients, error = fit(
        lambda z: (mpmath.atan(sqrtz(z)) - sqrtz(z)) / (z * sqrtz(z)),
        lambda z: z * sqrtz(z) / mpmath.atan(sqrtz(z)),
        z_atan * mpf(10) ** -9,
        z_atan,
        7,
        grid,
    )
    print_polynomial("kAtanTail", coefficients, error, "atan(u) = u + u^3 * A(u^2), |u| <= 1/4")

    # Cody-Waite: pi/2 = P1 + P2 + P3 (+ < 2^-140), P1 and P2 with 43
    # significant bits, so k * P1 and k * P2 are exact for |k| < 2^10.
    with mp.workprec(400):
        half_pi = mp.pi / 2
        p1 = leading_bits(half_pi, 43)
        p2 = leading_bits(half_pi - p1, 43)
        p3 = mpf(float(half_pi - p1 - p2))
        rest = half_pi - p1 - p2 - p3
        print(
            f"// pi/2 = kHalfPi1 + kHalfPi2 + kHalfPi3 + O(2^{float(mpmath.log(abs(rest), 2)):.0f})"
        )
        print(f"constexpr double kHalfPi1 = {hex_double(p1)};")
        print(f"constexpr double kHalfPi2 = {hex_double(p2)};")
        print(f"constexpr double kHalfPi3 = {hex_double(p3)};")
        print(f"constexpr double kTwoOverPi = {hex_double(2 / mp.pi)};")
        hi, lo = double_double(half_pi)
        print(f"constexpr DoubleDouble kHalfPiDD = {{{hex_double(hi)}, {hex_double(lo)}}};")
        print()

        # 2/pi in 64-bit words: word j (j >= 1) holds bits 64(j-1)+1 .. 64j
        # after the binary point; word 0 is zero padding for small exponents.
        words = 20
        with mp.workprec(64 * words + 128):
            bits = int(mpmath.floor(2 / mp.pi * mpf(2) ** (64 * words)))
        print(f"// floor(2/pi * 2^{64 * words}) in 64-bit words, most significant first,")
        print("// after one zero word.")
        print(f"constexpr std::uint64_t kTwoOverPiBits[{words + 1}] = {{")
        table = [0] + [(bits >> (64 * (words - 1 - j))) & (2**64 - 1) for j in range(words)]
        for i in range(0, len(table), 3):
            print("    " + " ".join(f"0x{w:016x}," for w in table[i : i + 3]))
        print("};")
        print()

        # Arctangent base angles B + sigma * atan(c): index 3 * case + j,
        # case = 2 * (x < 0) + (|y| > |x|), c = (0, 1/2, 1)[j].
        print("// {hi, lo} of B + sigma * atan(c), index 3 * (2 * x_negative + swapped) + j,")
        print("// c = (0, 1/2, 1)[j]; (B, sigma) = (0, +1), (pi/2, -1), (pi, -1), (pi/2, +1).")
        print("constexpr DoubleDouble kAtanBase[12] = {")
        cases = [(0, 1), (mp.pi / 2, -1), (mp.pi, -1), (mp.pi / 2, 1)]
        for base, sigma in cases:
            row = []
            for c in (0, mpf(1) / 2, 1):
                hi, lo = double_double(base + sigma * mpmath.atan(c))
                row.append(f"{{{hex_double(hi)}, {hex_double(lo)}}}")
            print("    " + ", ".join(row) + ",")
        print("};")


if __name__ == "__main__":
    main()
