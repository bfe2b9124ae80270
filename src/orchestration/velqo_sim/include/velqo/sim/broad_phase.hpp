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

// Sort and sweep: cost about n log n plus the number of overlapping bounds.
// Keeps its buffers between calls; not thread-safe.
class BodyPairs {
 public:
  // The pairs (i, j), i < j, of `bounds` that overlap, sorted.
  const std::vector<IndexPair>& find(const std::vector<Bounds>& bounds);

 private:
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> active_;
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

  // The walls whose cells meet `query`, each once, by increasing index, into out
  // (cleared first). A superset of the walls that touch it.
  void near(const Bounds& query, std::vector<std::uint32_t>& out) const;

  // The distance [m] along the ray to the first wall it meets, or +infinity
  // when none lies within max_range. Walks the cells the ray crosses in order
  // (Amanatides and Woo), and stops at the first cell that holds a hit no
  // farther than the cell's own far side.
  double first_hit(const Ray& ray, double max_range) const;

  const std::vector<Segment>& walls() const { return walls_; }
  double cell_size() const { return cell_; }

  static constexpr std::int64_t kMostCells = std::int64_t{1} << 22;

 private:
  std::vector<Segment> walls_;
  double min_x_ = 0.0, min_y_ = 0.0, cell_ = 1.0;
  std::int64_t columns_ = 0, rows_ = 0;
  std::vector<std::uint32_t> cell_start_;  // walls of cell c: cell_walls_[cell_start_[c], [c + 1])
  std::vector<std::uint32_t> cell_walls_;
};

}  // namespace velqo::sim
