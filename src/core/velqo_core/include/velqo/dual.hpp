// Dual numbers for exact first derivatives by forward-mode automatic
// differentiation: a value and its gradient with respect to N chosen inputs,
// carried through the same templated formulas as double and the lanes. The
// value of every operation is the double operation on the values, so the
// value part of a computation is bit-identical to the plain one; the gradient
// follows the usual rules. Comparisons compare values: the branch the plain
// computation takes decides, and its derivative is the one carried.
// Header-only, allocation-free, thread-safe.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "velqo/portable/lanes.hpp"

namespace velqo {

template <std::size_t N>
struct Dual {
  double value = 0.0;
  std::array<double, N> grad{};  // d value / d input i

  Dual() = default;
  // A constant: every derivative 0. Implicit, so that a double of a formula
  // (a parameter, a splat) mixes with duals as it mixes with lanes.
  Dual(double v) : value(v) {}  // NOLINT(google-explicit-constructor)

  // Input i of N, at value v: derivative 1 with respect to itself.
  static Dual variable(double v, std::size_t i) {
    Dual d(v);
    d.grad[i] = 1.0;
    return d;
  }
};

namespace dual_detail {

// value, and grad = ga * a + gb * b elementwise.
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> combine(double value, double ga, const Dual<N>& a, double gb,
                                             const Dual<N>& b) {
  Dual<N> r(value);
  for (std::size_t i = 0; i < N; ++i) r.grad[i] = ga * a.grad[i] + gb * b.grad[i];
  return r;
}

// value, and grad = g * a elementwise (the chain rule of a function of one
// argument with derivative g).
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> scaled(double value, double g, const Dual<N>& a) {
  Dual<N> r(value);
  for (std::size_t i = 0; i < N; ++i) r.grad[i] = g * a.grad[i];
  return r;
}

// Whether any derivative of a is not zero.
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE bool varies(const Dual<N>& a) {
  bool any = false;
  for (std::size_t i = 0; i < N; ++i) any = any || a.grad[i] != 0.0;
  return any;
}

}  // namespace dual_detail

// ---------------------------------------------------------------------------
// Arithmetic: the value rounds as the double operation does.

template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator-(const Dual<N>& a) {
  return dual_detail::scaled(-a.value, -1.0, a);
}

template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator+(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.value + b.value);
  for (std::size_t i = 0; i < N; ++i) r.grad[i] = a.grad[i] + b.grad[i];
  return r;
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator+(const Dual<N>& a, double b) {
  Dual<N> r = a;
  r.value = a.value + b;
  return r;
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator+(double a, const Dual<N>& b) {
  Dual<N> r = b;
  r.value = a + b.value;
  return r;
}

template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator-(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.value - b.value);
  for (std::size_t i = 0; i < N; ++i) r.grad[i] = a.grad[i] - b.grad[i];
  return r;
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator-(const Dual<N>& a, double b) {
  Dual<N> r = a;
  r.value = a.value - b;
  return r;
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator-(double a, const Dual<N>& b) {
  return dual_detail::scaled(a - b.value, -1.0, b);
}

template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator*(const Dual<N>& a, const Dual<N>& b) {
  return dual_detail::combine(a.value * b.value, b.value, a, a.value, b);
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator*(const Dual<N>& a, double b) {
  return dual_detail::scaled(a.value * b, b, a);
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator*(double a, const Dual<N>& b) {
  return dual_detail::scaled(a * b.value, a, b);
}

// (a / b)' = (a' - (a / b) b') / b.
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator/(const Dual<N>& a, const Dual<N>& b) {
  const double q = a.value / b.value;
  const double inv_b = 1.0 / b.value;
  return dual_detail::combine(q, inv_b, a, -q * inv_b, b);
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator/(const Dual<N>& a, double b) {
  return dual_detail::scaled(a.value / b, 1.0 / b, a);
}
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> operator/(double a, const Dual<N>& b) {
  const double q = a / b.value;
  return dual_detail::scaled(q, -q / b.value, b);
}

// ---------------------------------------------------------------------------
// Comparisons: of values only, as the plain computation makes them.

#define VELQO_DUAL_COMPARISON(op)                                                     \
  template <std::size_t N>                                                            \
  VELQO_PORTABLE_ALWAYS_INLINE bool operator op(const Dual<N>& a, const Dual<N>& b) { \
    return a.value op b.value;                                                        \
  }                                                                                   \
  template <std::size_t N>                                                            \
  VELQO_PORTABLE_ALWAYS_INLINE bool operator op(const Dual<N>& a, double b) {         \
    return a.value op b;                                                              \
  }                                                                                   \
  template <std::size_t N>                                                            \
  VELQO_PORTABLE_ALWAYS_INLINE bool operator op(double a, const Dual<N>& b) {         \
    return a op b.value;                                                              \
  }
VELQO_DUAL_COMPARISON(<)
VELQO_DUAL_COMPARISON(>)
VELQO_DUAL_COMPARISON(<=)
VELQO_DUAL_COMPARISON(>=)
VELQO_DUAL_COMPARISON(==)
VELQO_DUAL_COMPARISON(!=)
#undef VELQO_DUAL_COMPARISON

// ---------------------------------------------------------------------------
// The value-type helpers of velqo/portable/lanes.hpp, found by
// argument-dependent lookup. select and splat are the generic ones (a bool
// mask, a constant).

// |x|: the derivative of the side of zero the sign bit is on (+1 for +0,
// -1 for -0).
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> magnitude(const Dual<N>& x) {
  return dual_detail::scaled(std::fabs(x.value), std::signbit(x.value) ? -1.0 : 1.0, x);
}

// |x| with the sign of s: x's derivative, negated where the signs differ;
// none with respect to s (a step at s = 0, where the side s is on decides).
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> with_sign_of(const Dual<N>& x, const Dual<N>& s) {
  const bool flip = std::signbit(x.value) != std::signbit(s.value);
  return dual_detail::scaled(std::copysign(x.value, s.value), flip ? -1.0 : 1.0, x);
}

// sqrt(x): 1 / (2 sqrt(x)); at 0, where that is infinite, 0 (the side of a
// floor at 0 that a formula keeps its argument on).
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE Dual<N> square_root(const Dual<N>& x) {
  const double root = std::sqrt(x.value);
  return dual_detail::scaled(root, root > 0.0 ? 0.5 / root : 0.0, x);
}

// The value part, and the value for a plain double.
inline double value_of(double x) { return x; }
template <std::size_t N>
VELQO_PORTABLE_ALWAYS_INLINE double value_of(const Dual<N>& x) {
  return x.value;
}

namespace portable::detail {

// One value with a bool mask, as double: the formulas take the scalar path.
template <std::size_t N>
struct ValueTraits<Dual<N>> {
  using Mask = bool;
  using Bits = std::uint64_t;
  static constexpr std::size_t kWidth = 1;
};

}  // namespace portable::detail
}  // namespace velqo
