// Start states, input bounds and state columns: a rolling start stays steady
// from its first step in every tier and maths mode; the bounds are the clip
// limits of the parameters; the columns are the tier's integrated states.
#include <cmath>
#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "velqo/conventions.hpp"
#include "velqo/initial_state.hpp"
#include "velqo/input_bounds.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

struct StartCase {
  Tier tier;
  Maths maths;
};

class InitialStateTest : public ::testing::TestWithParam<StartCase> {};

// The command that balances drag and rolling resistance at speed v (L1's
// resistance law; L0 has none).
double holding_accel(const VehicleParams& p, Tier tier, double v) {
  if (tier == Tier::L0_Kinematic) return 0.0;
  const double resist = (p.drag_coeff * v) * std::fabs(v) +
                        ((p.roll_resist * p.mass) * kGravity) * std::tanh(v / p.v_eps);
  return resist / p.mass;
}

TEST_P(InitialStateTest, RollingStartHoldsSteadyFromTheFirstStep) {
  const VehicleParams p;
  const auto model = VehicleModel::create(GetParam().tier, p, Integrator::kRK4, GetParam().maths);
  const double speed = 4.0;
  VehicleState s = initial_state(*model, 1.5, -2.0, 0.3, speed);
  const VehicleState start = s;
  EXPECT_EQ(s.pack_v, p.pack_v_full);
  EXPECT_EQ(s.soc, 1.0);
  const DriveInput hold{0.0, holding_accel(p, GetParam().tier, speed)};
  VehicleState after_first;
  for (int k = 0; k < 5; ++k) {
    model->step(s, hold, 0.001, nullptr);
    if (k == 0) after_first = s;
    EXPECT_NEAR(s.vel_body.x, speed, 1e-9) << "step " << k;
    EXPECT_EQ(s.vel_body.y, 0.0);
    EXPECT_EQ(s.rates.z, 0.0);
    EXPECT_EQ(s.yaw, start.yaw);
    EXPECT_EQ(s.steer, 0.0);
    for (std::size_t i = 0; i < kWheelCount; ++i) {
      // Driven wheels turn faster by the slip that carries the holding
      // force (0.3 % here), which is the command's doing, not the start's.
      EXPECT_NEAR(s.omega_w[i], start.omega_w[i], 1e-2 * start.omega_w[i]) << "wheel " << i;
      if (k > 0) {
        EXPECT_NEAR(s.omega_w[i], after_first.omega_w[i], 1e-9 * start.omega_w[i]);
      }
      EXPECT_NEAR(s.Fz[i], start.Fz[i], 1e-9 * start.Fz[i]) << "wheel " << i;
      EXPECT_EQ(s.alpha_lag[i], 0.0);
    }
    // L2 sags the pack by the holding current only: millivolts, not the 1.5 V
    // between the default state's nominal voltage and a full pack.
    EXPECT_NEAR(s.pack_v, p.pack_v_full, 0.02);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTier, InitialStateTest,
                         ::testing::Values(StartCase{Tier::L0_Kinematic, Maths::kCLibrary},
                                           StartCase{Tier::L1_Bicycle, Maths::kCLibrary},
                                           StartCase{Tier::L1_Bicycle, Maths::kPortable},
                                           StartCase{Tier::L2_DoubleTrack, Maths::kCLibrary},
                                           StartCase{Tier::L2_DoubleTrack, Maths::kPortable}));

TEST(InitialRows, ScalarStrideRepeatsAndRowsMatchTheRecord) {
  const auto model = VehicleModel::create(Tier::L2_DoubleTrack, VehicleParams{});
  const double xs[2] = {1.0, 2.0};
  const double zero = 0.0;
  const double speeds[2] = {3.0, -1.0};
  double rows[2 * kStateFieldCount];
  write_initial_rows(*model, {xs, 1}, {&zero, 0}, {&zero, 0}, {speeds, 1}, 2, rows);
  for (std::size_t i = 0; i < 2; ++i) {
    double expected[kStateFieldCount];
    write_state_row(initial_state(*model, xs[i], 0.0, 0.0, speeds[i]), expected);
    for (std::size_t c = 0; c < kStateFieldCount; ++c) {
      EXPECT_EQ(rows[i * kStateFieldCount + c], expected[c]) << kStateFieldNames[c];
    }
  }
  EXPECT_LT(rows[kStateFieldCount + state_column::kOmegaW0], 0.0);  // rolling backwards
}

TEST(InputBounds, AreTheClipLimitsOfTheCommands) {
  VehicleParams p;
  p.steer_max = 0.3;
  p.decel_max = 9.0;
  p.accel_max = 5.0;
  const InputBounds b = input_bounds(p);
  EXPECT_EQ(b.low.steer_cmd, -0.3);
  EXPECT_EQ(b.low.accel_cmd, -9.0);
  EXPECT_EQ(b.high.steer_cmd, 0.3);
  EXPECT_EQ(b.high.accel_cmd, 5.0);
}

TEST(StateColumns, OnePerIntegratedStateDistinctAndNamed) {
  for (Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    const auto model = VehicleModel::create(tier, VehicleParams{});
    const StateColumns columns = state_columns(tier);
    ASSERT_EQ(columns.count, model->state_dimension()) << to_string(tier);
    std::set<std::size_t> seen(columns.index, columns.index + columns.count);
    EXPECT_EQ(seen.size(), columns.count) << to_string(tier);
    EXPECT_LT(*seen.rbegin(), kStateFieldCount);
  }
  EXPECT_EQ(std::string(kStateFieldNames[kL2StateColumns[3]]), "alpha_lag[0]");
  EXPECT_EQ(std::string(kStateFieldNames[kL2StateColumns[12]]), "steer");
  EXPECT_EQ(state_columns(Tier::L3_Extended).count, 0u);
}

}  // namespace
}  // namespace velqo
