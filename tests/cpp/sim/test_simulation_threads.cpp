// A simulation's threads change nothing but the speed: states, hashes, input
// logs, recordings and manifests bit-identical for every thread count, fleet
// size and maths mode, through advance, replay and a move; the thread
// count's bounds.
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim_test_support.hpp"
#include "velqo/sim/simulation.hpp"

namespace velqo::sim {
namespace {

using test::expect_throw_message;
using test::same_bits;
using test::wandering_agent;

// Each test takes a one-thread run as the reference and holds other thread counts to it. fleet
// builds the simulations with logging and recording already on, Outcome copies the results out of
// one after it has run, and expect_same_as compares two such copies. As an Outcome is a copy, the
// reference is computed once and stays valid while the compared simulation goes on to a replay.
constexpr std::uint64_t kSteps = 40;

// Mixed tiers in index order, each agent a little faster than the one before.
Simulation fleet(std::size_t agents, std::size_t threads, std::uint64_t stride = 1,
                 Maths maths = Maths::kCLibrary) {
  SimulationConfig config;
  config.threads = threads;
  config.maths = maths;
  config.hash_stride = stride;
  config.master_seed = 99;
  Simulation sim(config);
  const Tier tiers[] = {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack};
  for (std::size_t i = 0; i < agents; ++i) {
    AgentSpec spec = wandering_agent("car" + std::to_string(i), tiers[i % 3]);
    // Agents of the same tier get different speeds: agents 1 and 4 both run L1_Bicycle but start
    // 0.01 and 0.04 above their spec's speed. A result stored under the wrong index then has a way
    // to show.
    spec.initial_state.vel_body.x += 0.01 * static_cast<double>(i);
    sim.add_agent(std::move(spec));
  }
  sim.set_input_logging(true);
  // Must come before the first step for the log and the recording to cover the whole run. Outcome
  // also dereferences sim.recording(), so every simulation handed to it needs recording switched
  // on.
  sim.record(2);
  return sim;
}

void expect_same_doubles(const std::vector<double>& got, const std::vector<double>& want,
                         const std::string& what) {
  // Stops this helper on a length mismatch; without it memcmp would read past the end of the
  // shorter vector.
  ASSERT_EQ(got.size(), want.size()) << what;
  // Bytes rather than ==: +0 and -0 count as different, and a NaN matches a NaN with the same
  // bits.
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0) << what;
}

// Everything of a run that must not depend on the thread count.
struct Outcome {
  std::vector<VehicleState> states;
  std::vector<std::string> agent_hashes;
  std::string hash;
  std::vector<DriveInput> log;
  std::string manifest;
  Recording recording;

  explicit Outcome(const Simulation& sim)
      : hash(sim.trajectory_hash()),
        log(sim.input_log()),
        manifest(sim.manifest().to_json()),
        recording(*sim.recording()) {
    for (std::size_t i = 0; i < sim.agent_count(); ++i) {
      states.push_back(sim.state(i));
      agent_hashes.push_back(sim.agent_trajectory_hash(i));
    }
  }

  // A replay logs nothing: its log is left out.
  void expect_same_as(const Outcome& serial, const std::string& what, bool with_log = true) const {
    ASSERT_EQ(states.size(), serial.states.size()) << what;
    for (std::size_t i = 0; i < states.size(); ++i) {
      EXPECT_TRUE(same_bits(states[i], serial.states[i])) << what << ", agent " << i;
    }
    EXPECT_EQ(agent_hashes, serial.agent_hashes) << what;
    EXPECT_EQ(hash, serial.hash) << what;
    EXPECT_EQ(manifest, serial.manifest) << what;
    expect_same_doubles(recording.time(), serial.recording.time(), what + ", recorded time");
    expect_same_doubles(recording.states(), serial.recording.states(), what + ", recorded states");
    expect_same_doubles(recording.inputs(), serial.recording.inputs(), what + ", recorded inputs");
    expect_same_doubles(recording.diagnostics(), serial.recording.diagnostics(),
                        what + ", recorded diagnostics");
    // The log is compared last so that a replay can stop here with everything else already
    // checked.
    if (!with_log) return;
    ASSERT_EQ(log.size(), serial.log.size()) << what;
    for (std::size_t k = 0; k < log.size(); ++k) {
      EXPECT_EQ(log[k].steer_cmd, serial.log[k].steer_cmd) << what << ", entry " << k;
      EXPECT_EQ(log[k].accel_cmd, serial.log[k].accel_cmd) << what << ", entry " << k;
    }
  }
};

struct FleetCase {
  std::size_t agents;
  std::uint64_t stride;
  Maths maths;
};

TEST(SimulationThreads, EveryThreadCountGivesTheSerialRun) {
  // One agent leaves most threads without work, 7 divides by none of 2, 3 and 8, and 300 gives
  // each thread many agents. With stride 3 the 40 steps end one past a multiple (13 * 3 = 39), so
  // the run also stops between strides.
  const FleetCase cases[] = {{1, 1, Maths::kCLibrary},   {7, 3, Maths::kCLibrary},
                             {300, 1, Maths::kCLibrary}, {1, 3, Maths::kPortable},
                             {7, 1, Maths::kPortable},   {300, 3, Maths::kPortable}};
  for (const FleetCase& c : cases) {
    Simulation serial = fleet(c.agents, 1, c.stride, c.maths);
    serial.run(kSteps);
    const Outcome expected(serial);
    for (std::size_t threads : {2, 3, 8}) {
      const std::string what = std::to_string(c.agents) + " agents, " + std::to_string(threads) +
                               " threads, stride " + std::to_string(c.stride) + ", " +
                               to_string(c.maths);
      Simulation sim = fleet(c.agents, threads, c.stride, c.maths);
      // One step alone, then a run: both paths spread the work.
      sim.advance();
      // 1 + 39 steps, the same 40 as the serial run.
      sim.run(kSteps - 1);
      Outcome(sim).expect_same_as(expected, what);
      // The same simulation is replayed without being rebuilt, so it has to return to its initial
      // state by itself to match again. The inputs are the serial run's log, which is why serial
      // must outlive this loop.
      sim.replay(serial.input_log());
      Outcome(sim).expect_same_as(expected, what + ", replayed", false);
    }
  }
}

TEST(SimulationThreads, AMovedSimulationKeepsItsWorkers) {
  Simulation serial = fleet(300, 1);
  // 80 steps, matched below by 40 before the first move, 20 after it and 20 after the second.
  serial.run(2 * kSteps);
  Simulation first = fleet(300, 2);
  first.run(kSteps);
  Simulation moved(std::move(first));
  moved.run(kSteps / 2);
  // Starts with 3 agents and one thread, so the assignment has to replace an existing fleet with
  // the 300 agents of the moved one.
  Simulation assigned = fleet(3, 1);
  assigned = std::move(moved);
  assigned.run(kSteps / 2);
  Outcome(assigned).expect_same_as(Outcome(serial), "after two moves");
}

TEST(SimulationThreads, ZeroMeansEveryCoreAndTooManyIsRefused) {
  Simulation serial = fleet(100, 1);
  Simulation every_core = fleet(100, 0);
  serial.run(10);
  every_core.run(10);
  EXPECT_EQ(every_core.trajectory_hash(), serial.trajectory_hash());

  SimulationConfig config;
  config.threads = kMaxSimulationThreads;
  // The bound itself is accepted; one more is refused below.
  EXPECT_NO_THROW(Simulation{config});
  config.threads = kMaxSimulationThreads + 1;
  // The expected text holds 1024 as a literal, not built from kMaxSimulationThreads.
  expect_throw_message<std::invalid_argument>(
      [&] { Simulation{config}; },
      "velqo_sim: threads must be at most 1024 (0 means one per available core)");
}

}  // namespace
}  // namespace velqo::sim
