// Recording a run as arrays: the rows against stepping the models by hand, the
// choice of steps, reset and replay, refusals, and the state row against the
// order the trajectory hash folds.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_test_support.hpp"
#include "velqo/sim/recording.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

using test::expect_throw_message;
using test::wandering_agent;

// Runs small three-agent simulations with recording switched on and checks the arrays against
// values obtained another way. The arrays are flat and step-major: recorded row k of agent i is
// cell k * 3 + i, and a cell spans kStates, kInputs or kDiagnostics doubles. A recording follows
// the simulation's own step count, so the tests vary when it starts, empties and stops. Series of
// doubles that may hold NaN are compared as bytes.
constexpr std::size_t kStates = kStateFieldCount;
constexpr std::size_t kInputs = kInputFieldCount;
constexpr std::size_t kDiagnostics = kDiagnosticFieldCount;

// One agent per tier, in index order L0, L1, L2, which is why the cell arithmetic below uses a
// stride of 3. Input logging has to be on for the tests that read the log or replay it.
Simulation three_tiers(bool log_inputs, bool keep_diagnostics = true) {
  SimulationConfig config;
  config.keep_diagnostics = keep_diagnostics;
  Simulation sim(config);
  sim.add_agent(wandering_agent("l0", Tier::L0_Kinematic));
  sim.add_agent(wandering_agent("l1", Tier::L1_Bicycle));
  sim.add_agent(wandering_agent("l2", Tier::L2_DoubleTrack));
  sim.set_input_logging(log_inputs);
  return sim;
}

// Compares bytes, so a NaN matches an identical NaN and 0.0 differs from -0.0. The count n is in
// doubles and both buffers must hold that many, so callers compare sizes first where they could
// differ.
bool same_doubles(const double* a, const double* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(double)) == 0;
}

TEST(Recording, RowsAreWhatSteppingTheModelsGivesBitForBit) {
  Simulation sim = three_tiers(true);
  // Without an argument a row is kept for each step, so run(120) gives 120 rows.
  sim.record();
  sim.run(120);
  const Recording& r = *sim.recording();
  ASSERT_EQ(r.rows(), 120u);
  ASSERT_EQ(r.agent_count(), 3u);

  // The same models stepped one by one under the logged inputs.
  const std::vector<DriveInput>& log = sim.input_log();
  for (std::size_t i = 0; i < 3; ++i) {
    // The three models start from this one state, so the comparison relies on the helper giving
    // the same start whatever the name and tier.
    VehicleState state = wandering_agent("x").initial_state;
    StepDiagnostics diagnostics;
    for (std::size_t k = 0; k < 120; ++k) {
      // The input log has the same step-major order as the rows: step index 2 of agent 1 is entry
      // 2 * 3 + 1 = 7.
      const DriveInput& u = log[k * 3 + i];
      // The step updates state in place, and the rows are written after it, so a recorded row
      // holds the state at the end of its step.
      sim.model(i).step(state, u, sim.dt(), &diagnostics);
      double states[kStates], inputs[kInputs], diags[kDiagnostics];
      write_state_row(state, states);
      write_input_row(u, inputs);
      write_diagnostics_row(diagnostics, diags);
      const std::size_t cell = k * 3 + i;
      ASSERT_TRUE(same_doubles(&r.states()[cell * kStates], states, kStates)) << k << " " << i;
      ASSERT_TRUE(same_doubles(&r.inputs()[cell * kInputs], inputs, kInputs)) << k << " " << i;
      ASSERT_TRUE(same_doubles(&r.diagnostics()[cell * kDiagnostics], diags, kDiagnostics))
          << k << " " << i;
    }
  }
  // Steps count from one. The time must equal the product step * dt exactly; a running sum of dt
  // could round differently.
  EXPECT_EQ(r.steps().front(), 1u);
  EXPECT_EQ(r.time().back(), 120 * sim.dt());

  // Recording changes no result.
  Simulation plain = three_tiers(false);
  plain.run(120);
  EXPECT_EQ(plain.trajectory_hash(), sim.trajectory_hash());
}

TEST(Recording, EveryPicksMultiplesAlsoFromAMidRunStart) {
  Simulation sim = three_tiers(false);
  sim.run(4);
  sim.record(3);
  sim.run(10);  // steps 5..14
  const Recording& r = *sim.recording();
  // Multiples are of the simulation's step number, not of the distance from the start of
  // recording, which would have given 7, 10 and 13.
  EXPECT_EQ(r.steps(), (std::vector<std::uint64_t>{6, 9, 12}));
  EXPECT_EQ(r.time()[0], 6 * sim.dt());
  for (std::uint64_t i = 0; i < 3; ++i) sim.advance();  // step 15 by advance
  EXPECT_EQ(r.steps().back(), 15u);
  EXPECT_EQ(r.states().size(), r.rows() * 3 * kStates);
  EXPECT_EQ(r.diagnostics().size(), r.rows() * 3 * kDiagnostics);
}

TEST(Recording, ResetEmptiesAndReplayRecordsTheSameRows) {
  Simulation sim = three_tiers(true);
  sim.record(2);
  sim.run(50);
  // Copies, because the reset below empties the recording they come from.
  const std::vector<double> states = sim.recording()->states();
  const std::vector<double> diagnostics = sim.recording()->diagnostics();
  sim.reset();
  EXPECT_EQ(sim.recording()->rows(), 0u);
  EXPECT_EQ(sim.recording()->every(), 2u);
  sim.run(50);
  // Replay starts over from a reset, so the recording ends with the 25 rows of one run and not
  // with 50.
  sim.replay(sim.input_log());
  // Bit for bit: diagnostics a tier cannot represent are NaN.
  ASSERT_EQ(sim.recording()->states().size(), states.size());
  ASSERT_EQ(sim.recording()->diagnostics().size(), diagnostics.size());
  EXPECT_TRUE(same_doubles(sim.recording()->states().data(), states.data(), states.size()));
  EXPECT_TRUE(
      same_doubles(sim.recording()->diagnostics().data(), diagnostics.data(), diagnostics.size()));
  sim.stop_recording();
  EXPECT_EQ(sim.recording(), nullptr);
  sim.add_agent(wandering_agent("late"));  // allowed again
}

// A simulation that keeps no diagnostics still fills them on the steps it
// records.
TEST(Recording, RecordsTheSameRowsWhetherDiagnosticsAreKeptOrNot) {
  Simulation kept = three_tiers(false);
  Simulation unkept = three_tiers(false, false);
  for (Simulation* sim : {&kept, &unkept}) {
    sim->run(3);
    sim->record(4);
    sim->run(17);
  }
  const Recording& a = *kept.recording();
  const Recording& b = *unkept.recording();
  // The run covers steps 4 to 20, and the multiples of 4 among them are recorded.
  ASSERT_EQ(b.rows(), 5u);  // steps 4, 8, 12, 16, 20
  EXPECT_EQ(a.steps(), b.steps());
  EXPECT_TRUE(same_doubles(a.states().data(), b.states().data(), a.states().size()));
  ASSERT_EQ(a.diagnostics().size(), b.diagnostics().size());
  EXPECT_TRUE(same_doubles(a.diagnostics().data(), b.diagnostics().data(), a.diagnostics().size()));
  EXPECT_EQ(kept.trajectory_hash(), unkept.trajectory_hash());
}

TEST(Recording, TakeMovesTheRowsOutAndRecordingGoesOn) {
  Simulation sim = three_tiers(false);
  sim.record(2);
  sim.run(10);
  const std::vector<double> states = sim.recording()->states();
  const double* memory = sim.recording()->states().data();
  Recording::Rows taken = sim.take_recording();
  EXPECT_EQ(taken.states.data(), memory);  // the same memory: nothing was copied
  EXPECT_EQ(taken.states, states);
  EXPECT_EQ(taken.steps, (std::vector<std::uint64_t>{2, 4, 6, 8, 10}));
  EXPECT_EQ(sim.recording()->rows(), 0u);
  sim.run(2);
  // Taking the rows leaves the step count and the interval alone: after step 10 the next multiple
  // of 2 is 12.
  EXPECT_EQ(sim.recording()->steps(), std::vector<std::uint64_t>{12});
  sim.stop_recording();
  EXPECT_THROW(sim.take_recording(), std::logic_error);
}

TEST(Recording, Refusals) {
  Simulation sim = three_tiers(false);
  expect_throw_message<std::invalid_argument>([&] { sim.record(0); },
                                              "velqo_sim: record every must be at least 1 step");
  sim.record();
  expect_throw_message<std::logic_error>(
      [&] { sim.add_agent(wandering_agent("late")); },
      "velqo_sim: add_agent is not allowed while recording; stop_recording() first");
  EXPECT_EQ(sim.agent_count(), 3u);
  // Rows for 2^62 steps of three agents cannot fit in a vector. The refusal has to come before the
  // first step, as the zero step count shows.
  EXPECT_THROW(sim.run(std::uint64_t{1} << 62), std::length_error);
  EXPECT_EQ(sim.step_count(), 0u);
}

TEST(Recording, DueWithinCountsMultiplesAfterTheStep) {
  // The expected value counts multiples in step + 1 to step + count: for {3, 4, 10} that is steps
  // 5 to 14, so 6, 9 and 12. In the last case step + count exceeds 64 bits, so the sum cannot be
  // formed directly.
  const struct {
    std::uint64_t every, step, count, due;
  } cases[] = {
      {1, 0, 0, 0}, {1, 0, 5, 5}, {3, 0, 2, 0},  {3, 0, 3, 1},
      {3, 2, 1, 1}, {3, 3, 3, 1}, {3, 4, 10, 3}, {1, UINT64_MAX - 1, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Recording(c.every, 1).due_within(c.step, c.count), c.due)
        << c.every << " " << c.step << " " << c.count;
  }
}

// The state row is the order the trajectory hash folds the state in.
TEST(Recording, StateRowIsTheHashOrder) {
  VehicleState s;
  double values[kStates];
  // Distinct values, so two fields in swapped order would change the hash.
  for (std::size_t i = 0; i < kStates; ++i) values[i] = 1.5 * static_cast<double>(i + 1);
  read_state_row(values, s);
  TrajectoryHash by_state;
  by_state.update(s);
  TrajectoryHash by_row;
  for (double v : values) by_row.update(v);
  EXPECT_EQ(by_state.hex(), by_row.hex());
}

}  // namespace
}  // namespace velqo::sim
