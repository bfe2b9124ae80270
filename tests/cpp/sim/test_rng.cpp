// The SplitMix64 stream, its draws and the seed derivation.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "velqo/portable_maths.hpp"
#include "velqo/sim/rng.hpp"

namespace velqo::sim {
namespace {

// First three outputs for seed 0, shared by the sequence, seed derivation and uniform tests, so
// that each is held to fixed values.
constexpr std::uint64_t kSeed0[] = {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL,
                                    0x06c45d188009454fULL};

TEST(Rng, PublishedSplitMix64SequenceForSeedZero) {
  Rng rng(0);
  for (std::uint64_t expected : kSeed0) EXPECT_EQ(rng.next_u64(), expected);
  // The state is a counter that grows by one fixed increment per draw, and the product here wraps
  // modulo 2^64 just as the counter does.
  EXPECT_EQ(rng.state(), 3 * 0x9e3779b97f4a7c15ULL);
}

TEST(Rng, DeriveSeedIsTheStreamOfTheMasterSeed) {
  EXPECT_EQ(derive_seed(0, 0), kSeed0[0]);
  EXPECT_EQ(derive_seed(0, 1), kSeed0[1]);
  EXPECT_EQ(derive_seed(0, 2), kSeed0[2]);
  Rng master(20260801);
  // Seed i is draw i of the master's stream, counted from zero, here for a master other than 0.
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(derive_seed(20260801, i), master.next_u64());
}

TEST(Rng, UniformIsTheTop53BitsScaled) {
  Rng rng(0);
  // The shift leaves 53 bits, which a double holds exactly, and the factor is 2^-53, so exact
  // equality is fair.
  EXPECT_EQ(rng.uniform(), static_cast<double>(kSeed0[0] >> 11) * 1.1102230246251565e-16);
  // The largest draw stays below one.
  EXPECT_LT(static_cast<double>(~std::uint64_t{0} >> 11) * 0x1.0p-53, 1.0);
}

TEST(Rng, RangedUniformIsLoPlusUTimesSpan) {
  Rng a(7);
  Rng b(7);
  const double u = a.uniform();
  EXPECT_EQ(b.uniform(-2.0, 3.0), -2.0 + u * 5.0);
  // Reversed bounds are not refused: the draw lies between them.
  const double reversed = b.uniform(3.0, -2.0);
  // The span is -5: u = 0 gives 3.0 itself, while u < 1 keeps the draw above -2.0.
  EXPECT_LE(reversed, 3.0);
  EXPECT_GT(reversed, -2.0);
}

TEST(Rng, NormalReturnsTheSpareWithoutDrawing) {
  Rng rng(42);
  Rng reference(42);
  const double first = rng.normal();
  const std::uint64_t after_pair = rng.state();
  const double second = rng.normal();
  EXPECT_EQ(rng.state(), after_pair);

  // Recompute the accepted pair by hand from a copy of the stream.
  double u = 0.0;
  double v = 0.0;
  double s = 0.0;
  // Polar method: points outside the unit disc are drawn again, and so is s = 0, where the
  // logarithm and the division break down. x must be drawn before y, or u and v swap.
  do {
    const double x = reference.uniform();
    u = (x + x) - 1.0;
    const double y = reference.uniform();
    v = (y + y) - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double factor = std::sqrt((std::log(s) * -2.0) / s);
  EXPECT_EQ(first, u * factor);
  EXPECT_EQ(second, v * factor);
  // Equal states show that normal() rejected the same points as this loop.
  EXPECT_EQ(reference.state(), after_pair);

  // The spare is used up, so a third call has to draw a new pair.
  rng.normal();
  EXPECT_NE(rng.state(), after_pair);
}

// The same stream in either mode; only the Gaussian's logarithm is the mode's.
TEST(Rng, NormalTakesItsLogarithmFromTheMaths) {
  Rng c_library(42);
  Rng portable(42, Maths::kPortable);
  Rng reference(42);
  EXPECT_EQ(c_library.maths(), Maths::kCLibrary);
  EXPECT_EQ(portable.maths(), Maths::kPortable);
  double u = 0.0;
  double v = 0.0;
  double s = 0.0;
  do {
    const double x = reference.uniform();
    u = (x + x) - 1.0;
    const double y = reference.uniform();
    v = (y + y) - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double factor = std::sqrt((velqo::portable::log(s) * -2.0) / s);
  EXPECT_EQ(portable.normal(), u * factor);
  EXPECT_EQ(portable.normal(), v * factor);
  // One call draws a whole pair, as the portable generator's two calls did, so both streams stand
  // at the same place.
  c_library.normal();
  EXPECT_EQ(portable.state(), c_library.state());
  EXPECT_EQ(portable.next_u64(), c_library.next_u64());
}

TEST(Rng, CopyContinuesWithThePendingSpare) {
  Rng rng(3);
  rng.normal();
  Rng copy = rng;
  // A copy that lost the spare would draw a new pair here and differ.
  EXPECT_EQ(copy.normal(), rng.normal());
  EXPECT_EQ(copy.normal(5.0, -2.0), rng.normal(5.0, -2.0));
}

TEST(Rng, ScaledNormalIsMeanPlusStddevTimesZ) {
  Rng a(11);
  Rng b(11);
  const double z = a.normal();
  EXPECT_EQ(b.normal(1.5, 0.25), 1.5 + 0.25 * z);
}

}  // namespace
}  // namespace velqo::sim
