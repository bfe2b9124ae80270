// The lockstep simulation: configuration, stepping, hashing, logging, reset,
// replay, failures and the stability of agent references.
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_test_support.hpp"
#include "velqo/sim/simulation.hpp"

namespace velqo::sim {
namespace {

using test::expect_throw_message;
using test::same_bits;
using test::wandering_agent;

// Drives whole simulations through their public calls and checks states, clock, input log and
// hashes. A step first asks the policies for inputs from the start-of-step world, then moves the
// models, then folds states into per-agent hashes when the step number is a multiple of the
// stride. The combined hash folds the agents' hash values. Equal combined hashes therefore stand
// in for equal runs in the reset, replay and interrupt tests, while refused calls are checked by
// comparing against a snapshot or an undisturbed twin.
constexpr const char* kBasis = "cbf29ce484222325";
constexpr const char* kIndexMessage = "velqo_sim: agent index out of range";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Nothing is checked here; bad values are refused when a Simulation is constructed from the
// result.
SimulationConfig config_with(double dt, std::uint64_t stride = 1) {
  SimulationConfig c;
  c.dt = dt;
  c.hash_stride = stride;
  return c;
}

// The combined hash of n agents whose own hashes are still fresh.
std::string fresh_combined(std::size_t n) {
  TrajectoryHash h;
  // The combined hash folds one 64-bit value per agent. With n = 0 nothing is folded and the
  // result is the basis itself.
  for (std::size_t i = 0; i < n; ++i) h.update_u64(TrajectoryHash::kOffsetBasis);
  return h.hex();
}

// Everything a failed call must leave as it was.
struct Snapshot {
  // These are copies, so they keep the earlier values while the simulation moves on.
  std::vector<VehicleState> states;
  std::vector<std::string> hashes;
  std::uint64_t steps;
  std::vector<DriveInput> log;
  std::size_t agents;

  explicit Snapshot(const Simulation& sim)
      : steps(sim.step_count()), log(sim.input_log()), agents(sim.agent_count()) {
    for (std::size_t i = 0; i < sim.agent_count(); ++i) {
      states.push_back(sim.state(i));
      hashes.push_back(sim.agent_trajectory_hash(i));
    }
  }

  // The sizes are asserted before the loops index into both sides. A failed ASSERT returns from
  // this function alone, so the calling test carries on. States are compared by bits, inputs by
  // value.
  void expect_unchanged(const Simulation& sim) const {
    ASSERT_EQ(sim.agent_count(), agents);
    EXPECT_EQ(sim.step_count(), steps);
    ASSERT_EQ(sim.input_log().size(), log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(sim.input_log()[i].steer_cmd, log[i].steer_cmd);
      EXPECT_EQ(sim.input_log()[i].accel_cmd, log[i].accel_cmd);
    }
    for (std::size_t i = 0; i < agents; ++i) {
      EXPECT_TRUE(same_bits(sim.state(i), states[i])) << "agent " << i;
      EXPECT_EQ(sim.agent_trajectory_hash(i), hashes[i]) << "agent " << i;
    }
  }
};

TEST(SimulationConfig, Refusals) {
  // NaN compares false with everything, so a plain test for dt <= 0 would let it through; it has
  // to get the message about being positive. -0.0 equals 0.0 and is refused likewise.
  const struct {
    double dt;
    std::uint64_t stride;
    const char* message;
  } cases[] = {
      {0.0, 1, "velqo_sim: dt must be positive [s]"},
      {-0.0, 1, "velqo_sim: dt must be positive [s]"},
      {-0.001, 1, "velqo_sim: dt must be positive [s]"},
      {kNaN, 1, "velqo_sim: dt must be positive [s]"},
      {kNaN, 0, "velqo_sim: dt must be positive [s]"},  // dt is checked first
      {kInf, 1, "velqo_sim: dt must be finite [s]"},
      {0.001, 0, "velqo_sim: hash_stride must be at least 1"},
  };
  for (const auto& c : cases) {
    expect_throw_message<std::invalid_argument>(
        [&] { Simulation sim(config_with(c.dt, c.stride)); }, c.message);
  }
  Simulation defaults{SimulationConfig{}};
  EXPECT_EQ(defaults.dt(), 0.001);
  EXPECT_FALSE(defaults.input_logging());
}

// Every agent's model and random stream compute in the configured maths,
// also after a reset; a value outside Maths is refused.
TEST(SimulationConfig, MathsReachesEveryModelAndStream) {
  for (const Maths mode : {Maths::kCLibrary, Maths::kPortable}) {
    SimulationConfig config;
    config.maths = mode;
    Simulation sim(config);
    sim.add_agent(wandering_agent("a"));
    sim.add_agent(wandering_agent("b", Tier::L2_DoubleTrack));
    sim.run(10);
    // The reset puts the random streams back to their seeds, and the mode has to survive that.
    sim.reset();
    for (std::size_t i = 0; i < sim.agent_count(); ++i) {
      EXPECT_EQ(sim.model(i).maths(), mode) << i;
      EXPECT_EQ(sim.rng(i).maths(), mode) << i;
    }
  }
  EXPECT_EQ(SimulationConfig{}.maths, Maths::kCLibrary);
  SimulationConfig unknown;
  // The cast yields a value that is neither of the two modes used above, which the type itself
  // does not prevent.
  unknown.maths = static_cast<Maths>(2);
  expect_throw_message<std::invalid_argument>([&] { Simulation sim(unknown); },
                                              "velqo_sim: unknown maths mode");
}

TEST(Simulation, WithoutAgentsStillCountsSteps) {
  Simulation sim(config_with(0.25));
  sim.advance();
  sim.run(2);
  EXPECT_EQ(sim.step_count(), 3u);
  // 0.25 is exact in binary, so 3 * 0.25 can be compared without a tolerance.
  EXPECT_EQ(sim.time(), 0.75);
  EXPECT_EQ(sim.trajectory_hash(), kBasis);
  // Replay without agents changes nothing, not even the clock.
  sim.replay({DriveInput{}});
  EXPECT_EQ(sim.step_count(), 3u);
}

TEST(Simulation, AddAgentAssignsIndicesSeedsAndFreshHashes) {
  SimulationConfig config;
  config.master_seed = 99;
  Simulation sim(config);
  EXPECT_EQ(sim.add_agent(wandering_agent("a")), 0u);
  // Names need not be unique; the index identifies an agent.
  EXPECT_EQ(sim.add_agent(wandering_agent("a", Tier::L0_Kinematic)), 1u);
  EXPECT_EQ(sim.agent_count(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sim.agent_trajectory_hash(i), kBasis);
    // The stream's state still equals the derived seed because nothing has been drawn yet. The
    // seed depends on the master seed and the index, so the order of adding agents decides who
    // gets which stream.
    EXPECT_EQ(sim.rng(i).state(), derive_seed(99, i));
  }
  EXPECT_EQ(sim.model(1).tier(), Tier::L0_Kinematic);
  EXPECT_EQ(sim.model(0).integrator(), Integrator::kRK4);
  EXPECT_EQ(sim.diagnostics(0).tier, 0);  // all zero before the first step
  EXPECT_EQ(sim.diagnostics(0).alpha_front, 0.0);

  // A newcomer after steps starts from its initial state with a fresh hash.
  sim.run(3);
  const std::size_t late = sim.add_agent(wandering_agent("late"));
  EXPECT_EQ(sim.agent_trajectory_hash(late), kBasis);
  EXPECT_EQ(sim.state(late).vel_body.x, 2.0);
  sim.advance();
  // With the default stride a single step already folds the newcomer's state.
  EXPECT_NE(sim.agent_trajectory_hash(late), kBasis);
}

TEST(Simulation, FactoryRefusalAddsNothing) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(wandering_agent("ok"));
  AgentSpec bad = wandering_agent("bad");
  bad.params.mass = 0.0;
  expect_throw_message<std::invalid_argument>([&] { sim.add_agent(bad); },
                                              "mass must be positive [kg]");
  AgentSpec l3 = wandering_agent("l3", Tier::L3_Extended);
  expect_throw_message<std::invalid_argument>(
      [&] { sim.add_agent(l3); }, "Tier L3_Extended is not implemented yet (CORE-16, P4).");
  EXPECT_EQ(sim.agent_count(), 1u);
  sim.set_input_logging(true);
  sim.advance();
  // The log gains one input per agent and step, so a remnant of a refused agent would show up here
  // as a longer log.
  EXPECT_EQ(sim.input_log().size(), 1u);
}

TEST(Simulation, PoliciesSeeTheStartOfStepWorld) {
  SimulationConfig config = config_with(0.5);
  Simulation sim(config);
  const Simulation* view = &sim;
  // The policies write into these vectors by reference, so the vectors must live until the last
  // step has run.
  std::vector<double> seen_times;
  std::vector<VehicleState> seen_by_second;
  AgentSpec first = wandering_agent("first");
  first.policy = [&](const VehicleState&, double t, Rng&) {
    seen_times.push_back(t);
    return DriveInput{0.1, 1.0};
  };
  AgentSpec second = wandering_agent("second");
  second.policy = [&](const VehicleState&, double, Rng&) {
    // Reads the other agent through the simulation itself, not through the state passed in. It
    // would see a moved agent if models were stepped before the remaining policies had been asked.
    seen_by_second.push_back(view->state(0));  // the other agent, not yet moved
    return DriveInput{};
  };
  sim.add_agent(first);
  sim.add_agent(second);
  // A copy is needed: state() returns a reference to the live state, which the run changes.
  const VehicleState before = sim.state(0);
  sim.run(2);
  ASSERT_EQ(seen_times.size(), 2u);
  EXPECT_EQ(seen_times[0], 0.0);
  EXPECT_EQ(seen_times[1], 0.5);
  EXPECT_TRUE(same_bits(seen_by_second[0], before));
  // By the second step the first agent has moved, so the view is current and not stuck at the
  // initial state.
  EXPECT_FALSE(same_bits(seen_by_second[1], before));
  EXPECT_EQ(sim.diagnostics(0).tier, static_cast<std::int32_t>(Tier::L1_Bicycle));
}

TEST(Simulation, InputLogIsStepMajorAndIncludesZeroInputs) {
  Simulation sim(SimulationConfig{});
  AgentSpec driven = wandering_agent("driven");
  driven.policy = [](const VehicleState&, double t, Rng&) { return DriveInput{t, 1.0}; };
  AgentSpec idle = wandering_agent("idle");
  // An agent without a policy is driven with zero input and still takes its place in the log,
  // which keeps the stride equal to the agent count.
  idle.policy = nullptr;
  sim.add_agent(driven);
  sim.add_agent(idle);
  // This step moves the clock to 0.001, the time the driven policy sees in the first logged step.
  sim.advance();  // not logged
  sim.set_input_logging(true);
  sim.run(2);
  const std::vector<DriveInput>& log = sim.input_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].steer_cmd, 0.001);
  EXPECT_EQ(log[0].accel_cmd, 1.0);
  EXPECT_EQ(log[1].steer_cmd, 0.0);
  EXPECT_EQ(log[1].accel_cmd, 0.0);
  // Entry 2 is the driven agent in the second logged step: step index 1 times two agents plus
  // agent 0, at time 0.002.
  EXPECT_EQ(log[2].steer_cmd, 0.002);
  EXPECT_EQ(log[3].accel_cmd, 0.0);
}

TEST(Simulation, HashStrideGatesTheFold) {
  Simulation sim(config_with(0.001, 3));
  sim.add_agent(wandering_agent("a"));
  TrajectoryHash expected;
  std::vector<std::string> after;
  for (int step = 1; step <= 9; ++step) {
    sim.advance();
    // Folding goes by the step number: steps 3, 6 and 9 add the state reached at their end, and
    // the states between leave no trace in the hash.
    if (step % 3 == 0) expected.update(sim.state(0));
    after.push_back(sim.agent_trajectory_hash(0));
    EXPECT_EQ(sim.agent_trajectory_hash(0), expected.hex()) << "after step " << step;
  }
  // Entry i holds the hash after step i + 1.
  EXPECT_EQ(after[1], kBasis);    // steps 1 and 2 fold nothing
  EXPECT_NE(after[2], after[1]);  // step 3 folds
  EXPECT_EQ(after[4], after[2]);  // 4 and 5 do not
  EXPECT_EQ(after[7], after[5]);  // an eighth step changes nothing
  EXPECT_NE(after[8], after[7]);  // the ninth does

  TrajectoryHash combined;
  // Even with one agent the combined hash differs in kind from the agent's own: it starts at the
  // basis and folds the finished 64-bit value.
  combined.update_u64(expected.value());
  EXPECT_EQ(sim.trajectory_hash(), combined.hex());
}

TEST(Simulation, ResetReproducesTheRun) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(wandering_agent("a"));
  sim.add_agent(wandering_agent("b", Tier::L0_Kinematic));
  sim.set_input_logging(true);
  sim.run(200);
  const std::string combined = sim.trajectory_hash();
  const std::string first = sim.agent_trajectory_hash(0);
  const VehicleState end = sim.state(1);

  sim.reset();
  EXPECT_EQ(sim.step_count(), 0u);
  EXPECT_EQ(sim.time(), 0.0);
  EXPECT_TRUE(sim.input_log().empty());
  // Reset empties the log but leaves logging switched on, so the second run is logged again
  // without another call.
  EXPECT_TRUE(sim.input_logging());
  EXPECT_EQ(sim.trajectory_hash(), fresh_combined(2));
  EXPECT_EQ(sim.agent_trajectory_hash(0), kBasis);
  // Back at the seed, the stream gives the policies the same draws; otherwise the hashes below
  // would not match.
  EXPECT_EQ(sim.rng(0).state(), derive_seed(0, 0));
  EXPECT_EQ(sim.diagnostics(0).tier, 0);
  EXPECT_EQ(sim.diagnostics(0).ax, 0.0);

  sim.run(200);
  EXPECT_EQ(sim.trajectory_hash(), combined);
  EXPECT_EQ(sim.agent_trajectory_hash(0), first);
  EXPECT_TRUE(same_bits(sim.state(1), end));
}

TEST(Simulation, ReplayReproducesTheRecordedRun) {
  Simulation recorded(SimulationConfig{});
  recorded.add_agent(wandering_agent("a"));
  recorded.add_agent(wandering_agent("b", Tier::L0_Kinematic));
  recorded.set_input_logging(true);
  recorded.run(150);
  // Copied because the replay of the simulation's own log further down leaves that log empty.
  const std::vector<DriveInput> log = recorded.input_log();
  const std::string combined = recorded.trajectory_hash();
  const VehicleState end = recorded.state(0);

  // On a fresh simulation with the same agents, policies gone.
  Simulation fresh(SimulationConfig{});
  AgentSpec a = wandering_agent("a");
  a.policy = nullptr;
  AgentSpec b = wandering_agent("b", Tier::L0_Kinematic);
  b.policy = nullptr;
  fresh.add_agent(a);
  fresh.add_agent(b);
  // Logging is on to show that replayed steps are not logged.
  fresh.set_input_logging(true);
  fresh.replay(log);
  EXPECT_EQ(fresh.step_count(), 150u);
  EXPECT_EQ(fresh.trajectory_hash(), combined);
  EXPECT_TRUE(same_bits(fresh.state(0), end));
  EXPECT_TRUE(fresh.input_log().empty());
  // Replay takes inputs from the log without asking a policy, so nothing draws from the stream and
  // it stays at its seed.
  EXPECT_EQ(fresh.rng(0).state(), derive_seed(0, 0));  // no stream touched

  // The simulation's own log, handed back to it.
  recorded.replay(recorded.input_log());
  EXPECT_EQ(recorded.step_count(), 150u);
  EXPECT_EQ(recorded.trajectory_hash(), combined);
  EXPECT_TRUE(recorded.input_log().empty());

  // An empty log is exactly a reset.
  recorded.replay({});
  // No inputs means no steps, but the reset that starts a replay still takes place.
  EXPECT_EQ(recorded.step_count(), 0u);
  EXPECT_EQ(recorded.trajectory_hash(), fresh_combined(2));
  EXPECT_EQ(recorded.agent_trajectory_hash(1), kBasis);
}

TEST(Simulation, ReplayRefusalChangesNothing) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(wandering_agent("a"));
  sim.add_agent(wandering_agent("b"));
  sim.set_input_logging(true);
  sim.run(5);
  const Snapshot before(sim);
  // Three inputs for two agents leave a remainder of one. The length must be checked before the
  // reset, or the snapshot could not still match after five steps.
  expect_throw_message<std::invalid_argument>(
      [&] { sim.replay(std::vector<DriveInput>(3)); },
      "velqo_sim: input log length is not a multiple of the agent count; it was recorded from "
      "a different scenario");
  before.expect_unchanged(sim);
}

TEST(Simulation, RunForRoundsToWholeSteps) {
  const struct {
    double duration;
    std::uint64_t steps;
  } cases[] = {
      {1.25, 3},                       // 2.5 rounds away from zero
      {1.2, 2},  {0.0, 0}, {-0.2, 0},  // rounds to zero steps: runs nothing, raises nothing
      {-0.0, 0},
  };
  // With dt = 0.5 the count is duration / 0.5 rounded: 1.2 gives 2.4 and so 2, and -0.2 gives -0.4
  // and so zero steps. The sign is therefore judged after rounding.
  for (const auto& c : cases) {
    Simulation sim(config_with(0.5));
    sim.run_for(c.duration);
    EXPECT_EQ(sim.step_count(), c.steps) << "duration " << c.duration;
  }
}

TEST(Simulation, RunForRefusesCountsWithoutAStepNumber) {
  const struct {
    double duration;
    const char* message;
  } cases[] = {
      {-0.3, "velqo_sim: duration must not be negative"},
      {-kInf, "velqo_sim: duration must not be negative"},
      {kNaN, "velqo_sim: duration is not a finite number of steps"},
      {kInf, "velqo_sim: duration is not a finite number of steps"},
      {1e19, "velqo_sim: duration is not a finite number of steps"},  // 2e19 steps > 2^64
  };
  // Here -0.3 / 0.5 = -0.6 rounds to -1 and is refused, unlike the -0.2 accepted above. Minus
  // infinity counts as negative, while plus infinity and NaN get the message about a finite
  // number.
  for (const auto& c : cases) {
    Simulation sim(config_with(0.5));
    expect_throw_message<std::invalid_argument>([&] { sim.run_for(c.duration); }, c.message);
    EXPECT_EQ(sim.step_count(), 0u);
  }
}

TEST(Simulation, PolicyExceptionLeavesTheStepUndone) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(wandering_agent("a"));
  // Captured by reference, so the test can make the policy fail and recover without replacing it.
  bool fail = false;
  AgentSpec flaky = wandering_agent("flaky");
  flaky.policy = [&](const VehicleState& s, double t, Rng& rng) {
    if (fail) throw std::runtime_error("policy failed");
    return test::wander(s, t, rng);
  };
  sim.add_agent(flaky);
  sim.set_input_logging(true);
  sim.run(4);
  const Snapshot before(sim);
  fail = true;
  expect_throw_message<std::runtime_error>([&] { sim.advance(); }, "policy failed");
  // Inputs gathered before the exception must not reach the log, and no model may have moved,
  // because the step was never completed.
  before.expect_unchanged(sim);
  // The step-in-progress mark did not outlive the failed step.
  fail = false;
  EXPECT_NO_THROW(sim.advance());
  EXPECT_EQ(sim.step_count(), 5u);
}

TEST(Simulation, ReferencesSurviveGrowthAndMoves) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(wandering_agent("first"));
  // These references are taken while there is one agent. They must stay valid through a thousand
  // additions and a move, so the records need storage that does not relocate when the collection
  // grows.
  VehicleState& state = sim.state(0);
  const StepDiagnostics& diagnostics = sim.diagnostics(0);
  const VehicleModel& model = sim.model(0);
  Rng& rng = sim.rng(0);
  for (int i = 0; i < 1000; ++i) sim.add_agent(wandering_agent("more"));
  Simulation moved = std::move(sim);
  // From here on the moved-to simulation is used; the references now point into what it owns.
  moved.advance();
  EXPECT_EQ(&state, &moved.state(0));
  EXPECT_EQ(&diagnostics, &moved.diagnostics(0));
  EXPECT_EQ(&model, &moved.model(0));
  EXPECT_EQ(&rng, &moved.rng(0));
  // The old reference sees the new step's result, so the record is updated in place and not
  // replaced.
  EXPECT_EQ(diagnostics.tier, static_cast<std::int32_t>(Tier::L1_Bicycle));

  // Writing through the reference changes where the next step starts from,
  // not the initial state.
  state.pos.x = 10.0;
  moved.advance();
  // The agent starts with a forward speed of 2.0, so one step from x = 10 ends beyond 10.
  EXPECT_GT(moved.state(0).pos.x, 10.0);
  moved.reset();
  EXPECT_EQ(moved.state(0).pos.x, 0.0);
}

TEST(Simulation, CallsFromInsideAPolicyAreRefused) {
  // Pairs the expected refusal with the call that provokes it. The message names the call, so run
  // and run_for must be refused under their own names and not under that of a function they use.
  const std::vector<std::pair<const char*, std::function<void(Simulation&)>>> calls = {
      {"velqo_sim: add_agent is not allowed while a step is in progress",
       [](Simulation& s) { s.add_agent(wandering_agent("nested")); }},
      {"velqo_sim: advance is not allowed while a step is in progress",
       [](Simulation& s) { s.advance(); }},
      {"velqo_sim: run is not allowed while a step is in progress",
       [](Simulation& s) { s.run(1); }},
      {"velqo_sim: run_for is not allowed while a step is in progress",
       [](Simulation& s) { s.run_for(1.0); }},
      {"velqo_sim: reset is not allowed while a step is in progress",
       [](Simulation& s) { s.reset(); }},
      {"velqo_sim: replay is not allowed while a step is in progress",
       [](Simulation& s) { s.replay({}); }},
  };
  for (const auto& [message, call] : calls) {
    Simulation sim(SimulationConfig{});
    Simulation* self = &sim;
    bool armed = false;
    std::string refusal;
    AgentSpec nested = wandering_agent("caller");
    nested.policy = [&](const VehicleState& s, double t, Rng& rng) {
      if (armed) {
        // Disarmed before the call, so a nested step that was accepted would not make the same
        // call again without end.
        armed = false;
        try {
          call(*self);
          // Reached when the call did not throw; this text then fails the comparison with the
          // expected message.
          refusal = "accepted";
        } catch (const std::logic_error& e) {
          refusal = e.what();
        }
      }
      // The exception was caught inside the policy, so the step receives the usual input and can
      // match the twin's.
      return test::wander(s, t, rng);
    };
    sim.add_agent(nested);
    sim.add_agent(wandering_agent("other"));
    sim.set_input_logging(true);
    sim.run(3);

    // The refused call changes nothing: the step goes on as if never made.
    Simulation twin(SimulationConfig{});
    twin.add_agent(wandering_agent("caller"));
    twin.add_agent(wandering_agent("other"));
    twin.set_input_logging(true);
    // Four steps straight through, against three plus the one in which the refused call is made.
    twin.run(4);

    armed = true;
    sim.advance();
    EXPECT_EQ(refusal, message);
    EXPECT_EQ(sim.agent_count(), 2u);
    EXPECT_EQ(sim.step_count(), 4u);
    // Four steps of two agents, with no entry added or lost by the nested call.
    EXPECT_EQ(sim.input_log().size(), 8u);
    EXPECT_EQ(sim.trajectory_hash(), twin.trajectory_hash()) << message;
  }

  // Harmless calls stay allowed.
  Simulation sim(SimulationConfig{});
  Simulation* self = &sim;
  AgentSpec toggler = wandering_agent("toggler");
  toggler.policy = [self](const VehicleState&, double, Rng&) {
    self->set_input_logging(true);
    (void)self->trajectory_hash();
    return DriveInput{};
  };
  sim.add_agent(toggler);
  sim.advance();
  // Logging was switched on by the policy during this very step, and its input is in the log, so
  // the setting is read after the policies have run.
  EXPECT_EQ(sim.input_log().size(), 1u);
}

TEST(Simulation, IndexOutOfRange) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(wandering_agent("only"));
  // Selects the const overload of state(), which needs its own bounds check.
  const Simulation& constant = sim;
  const std::vector<std::function<void()>> calls = {
      [&] { sim.state(1); },
      [&] { constant.state(1); },
      [&] { sim.diagnostics(1); },
      [&] { sim.model(1); },
      [&] { sim.rng(1); },
      [&] { sim.agent_trajectory_hash(1); },
      [&] { sim.state(static_cast<std::size_t>(-1)); },
  };
  // The cast of -1 in the list gives the largest index, for which a check written as index + 1 >
  // count would wrap to zero and pass.
  for (const auto& call : calls) expect_throw_message<std::out_of_range>(call, kIndexMessage);
}

TEST(Simulation, DiagnosticsNotKeptAreRefusedNotStale) {
  SimulationConfig config;
  config.keep_diagnostics = false;
  Simulation sim(config);
  sim.add_agent(wandering_agent("only"));
  // Steps are run first, so that there would be results to go stale.
  sim.run(2);
  expect_throw_message<std::logic_error>([&] { sim.diagnostics(0); },
                                         "velqo_sim: diagnostics are not kept by this simulation "
                                         "(SimulationConfig.keep_diagnostics is false)");
  // The index is judged first, as for every other record.
  expect_throw_message<std::out_of_range>([&] { sim.diagnostics(1); }, kIndexMessage);
}

}  // namespace
}  // namespace velqo::sim

namespace velqo::sim {
namespace {

// Not derived from std::exception, so the tests show that an exception of an arbitrary type leaves
// run() and replay() unchanged.
struct Interrupted {};

// An interrupt stops a long loop between two whole steps; what was done
// stays done, and continuing reaches the same hash as never stopping.
TEST(InterruptCheck, StopsBetweenWholeStepsAndTheRunContinues) {
  SimulationConfig config;
  // Builds the same scenario twice from one configuration, so the seeds agree and the hashes can
  // be compared.
  auto build = [&] {
    Simulation sim(config);
    sim.add_agent(test::wandering_agent("a"));
    sim.add_agent(test::wandering_agent("b", Tier::L2_DoubleTrack));
    sim.set_input_logging(true);
    return sim;
  };
  Simulation reference = build();
  reference.run(5000);

  Simulation sim = build();
  int calls = 0;
  sim.set_interrupt_check([&] {
    if (++calls == 3) throw Interrupted{};
  });
  EXPECT_THROW(sim.run(5000), Interrupted);
  // The interval between checks is counted in agent steps. With two agents a step counts as two,
  // so the third check falls after 3 * kInterruptCheckAgentSteps / 2 steps. That must be below
  // 5000 for the throw to happen.
  EXPECT_EQ(sim.step_count(), 3 * kInterruptCheckAgentSteps / 2);  // two agents per step
  // An empty function removes the check; the old one would otherwise go on being called in the
  // continued run.
  sim.set_interrupt_check({});
  sim.run(5000 - sim.step_count());
  EXPECT_EQ(sim.trajectory_hash(), reference.trajectory_hash());

  const std::vector<DriveInput> log = reference.input_log();
  calls = 0;
  sim.set_interrupt_check([&] {
    if (++calls == 2) throw Interrupted{};
  });
  EXPECT_THROW(sim.replay(log), Interrupted);
  // Replay restarts the clock, so the count is measured from zero and not from the 5000 steps
  // already made. The second check is the one that throws.
  EXPECT_EQ(sim.step_count(), 2 * kInterruptCheckAgentSteps / 2);
}

TEST(InterruptCheck, CheckCannotChangeTheSimulation) {
  Simulation sim{SimulationConfig{}};
  sim.add_agent(test::wandering_agent("a"));
  // The check runs inside run(), where a reset would pull the clock from under the loop. The call
  // is refused, and its exception leaves through the check and ends the run.
  sim.set_interrupt_check([&] { sim.reset(); });
  EXPECT_THROW(sim.run(2 * kInterruptCheckAgentSteps), std::logic_error);
  // One agent, so the first check comes after exactly this many steps. They are kept, which shows
  // that the refused reset did nothing.
  EXPECT_EQ(sim.step_count(), kInterruptCheckAgentSteps);
}

}  // namespace
}  // namespace velqo::sim

namespace velqo::sim {
namespace {

TEST(SetPolicy, TakesEffectFromTheNextStepAndIsRefusedDuringOne) {
  Simulation sim{SimulationConfig{}};
  sim.add_agent(test::wandering_agent("a"));
  EXPECT_TRUE(static_cast<bool>(sim.policy(0)));
  int calls = 0;
  sim.set_policy(0, [&](const VehicleState&, double, Rng&) {
    ++calls;
    return DriveInput{};
  });
  sim.run(3);
  EXPECT_EQ(calls, 3);
  sim.set_policy(0, [&](const VehicleState&, double, Rng&) {
    // Replacing the policy here would destroy the function object that is still executing, so the
    // change is refused while a step is in progress.
    sim.set_policy(0, nullptr);
    return DriveInput{};
  });
  EXPECT_THROW(sim.advance(), std::logic_error);
  // The running policy is still installed; had the nested call taken effect, this would be empty.
  EXPECT_TRUE(static_cast<bool>(sim.policy(0)));
  EXPECT_THROW(sim.policy(1), std::out_of_range);
}

}  // namespace
}  // namespace velqo::sim
