// Scans against geometry worked out here: a rectangular room, a box at a known
// pose, and the grid walk against every wall tried in turn.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "velqo/maths.hpp"
#include "velqo/sim/range_finder.hpp"
#include "velqo/sim/simulation.hpp"

namespace velqo::sim {
namespace {

// The room |x| <= 5, |y| <= 3 as four walls.
std::vector<Segment> room() {
  return {{-5, -3, 5, -3}, {5, -3, 5, 3}, {5, 3, -5, 3}, {-5, 3, -5, -3}};
}

// The distance from (x, y) along angle a to the room's walls, line by line.
double range_in_room(double x, double y, double a) {
  const double c = std::cos(a), s = std::sin(a);
  double best = INFINITY;
  if (c > 0) best = std::min(best, (5 - x) / c);
  if (c < 0) best = std::min(best, (-5 - x) / c);
  if (s > 0) best = std::min(best, (3 - y) / s);
  if (s < 0) best = std::min(best, (-3 - y) / s);
  return best;
}

TEST(RangeFinder, AScanInARoomMeetsItsWallsWhereTheLinesAre) {
  const WallGrid walls(room(), 0.5);
  LidarSpec lidar;
  lidar.max_range = 30.0;
  lidar.mount_x = 0.1;
  for (const double yaw : {0.0, 0.3, -2.0}) {
    std::vector<double> ranges(static_cast<std::size_t>(lidar.beams));
    scan<CLibraryMaths>(lidar, ScanWalls{&walls}, {}, kNoBody, 1.0, 0.5, yaw, ranges.data());
    const double sx = 1.0 + 0.1 * std::cos(yaw), sy = 0.5 + 0.1 * std::sin(yaw);
    for (std::int64_t i = 0; i < lidar.beams; ++i) {
      const double expected = range_in_room(sx, sy, yaw + beam_angle(lidar, i));
      ASSERT_NEAR(ranges[static_cast<std::size_t>(i)], expected, 1e-9) << yaw << " beam " << i;
    }
  }
}

TEST(RangeFinder, ABoxAheadIsSeenAtItsFaceAndTheRangeLimitElsewhere) {
  LidarSpec lidar;
  lidar.beams = 3;
  lidar.fov = M_PI;  // left, ahead, right
  lidar.max_range = 10.0;
  const std::vector<Box> bodies{box_of<CLibraryMaths>(Body{0, 0, 0, 0.225, 0.11}),
                                box_of<CLibraryMaths>(Body{3, 0, 0, 0.225, 0.11})};
  double ranges[3];
  scan<CLibraryMaths>(lidar, ScanWalls{}, bodies, 0, 0.0, 0.0, 0.0, ranges);
  EXPECT_EQ(ranges[0], 10.0);  // right: nothing
  EXPECT_NEAR(ranges[1], 3.0 - 0.225, 1e-15);
  EXPECT_EQ(ranges[2], 10.0);
  // Its own body is not seen; from inside another body the range is 0.
  scan<CLibraryMaths>(lidar, ScanWalls{}, bodies, kNoBody, 0.0, 0.0, 0.0, ranges);
  EXPECT_EQ(ranges[1], 0.0);
}

TEST(RangeFinder, TheGridWalkFindsTheNearestOfEveryWall) {
  // A wavy closed boundary of 500 pieces, and rays from random places.
  std::vector<Segment> walls;
  const auto at = [](int k) {
    const double a = 2 * M_PI * k / 500, r = 8 + 0.5 * std::sin(7 * a);
    return std::pair<double, double>{r * std::cos(a), 0.6 * r * std::sin(a)};
  };
  for (int k = 0; k < 500; ++k) {
    walls.push_back({at(k).first, at(k).second, at(k + 1).first, at(k + 1).second});
  }
  for (const double cell : {0.2, 1.0, 50.0}) {
    const WallGrid grid(walls, cell);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> where(-12.0, 12.0), angle(-M_PI, M_PI);
    for (int q = 0; q < 3000; ++q) {
      const double a = angle(rng);
      const Ray ray{where(rng), where(rng), std::cos(a), std::sin(a)};
      double expected = INFINITY;
      for (const Segment& w : walls) expected = std::min(expected, ray_segment(ray, w));
      if (expected > 15.0) expected = INFINITY;
      ASSERT_EQ(grid.first_hit(ray, 15.0), expected) << "cell " << cell << " ray " << q;
    }
  }
}

TEST(RangeFinder, SpecsOutOfRangeAreRefused) {
  const auto refused = [](auto change) {
    LidarSpec lidar;
    change(lidar);
    EXPECT_THROW(validate(lidar), std::invalid_argument);
  };
  refused([](LidarSpec& l) { l.beams = 0; });
  refused([](LidarSpec& l) { l.fov = 0.0; });
  refused([](LidarSpec& l) { l.fov = 7.0; });
  refused([](LidarSpec& l) { l.max_range = -1.0; });
  refused([](LidarSpec& l) { l.max_range = INFINITY; });
  refused([](LidarSpec& l) { l.noise_std = NAN; });
  EXPECT_NO_THROW(validate(LidarSpec{}));
}

}  // namespace
}  // namespace velqo::sim

namespace velqo::sim {
namespace {

TEST(SimulationScan, EachAgentSeesTheWallsAndTheOthersButNotItself) {
  SimulationConfig config;
  config.maths = Maths::kPortable;
  Simulation sim(config);
  sim.set_walls(room());
  AgentSpec a, b;
  a.initial_state.pos.x = -1.0;  // facing +x, towards b
  b.initial_state.pos.x = 2.0;
  b.initial_state.yaw = M_PI;  // facing -x, towards a
  sim.add_agent(a);
  sim.add_agent(b);
  LidarSpec lidar;
  lidar.beams = 3;
  lidar.fov = M_PI;
  lidar.max_range = 20.0;
  double ranges[6];
  sim.scan(lidar, ranges);
  EXPECT_NEAR(ranges[1], 3.0 - 0.225, 1e-12);  // a sees b's rear face
  EXPECT_NEAR(ranges[4], 3.0 - 0.225, 1e-12);  // and b sees a's front
  EXPECT_NEAR(ranges[0], 3.0, 1e-12);          // a's right: the wall y = -3
  EXPECT_NEAR(ranges[2], 3.0, 1e-12);
}

TEST(SimulationScan, NoiseComesFromEachAgentsOwnStream) {
  const auto noisy = [](std::uint64_t seed) {
    SimulationConfig config;
    config.master_seed = seed;
    Simulation sim(config);
    sim.set_walls(room());
    sim.add_agent(AgentSpec{});
    LidarSpec lidar;
    lidar.noise_std = 0.01;
    std::vector<double> ranges(static_cast<std::size_t>(lidar.beams));
    sim.scan(lidar, ranges.data());
    return ranges;
  };
  const std::vector<double> first = noisy(5), again = noisy(5), other = noisy(6);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  LidarSpec lidar;
  double mean_error = 0.0;
  for (std::int64_t i = 0; i < lidar.beams; ++i) {
    mean_error +=
        first[static_cast<std::size_t>(i)] - range_in_room(0.0, 0.0, beam_angle(lidar, i));
  }
  EXPECT_LT(std::fabs(mean_error / static_cast<double>(lidar.beams)), 0.002);
}

}  // namespace
}  // namespace velqo::sim
