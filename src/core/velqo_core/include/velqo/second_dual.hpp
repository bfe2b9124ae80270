// Second-order dual numbers for exact Hessians by forward mode: a value, its
// gradient with respect to N chosen inputs and its Hessian (the upper
// triangle, row after row), carried through the same templated formulas as
// double, the lanes and Dual<N> (velqo/dual.hpp). This is the truncated
// second-order Taylor expansion a dual of duals carries, without its
// repeated mixed terms: d2/didj is stored once. As for Dual<N>, the value of
// every operation is the double operation on the values (bit-identical to
// the plain computation), comparisons compare values, and the branch the
// plain computation takes is the one differentiated.
//
// The chain rules, for f(a) and g(a, b):
//   f:  grad_i = f' a_i,   hess_ij = f' a_ij + f'' a_i a_j;
//   g:  grad_i = ga a_i + gb b_i,
//       hess_ij = ga a_ij + gb b_ij + gaa a_i a_j
//                 + gab (a_i b_j + a_j b_i) + gbb b_i b_j.
// A number that carries no derivative at all (a constant, and what is made
// of constants alone) says so, so that the many operations on parameters
// and constants cost no more than on doubles: a shortcut of the work, not of
// the result. Header-only, allocation-free, thread-safe.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "velqo/portable/lanes.hpp"

namespace velqo {

template <std::size_t N>
struct SecondDual {
  static constexpr std::size_t kPairs = N * (N + 1) / 2;
  double value = 0.0;
  std::array<double, N> grad{};       // d value / d input i
  std::array<double, kPairs> hess{};  // d2 value / d input i d input j, i <= j
  bool carries = false;               // false: every derivative is 0

  SecondDual() = default;
  // A constant: every derivative 0 (implicit, as Dual's).
  SecondDual(double v) : value(v) {}  // NOLINT(google-explicit-constructor)

  static SecondDual variable(double v, std::size_t i) {
    SecondDual d(v);
    d.grad[i] = 1.0;
    d.carries = true;
    return d;
  }

  // Where d2/didj (i <= j) is stored.
  static constexpr std::size_t pair(std::size_t i, std::size_t j) {
    return i * (2 * N + 1 - i) / 2 + (j - i);
  }
};

namespace second_dual_detail {

// f(a) with f' = g1, f'' = 0.
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> scaled(double value, double g1, const SecondDual<N>& a) {
  SecondDual<N> r(value);
  if (!a.carries) return r;
  r.carries = true;
  for (std::size_t i = 0; i < N; ++i) r.grad[i] = g1 * a.grad[i];
  for (std::size_t k = 0; k < SecondDual<N>::kPairs; ++k) r.hess[k] = g1 * a.hess[k];
  return r;
}

// f(a) with f' = g1, f'' = g2.
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> unary(double value, double g1, double g2,
                                                 const SecondDual<N>& a) {
  SecondDual<N> r(value);
  if (!a.carries) return r;
  r.carries = true;
  for (std::size_t i = 0; i < N; ++i) r.grad[i] = g1 * a.grad[i];
  std::size_t k = 0;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i; j < N; ++j, ++k) {
      r.hess[k] = g1 * a.hess[k] + g2 * (a.grad[i] * a.grad[j]);
    }
  }
  return r;
}

// The second partial derivatives of g(a, b).
struct Curvature {
  double aa = 0.0;
  double ab = 0.0;
  double bb = 0.0;
};

// g(a, b) with partials ga, gb and curvature c.
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> binary(double value, double ga, double gb, Curvature c,
                                                  const SecondDual<N>& a, const SecondDual<N>& b) {
  if (!b.carries) return unary(value, ga, c.aa, a);
  if (!a.carries) return unary(value, gb, c.bb, b);
  SecondDual<N> r(value);
  r.carries = true;
  for (std::size_t i = 0; i < N; ++i) r.grad[i] = ga * a.grad[i] + gb * b.grad[i];
  std::size_t k = 0;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i; j < N; ++j, ++k) {
      const double cross = a.grad[i] * b.grad[j] + a.grad[j] * b.grad[i];
      r.hess[k] = ga * a.hess[k] + gb * b.hess[k] + c.aa * (a.grad[i] * a.grad[j]) + c.ab * cross +
                  c.bb * (b.grad[i] * b.grad[j]);
    }
  }
  return r;
}

template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE bool varies(const SecondDual<N>& a) {
  if (!a.carries) return false;
  bool any = false;
  for (std::size_t i = 0; i < N; ++i) any = any || a.grad[i] != 0.0;
  return any;
}

}  // namespace second_dual_detail

// ---------------------------------------------------------------------------
// Arithmetic: the value rounds as the double operation does.

template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator-(const SecondDual<N>& a) {
  return second_dual_detail::scaled(-a.value, -1.0, a);
}

template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator+(const SecondDual<N>& a,
                                                     const SecondDual<N>& b) {
  if (!b.carries) return a + b.value;
  if (!a.carries) return a.value + b;
  SecondDual<N> r(a.value + b.value);
  r.carries = true;
  for (std::size_t i = 0; i < N; ++i) r.grad[i] = a.grad[i] + b.grad[i];
  for (std::size_t k = 0; k < SecondDual<N>::kPairs; ++k) r.hess[k] = a.hess[k] + b.hess[k];
  return r;
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator+(const SecondDual<N>& a, double b) {
  SecondDual<N> r = a;
  r.value = a.value + b;
  return r;
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator+(double a, const SecondDual<N>& b) {
  SecondDual<N> r = b;
  r.value = a + b.value;
  return r;
}

template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator-(const SecondDual<N>& a,
                                                     const SecondDual<N>& b) {
  if (!b.carries) return a - b.value;
  if (!a.carries) return a.value - b;
  SecondDual<N> r(a.value - b.value);
  r.carries = true;
  for (std::size_t i = 0; i < N; ++i) r.grad[i] = a.grad[i] - b.grad[i];
  for (std::size_t k = 0; k < SecondDual<N>::kPairs; ++k) r.hess[k] = a.hess[k] - b.hess[k];
  return r;
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator-(const SecondDual<N>& a, double b) {
  SecondDual<N> r = a;
  r.value = a.value - b;
  return r;
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator-(double a, const SecondDual<N>& b) {
  return second_dual_detail::scaled(a - b.value, -1.0, b);
}

// (ab)_ij = a b_ij + b a_ij + a_i b_j + a_j b_i.
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator*(const SecondDual<N>& a,
                                                     const SecondDual<N>& b) {
  if (!b.carries) return a * b.value;
  if (!a.carries) return a.value * b;
  SecondDual<N> r(a.value * b.value);
  r.carries = true;
  for (std::size_t i = 0; i < N; ++i) r.grad[i] = b.value * a.grad[i] + a.value * b.grad[i];
  std::size_t k = 0;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i; j < N; ++j, ++k) {
      r.hess[k] = b.value * a.hess[k] + a.value * b.hess[k] +
                  (a.grad[i] * b.grad[j] + a.grad[j] * b.grad[i]);
    }
  }
  return r;
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator*(const SecondDual<N>& a, double b) {
  return second_dual_detail::scaled(a.value * b, b, a);
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator*(double a, const SecondDual<N>& b) {
  return second_dual_detail::scaled(a * b.value, a, b);
}

// q = a / b: dq/da = 1/b, dq/db = -q/b, d2q/dadb = -1/b^2, d2q/db2 = 2q/b^2.
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator/(const SecondDual<N>& a,
                                                     const SecondDual<N>& b) {
  if (!b.carries) return a / b.value;
  const double q = a.value / b.value;
  const double inv_b = 1.0 / b.value;
  const double inv_b2 = inv_b * inv_b;
  return second_dual_detail::binary(q, inv_b, -q * inv_b, {0.0, -inv_b2, 2.0 * q * inv_b2}, a, b);
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator/(const SecondDual<N>& a, double b) {
  return second_dual_detail::scaled(a.value / b, 1.0 / b, a);
}
// (c / b)' = -q / b, (c / b)'' = 2 q / b^2.
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> operator/(double a, const SecondDual<N>& b) {
  const double q = a / b.value;
  return second_dual_detail::unary(q, -q / b.value, 2.0 * q / (b.value * b.value), b);
}

// ---------------------------------------------------------------------------
// Comparisons: of values only, as the plain computation makes them.

#define VELQO_SECOND_DUAL_COMPARISON(op)                                                          \
  template <std::size_t N>                                                                        \
  VELQO_PORTABLE_ALWAYS_INLINE bool operator op(const SecondDual<N>& a, const SecondDual<N>& b) { \
    return a.value op b.value;                                                                    \
  }                                                                                               \
  template <std::size_t N>                                                                        \
  VELQO_PORTABLE_ALWAYS_INLINE bool operator op(const SecondDual<N>& a, double b) {               \
    return a.value op b;                                                                          \
  }                                                                                               \
  template <std::size_t N>                                                                        \
  VELQO_PORTABLE_ALWAYS_INLINE bool operator op(double a, const SecondDual<N>& b) {               \
    return a op b.value;                                                                          \
  }
VELQO_SECOND_DUAL_COMPARISON(<)
VELQO_SECOND_DUAL_COMPARISON(>)
VELQO_SECOND_DUAL_COMPARISON(<=)
VELQO_SECOND_DUAL_COMPARISON(>=)
VELQO_SECOND_DUAL_COMPARISON(==)
VELQO_SECOND_DUAL_COMPARISON(!=)
#undef VELQO_SECOND_DUAL_COMPARISON

// ---------------------------------------------------------------------------
// The value-type helpers, by the conventions of Dual<N>'s.

template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> magnitude(const SecondDual<N>& x) {
  return second_dual_detail::scaled(std::fabs(x.value), std::signbit(x.value) ? -1.0 : 1.0, x);
}

template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> with_sign_of(const SecondDual<N>& x,
                                                        const SecondDual<N>& s) {
  const bool flip = std::signbit(x.value) != std::signbit(s.value);
  return second_dual_detail::scaled(std::copysign(x.value, s.value), flip ? -1.0 : 1.0, x);
}

// sqrt' = 1 / (2 r), sqrt'' = -1 / (4 r^3); both 0 at 0.
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE SecondDual<N> square_root(const SecondDual<N>& x) {
  const double root = std::sqrt(x.value);
  if (!(root > 0.0)) return second_dual_detail::unary(root, 0.0, 0.0, x);
  const double g1 = 0.5 / root;
  return second_dual_detail::unary(root, g1, -0.5 * g1 / x.value, x);
}

template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE double value_of(const SecondDual<N>& x) {
  return x.value;
}

namespace portable::detail {

template <std::size_t N>
struct ValueTraits<SecondDual<N>> {
  using Mask = bool;
  using Bits = std::uint64_t;
  static constexpr std::size_t kWidth = 1;
};

}  // namespace portable::detail
}  // namespace velqo
