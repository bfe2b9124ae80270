/*
 * Steps the kinematic tier once per case and compares the written state and diagnostics with
 * values worked out by hand. Each case gets its own model from make, so only the state and the
 * command feed the step. Exact comparisons serve where the arithmetic is a plain product or a
 * clamp, near ones where several terms round.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace velqo {
namespace {

using test::make;

TEST(L0Kinematic, OneStepFromRest) {
  const DriveInput u{0.0, 1.0};
  VehicleState euler;
  make(Tier::L0_Kinematic, Integrator::kSemiImplicitEuler)->step(euler, u, 0.001, nullptr);
  EXPECT_EQ(euler.vel_body.x, 0.001);
  EXPECT_EQ(euler.pos.x, 1e-6);  // the position uses the new speed
  EXPECT_EQ(euler.yaw, 0.0);
  EXPECT_EQ(euler.rates.z, 0.0);

  VehicleState rk4;
  make(Tier::L0_Kinematic, Integrator::kRK4)->step(rk4, u, 0.001, nullptr);
  EXPECT_NEAR(rk4.vel_body.x, 0.001, 1e-18);
  // Constant acceleration from rest gives 0.5 * 1 * 0.001^2 = 5e-7, half the semi-implicit
  // distance, because RK4 averages the speed over the step.
  EXPECT_NEAR(rk4.pos.x, 5e-7, 1e-20);
  EXPECT_EQ(rk4.yaw, 0.0);
}

TEST(L0Kinematic, SpeedLimitBothDirections) {
  const VehicleParams p;
  const struct {
    double vx;
    double accel_cmd;
    bool limited;
  } cases[] = {
      {p.v_max, 1.0, true},
      {-p.v_max, -1.0, true},
      {-p.v_max, 1.0, false},  // back towards zero: never cut
      {p.v_max, -1.0, false},
  };
  for (const auto& c : cases) {
    VehicleState s;
    s.vel_body.x = c.vx;
    StepDiagnostics d;
    make(Tier::L0_Kinematic)->step(s, DriveInput{0.0, c.accel_cmd}, 0.001, &d);
    EXPECT_EQ(d.speed_saturated, c.limited) << c.vx << " " << c.accel_cmd;
    if (c.limited) {
      EXPECT_EQ(s.vel_body.x, c.vx);
      EXPECT_EQ(d.ax, 0.0);
    } else {
      EXPECT_NE(s.vel_body.x, c.vx);
    }
  }
}

TEST(L0Kinematic, SteerClippedAndDiagnosticsFollowTheNaNConvention) {
  VehicleState s;
  s.vel_body.x = 2.0;
  StepDiagnostics d;
  make(Tier::L0_Kinematic)->step(s, DriveInput{1.0, 0.0}, 0.001, &d);
  EXPECT_EQ(s.steer, 0.4);
  EXPECT_TRUE(d.steer_saturated);
  EXPECT_FALSE(d.accel_saturated);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    EXPECT_TRUE(std::isnan(d.alpha[i]));
    EXPECT_TRUE(std::isnan(d.fz[i]));
  }
  EXPECT_TRUE(std::isnan(d.drive_torque));
  EXPECT_EQ(d.tier, 0);
  EXPECT_GT(s.rates.z, 0.0);  // left steer turns left
  EXPECT_NEAR(d.ay, s.speed() * s.rates.z, 1e-12);
}

TEST(L0Kinematic, RicherTierStateIsReadAsSignedPlanarSpeed) {
  const struct {
    Vec3 vel_body;
    double speed;
  } cases[] = {{{0.0, 1.0, 0.0}, 1.0}, {{-0.0, 1.0, 0.0}, -1.0}};
  // The speed is the length of the planar velocity, signed by the sign bit of vx: (-0.0, 1.0)
  // reads as -1 and moves the car 0.001 m backwards. The lateral part is then written as zero.
  for (const auto& c : cases) {
    VehicleState s;
    s.vel_body = c.vel_body;
    make(Tier::L0_Kinematic, Integrator::kSemiImplicitEuler)->step(s, DriveInput{}, 0.001, nullptr);
    EXPECT_EQ(s.vel_body.x, c.speed);
    EXPECT_EQ(s.vel_body.y, 0.0);
    EXPECT_EQ(s.pos.x, c.speed * 0.001);
  }
}

TEST(L0Kinematic, LeavesTheFieldsItDoesNotModel) {
  VehicleState s;
  s.soc = 0.5;
  s.pack_v = 10.0;
  s.omega_w = {1, 2, 3, 4};
  s.alpha_lag[3] = 0.1;
  s.steer_rate = 3.0;
  make(Tier::L0_Kinematic)->step(s, DriveInput{0.1, 1.0}, 0.001, nullptr);
  EXPECT_EQ(s.soc, 0.5);
  EXPECT_EQ(s.pack_v, 10.0);
  EXPECT_EQ(s.omega_w[2], 3.0);
  EXPECT_EQ(s.alpha_lag[3], 0.1);
  // The exception: this tier sets the steer directly, so the old rate of 3.0 must not survive.
  EXPECT_EQ(s.steer_rate, 0.0);
}

}  // namespace
}  // namespace velqo
