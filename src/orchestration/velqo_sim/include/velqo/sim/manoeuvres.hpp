// The manoeuvre library: ready-made native policies, each a pure function of
// state and time (the stream is never drawn from) that keeps its own copy of
// its spec, with a proportional speed hold where it does not command the
// acceleration itself. And the canonical conformance scenario behind the
// published reference hashes: it uses the VehicleParams defaults, which are
// provisional and describe no measured car, so it is a determinism check, not a
// physics claim. A NaN time starts none of the phases that begin at a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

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

// Steer held from the start.
struct ConstantSteerSpec {
  double target_speed = 5.0;  // [m/s] speed to hold
  double steer = 0.1;         // [rad] steer command throughout
  double speed_gain = 4.0;    // [1/s] proportional gain of the speed hold
};

// Steer ramped linearly from 0 at t_start to steer at t_end, then held.
struct RampSteerSpec {
  double target_speed = 5.0;  // [m/s] speed to hold
  double steer = 0.2;         // [rad] steer command at and after t_end
  double t_start = 1.0;       // [s] the ramp leaves 0
  double t_end = 3.0;         // [s] the ramp reaches steer; <= t_start: a step at t_end
  double speed_gain = 4.0;    // [1/s]
};

// amplitude * sin(2 pi frequency (t - t_start)) from t_start on.
struct SineSteerSpec {
  double target_speed = 5.0;  // [m/s] speed to hold
  double amplitude = 0.1;     // [rad] steer amplitude
  double frequency = 1.0;     // [Hz]
  double t_start = 1.0;       // [s] the sine starts at phase 0
  double speed_gain = 4.0;    // [1/s]
};

// A linear sine sweep (chirp) from f_start to f_end over [t_start, t_end];
// straight ahead before and after. Instantaneous frequency
// f(tau) = f_start + (f_end - f_start) tau / T, so the phase is
// 2 pi (f_start tau + (f_end - f_start) tau^2 / (2 T)), tau = t - t_start.
struct ChirpSteerSpec {
  double target_speed = 5.0;  // [m/s] speed to hold
  double amplitude = 0.05;    // [rad] steer amplitude
  double f_start = 0.2;       // [Hz] frequency at t_start
  double f_end = 4.0;         // [Hz] frequency at t_end
  double t_start = 1.0;       // [s]
  double t_end = 9.0;         // [s] the sweep ends; <= t_start sweeps nothing
  double speed_gain = 4.0;    // [1/s]
};

// Straight line: hold target_speed until t_accel, full acceleration until
// t_brake, then braking at decel until the speed hold to standstill asks for
// less, so the car comes to rest instead of reversing.
struct AccelerateBrakeSpec {
  double target_speed = 0.0;  // [m/s] speed held before t_accel
  double accel = 3.0;         // [m/s^2] demand from t_accel on
  double t_accel = 0.5;       // [s]
  double t_brake = 2.5;       // [s] braking starts
  double decel = 4.0;         // [m/s^2] braking demand, positive
  double speed_gain = 4.0;    // [1/s]
};

// Steer held from the start at a held speed, then braking in the turn from
// t_brake on as AccelerateBrakeSpec brakes, the steer kept.
struct BrakeInTurnSpec {
  double target_speed = 5.0;  // [m/s] speed held before t_brake
  double steer = 0.1;         // [rad] steer command throughout
  double t_brake = 2.0;       // [s] braking starts
  double decel = 4.0;         // [m/s^2] braking demand, positive
  double speed_gain = 4.0;    // [1/s]
};

struct ConformanceSpec {
  Tier tier = Tier::L1_Bicycle;
  Integrator integrator = Integrator::kRK4;
  Maths maths = Maths::kCLibrary;
  Revision revision = Revision::kR1;
  double dt = 0.001;              // [s]
  double duration = 5.0;          // [s] for the caller that runs the scenario
  double initial_speed = 5.0;     // [m/s] initial forward body speed
  std::uint64_t seed = 20260801;  // master seed
};

// The conformance run whose hashes are published for a revision. R2's starts
// from rest: from 5 m/s R2 steps R1's formulas bit for bit and would repeat
// R1's hashes, while the launch through the low-speed band runs R2's own.
inline ConformanceSpec conformance_spec(Revision revision) {
  ConformanceSpec spec;
  spec.revision = revision;
  if (revision == Revision::kR2) spec.initial_speed = 0.0;
  return spec;
}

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

inline constexpr double kTwoPi = 6.283185307179586;  // 2 pi, the double nearest

// [m/s^2] Braking at decel, or the speed hold to standstill once that asks for
// less: full braking, fading out proportionally near rest.
inline double brake_to_rest(const VehicleState& s, double decel, double gain) {
  const double hold = hold_speed(s, 0.0, gain);
  return hold > -decel ? hold : -decel;
}

inline Policy constant_steer(const ConstantSteerSpec& spec = ConstantSteerSpec{}) {
  return [spec](const VehicleState& s, double, Rng&) {
    return DriveInput{spec.steer, hold_speed(s, spec.target_speed, spec.speed_gain)};
  };
}

inline Policy ramp_steer(const RampSteerSpec& spec = RampSteerSpec{}) {
  return [spec](const VehicleState& s, double t, Rng&) {
    DriveInput u;
    if (t >= spec.t_end) {
      u.steer_cmd = spec.steer;
    } else if (t > spec.t_start) {
      u.steer_cmd = spec.steer * ((t - spec.t_start) / (spec.t_end - spec.t_start));
    }
    u.accel_cmd = hold_speed(s, spec.target_speed, spec.speed_gain);
    return u;
  };
}

inline Policy sine_steer(const SineSteerSpec& spec = SineSteerSpec{}) {
  return [spec](const VehicleState& s, double t, Rng&) {
    DriveInput u;
    if (t >= spec.t_start) {
      const double tau = t - spec.t_start;
      u.steer_cmd = spec.amplitude * std::sin(kTwoPi * spec.frequency * tau);
    }
    u.accel_cmd = hold_speed(s, spec.target_speed, spec.speed_gain);
    return u;
  };
}

inline Policy chirp_steer(const ChirpSteerSpec& spec = ChirpSteerSpec{}) {
  return [spec](const VehicleState& s, double t, Rng&) {
    DriveInput u;
    if (t >= spec.t_start && t < spec.t_end) {
      const double tau = t - spec.t_start;
      const double sweep_rate = (spec.f_end - spec.f_start) / (spec.t_end - spec.t_start);
      const double cycles = spec.f_start * tau + 0.5 * sweep_rate * tau * tau;
      u.steer_cmd = spec.amplitude * std::sin(kTwoPi * cycles);
    }
    u.accel_cmd = hold_speed(s, spec.target_speed, spec.speed_gain);
    return u;
  };
}

inline Policy accelerate_brake(const AccelerateBrakeSpec& spec = AccelerateBrakeSpec{}) {
  return [spec](const VehicleState& s, double t, Rng&) {
    DriveInput u;
    if (t >= spec.t_brake) {
      u.accel_cmd = brake_to_rest(s, spec.decel, spec.speed_gain);
    } else if (t >= spec.t_accel) {
      u.accel_cmd = spec.accel;
    } else {
      u.accel_cmd = hold_speed(s, spec.target_speed, spec.speed_gain);
    }
    return u;
  };
}

inline Policy brake_in_turn(const BrakeInTurnSpec& spec = BrakeInTurnSpec{}) {
  return [spec](const VehicleState& s, double t, Rng&) {
    DriveInput u;
    u.steer_cmd = spec.steer;
    u.accel_cmd = t >= spec.t_brake ? brake_to_rest(s, spec.decel, spec.speed_gain)
                                    : hold_speed(s, spec.target_speed, spec.speed_gain);
    return u;
  };
}

// Replays one agent's recorded inputs by step: input k (of steps * dt = t) at
// time t, zero inputs after the last. The step index is t / dt rounded, exact
// for the times a simulation with this dt hands over.
inline Policy logged_inputs(std::vector<DriveInput> inputs, double dt) {
  return [inputs = std::move(inputs), dt](const VehicleState&, double t, Rng&) {
    const double k = std::round(t / dt);
    if (!(k >= 0.0) || !(k < static_cast<double>(inputs.size()))) return DriveInput{};
    return inputs[static_cast<std::size_t>(k)];
  };
}

// One agent, "conformance", under the default step steer; returned unrun.
// Propagates the Simulation's and the factory's exceptions unchanged.
inline Simulation make_conformance_run(const ConformanceSpec& spec = ConformanceSpec{}) {
  SimulationConfig config;
  config.dt = spec.dt;
  config.integrator = spec.integrator;
  config.maths = spec.maths;
  config.revision = spec.revision;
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
