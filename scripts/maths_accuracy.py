#!/usr/bin/env python3
"""Accuracy of velqo's maths routines against high-precision references.

For each function the script draws reproducible arguments (seeded) spread
over the exponent range and both signs, with extra weight near the places
where implementations go wrong: multiples of pi/2 and pi/4 (including the
doubles closest to them, found from the continued fraction of 2/pi), huge
arguments of sin/cos/tan up to 1.7e308, near overflow and underflow of
exp/pow, near 1 for log. The probe program (tests/maths/maths_probe.cpp)
evaluates the function; mpmath evaluates the reference at REF_PRECISION
bits (mpmath raises its working precision itself to reduce huge arguments
of sin/cos/tan exactly). A table gives per function the samples, the
largest and mean error in ulps and the worst argument.

Error in ulps of a result y against the exact value r:

    err(y) = |y - r| / ulp(r),
    ulp(r) = 2^(max(e, -1022) - 52),  e = floor(log2 |r|),  ulp(0) = 2^-1074,

the spacing of binary64 numbers at r, with the subnormal spacing 2^-1074
below 2^-1022 and e capped at 1023 beyond the largest finite double. An
infinite y counts as error 0 when r rounds to that infinity (|r| >= 2^1024 -
2^970, same sign) and as the value 2^1024 (with its sign) otherwise; a NaN y
against a non-NaN r is an infinite error. A correctly rounded result has
err <= 0.5; err < 1 means the result is one of the two doubles around r.

Special cases (C99 Annex F, section F.10, plus exactly representable values)
are compared bit for bit; any NaN matches any NaN. The tables are
SPECIAL_CASES below, one list per function.

  maths_accuracy.py [--samples N] [--functions f ...] [--check MAX_ULP]
  maths_accuracy.py --compare-probe OTHER_PROBE [--samples N]

--check exits 1 when any error reaches MAX_ULP or a special case differs.
--compare-probe skips the references and compares the bits of two probe
builds (e.g. -O0, clang, no FMA) on the same arguments and special cases.
"""

from __future__ import annotations

import argparse
import array
import math
import multiprocessing
import os
import random
import struct
import subprocess
import sys
import time
import zlib

import mpmath
from mpmath import mp, mpf

REF_PRECISION = 128  # [bits] working precision of the references

UNARY = ("sin", "cos", "sincos_sin", "sincos_cos", "tan", "atan", "exp", "expm1", "log", "tanh")
BINARY = ("atan2", "hypot", "pow")
FUNCTIONS = (
    "sin",
    "cos",
    "sincos_sin",
    "sincos_cos",
    "tan",
    "atan",
    "atan2",
    "hypot",
    "exp",
    "expm1",
    "log",
    "pow",
    "tanh",
)

INF = math.inf
NAN = math.nan
MAX = sys.float_info.max
MIN_NORMAL = 2.0**-1022
MIN_SUB = 2.0**-1074
MAX_SUB = MIN_NORMAL - MIN_SUB


def _rounded(value) -> float:
    """mpmath value rounded to the nearest double (normal range only)."""
    with mp.workprec(200):
        return float(value() if callable(value) else value)


PI = _rounded(lambda: mp.pi)
HALF_PI = _rounded(lambda: mp.pi / 2)
QUARTER_PI = _rounded(lambda: mp.pi / 4)
THREE_QUARTER_PI = _rounded(lambda: 3 * mp.pi / 4)

# --------------------------------------------------------------------------
# Special cases: one list per function, rows of (arguments..., expected).
# Bit-exact comparison; any NaN matches any NaN. sincos_sin and sincos_cos
# reuse the sin and cos rows.
# --------------------------------------------------------------------------
SPECIAL_CASES: dict[str, list[tuple]] = {
    "sin": [
        (0.0, 0.0),
        (-0.0, -0.0),
        (INF, NAN),
        (-INF, NAN),
        (NAN, NAN),
        (MIN_SUB, MIN_SUB),
        (-MIN_SUB, -MIN_SUB),
        (MAX_SUB, MAX_SUB),
        (MIN_NORMAL, MIN_NORMAL),
        (-MIN_NORMAL, -MIN_NORMAL),
        (1e-300, 1e-300),
        (2.0**-30, 2.0**-30),
    ],
    "cos": [
        (0.0, 1.0),
        (-0.0, 1.0),
        (INF, NAN),
        (-INF, NAN),
        (NAN, NAN),
        (MIN_SUB, 1.0),
        (-MAX_SUB, 1.0),
        (MIN_NORMAL, 1.0),
        (1e-300, 1.0),
        (2.0**-30, 1.0),
    ],
    "tan": [
        (0.0, 0.0),
        (-0.0, -0.0),
        (INF, NAN),
        (-INF, NAN),
        (NAN, NAN),
        (MIN_SUB, MIN_SUB),
        (-MIN_SUB, -MIN_SUB),
        (MAX_SUB, MAX_SUB),
        (MIN_NORMAL, MIN_NORMAL),
        (-1e-300, -1e-300),
    ],
    "atan": [
        (0.0, 0.0),
        (-0.0, -0.0),
        (INF, HALF_PI),
        (-INF, -HALF_PI),
        (NAN, NAN),
        (MIN_SUB, MIN_SUB),
        (-MIN_SUB, -MIN_SUB),
        (MAX_SUB, MAX_SUB),
        (MIN_NORMAL, MIN_NORMAL),
        (1e-300, 1e-300),
        (MAX, HALF_PI),
        (-MAX, -HALF_PI),
        (1.0, QUARTER_PI),
        (-1.0, -QUARTER_PI),
    ],
    # atan2(y, x)
    "atan2": [
        (0.0, -0.0, PI),
        (-0.0, -0.0, -PI),
        (0.0, 0.0, 0.0),
        (-0.0, 0.0, -0.0),
        (0.0, -1.0, PI),
        (-0.0, -1.0, -PI),
        (0.0, -MIN_SUB, PI),
        (-0.0, -INF, -PI),
        (0.0, 1.0, 0.0),
        (-0.0, 1.0, -0.0),
        (0.0, MIN_SUB, 0.0),
        (-0.0, INF, -0.0),
        (-1.0, 0.0, -HALF_PI),
        (-1.0, -0.0, -HALF_PI),
        (-MIN_SUB, 0.0, -HALF_PI),
        (1.0, 0.0, HALF_PI),
        (1.0, -0.0, HALF_PI),
        (MAX, -0.0, HALF_PI),
        (1.0, -INF, PI),
        (-1.0, -INF, -PI),
        (MAX, -INF, PI),
        (-MIN_SUB, -INF, -PI),
        (1.0, INF, 0.0),
        (-1.0, INF, -0.0),
        (MAX, INF, 0.0),
        (-MIN_SUB, INF, -0.0),
        (INF, 1.0, HALF_PI),
        (-INF, 1.0, -HALF_PI),
        (INF, -MAX, HALF_PI),
        (-INF, 0.0, -HALF_PI),
        (INF, -0.0, HALF_PI),
        (INF, -INF, THREE_QUARTER_PI),
        (-INF, -INF, -THREE_QUARTER_PI),
        (INF, INF, QUARTER_PI),
        (-INF, INF, -QUARTER_PI),
        (NAN, 1.0, NAN),
        (1.0, NAN, NAN),
        (NAN, NAN, NAN),
        (NAN, INF, NAN),
        (INF, NAN, NAN),
        (NAN, 0.0, NAN),
        (-0.0, NAN, NAN),
        (1.0, 1.0, QUARTER_PI),
        (-1.0, -1.0, -THREE_QUARTER_PI),
        (MAX, MAX, QUARTER_PI),
        (MIN_SUB, MIN_SUB, QUARTER_PI),
        (MIN_SUB, -MIN_SUB, THREE_QUARTER_PI),
        (MIN_SUB, 1.0, MIN_SUB),
        (-MIN_SUB, 1.0, -MIN_SUB),
        (MIN_SUB, -1.0, PI),
        (-MIN_SUB, -1.0, -PI),
        (1.0, MAX, 1.0 / MAX),
        (MAX, MIN_SUB, HALF_PI),
        (-MAX, -MIN_SUB, -HALF_PI),
        (MAX, -MIN_SUB, HALF_PI),
    ],
    # hypot(x, y)
    "hypot": [
        (INF, NAN, INF),
        (NAN, INF, INF),
        (-INF, NAN, INF),
        (NAN, -INF, INF),
        (INF, 1.0, INF),
        (1.0, -INF, INF),
        (-INF, -INF, INF),
        (INF, 0.0, INF),
        (NAN, 1.0, NAN),
        (1.0, NAN, NAN),
        (NAN, NAN, NAN),
        (NAN, 0.0, NAN),
        (0.0, 0.0, 0.0),
        (-0.0, -0.0, 0.0),
        (0.0, -0.0, 0.0),
        (-3.0, 0.0, 3.0),
        (0.0, -3.0, 3.0),
        (-MAX, -0.0, MAX),
        (-MIN_SUB, 0.0, MIN_SUB),
        (MAX_SUB, -0.0, MAX_SUB),
        (3.0, 4.0, 5.0),
        (-3.0, 4.0, 5.0),
        (4.0, -3.0, 5.0),
        (5.0, 12.0, 13.0),
        (3 * MIN_SUB, 4 * MIN_SUB, 5 * MIN_SUB),
        (3 * 2.0**1021, 4 * 2.0**1021, 5 * 2.0**1021),
        (MAX, MAX, INF),
        (MAX, -MAX, INF),
        (MAX, 1.0, MAX),
        (1.0, MIN_SUB, 1.0),
        (1e200, 1e-200, 1e200),
    ],
    # The exponential family. Rounded results are listed only where the exact
    # value is more than 0.05 ulp from a rounding boundary.
    "exp": [
        (0.0, 1.0),
        (-0.0, 1.0),
        (INF, INF),
        (-INF, 0.0),
        (NAN, NAN),
        (MIN_SUB, 1.0),
        (-MIN_SUB, 1.0),
        (MIN_NORMAL, 1.0),
        (-1e-300, 1.0),
        (2.0**-54, 1.0),
        (-(2.0**-53), 1.0 - 2.0**-53),
        (1.0, float.fromhex("0x1.5bf0a8b145769p+1")),
        (math.log(2.0), 2.0),
        (709.78, float.fromhex("0x1.fe9ce5c4c52b4p+1023")),
        (709.79, INF),
        (710.0, INF),
        (MAX, INF),
        (-708.5, float.fromhex("0x0.e6cf6d08897acp-1022")),
        (-740.0, 85 * MIN_SUB),
        (-744.0, 2 * MIN_SUB),
        (-745.0, MIN_SUB),
        (-745.2, 0.0),
        (-746.0, 0.0),
        (-MAX, 0.0),
    ],
    "expm1": [
        (0.0, 0.0),
        (-0.0, -0.0),
        (INF, INF),
        (-INF, -1.0),
        (NAN, NAN),
        (MIN_SUB, MIN_SUB),
        (-MIN_SUB, -MIN_SUB),
        (MAX_SUB, MAX_SUB),
        (MIN_NORMAL, MIN_NORMAL),
        (1e-300, 1e-300),
        (-1e-300, -1e-300),
        (2.0**-60, 2.0**-60),
        (709.79, INF),
        (710.0, INF),
        (MAX, INF),
        (-40.0, -1.0),
        (-745.0, -1.0),
        (-MAX, -1.0),
    ],
    "log": [
        (1.0, 0.0),
        (0.0, -INF),
        (-0.0, -INF),
        (INF, INF),
        (NAN, NAN),
        (-1.0, NAN),
        (-MIN_SUB, NAN),
        (-INF, NAN),
        (-MAX, NAN),
        (2.0, float.fromhex("0x1.62e42fefa39efp-1")),
        (0.5, -float.fromhex("0x1.62e42fefa39efp-1")),
        (MIN_SUB, float.fromhex("-0x1.74385446d71c3p+9")),
        (MAX_SUB, float.fromhex("-0x1.6232bdd7abcd2p+9")),
        (MIN_NORMAL, float.fromhex("-0x1.6232bdd7abcd2p+9")),
        (MAX, float.fromhex("0x1.62e42fefa39efp+9")),
    ],
    # pow(x, y)
    "pow": [
        # y = +-0 gives 1 for every x, NaN too; x = 1 gives 1 for every y.
        (NAN, 0.0, 1.0),
        (NAN, -0.0, 1.0),
        (INF, 0.0, 1.0),
        (-INF, -0.0, 1.0),
        (0.0, 0.0, 1.0),
        (-0.0, -0.0, 1.0),
        (-1.0, 0.0, 1.0),
        (MIN_SUB, -0.0, 1.0),
        (-MAX, 0.0, 1.0),
        (1.0, NAN, 1.0),
        (1.0, INF, 1.0),
        (1.0, -INF, 1.0),
        (1.0, 0.5, 1.0),
        (1.0, -MAX, 1.0),
        (-1.0, INF, 1.0),
        (-1.0, -INF, 1.0),
        # Zero base.
        (0.0, -3.0, INF),
        (-0.0, -3.0, -INF),
        (0.0, -1.0, INF),
        (-0.0, -1.0, -INF),
        (0.0, -2.0, INF),
        (-0.0, -2.0, INF),
        (-0.0, -0.5, INF),
        (0.0, -MIN_SUB, INF),
        (-0.0, -MAX, INF),
        (0.0, -INF, INF),
        (-0.0, -INF, INF),
        (0.0, 3.0, 0.0),
        (-0.0, 3.0, -0.0),
        (-0.0, 1.0, -0.0),
        (0.0, 2.0, 0.0),
        (-0.0, 2.0, 0.0),
        (-0.0, 0.5, 0.0),
        (-0.0, MIN_SUB, 0.0),
        (-0.0, MAX, 0.0),
        (0.0, INF, 0.0),
        (-0.0, INF, 0.0),
        # Negative finite base with a non-integer exponent.
        (-2.0, 0.5, NAN),
        (-1.0, 1.5, NAN),
        (-MIN_SUB, 0.5, NAN),
        (-MAX, -0.5, NAN),
        (-1.0, MIN_SUB, NAN),
        (-8.0, 1.0 / 3.0, NAN),
        # Infinite exponent.
        (0.5, -INF, INF),
        (-0.5, -INF, INF),
        (MIN_SUB, -INF, INF),
        (2.0, -INF, 0.0),
        (-MAX, -INF, 0.0),
        (0.5, INF, 0.0),
        (-0.5, INF, 0.0),
        (1.0 - 2.0**-53, INF, 0.0),
        (2.0, INF, INF),
        (-2.0, INF, INF),
        (1.0 + 2.0**-52, INF, INF),
        # Infinite base.
        (-INF, -3.0, -0.0),
        (-INF, -1.0, -0.0),
        (-INF, -2.0, 0.0),
        (-INF, -0.5, 0.0),
        (-INF, -MAX, 0.0),
        (-INF, 3.0, -INF),
        (-INF, 1.0, -INF),
        (-INF, 2.0, INF),
        (-INF, 0.5, INF),
        (-INF, MAX, INF),
        (INF, -1.0, 0.0),
        (INF, -MIN_SUB, 0.0),
        (INF, 0.5, INF),
        (INF, MIN_SUB, INF),
        # NaN in, NaN out.
        (NAN, 1.0, NAN),
        (2.0, NAN, NAN),
        (NAN, NAN, NAN),
        (-1.0, NAN, NAN),
        (0.0, NAN, NAN),
        (INF, NAN, NAN),
        # Exact results, signs of odd and even integer exponents.
        (2.0, 10.0, 1024.0),
        (-2.0, 3.0, -8.0),
        (-2.0, -3.0, -0.125),
        (-3.0, 2.0, 9.0),
        (10.0, 2.0, 100.0),
        (4.0, 0.5, 2.0),
        (0.5, -1.0, 2.0),
        (-1.0, 3.0, -1.0),
        (-1.0, 2.0**53 - 1, -1.0),
        (-1.0, 2.0**53, 1.0),
        (-1.0, MAX, 1.0),
        (-1.0, -MAX, 1.0),
        (MIN_SUB, 0.5, 2.0**-537),
        (2.0, -1074.0, MIN_SUB),
        (-0.5, 1073.0, -2.0 * MIN_SUB),
        (-0.5, 1074.0, MIN_SUB),
        (2.0, 1023.0, 2.0**1023),
        # Overflow and underflow, with the sign of odd exponents.
        (2.0, 1024.0, INF),
        (-2.0, 1025.0, -INF),
        (-2.0, 1024.0, INF),
        (MAX, 2.0, INF),
        (-MAX, 3.0, -INF),
        (MIN_SUB, -1.0, INF),
        (-MIN_SUB, -1.0, -INF),
        (MIN_SUB, 2.0, 0.0),
        (-MIN_SUB, 3.0, -0.0),
        (-0.5, 1077.0, -0.0),
        (0.5, 1100.0, 0.0),
        (1.0 + 2.0**-52, 2.0**64, INF),
        (1.0 + 2.0**-52, -(2.0**64), 0.0),
        (1.0 - 2.0**-53, 2.0**64, 0.0),
        (-1.0 - 2.0**-52, 2.0**64, INF),
        (-1.0 - 2.0**-52, -(2.0**64), 0.0),
    ],
    "tanh": [
        (0.0, 0.0),
        (-0.0, -0.0),
        (INF, 1.0),
        (-INF, -1.0),
        (NAN, NAN),
        (MIN_SUB, MIN_SUB),
        (-MIN_SUB, -MIN_SUB),
        (MAX_SUB, MAX_SUB),
        (MIN_NORMAL, MIN_NORMAL),
        (1e-300, 1e-300),
        (-(2.0**-30), -(2.0**-30)),
        (19.1, 1.0),
        (20.0, 1.0),
        (-20.0, -1.0),
        (MAX, 1.0),
        (-MAX, -1.0),
    ],
}
SPECIAL_CASES["sincos_sin"] = SPECIAL_CASES["sin"]
SPECIAL_CASES["sincos_cos"] = SPECIAL_CASES["cos"]

# --------------------------------------------------------------------------
# References
# --------------------------------------------------------------------------


def _atan2_reference(y, x):
    # mpmath has no signed zero: the sign of a zero y decides the half plane.
    if y == 0:
        return (
            mpf(0)
            if x > 0 or (x == 0 and math.copysign(1.0, x) > 0)
            else (mp.pi if math.copysign(1.0, y) > 0 else -mp.pi)
        )
    return mpmath.atan2(y, x)


def _pow_reference(x, y):
    x, y = mpf(x), mpf(y)
    if x < 0:
        if y != mpmath.floor(y):
            return mpmath.nan
        magnitude = mpmath.power(-x, y)
        return -magnitude if int(y) % 2 else magnitude
    return mpmath.power(x, y)


REFERENCES = {
    "sin": mpmath.sin,
    "cos": mpmath.cos,
    "sincos_sin": mpmath.sin,
    "sincos_cos": mpmath.cos,
    "tan": mpmath.tan,
    "atan": mpmath.atan,
    "atan2": _atan2_reference,
    "hypot": lambda x, y: mpmath.hypot(mpf(x), mpf(y)),
    "exp": mpmath.exp,
    "expm1": mpmath.expm1,
    "log": mpmath.log,
    "pow": _pow_reference,
    "tanh": mpmath.tanh,
}

_OVERFLOW_ROUNDS_TO_INF = mpf(2) ** 1024 - mpf(2) ** 970


def check_reference_reduction() -> None:
    """mpmath reduces huge arguments of sin/cos/tan exactly by raising its own
    working precision; shown here on the hardest and the largest arguments by
    agreement with a 3000-bit evaluation."""
    hard = [6381956970095103 * 2.0**797, 1.7e308, 1e22, sys.float_info.max, 45.553093477052]
    for f in (mpmath.sin, mpmath.cos, mpmath.tan):
        for x in hard:
            with mp.workprec(REF_PRECISION):
                ours = f(mpf(x))
            with mp.workprec(3000):
                exact = f(mpf(x))
                if abs(ours - exact) > abs(exact) * mpf(2) ** -(REF_PRECISION - 8):
                    raise RuntimeError(
                        f"mpmath {f.__name__}({x!r}) is not accurate at {REF_PRECISION} bits"
                    )


def ulp_error(y: float, r) -> float:
    """err(y) against the exact value r (see the module docstring)."""
    if mpmath.isnan(r):
        return 0.0 if math.isnan(y) else INF
    if math.isnan(y):
        return INF
    if math.isinf(y):
        if abs(r) >= _OVERFLOW_ROUNDS_TO_INF and (r > 0) == (y > 0):
            return 0.0
        y_value = mpf(2) ** 1024 * (1 if y > 0 else -1)
    else:
        y_value = mpf(y)
    if mpmath.isinf(r):
        return INF
    if r == 0:
        exponent = -1074
    else:
        _sign, _mantissa, exp2, bits = r._mpf_
        exponent = min(max(exp2 + bits - 1, -1022), 1023) - 52
    return float(mpmath.ldexp(abs(y_value - r), -exponent))


def _measure(task):
    """(max error, its index, sum of errors) over one chunk of samples."""
    function, args, results, offset = task
    mp.prec = REF_PRECISION
    reference = REFERENCES[function]
    arity = 2 if function in BINARY else 1
    worst, worst_index, total = -1.0, offset, 0.0
    for i, y in enumerate(results):
        r = reference(mpf(args[i])) if arity == 1 else reference(args[2 * i], args[2 * i + 1])
        err = ulp_error(y, r)
        total += err
        if err > worst:
            worst, worst_index = err, offset + i
    return worst, worst_index, total


# --------------------------------------------------------------------------
# Arguments
# --------------------------------------------------------------------------


def from_bits(bits: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def random_bits(
    rng: random.Random, field_min: int = 0, field_max: int = 2046, sign: bool = True
) -> float:
    """A double with a uniformly drawn biased exponent field and mantissa."""
    field = rng.randint(field_min, field_max)
    negative = sign and rng.random() < 0.5
    return from_bits((negative << 63) | (field << 52) | rng.getrandbits(52))


def nudge(rng: random.Random, x: float, ulps: int = 4) -> float:
    """x moved by up to `ulps` ulps either way."""
    for _ in range(rng.randint(0, ulps)):
        x = math.nextafter(x, INF)
    for _ in range(rng.randint(0, ulps)):
        x = math.nextafter(x, -INF)
    return x


def signed(rng: random.Random, x: float) -> float:
    return -x if rng.random() < 0.5 else x


_NEAR_MULTIPLES: dict[int, list[float]] = {}


def near_multiples(divisions: int) -> list[float]:
    """Doubles closest to multiples of pi/divisions, across the exponent range.

    For each binade 2^e the denominators q < 2^53 of the continued fraction
    convergents of 2^(e-52) * divisions / pi give the doubles q * 2^(e-52)
    nearest to an integer multiple of pi/divisions (best approximations).
    """
    if divisions not in _NEAR_MULTIPLES:
        scale_bits = 1400
        with mp.workprec(scale_bits + 100):
            numerator = int(mpmath.floor(divisions / mp.pi * mpf(2) ** scale_bits))
        found = set()
        for e in range(-20, 1024):
            a, b = numerator, 2 ** (scale_bits + 52 - e)
            q_prev, q = 1, 0
            while b and q < 2**53:
                term, rest = divmod(a, b)
                a, b = b, rest
                q_prev, q = q, term * q + q_prev
                if 0 < q < 2**53:
                    found.add(math.ldexp(q, e - 52))
        _NEAR_MULTIPLES[divisions] = sorted(found)
    return _NEAR_MULTIPLES[divisions]


def _trig_argument(rng: random.Random) -> float:
    u = rng.random()
    if u < 0.30:
        return rng.uniform(-math.pi, math.pi)
    if u < 0.40:
        return rng.uniform(-100.0, 100.0)
    if u < 0.60:
        return random_bits(rng)
    if u < 0.75:  # rounded multiples of pi/4, a few ulps off
        k = rng.choice(
            (rng.randint(-64, 64), rng.randint(-(2**20), 2**20), rng.randint(-(2**60), 2**60))
        )
        with mp.workprec(200):
            x = float(k * mp.pi / 4)
        return nudge(rng, x, 3)
    if u < 0.85:  # the hardest cases of the range reduction
        return signed(rng, nudge(rng, rng.choice(near_multiples(rng.choice((2, 4)))), 1))
    if u < 0.95:  # huge, up to 1.7e308
        return signed(rng, rng.uniform(1.0, 1.7) * 2.0 ** rng.randint(30, 1023))
    return random_bits(rng, 0, 1022)


def _atan_argument(rng: random.Random) -> float:
    u = rng.random()
    if u < 0.30:
        return random_bits(rng)
    if u < 0.55:
        return rng.uniform(-10.0, 10.0)
    if u < 0.75:
        return rng.uniform(-1.0, 1.0)
    if u < 0.90:  # near the breakpoints of interval-based reductions
        point = rng.choice(
            (
                0.4375,
                0.5,
                0.6875,
                1.0,
                1.1875,
                1.5,
                2.0,
                2.4375,
                3.0,
                math.sqrt(2) - 1,
                math.sqrt(2) + 1,
                1 / math.sqrt(3),
                math.sqrt(3),
            )
        )
        return signed(rng, nudge(rng, point * (1 + rng.uniform(-1e-6, 1e-6)), 4))
    return signed(
        rng,
        random_bits(rng, 0, 1000, False)
        if rng.random() < 0.5
        else random_bits(rng, 1060, 2046, False),
    )


def _atan2_arguments(rng: random.Random) -> tuple[float, float]:
    u = rng.random()
    if u < 0.30:  # points around the origin at any angle
        angle = rng.uniform(-math.pi, math.pi)
        radius = 2.0 ** rng.uniform(-30, 30)
        return radius * math.sin(angle), radius * math.cos(angle)
    if u < 0.55:
        return random_bits(rng), random_bits(rng)
    if u < 0.70:  # comparable magnitudes
        x = random_bits(rng, 1, 2040)
        return x * signed(rng, rng.uniform(0.0, 4.0)), signed(rng, x)
    if u < 0.80:  # results near 0, pi and pi/2
        small = random_bits(rng, 1, 1023)
        large = random_bits(rng, 1023, 2046, False)
        return (
            (signed(rng, small), signed(rng, large))
            if rng.random() < 0.5
            else (signed(rng, large), signed(rng, small))
        )
    if u < 0.90:  # ratios near breakpoints
        x = signed(rng, random_bits(rng, 900, 1100, False))
        ratio = _atan_argument(rng)
        return x * ratio, x
    fields = (0, 60) if rng.random() < 0.5 else (1990, 2046)
    return random_bits(rng, *fields), random_bits(rng, *fields)


def _hypot_arguments(rng: random.Random) -> tuple[float, float]:
    u = rng.random()
    if u < 0.30:
        return (signed(rng, 2.0 ** rng.uniform(-30, 30)), signed(rng, 2.0 ** rng.uniform(-30, 30)))
    if u < 0.55:
        return random_bits(rng), random_bits(rng)
    if u < 0.70:
        x = random_bits(rng, 1, 2045)
        return x, x * signed(rng, rng.uniform(0.5, 2.0))
    if u < 0.80:
        return random_bits(rng, 2000, 2046), random_bits(rng, 2000, 2046)
    if u < 0.90:
        return random_bits(rng, 0, 60), random_bits(rng, 0, 60)
    x = random_bits(rng, 100, 1900)
    return x, x * signed(rng, 2.0 ** -rng.uniform(20, 60))


# Where exp reaches the largest double, the smallest normal and the smallest
# subnormal (and half of it).
_EXP_THRESHOLDS = (709.782712893384, -708.3964185322641, -744.4400719213812, -745.1332191019412)


def _exp_argument(rng: random.Random) -> float:
    u = rng.random()
    if u < 0.40:
        return rng.uniform(-745.2, 709.8)
    if u < 0.60:
        return rng.uniform(-1.0, 1.0)
    if u < 0.75:
        return random_bits(rng, 0, 1022)
    if u < 0.85:
        return rng.uniform(705.0, 709.79)
    if u < 0.93:
        return rng.uniform(-745.2, -705.0)
    if u < 0.96:
        return nudge(rng, rng.choice(_EXP_THRESHOLDS), 64)
    return rng.uniform(-800.0, 800.0)


def _expm1_argument(rng: random.Random) -> float:
    u = rng.random()
    if u < 0.30:
        return rng.uniform(-40.0, 709.78)
    if u < 0.60:
        return rng.uniform(-1.0, 1.0)
    if u < 0.80:
        return random_bits(rng, 0, 1022)
    if u < 0.90:
        return rng.uniform(705.0, 709.79)
    return rng.uniform(-745.0, -40.0)


def _log_argument(rng: random.Random) -> float:
    u = rng.random()
    if u < 0.40:
        return random_bits(rng, 0, 2046, False)
    if u < 0.70:
        return 1.0 + rng.uniform(-1.0, 1.0) * 2.0 ** -rng.randint(1, 52)
    if u < 0.85:
        return rng.uniform(0.5, 2.0)
    if u < 0.90:  # subnormal
        return random_bits(rng, 0, 0, False)
    return rng.uniform(0.0, 100.0)


def _pow_arguments(rng: random.Random) -> tuple[float, float]:
    u = rng.random()
    if u < 0.30:  # results spread over the whole range
        x = 2.0 ** rng.uniform(-60, 60)
        return x, rng.uniform(-1000.0, 1000.0) / max(abs(math.log2(x)), 1e-3)
    if u < 0.45:  # x near 1, large y
        k = rng.randint(1, 52)
        x = 1.0 + rng.uniform(-1.0, 1.0) * 2.0**-k
        return x, rng.uniform(-700.0, 700.0) * 2.0**k
    if u < 0.60:  # negative x, integer y
        y = float(rng.randint(-100, 100))
        magnitude = 2.0 ** (rng.uniform(-1000.0, 1000.0) / max(abs(y), 1.0))
        return -magnitude, y
    if u < 0.70:  # near overflow and underflow
        x = 2.0 ** rng.uniform(-60, 60)
        target = (
            rng.uniform(1020.0, 1024.5) if rng.random() < 0.5 else rng.uniform(-1080.0, -1020.0)
        )
        if x == 1.0:
            x = 2.0
        return x, target / math.log2(x)
    if u < 0.76:
        return rng.uniform(0.0, 10.0), rng.uniform(-10.0, 10.0)
    if u < 0.82:  # load-sensitivity terms: loads, load ratios, exponents near 1
        if rng.random() < 0.5:
            return rng.uniform(1.0, 40.0), rng.uniform(0.8, 1.0)
        return rng.uniform(0.7, 1.3), rng.uniform(0.8, 1.2)
    if u < 0.88:
        return (
            rng.uniform(0.0, 1e3),
            rng.choice((0.5, 2.0, 3.0, -1.0, -2.0, -0.5, 1.0 / 3.0, 1.5, 4.0, 0.25)),
        )
    if u < 0.91:  # subnormal x
        return random_bits(rng, 0, 0), float(rng.randint(-3, 3)) or 0.5
    if u < 0.94:  # integer y, any sign of x
        return signed(rng, 2.0 ** rng.uniform(-40, 40)), float(rng.randint(-25, 25))
    return random_bits(rng, 0, 2046, False), rng.uniform(-2.0, 2.0)


def _tanh_argument(rng: random.Random) -> float:
    u = rng.random()
    if u < 0.30:
        return rng.uniform(-20.0, 20.0)
    if u < 0.60:
        return rng.uniform(-1.0, 1.0)
    if u < 0.80:
        return random_bits(rng, 0, 1028)
    if u < 0.90:
        return random_bits(rng, 0, 990)
    return signed(rng, random_bits(rng, 1027, 2046, False))


GENERATORS = {
    "sin": _trig_argument,
    "cos": _trig_argument,
    "sincos_sin": _trig_argument,
    "sincos_cos": _trig_argument,
    "tan": _trig_argument,
    "atan": _atan_argument,
    "atan2": _atan2_arguments,
    "hypot": _hypot_arguments,
    "exp": _exp_argument,
    "expm1": _expm1_argument,
    "log": _log_argument,
    "pow": _pow_arguments,
    "tanh": _tanh_argument,
}
# Functions sharing arguments use the same stream, so sincos's sine is
# measured on the arguments sin is.
STREAM = {"sincos_sin": "sin", "sincos_cos": "sin", "cos": "sin"}


def arguments(function: str, samples: int, seed: int) -> list[float]:
    """Flat list of samples * arity arguments; the same for the same seed."""
    stream = STREAM.get(function, function)
    rng = random.Random(seed * 1_000_003 + zlib.crc32(stream.encode()))
    generate = GENERATORS[function]
    flat: list[float] = []
    for _ in range(samples):
        value = generate(rng)
        if isinstance(value, tuple):
            flat.extend(value)
        else:
            flat.append(value)
    return flat


# --------------------------------------------------------------------------
# Probe
# --------------------------------------------------------------------------


def run_probe(probe: str, function: str, args: list[float], c_library: bool) -> list[float]:
    data = array.array("d", args)
    if sys.byteorder != "little":
        data.byteswap()
    command = [probe] + (["--c-library"] if c_library else []) + [function]
    out = subprocess.run(command, input=data.tobytes(), stdout=subprocess.PIPE, check=True).stdout
    results = array.array("d")
    results.frombytes(out)
    if sys.byteorder != "little":
        results.byteswap()
    return list(results)


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same(a: float, b: float) -> bool:
    return (math.isnan(a) and math.isnan(b)) or bits(a) == bits(b)


def describe(values) -> str:
    return ", ".join(f"{v!r} ({float.hex(v)})" for v in values)


def check_special_cases(probe: str, function: str, c_library: bool) -> list[str]:
    rows = SPECIAL_CASES[function]
    if not rows:
        return []
    arity = 2 if function in BINARY else 1
    flat = [value for row in rows for value in row[:arity]]
    results = run_probe(probe, function, flat, c_library)
    return [
        f"{function}({describe(row[:arity])}) = {describe([y])}, expected {describe(row[arity:])}"
        for row, y in zip(rows, results)
        if not same(y, row[arity])
    ]


# --------------------------------------------------------------------------
# Commands
# --------------------------------------------------------------------------


def measure_accuracy(options) -> int:
    check_reference_reduction()
    jobs = max(1, options.jobs)
    failures: list[str] = []
    rows = []
    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        for function in options.functions:
            started = time.monotonic()
            arity = 2 if function in BINARY else 1
            args = arguments(function, options.samples, options.seed)
            results = run_probe(options.probe, function, args, options.c_library)
            chunk = max(1, min(20_000, options.samples // (4 * jobs) + 1))
            tasks = [
                (function, args[i * arity : (i + chunk) * arity], results[i : i + chunk], i)
                for i in range(0, len(results), chunk)
            ]
            worst, worst_index, total = -1.0, 0, 0.0
            for chunk_worst, chunk_index, chunk_total in pool.map(_measure, tasks):
                total += chunk_total
                if chunk_worst > worst:
                    worst, worst_index = chunk_worst, chunk_index
            special_failures = check_special_cases(options.probe, function, options.c_library)
            failures += special_failures
            worst_args = args[worst_index * arity : (worst_index + 1) * arity]
            rows.append(
                (
                    function,
                    len(results),
                    worst,
                    total / max(len(results), 1),
                    describe(worst_args),
                    len(SPECIAL_CASES[function]) - len(special_failures),
                    len(SPECIAL_CASES[function]),
                )
            )
            if options.check is not None and worst >= options.check:
                failures.append(
                    f"{function}: max error {worst:.4f} ulp >= {options.check} "
                    f"at {describe(worst_args)}"
                )
            if options.verbose:
                print(
                    f"  {function}: {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True
                )

    mode = "C library" if options.c_library else "portable"
    print(f"maths accuracy ({mode}), seed {options.seed}, references at {REF_PRECISION} bits")
    print(
        f"{'function':<11} {'samples':>8} {'max ulp':>8} {'mean ulp':>9} {'special':>8}"
        "  worst argument"
    )
    for function, n, worst, mean, worst_args, passed, total in rows:
        print(
            f"{function:<11} {n:>8} {worst:>8.4f} {mean:>9.5f} {f'{passed}/{total}':>8}"
            f"  {worst_args}"
        )
    for failure in failures:
        print("FAIL", failure)
    return 1 if options.check is not None and failures else 0


def compare_probes(options) -> int:
    mismatched = 0
    print(f"{'function':<11} {'calls':>8} {'differing':>9}  first difference")
    for function in options.functions:
        arity = 2 if function in BINARY else 1
        args = arguments(function, options.samples, options.seed)
        args += [value for row in SPECIAL_CASES[function] for value in row[:arity]]
        ours = run_probe(options.probe, function, args, options.c_library)
        theirs = run_probe(options.compare_probe, function, args, options.c_library)
        differing = [i for i, (a, b) in enumerate(zip(ours, theirs)) if not same(a, b)]
        first = ""
        if differing:
            i = differing[0]
            first = (
                f"{function}({describe(args[i * arity : (i + 1) * arity])}): "
                f"{describe([ours[i]])} vs {describe([theirs[i]])}"
            )
        mismatched += len(differing)
        print(f"{function:<11} {len(ours):>8} {len(differing):>9}  {first}")
    return 1 if mismatched else 0


def main() -> int:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--probe",
        default=os.path.join(root, "build", "cpp", "tests", "maths", "velqo_maths_probe"),
        help="the velqo_maths_probe program to measure",
    )
    parser.add_argument(
        "--c-library",
        action="store_true",
        help="measure the C library's functions instead of the portable ones",
    )
    parser.add_argument(
        "--samples", type=int, default=1_000_000, help="random arguments per function"
    )
    parser.add_argument("--functions", nargs="+", choices=FUNCTIONS, default=list(FUNCTIONS))
    parser.add_argument("--seed", type=int, default=20260801)
    parser.add_argument(
        "--check",
        type=float,
        metavar="MAX_ULP",
        help="exit 1 if an error reaches MAX_ULP or a special case differs",
    )
    parser.add_argument(
        "--compare-probe",
        metavar="OTHER_PROBE",
        help="compare the bits of two probe builds instead of measuring errors",
    )
    parser.add_argument("--jobs", type=int, default=2, help="processes computing references")
    parser.add_argument("--verbose", action="store_true", help="time per function on stderr")
    options = parser.parse_args()
    if options.compare_probe:
        return compare_probes(options)
    return measure_accuracy(options)


if __name__ == "__main__":
    sys.exit(main())
