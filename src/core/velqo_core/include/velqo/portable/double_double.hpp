// Error-free transformations and a small double-double arithmetic, the
// building blocks of the portable routines' extra precision. No FMA: the exact
// product uses Dekker's splitting, so results do not depend on the hardware.
// References: T. J. Dekker, "A floating-point technique for extending the
// available precision", Numer. Math. 18 (1971); J.-M. Muller et al.,
// "Handbook of Floating-Point Arithmetic", 2nd ed. (2018), ch. 4 and 14.
#pragma once

#include <cstdint>
#include <cstring>

namespace velqo::portable::detail {

inline std::uint64_t to_bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline double from_bits(std::uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// An unevaluated sum hi + lo with |lo| <= ulp(hi) / 2.
struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;
};

// a + b exactly, for any a and b (Knuth's TwoSum, 6 operations).
inline DoubleDouble two_sum(double a, double b) {
  const double s = a + b;
  const double b_virtual = s - a;
  const double a_virtual = s - b_virtual;
  const double b_round = b - b_virtual;
  const double a_round = a - a_virtual;
  return {s, a_round + b_round};
}

// a + b exactly, when |a| >= |b| or a == 0 (Dekker's FastTwoSum).
inline DoubleDouble fast_two_sum(double a, double b) {
  const double s = a + b;
  const double z = s - a;
  return {s, b - z};
}

// Splits a into hi + lo, each with at most 26 significant bits, so that the
// product of two halves is exact. Valid for |a| < 2^996.
inline DoubleDouble split(double a) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  const double c = kSplitter * a;
  const double hi = c - (c - a);
  return {hi, a - hi};
}

// a * b exactly (Dekker's TwoProduct), barring overflow and underflow of the
// partial products.
inline DoubleDouble two_prod(double a, double b) {
  const double p = a * b;
  const DoubleDouble as = split(a);
  const DoubleDouble bs = split(b);
  const double err = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
  return {p, err};
}

// (a.hi + a.lo) + (b.hi + b.lo), relative error about 2^-104.
inline DoubleDouble dd_add(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble s = two_sum(a.hi, b.hi);
  const DoubleDouble t = two_sum(a.lo, b.lo);
  DoubleDouble r = fast_two_sum(s.hi, s.lo + t.hi);
  r = fast_two_sum(r.hi, r.lo + t.lo);
  return r;
}

// (a.hi + a.lo) * (b.hi + b.lo), relative error about 2^-102.
inline DoubleDouble dd_mul(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble p = two_prod(a.hi, b.hi);
  return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// (a.hi + a.lo) * b.
inline DoubleDouble dd_mul(DoubleDouble a, double b) {
  const DoubleDouble p = two_prod(a.hi, b);
  return fast_two_sum(p.hi, p.lo + a.lo * b);
}

// Splits a into hi + lo exactly, hi keeping the top 26 significant bits (by
// masking the low 27 bits of the fraction) and lo at most 27. Shorter in
// latency than split(), and valid for every finite a.
inline DoubleDouble split_truncated(double a) {
  const double hi = from_bits(to_bits(a) & 0xfffffffff8000000u);
  return {hi, a - hi};
}

// a * b as hi + lo, Dekker's product on truncated halves: only the product of
// the two tails is rounded, so |hi + lo - a b| < 2^-100 |a b|, barring
// overflow and underflow of the partial products.
inline DoubleDouble two_prod_truncated(double a, double b) {
  const double p = a * b;
  const DoubleDouble as = split_truncated(a);
  const DoubleDouble bs = split_truncated(b);
  const double err = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
  return {p, err};
}

}  // namespace velqo::portable::detail
