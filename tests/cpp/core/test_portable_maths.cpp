// The portable trigonometric routines: C99 special cases bit for bit, known
// values (the correctly rounded results, from mpmath at 300 bits), and the
// identities the callers rely on. The error over the whole double range is
// measured by scripts/maths_accuracy.py (ctest -L maths).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "velqo/portable_maths.hpp"

namespace {

namespace vp = velqo::portable;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();
constexpr double kMinNormal = std::numeric_limits<double>::min();
// Pi rounded to double, which falls short of true pi by about 0x1.1a62633145c07p-53. Halving only
// lowers the exponent, so kHalfPi and kQuarterPi carry the same digits and the same relative
// error, and kThreeQuarterPi is exactly 3 * kQuarterPi.
constexpr double kPi = 0x1.921fb54442d18p+1;
constexpr double kHalfPi = 0x1.921fb54442d18p+0;
constexpr double kQuarterPi = 0x1.921fb54442d18p-1;
constexpr double kThreeQuarterPi = 0x1.2d97c7f3321d2p+1;
// The double closest to a multiple of pi/2: the hardest case of the reduction.
constexpr double kNearHalfPiMultiple = 0x1.6ac5b262ca1ffp+849;

// Copies the representation with memcpy, since reading a double through an integer pointer would
// be undefined behaviour. Comparing these integers separates 0.0 from -0.0, which == treats as
// equal.
std::uint64_t bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Bit equality, any NaN matching any NaN; the message shows both in hex.
::testing::AssertionResult same_bits(double actual, double expected) {
  // The NaN test comes first because NaNs can differ in sign and payload, so their bits need not
  // agree. For the rest a sign of zero counts: 0.0 where a table expects -0.0 is a failure.
  if ((std::isnan(actual) && std::isnan(expected)) || bits(actual) == bits(expected)) {
    return ::testing::AssertionSuccess();
  }
  // A double in %a takes about 24 characters at most, so two of them with the fixed words need
  // roughly 64 of the 96 bytes.
  char text[96];
  std::snprintf(text, sizeof text, "got %a, expected %a", actual, expected);
  return ::testing::AssertionFailure() << text;
}

struct UnaryCase {
  const char* function;
  double (*f)(double);
  double x;
  double expected;
};

// a and b go to f in that order, so in an atan2 row a is y and b is x: {0.0, -1.0, kPi} means
// atan2(0.0, -1.0).
struct BinaryCase {
  const char* function;
  double (*f)(double, double);
  double a;
  double b;
  double expected;
};

// The library routines also accept lane types, so these wrappers pin the double version and give
// the tables one plain function pointer type.
double sin_of(double x) { return vp::sin(x); }
double cos_of(double x) { return vp::cos(x); }
double tan_of(double x) { return vp::tan(x); }
double atan_of(double x) { return vp::atan(x); }
double atan2_of(double y, double x) { return vp::atan2(y, x); }
double hypot_of(double x, double y) { return vp::hypot(x, y); }

// The rows near multiples of pi/2 test how much of pi the reduction carries. sin(kPi) must return
// the gap between kPi and true pi, 0x1.1a62633145c07p-53, where a reduction by the rounded kPi
// alone would give 0. cos(kHalfPi) is half that gap, and tan(kHalfPi) is its reciprocal, about
// 1.6e16. For tiny x the cubic term lies far below the last bit, so sin, tan and atan must return
// x itself, subnormals included.
const UnaryCase kUnaryCases[] = {
    // Special cases: signed zeros, infinities, NaN, tiny arguments.
    {"sin", sin_of, 0.0, 0.0},
    {"sin", sin_of, -0.0, -0.0},
    {"sin", sin_of, kInf, kNaN},
    {"sin", sin_of, -kInf, kNaN},
    {"sin", sin_of, kNaN, kNaN},
    {"sin", sin_of, -kMinSub, -kMinSub},
    {"sin", sin_of, kMinNormal, kMinNormal},
    {"cos", cos_of, 0.0, 1.0},
    {"cos", cos_of, -0.0, 1.0},
    {"cos", cos_of, kInf, kNaN},
    {"cos", cos_of, kNaN, kNaN},
    {"cos", cos_of, kMinSub, 1.0},
    {"tan", tan_of, 0.0, 0.0},
    {"tan", tan_of, -0.0, -0.0},
    {"tan", tan_of, -kInf, kNaN},
    {"tan", tan_of, kNaN, kNaN},
    {"tan", tan_of, kMinSub, kMinSub},
    {"atan", atan_of, 0.0, 0.0},
    {"atan", atan_of, -0.0, -0.0},
    {"atan", atan_of, kInf, kHalfPi},
    {"atan", atan_of, -kInf, -kHalfPi},
    {"atan", atan_of, kNaN, kNaN},
    {"atan", atan_of, -kMinSub, -kMinSub},
    {"atan", atan_of, kMax, kHalfPi},
    // Known values, correctly rounded: ordinary, near a multiple of pi/2,
    // Payne-Hanek arguments up to the largest doubles.
    {"sin", sin_of, 1.0, 0x1.aed548f090ceep-1},
    {"sin", sin_of, -2.0, -0x1.d18f6ead1b446p-1},
    {"sin", sin_of, kPi, 0x1.1a62633145c07p-53},
    {"sin", sin_of, 1e22, -0x1.b453ab76bf397p-1},
    {"sin", sin_of, 1.7e308, -0x1.30c567d277075p-1},
    {"cos", cos_of, 0.5, 0x1.c1528065b7d50p-1},
    {"cos", cos_of, kHalfPi, 0x1.1a62633145c07p-54},
    {"cos", cos_of, kNearHalfPiMultiple, -0x1.14ae72e6ba22fp-61},
    {"cos", cos_of, 1e6, 0x1.df9df9906d32cp-1},
    {"tan", tan_of, 1.0, 0x1.8eb245cbee3a6p+0},
    {"tan", tan_of, -1.5, -0x1.c33ed50b88777p+3},
    {"tan", tan_of, kHalfPi, 0x1.d02967c31cdb5p+53},
    {"tan", tan_of, kNearHalfPiMultiple, -0x1.d9ba9a7975636p+60},
    {"atan", atan_of, 0.5, 0x1.dac670561bb4fp-2},
    {"atan", atan_of, 1.0, kQuarterPi},
    {"atan", atan_of, 10.0, 0x1.789bd2c160054p+0},
    {"atan", atan_of, 1e-5, 0x1.4f8b588e06854p-17},
};

// With y zero, the sign of x, even of a zero x, chooses between 0 and pi, and the sign of y
// becomes the sign of the result. The scaled 3-4-5 hypot rows fail if the squares are formed
// directly: those of 3 * kMinSub and 4 * kMinSub underflow to 0, and those near 0x1p1021 overflow,
// although 5 * 0x1p1021 is still finite.
const BinaryCase kBinaryCases[] = {
    // atan2(y, x): every sign and zero/infinity combination.
    {"atan2", atan2_of, 0.0, -0.0, kPi},
    {"atan2", atan2_of, -0.0, -0.0, -kPi},
    {"atan2", atan2_of, 0.0, 0.0, 0.0},
    {"atan2", atan2_of, -0.0, 0.0, -0.0},
    {"atan2", atan2_of, 0.0, -1.0, kPi},
    {"atan2", atan2_of, -0.0, -1.0, -kPi},
    {"atan2", atan2_of, 0.0, 1.0, 0.0},
    {"atan2", atan2_of, -0.0, 1.0, -0.0},
    {"atan2", atan2_of, -1.0, 0.0, -kHalfPi},
    {"atan2", atan2_of, -1.0, -0.0, -kHalfPi},
    {"atan2", atan2_of, 1.0, 0.0, kHalfPi},
    {"atan2", atan2_of, 1.0, -0.0, kHalfPi},
    {"atan2", atan2_of, 1.0, -kInf, kPi},
    {"atan2", atan2_of, -1.0, -kInf, -kPi},
    {"atan2", atan2_of, 1.0, kInf, 0.0},
    {"atan2", atan2_of, -1.0, kInf, -0.0},
    {"atan2", atan2_of, kInf, 1.0, kHalfPi},
    {"atan2", atan2_of, -kInf, -1.0, -kHalfPi},
    {"atan2", atan2_of, kInf, -kInf, kThreeQuarterPi},
    {"atan2", atan2_of, -kInf, -kInf, -kThreeQuarterPi},
    {"atan2", atan2_of, kInf, kInf, kQuarterPi},
    {"atan2", atan2_of, -kInf, kInf, -kQuarterPi},
    {"atan2", atan2_of, kNaN, 1.0, kNaN},
    {"atan2", atan2_of, 1.0, kNaN, kNaN},
    {"atan2", atan2_of, kNaN, kInf, kNaN},
    // atan2 known values, including subnormal and extreme ratios.
    {"atan2", atan2_of, 1.0, 2.0, 0x1.dac670561bb4fp-2},
    {"atan2", atan2_of, -0.3, 5.0, -0x1.eaee734b5dd23p-5},
    {"atan2", atan2_of, 2.0, -0.5, 0x1.d0d6a1369bd34p+0},
    {"atan2", atan2_of, -1e-3, -4.0, -0x1.9217841d5c35bp+1},
    {"atan2", atan2_of, kMinSub, 1.0, kMinSub},
    {"atan2", atan2_of, -kMinSub, -1.0, -kPi},
    {"atan2", atan2_of, kMinSub, -kMinSub, kThreeQuarterPi},
    {"atan2", atan2_of, kMax, kMax, kQuarterPi},
    {"atan2", atan2_of, 1e300, 1e-300, kHalfPi},
    // hypot(x, y): infinities win over NaN, zeros give |x| exactly.
    {"hypot", hypot_of, kInf, kNaN, kInf},
    {"hypot", hypot_of, kNaN, -kInf, kInf},
    {"hypot", hypot_of, kNaN, 1.0, kNaN},
    {"hypot", hypot_of, -0.0, -0.0, 0.0},
    {"hypot", hypot_of, -3.0, 0.0, 3.0},
    {"hypot", hypot_of, -kMinSub, -0.0, kMinSub},
    {"hypot", hypot_of, 3.0, -4.0, 5.0},
    {"hypot", hypot_of, 3 * kMinSub, 4 * kMinSub, 5 * kMinSub},
    {"hypot", hypot_of, 3 * 0x1p1021, 4 * 0x1p1021, 5 * 0x1p1021},
    {"hypot", hypot_of, kMax, kMax, kInf},
    {"hypot", hypot_of, 1.0, 1.0, 0x1.6a09e667f3bcdp+0},
    {"hypot", hypot_of, 1e-310, 3e-310, 0x0.03a365ff2ea11p-1022},
};

TEST(PortableMaths, UnaryCasesBitForBit) {
  for (const UnaryCase& c : kUnaryCases) {
    char argument[40];
    std::snprintf(argument, sizeof argument, "%a", c.x);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The argument is
    // printed in hex because rounded decimal could name a different double.
    EXPECT_TRUE(same_bits(c.f(c.x), c.expected)) << c.function << "(" << argument << ")";
  }
}

TEST(PortableMaths, BinaryCasesBitForBit) {
  for (const BinaryCase& c : kBinaryCases) {
    char arguments[80];
    std::snprintf(arguments, sizeof arguments, "%a, %a", c.a, c.b);
    EXPECT_TRUE(same_bits(c.f(c.a, c.b), c.expected)) << c.function << "(" << arguments << ")";
  }
}

// Arguments across the exponent range and near the reduction boundaries.
template <typename Check>
void for_sample_arguments(Check check) {
  // A fixed start makes each run test the same arguments. The unsigned 64-bit update wraps modulo
  // 2^64, which is well defined.
  std::uint64_t state = 20260801;
  for (int i = 0; i < 4000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The remainder is 0 to 1099, so the exponent runs from -1060 to 39. Below -1022 ldexp yields
    // subnormals. The shift discards the low bits, which repeat soonest in a generator of this
    // kind.
    const int exponent = static_cast<int>((state >> 33) % 1100) - 1060;
    // The shift binds tighter than the mask, leaving 52 bits that become an exact fraction, so the
    // mantissa lies in [1, 2).
    const double mantissa = 1.0 + static_cast<double>(state >> 12 & 0xfffffffffffff) * 0x1p-52;
    check(std::ldexp(mantissa, exponent));
    // Steps from -2000 to 1999 quarter turns. i = 2000 gives 0.0 and i = 2002 gives kHalfPi. This
    // is also the source of negative arguments, as the scaled values above are positive.
    check(static_cast<double>(i - 2000) * kQuarterPi);
  }
}

TEST(PortableMaths, SincosMatchesSinAndCos) {
  for_sample_arguments([](double x) {
    double s;
    double c;
    // Both outputs must carry the same bits as the separate calls, so a caller can switch between
    // the two forms without changing a result.
    vp::sincos(x, &s, &c);
    EXPECT_TRUE(same_bits(s, vp::sin(x))) << x;
    EXPECT_TRUE(same_bits(c, vp::cos(x))) << x;
  });
}

TEST(PortableMaths, Symmetries) {
  for_sample_arguments([](double x) {
    // The zero sample makes this check the sign of zero too: sin(-0.0) must be -0.0, not 0.0.
    EXPECT_TRUE(same_bits(vp::sin(-x), -vp::sin(x))) << x;
    EXPECT_TRUE(same_bits(vp::cos(-x), vp::cos(x))) << x;
    EXPECT_TRUE(same_bits(vp::tan(-x), -vp::tan(x))) << x;
    EXPECT_TRUE(same_bits(vp::atan(-x), -vp::atan(x))) << x;
    // x is passed as atan2's first argument, y. The second stays positive, so negating the first
    // must only flip the sign of the result.
    EXPECT_TRUE(same_bits(vp::atan2(-x, 0.75), -vp::atan2(x, 0.75))) << x;
    // Swaps the arguments and negates both in one comparison, so a result that depends on order or
    // sign fails here.
    EXPECT_TRUE(same_bits(vp::hypot(x, 0.75), vp::hypot(-0.75, -x))) << x;
  });
}

}  // namespace
