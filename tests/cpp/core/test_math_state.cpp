/*
 * Pins down the defaults and accessors of the vehicle state, the scalar and vector helpers, and
 * the version string. Most checks use exact equality, because the inputs give exact results or
 * because the sign of a zero matters; a small tolerance appears only where wrapping an angle
 * rounds.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "velqo/state.hpp"
#include "velqo/vectors.hpp"
#include "velqo/version.hpp"

namespace velqo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

TEST(State, DefaultIsAtRestWithFullPack) {
  const VehicleState s;
  EXPECT_EQ(s.soc, 1.0);
  EXPECT_EQ(s.pack_v, 11.1);
  EXPECT_EQ(s.pos.x, 0.0);
  EXPECT_EQ(s.yaw, 0.0);
  for (double w : s.omega_w) EXPECT_EQ(w, 0.0);
  for (double fz : s.Fz) EXPECT_EQ(fz, 0.0);
  EXPECT_EQ(s.speed(), 0.0);
  EXPECT_EQ(s.sideslip(), 0.0);
  // Checked at compile time: a member with its own copy logic would stop the build, since raw byte
  // copies of these types would no longer be valid.
  static_assert(std::is_trivially_copyable_v<VehicleState>);
  static_assert(std::is_trivially_copyable_v<StepDiagnostics>);
}

TEST(State, SideslipReversingKeepsSignOfZero) {
  VehicleState s;
  s.vel_body = {-1.0, 0.0, 0.0};
  // Follows atan2: a lateral speed of +0 while reversing gives +pi, and -0 gives -pi.
  EXPECT_EQ(s.sideslip(), kPi);
  s.vel_body = {-1.0, -0.0, 0.0};
  EXPECT_EQ(s.sideslip(), -kPi);
}

TEST(State, AccessorsReadTheirFields) {
  VehicleState s;
  s.vel_body = {3.0, 4.0, 12.0};
  // The accessor returns a reference, so assigning through it writes rates.z itself.
  s.yaw_rate() = 0.5;
  EXPECT_EQ(s.rates.z, 0.5);
  EXPECT_EQ(s.vx(), 3.0);
  EXPECT_EQ(s.vy(), 4.0);
  EXPECT_EQ(s.speed(), 5.0);  // ignores z
}

TEST(Math, ClampOrderAndNaN) {
  EXPECT_TRUE(std::isnan(clamp(kNaN, -1.0, 1.0)));
  EXPECT_EQ(clamp(2.0, -1.0, 1.0), 1.0);
  EXPECT_EQ(clamp(-2.0, -1.0, 1.0), -1.0);
  EXPECT_EQ(clamp(0.25, -1.0, 1.0), 0.25);
}

TEST(Math, WrapToPiKeepsBothEnds) {
  EXPECT_EQ(wrap_to_pi(kPi), kPi);
  EXPECT_EQ(wrap_to_pi(-kPi), -kPi);
  EXPECT_NEAR(wrap_to_pi(-4.0), -4.0 + 2.0 * kPi, 1e-15);
  EXPECT_TRUE(std::signbit(wrap_to_pi(-0.0)));
  EXPECT_NEAR(wrap_to_pi(2.0 * kPi), 0.0, 1e-15);
  EXPECT_TRUE(std::isnan(wrap_to_pi(std::numeric_limits<double>::infinity())));
}

TEST(Math, VectorOperations) {
  EXPECT_EQ((Vec3{3, 4, 12}).norm(), 13.0);
  EXPECT_EQ((Vec2{3, 4}).norm(), 5.0);
  const Vec3 a{1, 2, 3};
  const Vec3 b{4, 5, 6};
  const Vec3 c = a.cross(b);
  EXPECT_EQ(c.x, -3.0);
  EXPECT_EQ(c.y, 6.0);
  EXPECT_EQ(c.z, -3.0);
  EXPECT_EQ(a.dot(b), 32.0);
  EXPECT_EQ((Vec2{1, 2}).cross(Vec2{3, 4}), -2.0);
  Vec3 d = a;
  (d += b) *= 2.0;
  // (3 + 6) * 2 = 18. The += must return d by reference, or the doubling would act on a temporary
  // and leave 9.
  EXPECT_EQ(d.z, 18.0);
  EXPECT_EQ((-a).x, -1.0);
  EXPECT_EQ((b - a).y, 3.0);
  EXPECT_EQ(a.squared_norm(), 14.0);
}

TEST(Version, IsTheProjectVersion) { EXPECT_STREQ(kVersion, "0.2.0"); }

}  // namespace
}  // namespace velqo
