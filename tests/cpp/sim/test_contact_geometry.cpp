// Contact geometry against values computed by hand: overlaps of boxes and of a
// box and a wall, and the broad phase against the brute-force answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "velqo/maths.hpp"
#include "velqo/sim/broad_phase.hpp"
#include "velqo/sim/contact_geometry.hpp"

namespace velqo::sim {
namespace {

constexpr double kHalfLength = 0.225;  // [m] the default body
constexpr double kHalfWidth = 0.11;    // [m]

Box car(double x, double y, double yaw) {
  return box_of<CLibraryMaths>(Body{x, y, yaw, kHalfLength, kHalfWidth});
}

TEST(ContactGeometry, BoxesOverlappingEndToEndTouchAlongTheWholeFace) {
  // b's rear face is 5 cm inside a's front face; their sides line up.
  const Manifold m = collide_boxes(car(0.0, 0.0, 0.0), car(0.40, 0.0, 0.0));
  ASSERT_EQ(m.point_count, 2);
  EXPECT_EQ(m.normal_x, 1.0);
  EXPECT_EQ(m.normal_y, 0.0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(m.points[i].x, 0.40 - kHalfLength, 1e-15);
    EXPECT_NEAR(std::fabs(m.points[i].y), kHalfWidth, 1e-15);
    EXPECT_NEAR(m.points[i].depth, 0.05, 1e-15);
  }
  EXPECT_NEAR(m.depth(), 0.05, 1e-15);
}

TEST(ContactGeometry, ACornerDrivenIntoAFaceGivesOnePointAtTheCorner) {
  // b turned 45 degrees: its corner (-l, +w) is the one nearest a, at
  // x = -(l + w) / sqrt 2 and y = (w - l) / sqrt 2 from b's centre.
  const double reach = (kHalfLength + kHalfWidth) / std::sqrt(2.0);
  const double depth = 0.01;
  const double bx = kHalfLength + reach - depth, by = 0.03;
  const Manifold m = collide_boxes(car(0.0, 0.0, 0.0), car(bx, by, M_PI / 4));
  ASSERT_EQ(m.point_count, 1);
  EXPECT_NEAR(m.normal_x, 1.0, 1e-15);
  EXPECT_NEAR(m.normal_y, 0.0, 1e-15);
  EXPECT_NEAR(m.points[0].x, kHalfLength - depth, 1e-12);
  EXPECT_NEAR(m.points[0].y, by + (kHalfWidth - kHalfLength) / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(m.points[0].depth, depth, 1e-12);
}

TEST(ContactGeometry, SwappingThePairTurnsTheNormalAround) {
  const Box a = car(0.1, -0.2, 0.3), b = car(0.4, -0.05, -0.5);
  const Manifold ab = collide_boxes(a, b), ba = collide_boxes(b, a);
  ASSERT_GT(ab.point_count, 0);
  ASSERT_GT(ba.point_count, 0);
  EXPECT_NEAR(ab.normal_x, -ba.normal_x, 1e-12);
  EXPECT_NEAR(ab.normal_y, -ba.normal_y, 1e-12);
  EXPECT_NEAR(ab.depth(), ba.depth(), 1e-12);
}

TEST(ContactGeometry, BoxesApartOrOnlyTouchingDoNotOverlap) {
  const struct {
    const char* what;
    Box b;
  } cases[] = {
      {"1 mm behind", car(2 * kHalfLength + 0.001, 0.0, 0.0)},
      {"face to face exactly", car(2 * kHalfLength, 0.0, 0.0)},
      {"side by side 1 mm apart", car(0.0, 2 * kHalfWidth + 0.001, 0.0)},
      {"diagonal, bounds overlapping", car(0.47, 0.25, M_PI / 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collide_boxes(car(0.0, 0.0, 0.0), c.b).point_count, 0) << c.what;
  }
}

TEST(ContactGeometry, ABoxThroughAWallIsPushedBackToItsCentresSide) {
  // The box's right side is 1 cm below the wall y = 0; its centre is above.
  const Manifold m = collide_box_segment(car(0.0, kHalfWidth - 0.01, 0.0), {-1.0, 0.0, 1.0, 0.0});
  ASSERT_EQ(m.point_count, 2);
  EXPECT_EQ(m.normal_x, 0.0);
  EXPECT_EQ(m.normal_y, -1.0);  // from the box towards the wall
  EXPECT_NEAR(m.depth(), 0.01, 1e-15);
  EXPECT_NEAR(std::fabs(m.points[0].x), kHalfLength, 1e-15);
  EXPECT_NEAR(std::fabs(m.points[1].x), kHalfLength, 1e-15);
}

TEST(ContactGeometry, ABoxDrivingParallelToAWallOneCentimetreClearNeverTouchesIt) {
  const Segment wall{-10.0, 0.0, 10.0, 0.0};
  for (double x = -9.0; x <= 9.0; x += 0.01) {
    ASSERT_EQ(collide_box_segment(car(x, kHalfWidth + 0.01, 0.0), wall).point_count, 0) << x;
  }
}

TEST(ContactGeometry, AShortWallThroughTheFrontIsClippedToTheBox) {
  // A wall piece from (0.2, -0.05) to (0.2, 0.05), 2.5 cm inside the front face.
  const Manifold m = collide_box_segment(car(0.0, 0.0, 0.0), {0.2, -0.05, 0.2, 0.05});
  ASSERT_EQ(m.point_count, 2);
  EXPECT_EQ(m.normal_x, 1.0);
  EXPECT_NEAR(m.depth(), 0.025, 1e-15);
  EXPECT_NEAR(std::fabs(m.points[0].y), 0.05, 1e-15);
}

TEST(BroadPhase, PairsAreTheOverlappingBoundsInIndexOrder) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> at(0.0, 6.0), yaw(-M_PI, M_PI);
  std::vector<Bounds> bounds;
  for (int i = 0; i < 300; ++i) bounds.push_back(bounds_of(car(at(rng), at(rng), yaw(rng))));
  bounds[17].min_x = std::numeric_limits<double>::quiet_NaN();  // a car gone wrong
  std::vector<IndexPair> expected;
  for (std::uint32_t i = 0; i < bounds.size(); ++i) {
    for (std::uint32_t j = i + 1; j < bounds.size(); ++j) {
      if (i != 17 && j != 17 && overlap(bounds[i], bounds[j])) expected.push_back({i, j});
    }
  }
  BodyPairs broad_phase;
  const std::vector<IndexPair>& pairs = broad_phase.find(bounds);
  ASSERT_EQ(pairs.size(), expected.size());
  ASSERT_GT(pairs.size(), 10u);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    EXPECT_EQ(pairs[k].first, expected[k].first);
    EXPECT_EQ(pairs[k].second, expected[k].second);
  }
}

std::vector<IndexPair> overlapping_pairs(const std::vector<Bounds>& bounds) {
  std::vector<IndexPair> pairs;
  for (std::uint32_t i = 0; i < bounds.size(); ++i) {
    for (std::uint32_t j = i + 1; j < bounds.size(); ++j) {
      if (overlap(bounds[i], bounds[j])) pairs.push_back({i, j});
    }
  }
  return pairs;
}

TEST(BroadPhase, PairsStayTheOverlappingBoundsAsBodiesMoveBetweenCalls) {
  // A column of cars along y (where one sweep along x would keep them all
  // open) and a scatter, moved a little each call (the last order sorted
  // again), then shuffled far (sorted afresh).
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05), at(0.0, 8.0), yaw(-M_PI, M_PI);
  std::vector<Box> boxes;
  for (int i = 0; i < 120; ++i) boxes.push_back(car(0.1 * jitter(rng), 0.3 * i, M_PI / 2));
  for (int i = 0; i < 120; ++i) boxes.push_back(car(at(rng), at(rng), yaw(rng)));
  BodyPairs broad_phase;
  for (int call = 0; call < 40; ++call) {
    for (Box& b : boxes) {
      b.cx += call == 30 ? at(rng) : jitter(rng);
      b.cy += jitter(rng);
    }
    std::vector<Bounds> bounds;
    for (const Box& b : boxes) bounds.push_back(bounds_of(b));
    const std::vector<IndexPair> expected = overlapping_pairs(bounds);
    const std::vector<IndexPair>& pairs = broad_phase.find(bounds);
    ASSERT_EQ(pairs.size(), expected.size()) << "call " << call;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      ASSERT_EQ(pairs[k].first, expected[k].first) << "call " << call;
      ASSERT_EQ(pairs[k].second, expected[k].second) << "call " << call;
    }
  }
}

TEST(BroadPhase, TheWallGridFindsEveryWallNearABodyOnceInOrder) {
  // A circle of 400 walls of radius 10 m, queried at random places.
  std::vector<Segment> walls;
  for (int k = 0; k < 400; ++k) {
    const double a0 = 2 * M_PI * k / 400, a1 = 2 * M_PI * (k + 1) / 400;
    walls.push_back({10 * std::cos(a0), 10 * std::sin(a0), 10 * std::cos(a1), 10 * std::sin(a1)});
  }
  const WallGrid grid(walls, 0.5);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> at(-11.0, 11.0);
  std::vector<std::uint32_t> near;
  int found = 0;
  for (int q = 0; q < 2000; ++q) {
    const Bounds query = bounds_of(car(at(rng), at(rng), at(rng)));
    grid.near(query, near);
    for (std::size_t k = 1; k < near.size(); ++k) ASSERT_LT(near[k - 1], near[k]);
    for (std::uint32_t i = 0; i < walls.size(); ++i) {
      if (!overlap(bounds_of(walls[i]), query)) continue;
      ++found;
      EXPECT_TRUE(std::binary_search(near.begin(), near.end(), i)) << "wall " << i;
    }
  }
  EXPECT_GT(found, 50);
  grid.near(Bounds{100.0, 100.0, 101.0, 101.0}, near);
  EXPECT_TRUE(near.empty());
}

}  // namespace
}  // namespace velqo::sim
