// The track-following manoeuvre keeps a car on the line it follows: round a
// circle at the held speed, on the centre line or beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "velqo/sim/follow_track.hpp"

namespace velqo::sim {
namespace {

// Drives a simulated car round a circular track with the follow_track policy and measures how far
// it strays from its line. The circle is built as a sampled table, handed to the policy, and the
// simulation is stepped with the car starting on the line at speed. Both vehicle tiers and both
// maths choices must hold the same limits.
constexpr double kPi = 3.141592653589793;
constexpr double kRadius = 5.0;  // [m]

TrackTable circle(int count = 400) {
  TrackTable t;
  for (int k = 0; k < count; ++k) {
    const double a = 2.0 * kPi * k / count;
    t.x.push_back(kRadius * std::cos(a));
    t.y.push_back(kRadius * std::sin(a));
    // The tangent for counter-clockwise travel: sample 0 lies at (5, 0) and points along +y. The
    // heading is left unwrapped and grows past pi.
    t.heading.push_back(a + 0.5 * kPi);
    t.curvature.push_back(1.0 / kRadius);
    t.width.push_back(2.0);
  }
  // Comes last, once the columns it derives from are filled.
  t.derive_segments();
  return t;
}

TEST(FollowTrack, ACarGoesRoundTheCircleOnTheLineItFollows) {
  for (const Tier tier : {Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    for (const double offset : {0.0, 0.5, -0.5}) {
      for (const Maths maths : {Maths::kCLibrary, Maths::kPortable}) {
        SimulationConfig config;
        config.revision = Revision::kR2;
        config.maths = maths;
        Simulation sim(config);
        AgentSpec spec;
        spec.tier = tier;
        // A positive offset lies to the left, towards the centre: 0.5 gives a circle of radius
        // 4.5.
        spec.initial_state.pos.x = kRadius - offset;  // on the followed line, heading along it
        spec.initial_state.yaw = 0.5 * kPi;
        spec.initial_state.vel_body.x = 3.0;
        FollowTrackSpec follow;
        follow.lateral_offset = offset;
        follow.maths = maths;
        spec.policy = follow_track(circle(), follow);
        sim.add_agent(spec);
        double worst = 0.0;
        for (int step = 0; step < 20000; ++step) {  // 20 s, nearly two laps
          sim.advance();
          const VehicleState& s = sim.state(0);
          // The first 3 s are left out so the car can settle.
          if (step > 3000)
            worst = std::max(worst, std::fabs(std::hypot(s.pos.x, s.pos.y) - (kRadius - offset)));
        }
        EXPECT_LT(worst, 0.05) << to_string(tier) << " offset " << offset;
        EXPECT_NEAR(sim.state(0).vel_body.x, 3.0, 0.1) << to_string(tier);
      }
    }
  }
}

TEST(FollowTrack, BadTracksAndSpecsAreRefused) {
  EXPECT_THROW(follow_track(TrackTable{}), std::invalid_argument);
  FollowTrackSpec spec;
  spec.lookahead = 0.0;
  EXPECT_THROW(follow_track(circle(), spec), std::invalid_argument);
  // Back to the defaults, so that only the next field can cause the refusal.
  spec = FollowTrackSpec{};
  spec.wheelbase = -1.0;
  EXPECT_THROW(follow_track(circle(), spec), std::invalid_argument);
  spec = FollowTrackSpec{};
  spec.lateral_offset = std::nan("");
  EXPECT_THROW(follow_track(circle(), spec), std::invalid_argument);
}

}  // namespace
}  // namespace velqo::sim
