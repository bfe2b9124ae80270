/*
 * Checks the single-track tier one step at a time against closed-form forces, limits and its
 * reporting convention. Each test prepares a state, steps a fresh model once and reads the outcome
 * from the state and the diagnostics, whose accelerations and forces belong to the end of the
 * step.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace velqo {
namespace {

using test::make;

TEST(L1Bicycle, AtRestStaysAtRest) {
  VehicleState s;
  StepDiagnostics d;
  make(Tier::L1_Bicycle)->step(s, DriveInput{}, 0.001, &d);
  EXPECT_TRUE(test::same_bits(s, VehicleState{}));
  EXPECT_EQ(d.alpha_front, 0.0);
  EXPECT_EQ(d.alpha_rear, 0.0);
  EXPECT_EQ(d.ax, 0.0);
}

TEST(L1Bicycle, StraightRunningDecelerates) {
  const VehicleParams p;
  VehicleState s;
  s.vel_body.x = 10.0;
  StepDiagnostics d;
  make(Tier::L1_Bicycle)->step(s, DriveInput{}, 0.001, &d);
  // Drag grows with the square of the speed (10^2 = 100) and rolling resistance with the weight.
  // The tanh gives the resistance its sign and is practically 1 here.
  const double expected =
      (p.drag_coeff * 100.0 + p.roll_resist * p.mass * kGravity * std::tanh(20.0)) / p.mass;
  EXPECT_NEAR(expected, 0.58, 0.005);
  EXPECT_NEAR(d.ax, -expected, 1e-4);  // reported at the slower end state
  // One step removes about 0.58 * 0.001, leaving roughly 9.99942 m/s.
  EXPECT_NEAR(s.vel_body.x, 10.0 - expected * 0.001, 1e-7);
  EXPECT_EQ(s.vel_body.y, 0.0);
}

TEST(L1Bicycle, LargeSteerSaturatesTheFrontOnly) {
  VehicleState s;
  s.vel_body.x = 5.0;
  StepDiagnostics d;
  make(Tier::L1_Bicycle)->step(s, DriveInput{0.4, 0.0}, 0.001, &d);
  // Exact equality holds because a saturated axle force is the clip itself, load times mu_clip,
  // and no longer depends on the slip angle.
  EXPECT_EQ(d.fy_front, d.fz_front * VehicleParams{}.mu_clip);
  EXPECT_TRUE(d.tyre_saturated[kFrontLeft]);
  EXPECT_TRUE(d.tyre_saturated[kFrontRight]);
  EXPECT_FALSE(d.tyre_saturated[kRearLeft]);
  EXPECT_FALSE(d.tyre_saturated[kRearRight]);
  EXPECT_GT(s.rates.z, 0.0);
}

TEST(L1Bicycle, ForwardOnlySpeedLimit) {
  const VehicleParams p;
  const struct {
    double vx;
    double accel_cmd;
    bool limited;
  } cases[] = {
      {p.v_max, 1.0, true},
      {p.v_max, -1.0, false},
      {-2.0 * p.v_max, -1.0, false},  // no reverse limit
  };
  for (const auto& c : cases) {
    VehicleState s;
    s.vel_body.x = c.vx;
    StepDiagnostics d;
    make(Tier::L1_Bicycle)->step(s, DriveInput{0.0, c.accel_cmd}, 0.001, &d);
    EXPECT_EQ(d.speed_saturated, c.limited) << c.vx;
    // Drive force zero: only resistance acts, which slows the car either way.
    if (c.limited) {
      EXPECT_LT(d.ax, 0.0);
    }
  }
}

TEST(L1Bicycle, DiagnosticsConvention) {
  VehicleState s;
  s.vel_body.x = 5.0;
  StepDiagnostics d;
  make(Tier::L1_Bicycle)->step(s, DriveInput{0.05, 1.0}, 0.001, &d);
  const VehicleParams p;
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    // The tier works per axle, so per-wheel values are NaN rather than a plausible zero.
    EXPECT_TRUE(std::isnan(d.alpha[i]));
    EXPECT_TRUE(std::isnan(d.fz[i]));
  }
  EXPECT_TRUE(std::isnan(d.load_transfer_long));
  EXPECT_TRUE(std::isnan(d.drive_torque));
  EXPECT_FALSE(d.esc_saturated);
  EXPECT_NEAR(d.fz_front + d.fz_rear, p.mass * kGravity, 1e-12);
  EXPECT_EQ(d.tier, 1);
}

}  // namespace
}  // namespace velqo
