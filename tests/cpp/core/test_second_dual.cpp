// Second-order dual numbers: every arithmetic operation and maths-policy
// routine, its value bit-identical to the plain one, its gradient that of
// Dual<N>, and its Hessian against central differences of Dual<N>'s
// gradient, in both maths modes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velqo/dual.hpp"
#include "velqo/dual_maths.hpp"
#include "velqo/maths.hpp"
#include "velqo/second_dual.hpp"

namespace velqo {
namespace {

using portable::detail::magnitude;
using portable::detail::square_root;
using D1 = Dual<2>;
using D2 = SecondDual<2>;

std::uint64_t bits(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// f(x, y) of both inputs, on any value type, at (x, y).
template <class F>
void expect_second_order(const F& f, double x, double y, const std::string& where) {
  const D2 second = f(D2::variable(x, 0), D2::variable(y, 1));
  const D1 first = f(D1::variable(x, 0), D1::variable(y, 1));
  EXPECT_EQ(bits(second.value), bits(f(x, y))) << where;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(second.grad[i], first.grad[i], 1e-15 * std::fmax(1.0, std::fabs(first.grad[i])))
        << where;
  }
  // d grad_i / d v_j by a central difference of the exact gradient.
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = i; j < 2; ++j) {
      const double h = 1e-6 * std::fmax(1.0, std::fabs(j == 0 ? x : y));
      const auto grad_at = [&](double sign) {
        const double xs = j == 0 ? x + sign * h : x;
        const double ys = j == 1 ? y + sign * h : y;
        return f(D1::variable(xs, 0), D1::variable(ys, 1)).grad[i];
      };
      const double differenced = (grad_at(1.0) - grad_at(-1.0)) / (2.0 * h);
      const double exact = second.hess[D2::pair(i, j)];
      EXPECT_NEAR(exact, differenced, 2e-6 * std::fmax(1.0, std::fabs(exact)))
          << where << " d2/d" << i << "d" << j;
    }
  }
}

template <class M>
void expect_every_rule() {
  using DM = DualMaths<M>;
  const auto check = [](const char* name, const auto& f) {
    const double points[][2] = {{0.7, 1.3}, {-1.9, 0.4}, {2.6, -0.8}};
    for (const auto& p : points) {
      expect_second_order(f, p[0], p[1], std::string(name) + " at " + std::to_string(p[0]));
    }
  };
  check("product", [](auto x, auto y) { return x * y * x; });
  check("quotient", [](auto x, auto y) { return (x - 3.0) / (y * y + 0.5) + 2.0 / (x + 4.0); });
  check("sin cos", [](auto x, auto y) { return DM::sin(x * y) + DM::cos(y - x); });
  check("sincos", [](auto x, auto y) {
    const auto sc = DM::sincos(x * y);
    return sc.sin * sc.cos;
  });
  check("tan", [](auto x, auto y) { return DM::tan(0.3 * x * y); });
  check("atan", [](auto x, auto y) { return DM::atan(x * y); });
  check("atan2", [](auto x, auto y) { return DM::atan2(y, x); });
  check("hypot", [](auto x, auto y) { return DM::hypot(x, y); });
  check("pow", [](auto x, auto y) { return DM::pow(x * x + 0.2, y); });
  check("tanh", [](auto x, auto y) { return DM::tanh(x * y); });
  check("log", [](auto x, auto y) { return DM::log(x * x + y * y); });
  check("sqrt", [](auto x, auto y) { return square_root(x * x + y * y); });
  check("magnitude", [](auto x, auto y) { return magnitude(x * y) * x; });
}

TEST(SecondDual, EveryRuleInTheCLibraryMaths) { expect_every_rule<CLibraryMaths>(); }
TEST(SecondDual, EveryRuleInThePortableMaths) { expect_every_rule<PortableMaths>(); }

// Where a first derivative is replaced by a finite value, the curvature is
// 0 too.
TEST(SecondDual, KinksHaveNoCurvature) {
  using DM = DualMaths<PortableMaths>;
  const D2 zero_x = D2::variable(0.0, 0);
  const D2 zero_y = D2::variable(0.0, 1);
  for (const D2& r : {DM::atan2(zero_y, zero_x), DM::hypot(zero_x, zero_y), square_root(zero_x),
                      DM::pow(zero_x, D2(0.5))}) {
    for (double h : r.hess) EXPECT_EQ(h, 0.0);
  }
}

}  // namespace
}  // namespace velqo
