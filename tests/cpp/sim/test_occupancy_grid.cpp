// Rays through occupancy grids against geometry worked out here: a
// rectangular room, rays along cell boundaries and through corners, rays from
// outside, the range cut-off, and a random map against every cell tried as a box.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "velqo/sim/occupancy_grid.hpp"

namespace velqo::sim {
namespace {

constexpr double kTolerance = 1e-12;  // [m] rounding of a few operations on metres

// columns x rows cells of 0.5 m from (-3, -2); the occupied ones listed as (column, row).
OccupancyGrid grid_with(std::int64_t columns, std::int64_t rows,
                        const std::vector<std::pair<int, int>>& occupied, double resolution = 0.5,
                        double origin_x = -3.0, double origin_y = -2.0) {
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(columns * rows), 0);
  for (const auto& [c, r] : occupied) cells[static_cast<std::size_t>(r * columns + c)] = 1;
  return OccupancyGrid(columns, rows, resolution, origin_x, origin_y, cells);
}

// A room of 12 x 8 cells of 0.5 m whose outer ring is wall: free inside
// -2.5 <= x <= 2.5, -1.5 <= y <= 1.5.
OccupancyGrid room() {
  std::vector<std::pair<int, int>> walls;
  for (int c = 0; c < 12; ++c) walls.insert(walls.end(), {{c, 0}, {c, 7}});
  for (int r = 1; r < 7; ++r) walls.insert(walls.end(), {{0, r}, {11, r}});
  return grid_with(12, 8, walls);
}

// The distance from (x, y) along (c, s) to the free rectangle's sides.
double range_in_room(double x, double y, double c, double s) {
  double best = INFINITY;
  if (c > 0) best = std::min(best, (2.5 - x) / c);
  if (c < 0) best = std::min(best, (-2.5 - x) / c);
  if (s > 0) best = std::min(best, (1.5 - y) / s);
  if (s < 0) best = std::min(best, (-1.5 - y) / s);
  return best;
}

TEST(OccupancyGrid, RangesInARoomAreTheDistancesToItsWallsInEveryDirection) {
  const OccupancyGrid grid = room();
  const double starts[][2] = {{0.0, 0.0}, {1.3, -0.7}, {-2.1, 1.2}, {0.25, 0.5}};
  for (const auto& p : starts) {
    for (int k = 0; k < 720; ++k) {
      const double a = 2.0 * M_PI * k / 720.0;
      const Ray ray{p[0], p[1], std::cos(a), std::sin(a)};
      EXPECT_NEAR(grid.first_hit(ray, 100.0), range_in_room(p[0], p[1], ray.dx, ray.dy), kTolerance)
          << "from (" << p[0] << ", " << p[1] << ") at " << a << " rad";
    }
  }
}

TEST(OccupancyGrid, ARayFromInOrOnAnOccupiedCellHitsAtOnce) {
  const OccupancyGrid grid = room();
  EXPECT_EQ(grid.first_hit(Ray{-2.8, 0.1, 1.0, 0.0}, 10.0), 0.0);  // inside the left wall
  EXPECT_EQ(grid.first_hit(Ray{-2.5, 0.1, 1.0, 0.0}, 10.0), 0.0);  // on its face, leaving it
  EXPECT_EQ(grid.first_hit(Ray{0.1, 1.5, 0.6, -0.8}, 10.0), 0.0);  // on the ceiling's face
}

TEST(OccupancyGrid, RaysAlongCellBoundaries) {
  // One block at column 6, row 3: the square 0 <= x <= 0.5, -0.5 <= y <= 0.
  const OccupancyGrid grid = grid_with(12, 8, {{6, 3}});
  struct Case {
    Ray ray;
    double expected;  // [m]
  };
  const Case cases[] = {
      {{-2.0, 0.0, 1.0, 0.0}, 2.0},        // along the block's top side: touches its corner
      {{-2.0, -0.5, 1.0, 0.0}, 2.0},       // along its bottom side
      {{2.0, -0.5, -1.0, 0.0}, 1.5},       // the same from the other end
      {{0.25, 1.5, 0.0, -1.0}, 1.5},       // down through its middle
      {{0.5, 1.5, 0.0, -1.0}, 1.5},        // down its right side
      {{0.0, -1.5, 0.0, 1.0}, 1.0},        // up its left side
      {{-1.0, 0.0, 1.0, 0.0}, 1.0},        // the row boundary y = 0 from a cell corner
      {{-2.0, 0.5, 1.0, 0.0}, INFINITY},   // a row above: passes
      {{1.0, -2.0, 0.0, 1.0}, INFINITY},   // a column beside it, the grid's whole height
      {{-3.0, -2.0, 0.0, 1.0}, INFINITY},  // along the grid's own edge
  };
  for (const Case& c : cases) {
    const double hit = grid.first_hit(c.ray, 100.0);
    if (std::isinf(c.expected)) {
      EXPECT_EQ(hit, INFINITY) << "ray from (" << c.ray.ox << ", " << c.ray.oy << ")";
    } else {
      EXPECT_NEAR(hit, c.expected, kTolerance)
          << "ray from (" << c.ray.ox << ", " << c.ray.oy << ")";
    }
  }
}

TEST(OccupancyGrid, NoRaySlipsBetweenCellsThatShareOnlyACorner) {
  const double diagonal = std::sqrt(0.5);
  // Cells (2, 1) and (1, 2) of 1 m meet at (2, 2); (1, 1) and (2, 2) meet there too.
  const OccupancyGrid rising = grid_with(4, 4, {{2, 1}, {1, 2}}, 1.0, 0.0, 0.0);
  const OccupancyGrid falling = grid_with(4, 4, {{1, 1}, {2, 2}}, 1.0, 0.0, 0.0);
  const double to_corner = 1.5 * std::sqrt(2.0);
  EXPECT_NEAR(rising.first_hit(Ray{0.5, 0.5, diagonal, diagonal}, 10.0), to_corner, kTolerance);
  EXPECT_NEAR(rising.first_hit(Ray{3.5, 3.5, -diagonal, -diagonal}, 10.0), to_corner, kTolerance);
  EXPECT_NEAR(falling.first_hit(Ray{3.5, 0.5, -diagonal, diagonal}, 10.0), to_corner, kTolerance);
  EXPECT_NEAR(falling.first_hit(Ray{0.5, 3.5, diagonal, -diagonal}, 10.0), to_corner, kTolerance);
  // Through the corners (1, 1) and (2, 0), which no occupied cell has.
  EXPECT_EQ(rising.first_hit(Ray{0.5, 1.5, diagonal, -diagonal}, 10.0), INFINITY);
}

TEST(OccupancyGrid, RaysFromOutsideTheGridEnterItWhereTheyCrossItsEdge) {
  const OccupancyGrid grid = room();
  EXPECT_EQ(grid.first_hit(Ray{-10.0, 0.3, 1.0, 0.0}, 100.0), 7.0);
  EXPECT_EQ(grid.first_hit(Ray{0.3, 9.0, 0.0, -1.0}, 100.0), 7.0);
  EXPECT_NEAR(grid.first_hit(Ray{-4.2, -4.0, 0.6, 0.8}, 100.0), 2.5, kTolerance);  // at (-2.7, -2)
  EXPECT_EQ(grid.first_hit(Ray{-10.0, 0.3, -1.0, 0.0}, 100.0), INFINITY);          // away from it
  EXPECT_EQ(grid.first_hit(Ray{-10.0, 5.0, 1.0, 0.0}, 100.0), INFINITY);           // above it
  // A free grid: rays cross it and leave.
  const OccupancyGrid empty = grid_with(12, 8, {});
  EXPECT_EQ(empty.first_hit(Ray{-10.0, 0.3, 1.0, 0.0}, 100.0), INFINITY);
  EXPECT_EQ(empty.first_hit(Ray{0.1, 0.2, 0.6, -0.8}, 100.0), INFINITY);
}

TEST(OccupancyGrid, HitsBeyondTheRangeAreNone) {
  const OccupancyGrid grid = room();
  const Ray east{0.0, 0.0, 1.0, 0.0};  // the wall at 2.5 m
  EXPECT_EQ(grid.first_hit(east, 2.5), 2.5);
  EXPECT_EQ(grid.first_hit(east, std::nextafter(2.5, 0.0)), INFINITY);
  EXPECT_EQ(grid.first_hit(east, 0.0), INFINITY);
  EXPECT_EQ(grid.first_hit(Ray{-2.8, 0.0, 1.0, 0.0}, 0.0), 0.0);  // starts in the wall
  EXPECT_EQ(grid.first_hit(Ray{-10.0, 0.3, 1.0, 0.0}, 6.9), INFINITY);
  EXPECT_EQ(grid.first_hit(east, INFINITY), 2.5);
}

TEST(OccupancyGrid, RaysThatAreNotNumbersOrHaveNoDirectionHitNothing) {
  const OccupancyGrid grid = room();
  EXPECT_EQ(grid.first_hit(Ray{NAN, 0.0, 1.0, 0.0}, 10.0), INFINITY);
  EXPECT_EQ(grid.first_hit(Ray{0.0, 0.0, NAN, 0.0}, 10.0), INFINITY);
  EXPECT_EQ(grid.first_hit(Ray{-2.8, 0.0, 0.0, 0.0}, 10.0), INFINITY);
  EXPECT_EQ(grid.first_hit(Ray{0.0, 0.0, 1.0, 0.0}, NAN), INFINITY);
  EXPECT_EQ(OccupancyGrid().first_hit(Ray{0.0, 0.0, 1.0, 0.0}, 10.0), INFINITY);
}

// Random maps, each ray's range against every occupied cell tried as a closed
// box: a dense map (cell by cell) and a sparse one (leaps across free squares).
void expect_ranges_of_cells_tried_as_boxes(std::int64_t columns, std::int64_t rows,
                                           double occupied_share, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double resolution = 0.05, origin_x = 1.7, origin_y = -0.4;
  const double width = columns * resolution, height = rows * resolution;
  std::vector<std::pair<int, int>> occupied;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      if (unit(random) < occupied_share) occupied.emplace_back(c, r);
    }
  }
  const OccupancyGrid grid = grid_with(columns, rows, occupied, resolution, origin_x, origin_y);
  for (int k = 0; k < 3000; ++k) {
    const double a = 2.0 * M_PI * unit(random);
    const Ray ray{origin_x - 0.2 + (width + 0.4) * unit(random),
                  origin_y - 0.2 + (height + 0.4) * unit(random), std::cos(a), std::sin(a)};
    const double max_range = (width + height) * unit(random);
    double expected = INFINITY;
    for (const auto& [c, r] : occupied) {
      const Box cell{origin_x + (c + 0.5) * resolution,
                     origin_y + (r + 0.5) * resolution,
                     1.0,
                     0.0,
                     0.5 * resolution,
                     0.5 * resolution};
      expected = std::min(expected, ray_box(ray, cell));
    }
    if (!(expected <= max_range)) expected = INFINITY;
    const double hit = grid.first_hit(ray, max_range);
    if (std::isinf(expected)) {
      EXPECT_EQ(hit, INFINITY) << "ray " << k;
    } else {
      EXPECT_NEAR(hit, expected, 1e-12) << "ray " << k;
    }
  }
}

TEST(OccupancyGrid, RandomMapsGiveTheNearestOccupiedCellTriedAsABox) {
  expect_ranges_of_cells_tried_as_boxes(23, 17, 0.15, 45);
  expect_ranges_of_cells_tried_as_boxes(160, 110, 0.002, 46);
}

TEST(OccupancyGrid, ClearanceIsTheChebyshevDistanceToTheNearestOccupiedCell) {
  const OccupancyGrid grid = grid_with(9, 7, {{2, 1}, {7, 5}});
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 9; ++c) {
      const int expected = std::min(std::max(std::abs(c - 2), std::abs(r - 1)),
                                    std::max(std::abs(c - 7), std::abs(r - 5)));
      EXPECT_EQ(grid.clearance(c, r), expected) << c << ", " << r;
    }
  }
  // A free grid: nothing within the most a cell records.
  EXPECT_EQ(grid_with(3, 2, {}).clearance(1, 1), OccupancyGrid::kMostClearance);
}

TEST(OccupancyGrid, RefusesCellsOfTheWrongSizeAndBadGeometry) {
  const std::vector<std::uint8_t> six(6, 0);
  EXPECT_THROW(OccupancyGrid(2, 2, 0.5, 0.0, 0.0, six), std::invalid_argument);
  EXPECT_THROW(OccupancyGrid(0, 6, 0.5, 0.0, 0.0, six), std::invalid_argument);
  EXPECT_THROW(OccupancyGrid(-2, -3, 0.5, 0.0, 0.0, six), std::invalid_argument);
  EXPECT_THROW(OccupancyGrid(2, 3, 0.0, 0.0, 0.0, six), std::invalid_argument);
  EXPECT_THROW(OccupancyGrid(2, 3, NAN, 0.0, 0.0, six), std::invalid_argument);
  EXPECT_THROW(OccupancyGrid(2, 3, 0.5, INFINITY, 0.0, six), std::invalid_argument);
  EXPECT_NO_THROW(OccupancyGrid(2, 3, 0.5, 0.0, 0.0, six));
}

}  // namespace
}  // namespace velqo::sim
