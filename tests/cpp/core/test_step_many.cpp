// The batch step: every row bit-identical to step on the same state, with and
// without diagnostics, for every tier, integrator and maths mode; the default batch loop
// of a model that has none of its own; states and inputs used in place as rows. A NaN
// is any NaN: where two meet in one operation, which comes out is the compiler's
// operand order, which the block kernels' lane code need not share with the scalar step.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_test_support.hpp"
#include "velqo/state_array.hpp"
#include "velqo/state_fields.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

using test::make;
using test::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// SplitMix64, so the states are the same on every platform.
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : state_(seed) {}
  double uniform(double lo, double hi) {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return lo + (hi - lo) * (static_cast<double>(z >> 11) * 0x1.0p-53);
  }

 private:
  std::uint64_t state_;
};

// Every field drawn, the ones a tier ignores too, over ranges wider than a
// car drives; then a few rows no car should reach.
std::vector<VehicleState> random_states(std::size_t n, Draws& draw) {
  std::vector<VehicleState> states(n);
  for (VehicleState& s : states) {
    s.pos = {draw.uniform(-100.0, 100.0), draw.uniform(-100.0, 100.0), draw.uniform(-1.0, 1.0)};
    s.yaw = draw.uniform(-4.0, 4.0);
    s.pitch = draw.uniform(-0.1, 0.1);
    s.roll = draw.uniform(-0.1, 0.1);
    s.vel_body = {draw.uniform(-5.0, 25.0), draw.uniform(-3.0, 3.0), draw.uniform(-0.1, 0.1)};
    s.rates = {draw.uniform(-0.1, 0.1), draw.uniform(-0.1, 0.1), draw.uniform(-3.0, 3.0)};
    for (double& w : s.omega_w) w = draw.uniform(-300.0, 900.0);
    s.steer = draw.uniform(-0.5, 0.5);
    s.steer_rate = draw.uniform(-5.0, 5.0);
    s.soc = draw.uniform(-0.1, 1.1);
    s.pack_v = draw.uniform(8.0, 13.0);
    for (double& f : s.Fz) f = draw.uniform(0.0, 30.0);
    for (double& a : s.alpha_lag) a = draw.uniform(-0.5, 0.5);
  }
  states[0] = VehicleState{};
  states[1].vel_body.x = kNaN;
  states[2].yaw = kInf;
  states[3].vel_body.x = -0.0;
  return states;
}

std::vector<DriveInput> random_inputs(std::size_t n, Draws& draw) {
  std::vector<DriveInput> inputs(n);
  for (DriveInput& u : inputs) u = {draw.uniform(-0.6, 0.6), draw.uniform(-15.0, 15.0)};
  inputs[4] = {kNaN, 1.0};
  inputs[5] = {0.1, kInf};
  return inputs;
}

// Forwards step to a tier and has no batch step of its own.
class OnlyStep final : public VehicleModel {
 public:
  explicit OnlyStep(std::unique_ptr<VehicleModel> inner) : inner_(std::move(inner)) {}
  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* d) const override {
    inner_->step(s, u, dt, d);
  }
  Tier tier() const override { return inner_->tier(); }
  const VehicleParams& params() const override { return inner_->params(); }
  Integrator integrator() const override { return inner_->integrator(); }
  std::size_t state_dimension() const override { return inner_->state_dimension(); }
  Maths maths() const override { return inner_->maths(); }
  Revision revision() const override { return inner_->revision(); }
  Tyres tyres() const override { return inner_->tyres(); }

 private:
  std::unique_ptr<VehicleModel> inner_;
};

struct BatchCase {
  Tier tier;
  Integrator integrator;
  Maths maths;
  bool default_loop;  // through VehicleModel's own step_many
};

class StepMany : public ::testing::TestWithParam<BatchCase> {
 protected:
  std::unique_ptr<VehicleModel> model() const {
    auto tier = make(GetParam().tier, GetParam().integrator, VehicleParams{}, GetParam().maths);
    if (!GetParam().default_loop) return tier;
    return std::make_unique<OnlyStep>(std::move(tier));
  }
};

TEST_P(StepMany, EveryRowEndsAsStepWouldLeaveIt) {
  const auto m = model();
  Draws draw(0x5eed + static_cast<std::uint64_t>(GetParam().tier));
  const std::size_t n = 257;
  const std::vector<VehicleState> start = random_states(n, draw);
  const std::vector<DriveInput> inputs = random_inputs(n, draw);

  std::vector<VehicleState> one_by_one = start;
  std::vector<StepDiagnostics> expected(n);
  std::vector<VehicleState> batch = start;
  std::vector<VehicleState> batch_with = start;
  std::vector<StepDiagnostics> got(n);
  // Several steps, so that the rows leave their drawn values behind.
  for (int step = 0; step < 3; ++step) {
    for (std::size_t i = 0; i < n; ++i) m->step(one_by_one[i], inputs[i], 0.001, &expected[i]);
    m->step_many(batch.data(), inputs.data(), n, 0.001, nullptr);
    m->step_many(batch_with.data(), inputs.data(), n, 0.001, got.data());
  }
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(test::first_difference(batch[i], one_by_one[i]), -1) << "row " << i;
    EXPECT_EQ(test::first_difference(batch_with[i], one_by_one[i]), -1)
        << "row " << i << ", with diagnostics";
    EXPECT_EQ(test::diagnostics_difference(got[i], expected[i]), "") << "row " << i;
  }
}

TEST_P(StepMany, NoRowsStepsNothing) {
  const auto m = model();
  VehicleState untouched;
  untouched.pos.x = 3.0;
  const VehicleState before = untouched;
  m->step_many(&untouched, nullptr, 0, 0.001, nullptr);
  EXPECT_TRUE(same_bits(untouched, before));
}

INSTANTIATE_TEST_SUITE_P(
    EveryTier, StepMany,
    ::testing::Values(
        BatchCase{Tier::L0_Kinematic, Integrator::kRK4, Maths::kCLibrary, false},
        BatchCase{Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, Maths::kPortable, false},
        BatchCase{Tier::L1_Bicycle, Integrator::kRK4, Maths::kCLibrary, false},
        BatchCase{Tier::L1_Bicycle, Integrator::kRK4, Maths::kPortable, false},
        BatchCase{Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, Maths::kCLibrary, false},
        BatchCase{Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, Maths::kPortable, false},
        BatchCase{Tier::L2_DoubleTrack, Integrator::kRK4, Maths::kCLibrary, false},
        BatchCase{Tier::L2_DoubleTrack, Integrator::kRK4, Maths::kPortable, false},
        BatchCase{Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, Maths::kCLibrary, false},
        BatchCase{Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, Maths::kPortable, false},
        BatchCase{Tier::L2_DoubleTrack, Integrator::kRK4, Maths::kCLibrary, true}),
    [](const auto& info) {
      return std::string(to_string(info.param.tier)) + "_" + to_string(info.param.integrator) +
             "_" + to_string(info.param.maths) + (info.param.default_loop ? "_default_loop" : "");
    });

// A state used in place as a row is the row write_state_row makes of it, and
// reading the row back gives the state: the two layouts are one.
TEST(StateRows, AStateIsItsRow) {
  Draws draw(7);
  const std::vector<VehicleState> states = random_states(8, draw);
  for (const VehicleState& s : states) {
    double row[kStateFieldCount];
    write_state_row(s, row);
    EXPECT_EQ(std::memcmp(states_in_rows(row), &s, sizeof s), 0);
    VehicleState back;
    read_state_row(reinterpret_cast<const double*>(&s), back);
    EXPECT_TRUE(same_bits(back, s));
  }
  const double input_row[kInputFieldCount] = {0.25, -3.5};
  EXPECT_EQ(inputs_in_rows(input_row)->steer_cmd, 0.25);
  EXPECT_EQ(inputs_in_rows(input_row)->accel_cmd, -3.5);
}

}  // namespace
}  // namespace velqo
