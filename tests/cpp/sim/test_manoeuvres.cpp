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

// Checks the drive policies one call at a time, then the conformance scenario as whole runs. A
// policy takes a vehicle state, a time and a random generator and returns steer and acceleration
// commands, so the early tests need no simulation: they set a speed, pick a time and compare. The
// conformance tests build a Simulation with make_conformance_run and examine it before any step,
// around the steer step and when the spec is refused. The parameterised suite at the end compares
// the trajectory hash of a 5000-step run with a fixed string for each listed configuration.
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
    // The command is gain * (target - vx): 4 * (5 - 3) = 8 at 3 m/s, and -8 at 7 m/s. These values
    // are exact in binary, so no tolerance is needed.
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
  // The step includes its own start time: 0.999 s is still straight and 1.0 s is steered. NaN
  // fails every ordered comparison, and the expected result is then no steer.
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
    // The speed hold does not depend on time, so at 3 m/s it gives 4 * (5 - 3) = 8 in each row,
    // the NaN one included.
    EXPECT_EQ(u.accel_cmd, 8.0);
  }
  EXPECT_EQ(rng.state(), 5u);  // the stream is not used
}

// Every manoeuvre of the library with its default spec, at the times that
// show its phases. The speed holds have gain 4 [1/s].
TEST(ManoeuvreLibrary, EachPhaseOfEachManoeuvre) {
  // NaN fails every ordered comparison, so which phase it lands in depends on how a policy writes
  // its tests. The NaN rows pin that outcome: constant steer keeps steering, while the ramp and
  // the logged inputs give zero steer.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each pair is steer, then acceleration, and lasts one 0.001 s interval. The two entries
  // therefore cover times from 0 to just under 0.002 s, and outside that range both commands are
  // zero.
  const Policy logged = logged_inputs({{0.1, 1.0}, {0.2, 2.0}}, 0.001);
  // Speeds are chosen so that the acceleration shows which rule is at work. In the ramp at 2 s, 6
  // m/s gives 4 * (5 - 6) = -4, with steer halfway to 0.2. In the braking rows the command follows
  // -4 * vx but goes no lower than -4: 5 m/s gives -4 rather than -20, 0.5 m/s gives -2 and 0.25
  // m/s gives -1, so braking fades out as the vehicle stops.
  const struct {
    const char* name;
    Policy policy;
    double t;   // [s]
    double vx;  // [m/s]
    double steer;
    double accel;
  } cases[] = {
      {"constant", constant_steer(), 0.0, 3.0, 0.1, 8.0},
      {"constant, NaN time", constant_steer(), nan, 5.0, 0.1, 0.0},
      {"ramp before", ramp_steer(), 1.0, 5.0, 0.0, 0.0},
      {"ramp half-way", ramp_steer(), 2.0, 6.0, 0.1, -4.0},
      {"ramp end", ramp_steer(), 3.0, 5.0, 0.2, 0.0},
      {"ramp held", ramp_steer(), 10.0, 5.0, 0.2, 0.0},
      {"ramp, NaN time", ramp_steer(), nan, 5.0, 0.0, 0.0},
      {"sine before", sine_steer(), 0.5, 5.0, 0.0, 0.0},
      {"sine quarter period", sine_steer(), 1.25, 5.0, 0.1, 0.0},
      {"sine three quarters", sine_steer(), 1.75, 5.0, -0.1, 0.0},
      {"chirp before", chirp_steer(), 0.5, 5.0, 0.0, 0.0},
      // tau = 1 s: 0.2 * 1 + 0.5 * (3.8 / 8) * 1 = 0.4375 cycles, sin(7 pi / 8) = sin(pi / 8).
      {"chirp after 1 s", chirp_steer(), 2.0, 5.0, 0.05 * 0.38268343236508977, 0.0},
      {"chirp ended", chirp_steer(), 9.0, 5.0, 0.0, 0.0},
      {"accelerate-brake hold", accelerate_brake(), 0.0, 1.0, 0.0, -4.0},
      {"accelerate-brake accelerating", accelerate_brake(), 1.0, 2.0, 0.0, 3.0},
      {"accelerate-brake full braking", accelerate_brake(), 3.0, 5.0, 0.0, -4.0},
      {"accelerate-brake coming to rest", accelerate_brake(), 3.0, 0.5, 0.0, -2.0},
      {"accelerate-brake, NaN time", accelerate_brake(), nan, 1.0, 0.0, -4.0},
      {"brake in turn holding", brake_in_turn(), 1.0, 3.0, 0.1, 8.0},
      {"brake in turn braking", brake_in_turn(), 2.0, 3.0, 0.1, -4.0},
      {"brake in turn coming to rest", brake_in_turn(), 2.0, 0.25, 0.1, -1.0},
      {"logged first", logged, 0.0, 5.0, 0.1, 1.0},
      {"logged second", logged, 0.001, 5.0, 0.2, 2.0},
      {"logged past the end", logged, 0.002, 5.0, 0.0, 0.0},
      {"logged before the start", logged, -0.001, 5.0, 0.0, 0.0},
      {"logged, NaN time", logged, nan, 5.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    VehicleState s;
    s.vel_body.x = c.vx;
    // A fresh generator for each case keeps a draw in one row from showing up as a failure in the
    // next.
    Rng rng(5);
    const DriveInput u = c.policy(s, c.t, rng);
    // The sine, chirp and ramp values go through rounded arithmetic, so they are compared within
    // 1e-15 and not bit for bit.
    EXPECT_NEAR(u.steer_cmd, c.steer, 1e-15) << c.name;
    EXPECT_NEAR(u.accel_cmd, c.accel, 1e-15) << c.name;
    EXPECT_EQ(rng.state(), 5u) << c.name;  // the stream is not used
  }
}

TEST(Conformance, FreshRunIsSetUpButNotRun) {
  Simulation sim = make_conformance_run();
  // An assertion that stops the test, because the lines below index agent 0.
  ASSERT_EQ(sim.agent_count(), 1u);
  EXPECT_EQ(sim.step_count(), 0u);
  EXPECT_EQ(sim.dt(), 0.001);
  EXPECT_EQ(sim.model(0).tier(), Tier::L1_Bicycle);
  EXPECT_EQ(sim.model(0).integrator(), Integrator::kRK4);
  EXPECT_EQ(sim.model(0).maths(), Maths::kCLibrary);
  // The agent's stream is seeded from the master seed and the agent's index, and building the run
  // must not draw from it.
  EXPECT_EQ(sim.rng(0).state(), derive_seed(20260801, 0));
  // With no steps taken, both hashes are fixed starting values. The run's hash differs from the
  // agent's even with a single agent, so the two cannot be swapped.
  EXPECT_EQ(sim.agent_trajectory_hash(0), "cbf29ce484222325");
  EXPECT_EQ(sim.trajectory_hash(), "f4ed18ebf16aa5cc");
  // Apart from 5 m/s forward, the agent starts from a default VehicleState.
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
  // Entry i of the log is the input for the step starting at i * 0.001 s, so 1001 steps are needed
  // to reach entry 1000, at 1.0 s. Time kept by repeatedly adding 0.001 could land just below 1.0
  // and move the steer one entry later.
  sim.run(1001);
  ASSERT_EQ(sim.input_log().size(), 1001u);
  EXPECT_EQ(sim.input_log()[999].steer_cmd, 0.0);
  EXPECT_EQ(sim.input_log()[1000].steer_cmd, 0.1);
}

TEST(Conformance, RefusalsPropagate) {
  // Each spec changes one field of the default, so the refusal can be traced to that field.
  ConformanceSpec l3;
  l3.tier = Tier::L3_Extended;
  expect_throw_message<std::invalid_argument>(
      [&] { make_conformance_run(l3); }, "Tier L3_Extended is not implemented yet (CORE-16, P4).");
  ConformanceSpec no_dt;
  no_dt.dt = 0.0;
  expect_throw_message<std::invalid_argument>([&] { make_conformance_run(no_dt); },
                                              "velqo_sim: dt must be positive [s]");
}

// Every tier under both integrators, in both maths modes: the published 5 s
// conformance hashes, reproduced by a second build of the run, by replay and
// by reset. The C library's are those of this build on this C library and
// processor; velqo's own maths gives the same hashes on every platform.
struct ConformanceCase {
  Tier tier;
  Integrator integrator;
  const char* hash;
  // These defaults let the first rows of the table name only tier, integrator and hash. Maths
  // comes before revision, so a row for kR2 has to spell out its maths mode as well.
  Maths maths = Maths::kCLibrary;
  Revision revision = Revision::kR1;
};

class ConformanceAllTiers : public ::testing::TestWithParam<ConformanceCase> {};

TEST_P(ConformanceAllTiers, HashIsTheReferenceAndReproducible) {
  // The spec starts from the revision's own values and only then takes the tier, integrator and
  // maths of the case. Starting from a plain ConformanceSpec would lose what differs between
  // revisions, such as R2's start from rest.
  ConformanceSpec spec = conformance_spec(GetParam().revision);
  spec.tier = GetParam().tier;
  spec.integrator = GetParam().integrator;
  spec.maths = GetParam().maths;

  Simulation first = make_conformance_run(spec);
  Simulation second = make_conformance_run(spec);
  // Only the first run records its inputs, for the replay below. The second does not, so equal
  // hashes also show that logging leaves the trajectory alone.
  first.set_input_logging(true);
  first.run_for(spec.duration);
  second.run_for(spec.duration);
  // 5 s at 0.001 s is 5000 steps. A step lost or gained in rounding the duration would change the
  // hash, so the count is checked first.
  ASSERT_EQ(first.step_count(), 5000u);
  const std::string hash = first.trajectory_hash();
  EXPECT_EQ(hash, GetParam().hash)
      << "conformance " << to_string(spec.tier) << " " << to_string(spec.integrator) << " "
      << to_string(spec.maths) << " gave " << hash;
  // Confirms that the requested settings reached the model, so a hash is not credited to the wrong
  // configuration.
  EXPECT_EQ(first.model(0).maths(), spec.maths);
  EXPECT_EQ(first.model(0).revision(), spec.revision);
  EXPECT_EQ(second.trajectory_hash(), hash);

  // The hash must equal that of one run, not of two in a row, so replay has to start again from
  // the initial state instead of continuing after step 5000.
  first.replay(first.input_log());
  EXPECT_EQ(first.trajectory_hash(), hash) << "after replay";
  // After reset the policy produces the inputs afresh. Any clock, state or hash left over from the
  // replay would show up as a different result.
  first.reset();
  first.run_for(spec.duration);
  EXPECT_EQ(first.trajectory_hash(), hash) << "after reset";
}

// The rows cover three tiers, two integrators, two maths modes and two revisions: 3 * 2 * 2 * 2 =
// 24 cases. L3_Extended has no row because make_conformance_run refuses it.
INSTANTIATE_TEST_SUITE_P(
    Tiers, ConformanceAllTiers,
    ::testing::Values(
        ConformanceCase{Tier::L0_Kinematic, Integrator::kRK4, "cf6aba9e280a24b9"},
        ConformanceCase{Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, "4cb3269ec5ba7ac3"},
        ConformanceCase{Tier::L1_Bicycle, Integrator::kRK4, "0d8f69a1e3b58038"},
        ConformanceCase{Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, "2649495a464deb0b"},
        ConformanceCase{Tier::L2_DoubleTrack, Integrator::kRK4, "1bbccc8a6af12ae0"},
        ConformanceCase{Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, "893d57a524b12892"},
        ConformanceCase{Tier::L0_Kinematic, Integrator::kRK4, "d850dd7b82cd9876", Maths::kPortable},
        ConformanceCase{Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, "0af980bce64bba93",
                        Maths::kPortable},
        ConformanceCase{Tier::L1_Bicycle, Integrator::kRK4, "480dcead2ca0f83b", Maths::kPortable},
        ConformanceCase{Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, "df3c73539b1bf23d",
                        Maths::kPortable},
        ConformanceCase{Tier::L2_DoubleTrack, Integrator::kRK4, "2c57997e8f289f83",
                        Maths::kPortable},
        ConformanceCase{Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, "07caf23564d0ba1a",
                        Maths::kPortable},
        // R2's run, from rest.
        ConformanceCase{Tier::L0_Kinematic, Integrator::kRK4, "d285fb268748dca4", Maths::kCLibrary,
                        Revision::kR2},
        ConformanceCase{Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, "d8c0a8d61b996a5a",
                        Maths::kCLibrary, Revision::kR2},
        ConformanceCase{Tier::L1_Bicycle, Integrator::kRK4, "00f8628bbd4e7fc3", Maths::kCLibrary,
                        Revision::kR2},
        ConformanceCase{Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, "9250f809eaff5ec9",
                        Maths::kCLibrary, Revision::kR2},
        ConformanceCase{Tier::L2_DoubleTrack, Integrator::kRK4, "b26b736dbc1d701e",
                        Maths::kCLibrary, Revision::kR2},
        ConformanceCase{Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, "f96cff690c769453",
                        Maths::kCLibrary, Revision::kR2},
        ConformanceCase{Tier::L0_Kinematic, Integrator::kRK4, "886eb2ead3deaf1e", Maths::kPortable,
                        Revision::kR2},
        ConformanceCase{Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, "8163e60497f02be9",
                        Maths::kPortable, Revision::kR2},
        ConformanceCase{Tier::L1_Bicycle, Integrator::kRK4, "9db9ef96f72efa1a", Maths::kPortable,
                        Revision::kR2},
        ConformanceCase{Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, "a5189159c396afd4",
                        Maths::kPortable, Revision::kR2},
        ConformanceCase{Tier::L2_DoubleTrack, Integrator::kRK4, "c7975cbb42f47f3f",
                        Maths::kPortable, Revision::kR2},
        ConformanceCase{Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, "e61f99ca542ae14e",
                        Maths::kPortable, Revision::kR2}),
    [](const ::testing::TestParamInfo<ConformanceCase>& info) {
      // GoogleTest needs test names that are unique and made of letters, digits and underscores.
      const std::string name =
          std::string(to_string(info.param.tier)) + "_" + to_string(info.param.integrator);
      // Four rows share each pair of tier and integrator, so the suffixes keep their names apart.
      // The C library and R1 add nothing; a portable R2 case ends in "_portable_r2".
      const std::string in_maths = info.param.maths == Maths::kCLibrary ? name : name + "_portable";
      return info.param.revision == Revision::kR1 ? in_maths : in_maths + "_r2";
    });

}  // namespace
}  // namespace velqo::sim
