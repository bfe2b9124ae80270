// Following a closed centre line: projection, progress across the seam of the
// loop, leaving the track, truncation and the clipped observation row.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "velqo/sim/track_following.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

constexpr double kPi = 3.141592653589793;

// A circle of radius 5 m, driven counter-clockwise, 2 m wide, in 40 samples.
TrackTable circle() {
  TrackTable t;
  const int count = 40;
  for (int k = 0; k < count; ++k) {
    const double a = 2.0 * kPi * k / count;
    t.x.push_back(5.0 * std::cos(a));
    t.y.push_back(5.0 * std::sin(a));
    t.heading.push_back(a + 0.5 * kPi);
    t.curvature.push_back(0.2);
    t.width.push_back(2.0);
  }
  t.derive_segments();
  return t;
}

struct Car {
  std::int64_t segment;
  double arc_length, last_progress;
  std::int64_t steps = 0;
  std::vector<double> obs = std::vector<double>(7);
  double reward = 0.0;
  bool terminated = false, truncated = false;
  FollowRows rows() {
    return {&segment,   &arc_length, &last_progress, &steps,
            obs.data(), &reward,     &terminated,    &truncated};
  }
};

std::vector<double> state_at(double radius, double angle, double yaw) {
  std::vector<double> row(kStateFieldCount, 0.0);
  row[state_column::kPosX] = radius * std::cos(angle);
  row[state_column::kPosY] = radius * std::sin(angle);
  row[state_column::kYaw] = yaw;
  row[state_column::kVelBodyX] = 50.0;  // beyond the bound: clipped
  return row;
}

// One look-ahead of 0.1 m, bounds that clip nothing, no truncation soon.
FollowRules unclipped_rules() {
  FollowRules rules;
  rules.lookahead = {0.1};
  rules.obs_low = std::vector<double>(7, -100.0);
  rules.obs_high = std::vector<double>(7, 100.0);
  rules.max_episode_steps = 1000;
  return rules;
}

TEST(TrackFollowing, ProgressAcrossTheSeamLateralOffsetAndEnds) {
  const TrackTable track = circle();
  FollowRules rules;
  rules.lookahead = {0.1};
  rules.obs_low = {-40, -40, -20, -0.4, -3, -kPi, -1};
  rules.obs_high = {40, 40, 20, 0.4, 3, kPi, 1};
  rules.off_track_penalty = 10.0;
  rules.max_episode_steps = 2;
  // Just past the seam, 0.5 m outside: the previous action ended just before it.
  Car car{39, track.length - 0.05, 0.0};
  const double angle = 0.01;
  std::vector<double> state = state_at(5.5, angle, angle + 0.5 * kPi + 0.1);
  follow(track, rules, state.data(), 1, car.rows());
  EXPECT_EQ(car.segment, 0);
  EXPECT_GT(car.last_progress, 0.0);
  EXPECT_LT(car.last_progress, 0.2);
  EXPECT_NEAR(car.obs[4], -0.5, 0.02);  // outside a left turn is to the right
  EXPECT_NEAR(car.obs[5], 0.1 + angle, 0.1);
  EXPECT_EQ(car.obs[0], 40.0);
  EXPECT_EQ(car.obs[6], 0.2);
  EXPECT_FALSE(car.terminated);
  EXPECT_FALSE(car.truncated);
  EXPECT_EQ(car.reward, car.last_progress);
  // Second action: 1.5 m outside, beyond the half width: off the track, not truncated.
  state = state_at(6.5, angle, 0.0);
  follow(track, rules, state.data(), 1, car.rows());
  EXPECT_TRUE(car.terminated);
  EXPECT_FALSE(car.truncated);
  EXPECT_EQ(car.reward, car.last_progress - 10.0);
  EXPECT_EQ(floored_mod(-0.5, 2.0), 1.5);
  EXPECT_EQ(floored_mod(4.5, 2.0), 0.5);
}

// Left of the direction of travel is positive; a car exactly on the centre
// line is at +0, not -0.
TEST(TrackFollowing, TheLateralOffsetIsSignedByTheSideAndZeroOnTheLine) {
  const TrackTable track = circle();
  const FollowRules rules = unclipped_rules();
  const double angle = 2.0 * kPi * 5 / 40;  // sample 5
  const struct {
    double radius;  // [m]
    double lateral;
  } cases[] = {{4.6, 0.4}, {5.3, -0.3}};
  for (const auto& c : cases) {
    Car car{5, track.s_start[5], 0.0};
    const std::vector<double> state = state_at(c.radius, angle, angle + 0.5 * kPi);
    follow(track, rules, state.data(), 1, car.rows());
    EXPECT_NEAR(car.obs[4], c.lateral, 0.01) << c.radius;
  }
  Car car{5, track.s_start[5], 0.0};
  std::vector<double> state = state_at(5.0, angle, angle + 0.5 * kPi);
  state[state_column::kPosX] = track.x[5];
  state[state_column::kPosY] = track.y[5];
  follow(track, rules, state.data(), 1, car.rows());
  EXPECT_EQ(car.obs[4], 0.0);
  EXPECT_FALSE(std::signbit(car.obs[4]));
  // Sample 5 ends segment 4 and starts segment 5: the first searched wins.
  EXPECT_EQ(car.segment, 4);
}

// A position that is not a number, or one far away, ends the episode as off
// the track, and the next action's search still finds a segment of the table.
TEST(TrackFollowing, APositionThatIsNotANumberEndsTheEpisode) {
  const TrackTable track = circle();
  const FollowRules rules = unclipped_rules();
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const double cases[][2] = {{nan, 0.0}, {0.0, nan}, {inf, 0.0}, {-inf, inf}, {1e300, -1e300}};
  for (const auto& position : cases) {
    Car car{3, 2.0, 0.0};
    std::vector<double> state = state_at(5.0, 0.5, 0.0);
    state[state_column::kPosX] = position[0];
    state[state_column::kPosY] = position[1];
    for (int action = 0; action < 2; ++action) {
      follow(track, rules, state.data(), 1, car.rows());
      EXPECT_TRUE(car.terminated) << position[0] << ", " << position[1];
      EXPECT_GE(car.segment, 0);
      EXPECT_LT(car.segment, static_cast<std::int64_t>(track.x.size()));
    }
  }
}

// floored_mod takes its floor without the C library and skips it for values
// already inside: the bits of the formula with std::floor, at the edges of
// both shortcuts too.
TEST(TrackFollowing, FlooredModHasTheBitsOfTheFormulaWithTheLibraryFloor) {
  const auto reference = [](double a, double b) {
    double r = a - std::floor(a / b) * b;
    if (r >= b) r -= b;
    if (r < 0.0) r += b;
    return r;
  };
  const double b = 2.0 * kPi;
  const double cases[] = {0.0,
                          -0.0,
                          1e-300,
                          -1e-300,
                          0.99 * b,
                          std::nextafter(0.99 * b, 0.0),
                          std::nextafter(b, 0.0),
                          b,
                          -b,
                          std::nextafter(-b, 0.0),
                          3.5 * b,
                          -3.5 * b,
                          4503599627370496.0,
                          -4503599627370497.0,
                          1e300,
                          -1e300};
  for (const double a : cases) {
    const double got = floored_mod(a, b);
    const double want = reference(a, b);
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << a;
    EXPECT_EQ(got, want) << a;
  }
}

}  // namespace
}  // namespace velqo::sim
