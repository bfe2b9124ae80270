// Portable exp, expm1, log, pow and tanh: the special values of C99 Annex F bit
// for bit, correctly rounded known values, exact powers, and the joins between
// the routines' argument ranges. The accuracy over random arguments is measured
// against mpmath by scripts/maths_accuracy.py (the maths_accuracy test).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "velqo/portable_maths.hpp"

namespace {

namespace vp = velqo::portable;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();
constexpr double kMaxSub = kMinNormal - kMinSub;

std::uint64_t bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Equal bit patterns, or both NaN.
::testing::AssertionResult same(double actual, double expected) {
  if ((std::isnan(actual) && std::isnan(expected)) || bits(actual) == bits(expected)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << std::hexfloat << actual << ", expected " << expected;
}

struct UnaryCase {
  const char* name;
  double (*function)(double);
  double x;
  double expected;
};

double exp_of(double x) { return vp::exp(x); }
double expm1_of(double x) { return vp::expm1(x); }
double log_of(double x) { return vp::log(x); }
double tanh_of(double x) { return vp::tanh(x); }

// Special values, then correctly rounded results whose exact value lies at
// least 0.1 ulp from a rounding boundary (so any error below 0.6 ulp rounds
// them right); the references come from mpmath.
const UnaryCase kUnaryCases[] = {
    {"exp", exp_of, 0.0, 1.0},
    {"exp", exp_of, -0.0, 1.0},
    {"exp", exp_of, kInf, kInf},
    {"exp", exp_of, -kInf, 0.0},
    {"exp", exp_of, kNaN, kNaN},
    {"exp", exp_of, kMinSub, 1.0},
    {"exp", exp_of, -kMinSub, 1.0},
    {"exp", exp_of, 709.79, kInf},
    {"exp", exp_of, kMax, kInf},
    {"exp", exp_of, -745.2, 0.0},
    {"exp", exp_of, -kMax, 0.0},
    {"exp", exp_of, -745.0, kMinSub},
    {"exp", exp_of, -740.0, 85 * kMinSub},
    {"exp", exp_of, -708.5, 0x0.e6cf6d08897acp-1022},
    {"exp", exp_of, 709.78, 0x1.fe9ce5c4c52b4p+1023},
    {"exp", exp_of, 1.0, 0x1.5bf0a8b145769p+1},
    {"exp", exp_of, -1.0, 0x1.78b56362cef38p-2},
    {"exp", exp_of, 10.0, 0x1.5829dcf950560p+14},
    {"exp", exp_of, 100.0, 0x1.3494a9b171bf5p+144},

    {"expm1", expm1_of, 0.0, 0.0},
    {"expm1", expm1_of, -0.0, -0.0},
    {"expm1", expm1_of, kInf, kInf},
    {"expm1", expm1_of, -kInf, -1.0},
    {"expm1", expm1_of, kNaN, kNaN},
    {"expm1", expm1_of, kMinSub, kMinSub},
    {"expm1", expm1_of, -kMaxSub, -kMaxSub},
    {"expm1", expm1_of, 1e-300, 1e-300},
    {"expm1", expm1_of, 710.0, kInf},
    {"expm1", expm1_of, -40.0, -1.0},
    {"expm1", expm1_of, -kMax, -1.0},
    {"expm1", expm1_of, 1e-5, 0x1.4f8bc681cdfb6p-17},
    {"expm1", expm1_of, -0.1, -0x1.85c933156a62cp-4},
    {"expm1", expm1_of, 1.0, 0x1.b7e151628aed3p+0},

    {"log", log_of, 1.0, 0.0},
    {"log", log_of, 0.0, -kInf},
    {"log", log_of, -0.0, -kInf},
    {"log", log_of, kInf, kInf},
    {"log", log_of, kNaN, kNaN},
    {"log", log_of, -1.0, kNaN},
    {"log", log_of, -kMinSub, kNaN},
    {"log", log_of, -kInf, kNaN},
    {"log", log_of, kMinSub, -0x1.74385446d71c3p+9},
    {"log", log_of, kMaxSub, -0x1.6232bdd7abcd2p+9},
    {"log", log_of, kMax, 0x1.62e42fefa39efp+9},
    {"log", log_of, 2.0, 0x1.62e42fefa39efp-1},
    {"log", log_of, 3.0, 0x1.193ea7aad030bp+0},
    {"log", log_of, 0.1, -0x1.26bb1bbb55515p+1},
    {"log", log_of, 1e300, 0x1.5963447f87fb5p+9},
    {"log", log_of, 1.0 + 0x1p-40, 0x1.ffffffffff000p-41},

    {"tanh", tanh_of, 0.0, 0.0},
    {"tanh", tanh_of, -0.0, -0.0},
    {"tanh", tanh_of, kInf, 1.0},
    {"tanh", tanh_of, -kInf, -1.0},
    {"tanh", tanh_of, kNaN, kNaN},
    {"tanh", tanh_of, kMinSub, kMinSub},
    {"tanh", tanh_of, -kMaxSub, -kMaxSub},
    {"tanh", tanh_of, 1e-300, 1e-300},
    {"tanh", tanh_of, 19.1, 1.0},
    {"tanh", tanh_of, -kMax, -1.0},
    {"tanh", tanh_of, 0.1, 0x1.983d7795f413ap-4},
    {"tanh", tanh_of, 0.5, 0x1.d9353d7568af3p-2},
    {"tanh", tanh_of, 1.25, 0x1.b2523bb6b2deep-1},
    {"tanh", tanh_of, 2.0, 0x1.ed9505e1bc3d4p-1},
    {"tanh", tanh_of, -5.0, -0x1.fff419668df11p-1},
};

TEST(PortableExponential, UnaryCasesAreExact) {
  for (const UnaryCase& c : kUnaryCases) {
    EXPECT_TRUE(same(c.function(c.x), c.expected)) << c.name << "(" << std::hexfloat << c.x << ")";
  }
}

struct PowCase {
  double x;
  double y;
  double expected;
};

// pow's special values in the order of C99 Annex F, then exact and known
// results, overflow and underflow with the sign of odd exponents.
const PowCase kPowCases[] = {
    {kNaN, 0.0, 1.0},  // y = +-0: 1 for every x
    {-kInf, -0.0, 1.0},
    {-0.0, 0.0, 1.0},
    {1.0, kNaN, 1.0},  // x = 1: 1 for every y
    {1.0, -kInf, 1.0},
    {-1.0, kInf, 1.0},
    {-1.0, -kInf, 1.0},
    {0.0, -3.0, kInf},  // zero base
    {-0.0, -3.0, -kInf},
    {-0.0, -2.0, kInf},
    {-0.0, -0.5, kInf},
    {-0.0, -kInf, kInf},
    {0.0, 3.0, 0.0},
    {-0.0, 3.0, -0.0},
    {-0.0, 2.0, 0.0},
    {-0.0, 0.5, 0.0},
    {-0.0, kInf, 0.0},
    {-2.0, 0.5, kNaN},  // negative base, non-integer exponent
    {-1.0, 1.5, kNaN},
    {-kMax, -0.5, kNaN},
    {0.5, -kInf, kInf},  // infinite exponent
    {-0.5, kInf, 0.0},
    {-2.0, -kInf, 0.0},
    {1.0 + 0x1p-52, kInf, kInf},
    {-kInf, -3.0, -0.0},  // infinite base
    {-kInf, -2.0, 0.0},
    {-kInf, 3.0, -kInf},
    {-kInf, 0.5, kInf},
    {kInf, -0.5, 0.0},
    {kInf, kMinSub, kInf},
    {kNaN, 1.0, kNaN},
    {2.0, kNaN, kNaN},
    {0.0, kNaN, kNaN},
    {-2.0, 3.0, -8.0},  // exact
    {-2.0, -3.0, -0.125},
    {4.0, 0.5, 2.0},
    {-1.0, 0x1p53 - 1.0, -1.0},
    {-1.0, kMax, 1.0},
    {kMinSub, 0.5, 0x1p-537},
    {-0.5, 1073.0, -2.0 * kMinSub},
    {-1.5, 7.0, -0x1.116p+4},
    {10.0, 0.93, 0x1.105d3a6413754p+3},  // known
    {0.8, 0.97, 0x1.9c59e758dba25p-1},
    {2.0, 0.5, 0x1.6a09e667f3bcdp+0},
    {1.0000001, 1e9, 0x1.349445c228792p+144},
    {2.0, 1024.0, kInf},  // overflow and underflow
    {-2.0, 1025.0, -kInf},
    {-kMinSub, -1.0, -kInf},
    {-kMinSub, 3.0, -0.0},
    {0.5, 1100.0, 0.0},
    {1.0 + 0x1p-52, 0x1p64, kInf},
    {1.0 - 0x1p-53, 0x1p64, 0.0},
    {-1.0 - 0x1p-52, -0x1p64, 0.0},
};

TEST(PortableExponential, PowCasesAreExact) {
  for (const PowCase& c : kPowCases) {
    EXPECT_TRUE(same(vp::pow(c.x, c.y), c.expected))
        << "pow(" << std::hexfloat << c.x << ", " << c.y << ")";
  }
}

// Every power of two, normal or subnormal, is exact: pow(2, k) and exp(k ln2)'s
// scaling cover the whole exponent range.
TEST(PortableExponential, PowersOfTwoAreExact) {
  for (int k = -1074; k <= 1023; ++k) {
    const double expected = std::ldexp(1.0, k);
    ASSERT_TRUE(same(vp::pow(2.0, k), expected)) << "k = " << k;
    ASSERT_TRUE(same(vp::pow(0.5, -k), expected)) << "k = " << k;
  }
}

// The routines switch methods at a few arguments; across each switch the
// results must not step backwards (all five functions are increasing).
TEST(PortableExponential, MonotonicAcrossMethodSwitches) {
  const struct {
    const char* name;
    double (*function)(double);
    double at;
  } switches[] = {
      {"exp", exp_of, 708.0},        {"exp", exp_of, -700.0},      {"expm1", expm1_of, 0.125},
      {"expm1", expm1_of, -0.125},   {"expm1", expm1_of, 0x1p-54}, {"log", log_of, 1.0 - 0x1p-10},
      {"log", log_of, 1.0 + 0x1p-9}, {"log", log_of, kMinNormal},  {"tanh", tanh_of, 0.125},
      {"tanh", tanh_of, 1.25},       {"tanh", tanh_of, 19.1},      {"tanh", tanh_of, 0x1p-27},
  };
  for (const auto& s : switches) {
    double x = s.at;
    for (int i = 0; i < 64; ++i) x = std::nextafter(x, -kInf);
    double previous = s.function(x);
    for (int i = 0; i < 128; ++i) {
      x = std::nextafter(x, kInf);
      const double value = s.function(x);
      ASSERT_GE(value, previous) << s.name << " at " << std::hexfloat << x;
      previous = value;
    }
  }
}

TEST(PortableExponential, OddAndNegativeBases) {
  for (double x : {0.3, 1.7, 12.5, 1e-200}) {
    EXPECT_TRUE(same(vp::tanh(-x), -vp::tanh(x))) << x;
    EXPECT_TRUE(same(vp::pow(-x, 3.0), -vp::pow(x, 3.0))) << x;
    EXPECT_TRUE(same(vp::pow(-x, -4.0), vp::pow(x, -4.0))) << x;
  }
}

}  // namespace
