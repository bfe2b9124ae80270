// The dual numbers and the derivative rule of every maths-policy routine,
// against central differences of the routine itself, in both maths modes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "velqo/dual.hpp"
#include "velqo/dual_maths.hpp"
#include "velqo/maths.hpp"

namespace velqo {
namespace {

using D = Dual<2>;

std::uint64_t bits(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// f'(x) by a central difference at a step near the best for a smooth f.
double central(const std::function<double(double)>& f, double x) {
  const double h = 1e-5 * std::fmax(1.0, std::fabs(x));
  return (f(x + h) - f(x - h)) / (2.0 * h);
}

void expect_close(double exact, double differenced, const std::string& where) {
  EXPECT_NEAR(exact, differenced, 1e-7 * std::fmax(1.0, std::fabs(exact))) << where;
}

// A routine of two arguments (unary ones ignore the second), as a plain
// function of doubles and as a function of duals.
struct Rule {
  const char* name;
  std::function<double(double, double)> plain;
  std::function<D(const D&, const D&)> dual;
  double x[4];  // first arguments to test
  double y;     // the second argument
};

template <class M>
std::vector<Rule> rules() {
  using DM = DualMaths<M>;
  return {
      {"sin",
       [](double x, double) { return M::sin(x); },
       [](const D& x, const D&) { return DM::sin(x); },
       {0.3, -2.0, 7.5, 0.0},
       0.0},
      {"cos",
       [](double x, double) { return M::cos(x); },
       [](const D& x, const D&) { return DM::cos(x); },
       {0.3, -2.0, 7.5, 0.0},
       0.0},
      {"sincos.sin",
       [](double x, double) { return M::sincos(x).sin; },
       [](const D& x, const D&) { return DM::sincos(x).sin; },
       {0.3, -2.0, 7.5, 1.0},
       0.0},
      {"sincos.cos",
       [](double x, double) { return M::sincos(x).cos; },
       [](const D& x, const D&) { return DM::sincos(x).cos; },
       {0.3, -2.0, 7.5, 1.0},
       0.0},
      {"tan",
       [](double x, double) { return M::tan(x); },
       [](const D& x, const D&) { return DM::tan(x); },
       {0.3, -1.2, 0.0, 2.0},
       0.0},
      {"atan",
       [](double x, double) { return M::atan(x); },
       [](const D& x, const D&) { return DM::atan(x); },
       {0.3, -5.0, 0.0, 40.0},
       0.0},
      {"tanh",
       [](double x, double) { return M::tanh(x); },
       [](const D& x, const D&) { return DM::tanh(x); },
       {0.3, -2.0, 0.0, 6.0},
       0.0},
      {"log",
       [](double x, double) { return M::log(x); },
       [](const D& x, const D&) { return DM::log(x); },
       {0.3, 2.0, 1.0, 50.0},
       0.0},
      {"atan2",
       [](double x, double y) { return M::atan2(x, y); },
       [](const D& x, const D& y) { return DM::atan2(x, y); },
       {0.3, -2.0, 0.05, 1.5},
       -0.8},
      {"hypot",
       [](double x, double y) { return M::hypot(x, y); },
       [](const D& x, const D& y) { return DM::hypot(x, y); },
       {0.3, -2.0, 0.0, 1.5},
       -0.8},
      {"pow",
       [](double x, double y) { return M::pow(x, y); },
       [](const D& x, const D& y) { return DM::pow(x, y); },
       {0.3, 2.0, 1.0, 7.0},
       2.5},
      {"x * y",
       [](double x, double y) { return x * y; },
       [](const D& x, const D& y) { return x * y; },
       {0.3, -2.0, 0.0, 7.0},
       -0.8},
      {"x / y",
       [](double x, double y) { return x / y; },
       [](const D& x, const D& y) { return x / y; },
       {0.3, -2.0, 0.0, 7.0},
       -0.8},
      {"x - y",
       [](double x, double y) { return x - y; },
       [](const D& x, const D& y) { return x - y; },
       {0.3, -2.0, 0.0, 7.0},
       -0.8},
      {"1 / x",
       [](double x, double) { return 1.0 / x; },
       [](const D& x, const D&) { return 1.0 / x; },
       {0.3, -2.0, 1.0, 7.0},
       0.0},
      {"|x| y",
       [](double x, double y) { return std::fabs(x) * y; },
       [](const D& x, const D& y) { return magnitude(x) * y; },
       {0.3, -2.0, 1.0, 7.0},
       1.5},
  };
}

// The value is the policy's own bits; each partial derivative agrees with a
// central difference of the policy's routine.
template <class M>
void check_rules() {
  for (const Rule& rule : rules<M>()) {
    for (const double x : rule.x) {
      const D result = rule.dual(D::variable(x, 0), D::variable(rule.y, 1));
      const std::string where = std::string(rule.name) + " at (" + std::to_string(x) + ", " +
                                std::to_string(rule.y) + ") in " + to_string(M::kMode);
      EXPECT_EQ(bits(result.value), bits(rule.plain(x, rule.y))) << where;
      expect_close(result.grad[0], central([&](double t) { return rule.plain(t, rule.y); }, x),
                   where + " d/dx");
      expect_close(result.grad[1], central([&](double t) { return rule.plain(x, t); }, rule.y),
                   where + " d/dy");
    }
  }
}

TEST(DualMaths, EveryRuleAgreesWithCentralDifferences) {
  check_rules<CLibraryMaths>();
  check_rules<PortableMaths>();
}

// Where a routine has no derivative, the finite value the rule states.
TEST(DualMaths, ConventionsWhereThereIsNoDerivative) {
  for (const double zero : {0.0, -0.0}) {
    const D angle = DualMaths<PortableMaths>::atan2(D::variable(0.0, 0), D::variable(zero, 1));
    EXPECT_EQ(angle.grad[0], 0.0);
    EXPECT_EQ(angle.grad[1], 0.0);
    const D length = DualMaths<CLibraryMaths>::hypot(D::variable(zero, 0), D::variable(0.0, 1));
    EXPECT_EQ(length.grad[0], std::signbit(zero) ? -1.0 : 1.0);
    EXPECT_EQ(length.grad[1], 0.0);
  }
  // copysign: x's derivative, flipped where the signs differ, none from s.
  const D flipped = with_sign_of(D::variable(2.0, 0), D::variable(-1.0, 1));
  EXPECT_EQ(flipped.value, -2.0);
  EXPECT_EQ(flipped.grad[0], -1.0);
  EXPECT_EQ(flipped.grad[1], 0.0);
}

// Comparisons compare values; select keeps the derivative of the branch.
TEST(DualMaths, ComparisonsAndSelectFollowTheValues) {
  const D a = D::variable(1.0, 0);
  const D b = D::variable(2.0, 1);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a < 1.5);
  EXPECT_FALSE(2.0 <= a);
  EXPECT_TRUE(a == 1.0);
  const D picked = portable::detail::select(a < b, a, b);
  EXPECT_EQ(picked.grad[0], 1.0);
  EXPECT_EQ(picked.grad[1], 0.0);
  const D constant = portable::detail::splat<D>(3.0);
  EXPECT_EQ(constant.value, 3.0);
  EXPECT_EQ(constant.grad[0], 0.0);
}

}  // namespace
}  // namespace velqo
