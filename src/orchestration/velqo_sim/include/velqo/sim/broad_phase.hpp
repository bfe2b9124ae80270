// Which shapes may touch, before the exact test of contact_geometry.hpp: pairs
// of bodies by sort and sweep along x, and the walls near a body from a uniform
// grid built once. Both give their answers in a fixed order (pairs sorted by
// first then second index, walls by index), whatever order the work was done
// in, so everything after them visits contacts the same way every time. A body
// whose bounds are not finite touches nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "velqo/sim/contact_geometry.hpp"

namespace velqo::sim {

struct IndexPair {
  std::uint32_t first = 0, second = 0;  // first < second
};

// Sort and sweep in bands: the bodies sorted by horizontal band (as tall as
// the tallest body) and left edge, then swept along x a band and its
// neighbour at a time, so that a track whose cars share an x (its ends, where
// it runs along y) does not keep them all open at once. Cost about n (the
// last order sorted again) plus the bodies near each other. Keeps its buffers
// between calls; not thread-safe.
class BodyPairs {
 public:
  // The pairs (i, j), i < j, of `bounds` that overlap, sorted.
  const std::vector<IndexPair>& find(const std::vector<Bounds>& bounds);

 private:
  void assign_bands(const std::vector<Bounds>& bounds);
  void sort_bodies(const std::vector<Bounds>& bounds);
  void meet_open(std::uint32_t body, std::vector<std::uint32_t>& open,
                 const std::vector<Bounds>& bounds);

  std::vector<std::int64_t> band_;    // per body
  std::vector<std::uint32_t> order_;  // the last call's, of every body when sorted_all_
  bool sorted_all_ = false;
  std::vector<std::uint32_t> open_, open_next_;  // of the band swept and of the next
  std::vector<IndexPair> pairs_;
};

// Static walls in a uniform grid of square cells; a query lists the walls of
// the cells its bounds meet. Immutable once built: queries are thread-safe.
class WallGrid {
 public:
  WallGrid() = default;
  // cell_size [m] > 0; grown where the walls' extent would need more than
  // kMostCells cells.
  WallGrid(std::vector<Segment> walls, double cell_size);

  // The walls whose cells and own bounds meet `query` (grown by kNearMargin),
  // each once, by increasing index, into out (cleared first). A superset of
  // the walls that touch it.
  void near(const Bounds& query, std::vector<std::uint32_t>& out) const;

  // The distance [m] along the ray to the first wall it meets, or +infinity
  // when none lies within max_range. Walks the cells the ray crosses in order
  // (Amanatides and Woo), and stops at the first cell that holds a hit no
  // farther than the cell's own far side.
  double first_hit(const Ray& ray, double max_range) const;

  const std::vector<Segment>& walls() const { return walls_; }
  double cell_size() const { return cell_; }

  static constexpr std::int64_t kMostCells = std::int64_t{1} << 22;
  // [m] a wall whose bounds miss a query's by less is still listed: far more
  // than the rounding of any overlap test on coordinates within 1e6 m, so a
  // wall the exact test would find touching is never left out.
  static constexpr double kNearMargin = 1e-6;
  // Cells counted by clearance_, at most.
  static constexpr std::uint8_t kMostClearance = 255;

 private:
  std::vector<Segment> walls_;
  std::vector<Bounds> wall_bounds_;  // of walls_, by index
  double min_x_ = 0.0, min_y_ = 0.0, cell_ = 1.0;
  std::int64_t columns_ = 0, rows_ = 0;
  std::vector<std::uint32_t> cell_start_;  // walls of cell c: cell_walls_[cell_start_[c], [c + 1])
  std::vector<std::uint32_t> cell_walls_;
  // Per cell, how many cells (chessboard distance, at most kMostClearance)
  // from the nearest cell that holds a wall: most bodies are far from every
  // wall, and one look tells.
  std::vector<std::uint8_t> clearance_;

  void measure_clearance();
  // Whether no wall can meet `query`, from the clearance of its centre's cell.
  bool clear_around(const Bounds& query) const;
};

}  // namespace velqo::sim
