// The maths policy over dual numbers (velqo/dual.hpp): DualMaths<M> takes
// every value from the policy M (velqo/maths.hpp), so a step computed on
// duals has the plain step's bits in its value part, and every derivative
// from the routine's rule beside it, its factors computed with M too. Where a
// routine has no derivative the rule names the finite value it uses instead:
//   atan2 at (0, 0): 0 with respect to both arguments;
//   hypot at (0, 0): that of hypot(x, 0) = |x|, i.e. (+1 or -1 by the sign
//     bit of x, 0);
//   pow with x <= 0: 0 with respect to y (log x is not real); at x = 0
//     with y < 1, where the slope is infinite, 0 with respect to x too (a
//     tyre load clamped at 0 is the constant it reads);
//   log at 0: the rule's own -inf or +inf factor is not replaced (no tier
//     takes the log of 0).
// Second-order duals (velqo/second_dual.hpp) follow the same rules, their
// second derivatives 0 where the first are replaced. Plain doubles pass
// straight to M. Header-only, allocation-free, thread-safe.
#pragma once

#include <cstddef>

#include "velqo/dual.hpp"
#include "velqo/maths.hpp"
#include "velqo/second_dual.hpp"
#include "velqo/sin_cos.hpp"

namespace velqo {

template <class M>
struct DualMaths {
  static constexpr Maths kMode = M::kMode;

  template <std::size_t N>
  static Dual<N> sin(const Dual<N>& x) {
    const SinCos<> sc = M::sincos(x.value);
    return dual_detail::scaled(M::sin(x.value), sc.cos, x);
  }
  template <std::size_t N>
  static Dual<N> cos(const Dual<N>& x) {
    const SinCos<> sc = M::sincos(x.value);
    return dual_detail::scaled(M::cos(x.value), -sc.sin, x);
  }
  // sin' = cos, cos' = -sin, from the one pair.
  template <std::size_t N>
  static SinCos<Dual<N>> sincos(const Dual<N>& x) {
    const SinCos<> sc = M::sincos(x.value);
    return {dual_detail::scaled(sc.sin, sc.cos, x), dual_detail::scaled(sc.cos, -sc.sin, x)};
  }
  // tan' = 1 + tan^2.
  template <std::size_t N>
  static Dual<N> tan(const Dual<N>& x) {
    const double t = M::tan(x.value);
    return dual_detail::scaled(t, 1.0 + t * t, x);
  }
  // atan' = 1 / (1 + x^2).
  template <std::size_t N>
  static Dual<N> atan(const Dual<N>& x) {
    return dual_detail::scaled(M::atan(x.value), 1.0 / (1.0 + x.value * x.value), x);
  }
  // d atan2(y, x) = (x dy - y dx) / (x^2 + y^2).
  template <std::size_t N>
  static Dual<N> atan2(const Dual<N>& y, const Dual<N>& x) {
    const double r2 = x.value * x.value + y.value * y.value;
    const double gy = r2 > 0.0 ? x.value / r2 : 0.0;
    const double gx = r2 > 0.0 ? -y.value / r2 : 0.0;
    return dual_detail::combine(M::atan2(y.value, x.value), gy, y, gx, x);
  }
  // d hypot(x, y) = (x dx + y dy) / hypot(x, y).
  template <std::size_t N>
  static Dual<N> hypot(const Dual<N>& x, const Dual<N>& y) {
    const double h = M::hypot(x.value, y.value);
    if (h > 0.0) return dual_detail::combine(h, x.value / h, x, y.value / h, y);
    return dual_detail::combine(h, std::signbit(x.value) ? -1.0 : 1.0, x, 0.0, y);
  }
  // d x^y = y x^(y - 1) dx + x^y log(x) dy, with x^(y - 1) = x^y / x where
  // x is not 0, and the log only for an exponent that carries a derivative
  // (the tiers' exponents are constants): one routine call, not three.
  template <std::size_t N>
  static Dual<N> pow(const Dual<N>& x, const Dual<N>& y) {
    const double p = M::pow(x.value, y.value);
    double gx = 0.0;
    if (y.value == 0.0 || (x.value == 0.0 && y.value < 1.0)) {
      gx = 0.0;
    } else if (x.value != 0.0) {
      gx = y.value * (p / x.value);
    } else {
      gx = y.value * M::pow(x.value, y.value - 1.0);
    }
    const double gy = (x.value > 0.0 && dual_detail::varies(y)) ? p * M::log(x.value) : 0.0;
    return dual_detail::combine(p, gx, x, gy, y);
  }
  // tanh' = 1 - tanh^2.
  template <std::size_t N>
  static Dual<N> tanh(const Dual<N>& x) {
    const double t = M::tanh(x.value);
    return dual_detail::scaled(t, 1.0 - t * t, x);
  }
  // log' = 1 / x.
  template <std::size_t N>
  static Dual<N> log(const Dual<N>& x) {
    return dual_detail::scaled(M::log(x.value), 1.0 / x.value, x);
  }

  // Second order: f'' beside f' (velqo/second_dual.hpp).
  template <std::size_t N>
  static SecondDual<N> sin(const SecondDual<N>& x) {
    const SinCos<> sc = M::sincos(x.value);
    return second_dual_detail::unary(M::sin(x.value), sc.cos, -sc.sin, x);
  }
  template <std::size_t N>
  static SecondDual<N> cos(const SecondDual<N>& x) {
    const SinCos<> sc = M::sincos(x.value);
    return second_dual_detail::unary(M::cos(x.value), -sc.sin, -sc.cos, x);
  }
  template <std::size_t N>
  static SinCos<SecondDual<N>> sincos(const SecondDual<N>& x) {
    const SinCos<> sc = M::sincos(x.value);
    return {second_dual_detail::unary(sc.sin, sc.cos, -sc.sin, x),
            second_dual_detail::unary(sc.cos, -sc.sin, -sc.cos, x)};
  }
  // tan'' = 2 tan (1 + tan^2).
  template <std::size_t N>
  static SecondDual<N> tan(const SecondDual<N>& x) {
    const double t = M::tan(x.value);
    const double g1 = 1.0 + t * t;
    return second_dual_detail::unary(t, g1, 2.0 * t * g1, x);
  }
  // atan'' = -2 x / (1 + x^2)^2.
  template <std::size_t N>
  static SecondDual<N> atan(const SecondDual<N>& x) {
    const double g1 = 1.0 / (1.0 + x.value * x.value);
    return second_dual_detail::unary(M::atan(x.value), g1, -2.0 * x.value * g1 * g1, x);
  }
  // With r2 = x^2 + y^2: d2/dy2 = -2xy / r2^2, d2/dx2 = 2xy / r2^2,
  // d2/dydx = (y^2 - x^2) / r2^2.
  template <std::size_t N>
  static SecondDual<N> atan2(const SecondDual<N>& y, const SecondDual<N>& x) {
    const double r2 = x.value * x.value + y.value * y.value;
    const double value = M::atan2(y.value, x.value);
    if (!(r2 > 0.0)) return second_dual_detail::binary(value, 0.0, 0.0, {}, y, x);
    const double inv_r4 = 1.0 / (r2 * r2);
    const double xy2 = 2.0 * x.value * y.value * inv_r4;
    const double mixed = (y.value * y.value - x.value * x.value) * inv_r4;
    return second_dual_detail::binary(value, x.value / r2, -y.value / r2, {-xy2, mixed, xy2}, y, x);
  }
  // d2/dx2 = y^2 / h^3, d2/dxdy = -xy / h^3, d2/dy2 = x^2 / h^3.
  template <std::size_t N>
  static SecondDual<N> hypot(const SecondDual<N>& x, const SecondDual<N>& y) {
    const double h = M::hypot(x.value, y.value);
    if (!(h > 0.0)) {
      return second_dual_detail::binary(h, std::signbit(x.value) ? -1.0 : 1.0, 0.0, {}, x, y);
    }
    const double inv_h3 = 1.0 / (h * h * h);
    return second_dual_detail::binary(
        h, x.value / h, y.value / h,
        {y.value * y.value * inv_h3, -x.value * y.value * inv_h3, x.value * x.value * inv_h3}, x,
        y);
  }
  // d2/dx2 = y (y - 1) x^(y - 2), d2/dxdy = x^(y - 1) (1 + y log x),
  // d2/dy2 = x^y log^2 x; the replacements of the first order, and at
  // x = 0 a curvature only where x^(y - 2) is finite (y >= 2).
  template <std::size_t N>
  static SecondDual<N> pow(const SecondDual<N>& x, const SecondDual<N>& y) {
    const double p = M::pow(x.value, y.value);
    double gx = 0.0;
    double gxx = 0.0;
    if (y.value == 0.0 || (x.value == 0.0 && y.value < 1.0)) {
      gx = 0.0;
    } else if (x.value != 0.0) {
      gx = y.value * (p / x.value);
      gxx = (y.value - 1.0) * (gx / x.value);
    } else {
      gx = y.value * M::pow(x.value, y.value - 1.0);
      gxx = y.value >= 2.0 ? y.value * (y.value - 1.0) * M::pow(x.value, y.value - 2.0) : 0.0;
    }
    second_dual_detail::Curvature c;
    c.aa = gxx;
    double gy = 0.0;
    if (x.value > 0.0 && second_dual_detail::varies(y)) {
      const double log_x = M::log(x.value);
      gy = p * log_x;
      c.ab = (p / x.value) * (1.0 + y.value * log_x);
      c.bb = gy * log_x;
    }
    return second_dual_detail::binary(p, gx, gy, c, x, y);
  }
  // tanh'' = -2 tanh (1 - tanh^2).
  template <std::size_t N>
  static SecondDual<N> tanh(const SecondDual<N>& x) {
    const double t = M::tanh(x.value);
    const double g1 = 1.0 - t * t;
    return second_dual_detail::unary(t, g1, -2.0 * t * g1, x);
  }
  // log'' = -1 / x^2.
  template <std::size_t N>
  static SecondDual<N> log(const SecondDual<N>& x) {
    const double g1 = 1.0 / x.value;
    return second_dual_detail::unary(M::log(x.value), g1, -g1 * g1, x);
  }

  static double sin(double x) { return M::sin(x); }
  static double cos(double x) { return M::cos(x); }
  static SinCos<> sincos(double x) { return M::sincos(x); }
  static double tan(double x) { return M::tan(x); }
  static double atan(double x) { return M::atan(x); }
  static double atan2(double y, double x) { return M::atan2(y, x); }
  static double hypot(double x, double y) { return M::hypot(x, y); }
  static double pow(double x, double y) { return M::pow(x, y); }
  static double tanh(double x) { return M::tanh(x); }
  static double log(double x) { return M::log(x); }
};

}  // namespace velqo
