// Helpers shared by the simulation tests.
#pragma once

#include <cstring>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "velqo/sim/simulation.hpp"

namespace velqo::sim::test {

// Bit-for-bit equality of two state records: what the trajectory hash sees.
inline bool same_bits(const VehicleState& a, const VehicleState& b) {
  return std::memcmp(&a, &b, sizeof(VehicleState)) == 0;
}

// A pure policy that uses all three of its arguments, so that a divergence
// in state, time or stream shows in the hashes.
inline DriveInput wander(const VehicleState& s, double t, Rng& rng) {
  DriveInput u;
  u.steer_cmd = 0.05 * t + 0.02 * rng.normal();
  u.accel_cmd = (3.0 - s.vel_body.x) * 2.0 + 0.1 * rng.uniform(-1.0, 1.0);
  return u;
}

inline AgentSpec wandering_agent(const std::string& name, Tier tier = Tier::L1_Bicycle) {
  AgentSpec spec;
  spec.name = name;
  spec.tier = tier;
  spec.initial_state.vel_body.x = 2.0;
  spec.policy = wander;
  return spec;
}

// Runs f, expecting an exception of type E whose message is exactly message.
template <class E, class F>
void expect_throw_message(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_TRUE(typeid(e) == typeid(E)) << "thrown: " << typeid(e).name();
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type, message: " << e.what();
  }
}

}  // namespace velqo::sim::test
