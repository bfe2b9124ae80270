/*
 * Exercises the quasi-static tyre load model and the tyre relaxation rate on default and altered
 * vehicle parameters. The load tests feed in longitudinal and lateral acceleration and check how
 * the weight moves, first between the axles and then across each one, while the total stays
 * constant. They go from zero acceleration, through moderate values where no clamp acts, to values
 * where a tyre or a whole axle reaches zero load and wheel_lifted is raised. The relaxation tests
 * check the sign, symmetry and scale of the rate.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "velqo/load_transfer.hpp"
#include "velqo/relaxation.hpp"

namespace velqo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double sum(const WheelLoads& l) {
  return (l.fz[kFrontLeft] + l.fz[kFrontRight]) + (l.fz[kRearLeft] + l.fz[kRearRight]);
}

TEST(LoadTransfer, ZeroAccelerationIsTheStaticSetBitForBit) {
  const VehicleParams p;
  const WheelLoads s = static_loads(p);
  const WheelLoads q = quasi_static_loads(p, 0.0, 0.0);
  // Comparing bytes is stricter than ==, which treats 0.0 and -0.0 as equal. The zero-acceleration
  // path may not change even the last bit or the sign of a zero.
  EXPECT_EQ(std::memcmp(&s.fz, &q.fz, sizeof(s.fz)), 0);
  EXPECT_EQ(std::memcmp(&s.fz_front, &q.fz_front, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&s.fz_rear, &q.fz_rear, sizeof(double)), 0);
  EXPECT_EQ(q.transfer_long, 0.0);
  EXPECT_EQ(q.transfer_lat, 0.0);
  EXPECT_FALSE(s.wheel_lifted);
  EXPECT_FALSE(q.wheel_lifted);
  EXPECT_EQ(s.fz[kFrontLeft], 0.5 * s.fz_front);
  EXPECT_NEAR(sum(s), p.mass * kGravity, 1e-12);
}

TEST(LoadTransfer, SignsFollowIso8855) {
  const VehicleParams p;
  const double weight = p.mass * kGravity;
  const struct {
    double ax, ay;
    int long_sign, lat_sign;  // expected sign of transfer_long, transfer_lat
  } cases[] = {
      {3.0, 0.0, +1, 0},   // speeding up unloads the front axle
      {-3.0, 0.0, -1, 0},  // braking loads it
      {0.0, 4.0, 0, +1},   // acceleration to the left loads the right-hand tyres
      {0.0, -4.0, 0, -1}, {-2.0, 3.0, -1, +1},
  };
  // Gives -1, 0 or +1, so the table can hold plain integers. A NaN would give 0, because both
  // comparisons are false.
  const auto sign = [](double v) { return (v > 0.0) - (v < 0.0); };
  for (const auto& c : cases) {
    const WheelLoads l = quasi_static_loads(p, c.ax, c.ay);
    EXPECT_EQ(sign(l.transfer_long), c.long_sign) << c.ax << ", " << c.ay;
    EXPECT_EQ(sign(l.transfer_lat), c.lat_sign) << c.ax << ", " << c.ay;
    EXPECT_EQ(sign(l.fz[kFrontRight] - l.fz[kFrontLeft]), c.lat_sign);
    EXPECT_EQ(sign(l.fz[kRearRight] - l.fz[kRearLeft]), c.lat_sign);
    EXPECT_NEAR(sum(l), weight, 1e-12);
    EXPECT_NEAR(l.fz_front + l.fz_rear, weight, 1e-12);
    EXPECT_FALSE(l.wheel_lifted);
  }
  // Lateral transfer follows each axle's static share of the mass.
  VehicleParams rear_heavy;
  // With lf = 0.2 and lr = 0.1 the rear axle carries 0.2 / 0.3, two thirds of the static weight,
  // so its left-right difference must be the larger one.
  rear_heavy.lf = 0.2;
  rear_heavy.lr = 0.1;
  const WheelLoads l = quasi_static_loads(rear_heavy, 0.0, 4.0);
  EXPECT_LT(l.fz[kFrontRight] - l.fz[kFrontLeft], l.fz[kRearRight] - l.fz[kRearLeft]);
}

TEST(LoadTransfer, ClampsKeepEveryLoadNonNegative) {
  const VehicleParams p;
  const double weight = p.mass * kGravity;
  const double static_front = static_loads(p).fz_front;
  // The rear axle empties when the transfer, mass * |ax| * h_cog / wheelbase, equals its static
  // load, mass * g * lf / wheelbase. That gives |ax| = g * lf / h_cog, and the factor 1.01 steps
  // just past it.
  const double braking_limit = -kGravity * p.lf / p.h_cog;

  // Hard braking lifts the rear axle: the front carries the whole weight.
  WheelLoads l = quasi_static_loads(p, 1.01 * braking_limit, 0.0);
  EXPECT_EQ(l.fz_rear, 0.0);
  EXPECT_EQ(l.fz_front, weight);
  EXPECT_EQ(l.fz[kRearLeft], 0.0);
  EXPECT_EQ(l.fz[kRearRight], 0.0);
  EXPECT_EQ(l.fz[kFrontLeft], 0.5 * weight);
  // The transfer is reported after clamping, as the load that really left the front axle. Here it
  // is minus the static rear load, not the larger unclamped value.
  EXPECT_EQ(l.transfer_long, static_front - weight);
  EXPECT_LT(l.transfer_long, 0.0);
  EXPECT_TRUE(l.wheel_lifted);

  // Hard acceleration lifts the front axle.
  l = quasi_static_loads(p, -1.01 * braking_limit, 0.0);
  // The front axle empties at g * lr / h_cog, so reusing the limit built from lf works only while
  // the default lr is less than 1.01 * lf.
  EXPECT_EQ(l.fz_front, 0.0);
  EXPECT_EQ(l.fz_rear, weight);
  EXPECT_EQ(l.transfer_long, static_front);
  EXPECT_TRUE(l.wheel_lifted);

  // Strong acceleration to the left lifts both left-hand tyres.
  l = quasi_static_loads(p, 0.0, 30.0);
  EXPECT_EQ(l.fz[kFrontLeft], 0.0);
  EXPECT_EQ(l.fz[kFrontRight], l.fz_front);
  EXPECT_EQ(l.fz[kRearLeft], 0.0);
  EXPECT_EQ(l.fz[kRearRight], l.fz_rear);
  // Each tyre starts with half its axle's load and can give up no more than that, so with both
  // left tyres lifted the transfer is half of the total.
  EXPECT_EQ(l.transfer_lat, 0.5 * (l.fz_front + l.fz_rear));
  EXPECT_TRUE(l.wheel_lifted);

  // And to the right, the right-hand tyres.
  l = quasi_static_loads(p, 0.0, -30.0);
  EXPECT_EQ(l.fz[kFrontRight], 0.0);
  EXPECT_EQ(l.fz[kFrontLeft], l.fz_front);
  EXPECT_EQ(l.fz[kRearRight], 0.0);
  EXPECT_EQ(l.fz[kRearLeft], l.fz_rear);
  EXPECT_TRUE(l.wheel_lifted);
}

TEST(LoadTransfer, EachClampBranchRaisesTheFlagOnItsOwn) {
  // A narrow front track lets the front tyres clamp while the rear ones do not,
  // and the reverse.
  VehicleParams narrow_front;
  // A smaller track needs a larger load shift to balance the same lateral acceleration, so at 12
  // m/s^2 only the narrowed axle clamps.
  narrow_front.track_front = 0.05;
  VehicleParams narrow_rear;
  narrow_rear.track_rear = 0.05;
  const struct {
    const char* name;
    VehicleParams p;
    double ay;
    bool front_clamped, rear_clamped;
  } cases[] = {
      {"front left", narrow_front, 12.0, true, false},
      {"front right", narrow_front, -12.0, true, false},
      {"rear left", narrow_rear, 12.0, false, true},
      {"rear right", narrow_rear, -12.0, false, true},
      {"none", VehicleParams{}, 12.0, false, false},
  };
  for (const auto& c : cases) {
    const WheelLoads l = quasi_static_loads(c.p, 0.0, c.ay);
    // A clamped tyre is set to exactly 0.0, so equality without a tolerance detects it.
    const bool front = l.fz[kFrontLeft] == 0.0 || l.fz[kFrontRight] == 0.0;
    const bool rear = l.fz[kRearLeft] == 0.0 || l.fz[kRearRight] == 0.0;
    EXPECT_EQ(front, c.front_clamped) << c.name;
    EXPECT_EQ(rear, c.rear_clamped) << c.name;
    // Since no row clamps both axles, a branch that forgot to raise the flag could not hide behind
    // the other one.
    EXPECT_EQ(l.wheel_lifted, c.front_clamped || c.rear_clamped) << c.name;
    for (double fz : l.fz) EXPECT_GE(fz, 0.0) << c.name;
    EXPECT_NEAR(l.fz[kFrontLeft] + l.fz[kFrontRight], l.fz_front, 1e-12) << c.name;
  }
}

TEST(LoadTransfer, NaNPassesThroughUnclamped) {
  const VehicleParams p;
  WheelLoads l = quasi_static_loads(p, kNaN, 0.0);
  for (double fz : l.fz) EXPECT_TRUE(std::isnan(fz));
  // Comparisons with NaN are false, so no clamp fires. A false wheel_lifted therefore does not
  // prove that the loads are numbers.
  EXPECT_FALSE(l.wheel_lifted);
  l = quasi_static_loads(p, 0.0, kNaN);
  for (double fz : l.fz) EXPECT_TRUE(std::isnan(fz));
  // A NaN ay spoils only the split across each axle. The axle loads depend on ax alone and stay
  // finite.
  EXPECT_FALSE(std::isnan(l.fz_front));
  EXPECT_FALSE(l.wheel_lifted);
}

TEST(Relaxation, RateIsEvenInSpeedAndVanishesAtTheTarget) {
  const double sigma = 0.08;
  for (double vx : {0.5, 3.0, 17.0}) {
    // The rate is |vx| / sigma * (target - current). At vx = 0.5 that is 0.5 / 0.08 * (0.1 -
    // 0.02), about 0.5 in either direction of travel.
    EXPECT_EQ(relaxation_rate(0.1, 0.02, vx, sigma), relaxation_rate(0.1, 0.02, -vx, sigma));
    EXPECT_GT(relaxation_rate(0.1, 0.02, vx, sigma), 0.0);  // pulled towards alpha
    EXPECT_LT(relaxation_rate(-0.1, 0.02, vx, sigma), 0.0);
    EXPECT_EQ(relaxation_rate(0.07, 0.07, vx, sigma), 0.0);
  }
  EXPECT_EQ(relaxation_rate(0.3, -0.2, 0.0, sigma), 0.0);  // the lag holds at standstill
  EXPECT_EQ(relaxation_rate(0.3, -0.2, -0.0, sigma), 0.0);
  EXPECT_DOUBLE_EQ(relaxation_rate(0.1, 0.0, 8.0, sigma), 10.0);  // (8 / 0.08) * 0.1
}

}  // namespace
}  // namespace velqo
