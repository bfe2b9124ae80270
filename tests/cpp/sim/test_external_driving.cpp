// Driving a simulation from outside: inputs for agents without a policy,
// per-agent state replacements that are logged and replayed to the same hash,
// and the agent index a policy learns.
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "sim_test_support.hpp"
#include "velqo/initial_state.hpp"
#include "velqo/sim/simulation.hpp"

namespace velqo::sim {
namespace {

using test::same_bits;

// Drives a Simulation through set_inputs and set_states rather than by policies alone, and checks
// that the logged run can be replayed. Agents made here have no policy and start at 2 m/s, so they
// take the inputs set from outside, while an agent with a policy ignores its row. With logging on,
// inputs and state replacements are recorded, and replay takes both logs to rebuild the run. Bad
// arguments must throw before any state, step count or earlier input has changed.
AgentSpec driven_agent(const char* name) {
  AgentSpec spec;
  spec.name = name;
  spec.initial_state.vel_body.x = 2.0;
  return spec;  // no policy: driven by set_inputs
}

TEST(ExternalDriving, InputsAndStateReplacementsReplayToTheSameHash) {
  SimulationConfig config;
  config.dt = 0.01;
  Simulation sim(config);
  sim.add_agent(driven_agent("a"));
  sim.add_agent(test::wandering_agent("b"));
  sim.set_input_logging(true);
  const auto model = VehicleModel::create(Tier::L1_Bicycle, VehicleParams{});
  for (int k = 0; k < 30; ++k) {
    const DriveInput inputs[2] = {{0.01 * k, 1.0}, {9.0, 9.0}};  // b's is ignored
    sim.set_inputs(inputs, 2);
    // Twelve steps are done by now, and the state is replaced before the thirteenth, so the log
    // must name step 12.
    if (k == 12) {
      const std::size_t agents[1] = {0};
      const VehicleState start = initial_state(*model, 5.0, 1.0, 0.5, 3.0);
      sim.set_states(agents, &start, 1);
      EXPECT_TRUE(same_bits(sim.state(0), start));
    }
    sim.advance();
  }
  // The log holds one row per agent for each step, so rows 0 and 1 are both agents in the first
  // step. Row 1 shows what the policy chose, not the 9.0 passed in.
  EXPECT_EQ(sim.input_log()[0].accel_cmd, 1.0);
  EXPECT_NE(sim.input_log()[1].accel_cmd, 9.0);
  ASSERT_EQ(sim.state_log().size(), 1u);
  EXPECT_EQ(sim.state_log()[0].step, 12u);
  const std::string hash = sim.trajectory_hash();
  const VehicleState end = sim.state(0);

  // Hash, end state and both logs are taken before replay runs the same simulation again.
  const std::vector<DriveInput> log = sim.input_log();
  const std::vector<Simulation::StateOverride> overrides = sim.state_log();
  sim.replay(log, overrides);
  EXPECT_EQ(sim.trajectory_hash(), hash);
  EXPECT_TRUE(same_bits(sim.state(0), end));
  // Without the replacement the run is another one.
  sim.replay(log);
  EXPECT_NE(sim.trajectory_hash(), hash);
}

TEST(ExternalDriving, BadArgumentsChangeNothing) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(driven_agent("a"));
  const DriveInput two[2] = {};
  EXPECT_THROW(sim.set_inputs(two, 2), std::invalid_argument);
  // Index 0 is valid and 1 is not. Agent 0 would lose its 2 m/s if states were written before all
  // indices were checked.
  const std::size_t agents[2] = {0, 1};
  const VehicleState states[2] = {};
  const VehicleState before = sim.state(0);
  EXPECT_THROW(sim.set_states(agents, states, 2), std::out_of_range);
  EXPECT_TRUE(same_bits(sim.state(0), before));
}

TEST(ExternalDriving, AStateSetAfterTheLastStepIsReplayedToo) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(driven_agent("a"));
  sim.set_input_logging(true);
  sim.run(20);
  const std::size_t agents[1] = {0};
  VehicleState moved;
  moved.pos.x = 7.0;
  // Step 20 equals the number of logged steps, so replay must still apply replacements after its
  // last input.
  sim.set_states(agents, &moved, 1);  // logged for step 20, which the run never took
  const std::vector<DriveInput> log = sim.input_log();
  const std::vector<Simulation::StateOverride> overrides = sim.state_log();
  sim.replay(log, overrides);
  EXPECT_TRUE(same_bits(sim.state(0), moved));
}

TEST(ExternalDriving, AStateLogOutOfOrderOrPastTheInputsIsRefusedBeforeAnythingChanges) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(driven_agent("a"));
  sim.set_input_logging(true);
  sim.run(10);
  const std::vector<DriveInput> log = sim.input_log();
  const VehicleState before = sim.state(0);
  const struct {
    const char* what;
    std::vector<Simulation::StateOverride> overrides;
  } cases[] = {
      {"past the inputs", {{11, 0, VehicleState{}}}},
      {"out of step order", {{5, 0, VehicleState{}}, {3, 0, VehicleState{}}}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(sim.replay(log, c.overrides), std::invalid_argument) << c.what;
    EXPECT_EQ(sim.step_count(), 10u) << c.what;
    EXPECT_TRUE(same_bits(sim.state(0), before)) << c.what;
  }
  // The step is fine here but agent 1 does not exist, which gives a different exception.
  EXPECT_THROW(sim.replay(log, {{2, 1, VehicleState{}}}), std::out_of_range);
}

TEST(ExternalDriving, InputsThatAreNotFiniteAreRefusedForAgentsWithoutAPolicy) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(test::wandering_agent("b"));
  sim.add_agent(driven_agent("a"));
  const DriveInput good[2] = {{0.0, 0.0}, {0.1, 1.0}};
  sim.set_inputs(good, 2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const DriveInput bad : {DriveInput{nan, 0.0}, DriveInput{0.0, inf}, DriveInput{-inf, nan}}) {
    const DriveInput inputs[2] = {{nan, nan}, bad};  // the policy's row is never read
    EXPECT_THROW(sim.set_inputs(inputs, 2), std::invalid_argument);
  }
  sim.set_input_logging(true);
  sim.advance();
  // Logging began just before this single step, so row 1 is the second agent's input: 1.0 from the
  // good call, untouched by the three refused ones.
  EXPECT_EQ(sim.input_log()[1].accel_cmd, 1.0);  // the inputs set before
  const DriveInput ignored[2] = {{nan, inf}, {0.0, 0.0}};
  // Must not throw, as the bad numbers are all in the policy agent's row.
  sim.set_inputs(ignored, 2);
}

TEST(ExternalDriving, APolicyLearnsTheAgentItDecidesFor) {
  Simulation sim(SimulationConfig{});
  std::vector<std::size_t> seen;
  for (const char* name : {"a", "b", "c"}) {
    AgentSpec spec = driven_agent(name);
    spec.policy = [&seen](const VehicleState&, double, Rng&) {
      seen.push_back(deciding_agent());
      return DriveInput{};
    };
    sim.add_agent(spec);
  }
  sim.advance();
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));
  // Outside a policy call there is no deciding agent, so the index must be cleared once the step
  // is over.
  EXPECT_EQ(deciding_agent(), kNoAgent);
}

}  // namespace
}  // namespace velqo::sim
