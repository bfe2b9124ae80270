// A map as a grid of square cells, each free or occupied, and the distance
// along a ray to the first occupied cell. The grid is axis-aligned: a map
// turned by a yaw is walked by turning the ray into the grid's frame first.
// A cell is the closed square [x, x + r] x [y, y + r]: a ray that touches an
// occupied cell, along one of its sides or through one of its corners, hits
// it there (as ray_box treats a box), so no ray slips between two occupied
// cells that share only a corner. Outside the grid nothing is occupied. Only
// +, -, *, /, floor and comparisons: the same bits on every platform.
// Immutable once built: queries are thread-safe, allocate nothing and do not
// throw.
#pragma once

#include <cstdint>
#include <vector>

#include "velqo/sim/contact_geometry.hpp"

namespace velqo::sim {

class OccupancyGrid {
 public:
  OccupancyGrid() = default;
  // columns x rows cells of resolution [m], cell (0, 0) with its lower-left
  // corner at (origin_x, origin_y) [m]; cells row by row from the bottom row
  // (lowest y) up, each row from the lowest x, nonzero meaning occupied.
  // Throws std::invalid_argument when the sizes disagree or are not positive,
  // the resolution is not positive and finite, or the origin is not finite.
  // Keeps a byte of clearance per cell beside the cells.
  OccupancyGrid(std::int64_t columns, std::int64_t rows, double resolution, double origin_x,
                double origin_y, std::vector<std::uint8_t> cells);

  // Whether the cell is occupied; false outside the grid. Inline: the walk
  // asks it at every step.
  bool occupied(std::int64_t column, std::int64_t row) const {
    if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return false;
    return cells_[static_cast<std::size_t>(row * columns_ + column)] != 0;
  }

  // The distance [m] along the ray to the boundary of the first occupied cell
  // it meets: 0 when the ray starts in (or on) one, +infinity when none lies
  // within max_range or the ray is not a number or has no direction. Walks the
  // cells the ray crosses in order (Amanatides and Woo), each crossing's
  // distance computed afresh from the ray's origin, (k r - o) (1 / d), so that
  // no error accumulates along the walk; from a cell at least kLeapClearance
  // cells from every occupied one it leaps across the free square around it.
  double first_hit(const Ray& ray, double max_range) const;

  // [cells] the Chebyshev distance from the cell to the nearest occupied one
  // (0 for an occupied cell), at most kMostClearance.
  std::uint8_t clearance(std::int64_t column, std::int64_t row) const {
    return clearance_[static_cast<std::size_t>(row * columns_ + column)];
  }
  static constexpr std::uint8_t kMostClearance = 255;
  static constexpr std::int64_t kLeapClearance = 4;

  std::int64_t columns() const { return columns_; }
  std::int64_t rows() const { return rows_; }
  double resolution() const { return resolution_; }
  double origin_x() const { return origin_x_; }
  double origin_y() const { return origin_y_; }

 private:
  std::int64_t columns_ = 0, rows_ = 0;
  double resolution_ = 1.0;                 // [m]
  double inverse_resolution_ = 1.0;         // [1/m]
  double origin_x_ = 0.0, origin_y_ = 0.0;  // [m]
  std::vector<std::uint8_t> cells_;         // [row * columns + column]
  std::vector<std::uint8_t> clearance_;     // [row * columns + column]

  void derive_clearance();
  double walk_from(const double (&origin)[2], const double (&direction)[2],
                   const double (&inverse)[2], double enter, double leave) const;
};

}  // namespace velqo::sim
