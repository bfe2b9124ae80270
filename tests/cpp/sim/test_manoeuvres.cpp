// The step-steer manoeuvre, the speed hold and the conformance scenario.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "sim_test_support.hpp"
#include "velqo/sim/manoeuvres.hpp"

namespace velqo::sim {
namespace {

using test::expect_throw_message;
using test::same_bits;

TEST(HoldSpeed, ProportionalOnBodyLongitudinalSpeed) {
  const struct {
    double vx;
    double target;
    double gain;
    double expected;
  } cases[] = {
      {5.0, 5.0, 4.0, 0.0},
      {3.0, 5.0, 4.0, 8.0},
      {7.0, 5.0, 4.0, -8.0},  // no clamping
      {0.0, 5.0, 0.5, 2.5},
  };
  for (const auto& c : cases) {
    VehicleState s;
    s.vel_body.x = c.vx;
    s.vel_body.y = 100.0;  // only the longitudinal component counts
    EXPECT_EQ(hold_speed(s, c.target, c.gain), c.expected);
  }
}

TEST(StepSteer, StepsAtTStepAndHoldsSpeed) {
  StepSteerSpec spec;
  const Policy policy = step_steer(spec);
  spec.steer = 9.0;  // the policy keeps its own copy
  VehicleState s;
  s.vel_body.x = 3.0;
  Rng rng(5);
  const struct {
    double t;
    double steer;
  } cases[] = {
      {0.0, 0.0},
      {0.999, 0.0},
      {1.0, 0.1},
      {4.0, 0.1},
      {std::numeric_limits<double>::quiet_NaN(), 0.0},
  };
  for (const auto& c : cases) {
    const DriveInput u = policy(s, c.t, rng);
    EXPECT_EQ(u.steer_cmd, c.steer) << "t = " << c.t;
    EXPECT_EQ(u.accel_cmd, 8.0);
  }
  EXPECT_EQ(rng.state(), 5u);  // the stream is not used
}

TEST(Conformance, FreshRunIsSetUpButNotRun) {
  Simulation sim = make_conformance_run();
  ASSERT_EQ(sim.agent_count(), 1u);
  EXPECT_EQ(sim.step_count(), 0u);
  EXPECT_EQ(sim.dt(), 0.001);
  EXPECT_EQ(sim.model(0).tier(), Tier::L1_Bicycle);
  EXPECT_EQ(sim.model(0).integrator(), Integrator::kRK4);
  EXPECT_EQ(sim.rng(0).state(), derive_seed(20260801, 0));
  EXPECT_EQ(sim.agent_trajectory_hash(0), "cbf29ce484222325");
  EXPECT_EQ(sim.trajectory_hash(), "f4ed18ebf16aa5cc");
  VehicleState initial;
  initial.vel_body.x = 5.0;
  EXPECT_TRUE(same_bits(sim.state(0), initial));
  const RunManifest m = sim.manifest();
  ASSERT_EQ(m.agents.size(), 1u);
  EXPECT_EQ(m.agents[0].name, "conformance");
  EXPECT_EQ(m.master_seed, 20260801u);
  EXPECT_EQ(m.integrator, "rk4");
}

TEST(Conformance, FirstSteerInputIsForTheStepStartingAtOneSecond) {
  Simulation sim = make_conformance_run();
  sim.set_input_logging(true);
  sim.run(1001);
  ASSERT_EQ(sim.input_log().size(), 1001u);
  EXPECT_EQ(sim.input_log()[999].steer_cmd, 0.0);
  EXPECT_EQ(sim.input_log()[1000].steer_cmd, 0.1);
}

TEST(Conformance, RefusalsPropagate) {
  ConformanceSpec l3;
  l3.tier = Tier::L3_Extended;
  expect_throw_message<std::invalid_argument>(
      [&] { make_conformance_run(l3); }, "Tier L3_Extended is not implemented yet (CORE-16, P4).");
  ConformanceSpec no_dt;
  no_dt.dt = 0.0;
  expect_throw_message<std::invalid_argument>([&] { make_conformance_run(no_dt); },
                                              "velqo_sim: dt must be positive [s]");
}

// Every tier the factory builds, under both integrators. A tier still under
// construction is skipped until the factory accepts it.
class ConformanceAllTiers : public ::testing::TestWithParam<std::tuple<Tier, Integrator>> {};

TEST_P(ConformanceAllTiers, HashIsReproducible) {
  ConformanceSpec spec;
  spec.tier = std::get<0>(GetParam());
  spec.integrator = std::get<1>(GetParam());
  const char* reason = nullptr;
  if (!VehicleModel::try_create(spec.tier, VehicleParams{}, spec.integrator, &reason)) {
    const std::string why = reason != nullptr ? reason : "";
    if (why.find("not built yet") != std::string::npos) GTEST_SKIP() << why;
    FAIL() << "factory refused: " << why;
  }

  Simulation first = make_conformance_run(spec);
  Simulation second = make_conformance_run(spec);
  first.set_input_logging(true);
  first.run_for(spec.duration);
  second.run_for(spec.duration);
  ASSERT_EQ(first.step_count(), 5000u);
  const std::string hash = first.trajectory_hash();
  std::printf("conformance %s %s %gs: %s\n", to_string(spec.tier), to_string(spec.integrator),
              spec.duration, hash.c_str());
  EXPECT_NE(hash, "f4ed18ebf16aa5cc");
  EXPECT_EQ(second.trajectory_hash(), hash);

  first.replay(first.input_log());
  EXPECT_EQ(first.trajectory_hash(), hash) << "after replay";
  first.reset();
  first.run_for(spec.duration);
  EXPECT_EQ(first.trajectory_hash(), hash) << "after reset";
}

INSTANTIATE_TEST_SUITE_P(
    Tiers, ConformanceAllTiers,
    ::testing::Combine(::testing::Values(Tier::L0_Kinematic, Tier::L1_Bicycle,
                                         Tier::L2_DoubleTrack),
                       ::testing::Values(Integrator::kRK4, Integrator::kSemiImplicitEuler)),
    [](const ::testing::TestParamInfo<ConformanceAllTiers::ParamType>& info) {
      return std::string(to_string(std::get<0>(info.param))) + "_" +
             to_string(std::get<1>(info.param));
    });

}  // namespace
}  // namespace velqo::sim
