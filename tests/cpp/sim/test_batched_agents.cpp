// Runs of neighbouring agents whose models compute alike are stepped by one
// batch call; each agent must still end exactly where its own model's step
// takes it. The reference steps every agent alone under the logged inputs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "params_digest.hpp"
#include "sim_test_support.hpp"
#include "velqo/sim/hash.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

using test::same_bits;
using test::wandering_agent;

struct Group {
  Tier tier;
  std::size_t count;
  double extra_mass;  // [kg] a different parameter set breaks a run
};

// 70 alike (a run longer than one batch), a different mass, other tiers,
// then the first kind again after a break.
const Group kFleet[] = {{Tier::L1_Bicycle, 70, 0.0},    {Tier::L1_Bicycle, 3, 0.5},
                        {Tier::L2_DoubleTrack, 5, 0.0}, {Tier::L0_Kinematic, 2, 0.0},
                        {Tier::L1_Bicycle, 3, 0.0},     {Tier::L2_DoubleTrack, 1, 0.0}};

std::vector<AgentSpec> fleet_specs() {
  std::vector<AgentSpec> specs;
  for (const Group& g : kFleet) {
    for (std::size_t k = 0; k < g.count; ++k) {
      AgentSpec spec = wandering_agent("car" + std::to_string(specs.size()), g.tier);
      spec.params.mass += g.extra_mass;
      spec.initial_state.vel_body.x += 0.013 * static_cast<double>(specs.size());
      spec.initial_state.yaw = 0.1 * static_cast<double>(k);
      specs.push_back(std::move(spec));
    }
  }
  return specs;
}

// A record's fields as bit patterns (its flags as 0 and 1; no padding bytes).
std::vector<std::uint64_t> diagnostics_row(const StepDiagnostics& d) {
  double row[kDiagnosticFieldCount];
  write_diagnostics_row(d, row);
  std::vector<std::uint64_t> bits(kDiagnosticFieldCount);
  std::memcpy(bits.data(), row, sizeof row);
  return bits;
}

// Whether diagnostics are kept changes no state and no hash.
struct Setting {
  Maths maths;
  std::size_t threads;
  bool keep_diagnostics;
};
const Setting kSettings[] = {{Maths::kCLibrary, 1, true},  {Maths::kCLibrary, 3, true},
                             {Maths::kPortable, 1, true},  {Maths::kPortable, 3, true},
                             {Maths::kCLibrary, 1, false}, {Maths::kPortable, 3, false}};

TEST(BatchedAgents, EachAgentEndsWhereItsOwnStepTakesIt) {
  constexpr std::uint64_t kSteps = 30;
  for (const Setting& setting : kSettings) {
    const Maths maths = setting.maths;
    const std::size_t threads = setting.threads;
    SimulationConfig config;
    config.maths = maths;
    config.threads = threads;
    config.master_seed = 5;
    config.keep_diagnostics = setting.keep_diagnostics;
    Simulation sim(config);
    const std::vector<AgentSpec> specs = fleet_specs();
    for (const AgentSpec& spec : specs) sim.add_agent(spec);
    sim.set_input_logging(true);
    sim.run(kSteps);

    const std::vector<DriveInput>& log = sim.input_log();
    const std::size_t n = specs.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto model =
          VehicleModel::create(specs[i].tier, specs[i].params, config.integrator, maths);
      VehicleState state = specs[i].initial_state;
      StepDiagnostics diagnostics;
      TrajectoryHash hash;
      for (std::uint64_t s = 0; s < kSteps; ++s) {
        model->step(state, log[s * n + i], config.dt, &diagnostics);
        hash.update(state);
      }
      const std::string where = "agent " + std::to_string(i) + ", " + to_string(maths) +
                                ", threads " + std::to_string(threads) + ", diagnostics " +
                                (setting.keep_diagnostics ? "kept" : "not kept");
      EXPECT_TRUE(same_bits(sim.state(i), state)) << where;
      if (setting.keep_diagnostics) {
        EXPECT_EQ(diagnostics_row(sim.diagnostics(i)), diagnostics_row(diagnostics)) << where;
      }
      EXPECT_EQ(sim.agent_trajectory_hash(i), hash.hex()) << where;
    }
  }
}

TEST(BatchedAgents, OnlyBitIdenticalParametersAreAlike) {
  const VehicleParams defaults;
  VehicleParams negative_zero = defaults;
  negative_zero.lsd_preload = -0.0;  // digests like 0.0, may compute differently
  VehicleParams other_tyre = defaults;
  other_tyre.tyre_rear.k_mu += 0.01;
  EXPECT_TRUE(identical_params(defaults, VehicleParams{}));
  EXPECT_FALSE(identical_params(defaults, negative_zero));
  EXPECT_FALSE(identical_params(defaults, other_tyre));
}

TEST(BatchedAgents, AnAgentsRecordsStayPutAsAgentsAreAdded) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(wandering_agent("first"));
  const VehicleState* state = &sim.state(0);
  const StepDiagnostics* diagnostics = &sim.diagnostics(0);
  for (int i = 0; i < 200; ++i) sim.add_agent(wandering_agent("more"));
  sim.advance();
  EXPECT_EQ(&sim.state(0), state);
  EXPECT_EQ(&sim.diagnostics(0), diagnostics);
  EXPECT_NE(state->pos.x, 0.0);
}

}  // namespace
}  // namespace velqo::sim
