// Ready-made policies for the step-steer manoeuvre, and the canonical
// conformance scenario behind the published reference hashes. The scenario
// uses the VehicleParams defaults, which are provisional and describe no
// measured car: it is a determinism check, not a physics claim.
#pragma once

#include <cstdint>
#include <utility>

#include "velqo/integrator.hpp"
#include "velqo/params.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/state.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::sim {

// A straight run-up, then one steer step held to the end.
struct StepSteerSpec {
  double target_speed = 5.0;  // [m/s] speed to hold
  double steer = 0.1;         // [rad] steer command from t_step on
  double t_step = 1.0;        // [s] simulation time of the step
  double speed_gain = 4.0;    // [1/s] proportional gain of the speed hold
};

struct ConformanceSpec {
  Tier tier = Tier::L1_Bicycle;
  Integrator integrator = Integrator::kRK4;
  Maths maths = Maths::kCLibrary;
  double dt = 0.001;             // [s]
  double duration = 5.0;         // [s] for the caller that runs the scenario
  double initial_speed = 5.0;    // [m/s] initial forward body speed
  std::uint64_t seed = 20260801; // master seed
};

// [m/s^2] Proportional hold on the body longitudinal velocity; unclamped.
inline double hold_speed(const VehicleState& s, double target, double gain = 4.0) {
  const double error = target - s.vel_body.x;
  return error * gain;
}

// A pure function of state and time: the stream is not drawn from. The policy
// keeps its own copy of spec.
inline Policy step_steer(const StepSteerSpec& spec = StepSteerSpec{}) {
  return [spec](const VehicleState& s, double t, Rng&) {
    DriveInput u;
    // A NaN time compares false and gives no steer.
    u.steer_cmd = t >= spec.t_step ? spec.steer : 0.0;
    u.accel_cmd = hold_speed(s, spec.target_speed, spec.speed_gain);
    return u;
  };
}

// One agent, "conformance", under the default step steer; returned unrun.
// Propagates the Simulation's and the factory's exceptions unchanged.
inline Simulation make_conformance_run(const ConformanceSpec& spec = ConformanceSpec{}) {
  SimulationConfig config;
  config.dt = spec.dt;
  config.integrator = spec.integrator;
  config.maths = spec.maths;
  config.master_seed = spec.seed;
  config.hash_stride = 1;
  Simulation sim(std::move(config));

  AgentSpec agent;
  agent.name = "conformance";
  agent.tier = spec.tier;
  agent.initial_state.vel_body.x = spec.initial_speed;
  agent.policy = step_steer(StepSteerSpec{});
  sim.add_agent(std::move(agent));
  return sim;
}

}  // namespace velqo::sim
