#include "velqo/sim/broad_phase.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velqo::sim {

namespace {

bool finite(const Bounds& b) {
  return std::isfinite(b.min_x) && std::isfinite(b.min_y) && std::isfinite(b.max_x) &&
         std::isfinite(b.max_y);
}

}  // namespace

// Bands along y a little taller than the tallest body's bounds: two bodies
// whose bounds overlap start (min_y) in the same band or in neighbouring ones.
void BodyPairs::assign_bands(const std::vector<Bounds>& bounds) {
  double base = INFINITY, tallest = 0.0;
  for (const Bounds& b : bounds) {
    if (!finite(b)) continue;
    base = std::min(base, b.min_y);
    tallest = std::max(tallest, b.max_y - b.min_y);
  }
  const double height = tallest > 0.0 ? 1.001 * tallest : 1.0;
  band_.resize(bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    band_[i] = finite(bounds[i])
                   ? static_cast<std::int64_t>(std::floor((bounds[i].min_y - base) / height))
                   : 0;
  }
}

// Bodies by band, then by the left edge of their bounds, then by index: a
// total order, so the sorting method changes nothing. Bodies move little
// between calls: the last call's order, when it holds the same bodies, is
// sorted again by insertion, in about one pass.
void BodyPairs::sort_bodies(const std::vector<Bounds>& bounds) {
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (band_[a] != band_[b]) return band_[a] < band_[b];
    return bounds[a].min_x < bounds[b].min_x || (bounds[a].min_x == bounds[b].min_x && a < b);
  };
  const bool all_finite =
      std::all_of(bounds.begin(), bounds.end(), [](const Bounds& b) { return finite(b); });
  if (all_finite && order_.size() == bounds.size() && sorted_all_) {
    // Bodies shuffled more than a few places each (new starts) are sorted afresh.
    const std::size_t most_moves = 4 * order_.size();
    std::size_t moves = 0;
    for (std::size_t i = 1; i < order_.size() && moves <= most_moves; ++i) {
      const std::uint32_t body = order_[i];
      std::size_t j = i;
      for (; j > 0 && before(body, order_[j - 1]); --j) order_[j] = order_[j - 1];
      order_[j] = body;
      moves += i - j;
    }
    if (moves > most_moves) std::sort(order_.begin(), order_.end(), before);
  } else {
    order_.clear();
    for (std::uint32_t i = 0; i < bounds.size(); ++i) {
      if (finite(bounds[i])) order_.push_back(i);
    }
    std::sort(order_.begin(), order_.end(), before);
  }
  sorted_all_ = all_finite;
}

// The body drops the open bodies that closed before it opens and meets the rest.
void BodyPairs::meet_open(std::uint32_t body, std::vector<std::uint32_t>& open,
                          const std::vector<Bounds>& bounds) {
  const Bounds& b = bounds[body];
  std::size_t kept = 0;
  for (const std::uint32_t other : open) {
    if (bounds[other].max_x < b.min_x) continue;
    open[kept++] = other;
    if (overlap(bounds[other], b)) {
      pairs_.push_back(IndexPair{std::min(body, other), std::max(body, other)});
    }
  }
  open.resize(kept);
}

const std::vector<IndexPair>& BodyPairs::find(const std::vector<Bounds>& bounds) {
  assign_bands(bounds);
  sort_bodies(bounds);
  pairs_.clear();
  // Band by band, a sweep along x over the band and the next one together:
  // a body of the band meets the open bodies of both, one of the next band
  // only those of the band (its own band's pairs are found in its own turn).
  std::size_t start = 0;
  while (start < order_.size()) {
    const std::int64_t band = band_[order_[start]];
    std::size_t end = start;
    while (end < order_.size() && band_[order_[end]] == band) ++end;
    std::size_t next_end = end;
    while (next_end < order_.size() && band_[order_[next_end]] == band + 1) ++next_end;
    open_.clear();
    open_next_.clear();
    std::size_t i = start, j = end;
    while (i < end || j < next_end) {
      const bool from_band =
          j == next_end || (i < end && bounds[order_[i]].min_x <= bounds[order_[j]].min_x);
      if (from_band) {
        const std::uint32_t body = order_[i++];
        meet_open(body, open_, bounds);
        meet_open(body, open_next_, bounds);
        open_.push_back(body);
      } else {
        const std::uint32_t body = order_[j++];
        meet_open(body, open_, bounds);
        open_next_.push_back(body);
      }
    }
    start = end;
  }
  std::sort(pairs_.begin(), pairs_.end(), [](const IndexPair& a, const IndexPair& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  });
  return pairs_;
}

WallGrid::WallGrid(std::vector<Segment> walls, double cell_size) : walls_(std::move(walls)) {
  if (!(cell_size > 0.0) || !std::isfinite(cell_size)) {
    throw std::invalid_argument("the wall grid's cell size must be a positive finite number");
  }
  if (walls_.empty()) return;
  Bounds all = bounds_of(walls_[0]);
  for (const Segment& w : walls_) {
    const Bounds b = bounds_of(w);
    if (!finite(b)) throw std::invalid_argument("a wall's ends must be finite");
    all = Bounds{std::min(all.min_x, b.min_x), std::min(all.min_y, b.min_y),
                 std::max(all.max_x, b.max_x), std::max(all.max_y, b.max_y)};
  }
  wall_bounds_.reserve(walls_.size());
  for (const Segment& w : walls_) wall_bounds_.push_back(bounds_of(w));
  cell_ = cell_size;
  const auto cells_along = [&](double extent) {
    return static_cast<std::int64_t>(std::floor(extent / cell_)) + 1;
  };
  while (cells_along(all.max_x - all.min_x) * cells_along(all.max_y - all.min_y) > kMostCells) {
    cell_ *= 2.0;
  }
  min_x_ = all.min_x;
  min_y_ = all.min_y;
  columns_ = cells_along(all.max_x - all.min_x);
  rows_ = cells_along(all.max_y - all.min_y);
  // Counting sort of (cell, wall) by cell: two passes over the walls' cells.
  std::vector<std::uint32_t> count(static_cast<std::size_t>(columns_ * rows_) + 1, 0);
  const auto each_cell = [&](const Segment& w, auto&& visit) {
    const Bounds b = bounds_of(w);
    const auto c0 = static_cast<std::int64_t>(std::floor((b.min_x - min_x_) / cell_));
    const auto c1 = static_cast<std::int64_t>(std::floor((b.max_x - min_x_) / cell_));
    const auto r0 = static_cast<std::int64_t>(std::floor((b.min_y - min_y_) / cell_));
    const auto r1 = static_cast<std::int64_t>(std::floor((b.max_y - min_y_) / cell_));
    for (std::int64_t r = r0; r <= std::min(r1, rows_ - 1); ++r) {
      for (std::int64_t c = c0; c <= std::min(c1, columns_ - 1); ++c) visit(r * columns_ + c);
    }
  };
  for (const Segment& w : walls_) each_cell(w, [&](std::int64_t cell) { ++count[cell + 1]; });
  for (std::size_t c = 1; c < count.size(); ++c) count[c] += count[c - 1];
  cell_start_ = count;
  cell_walls_.resize(count.back());
  for (std::uint32_t i = 0; i < walls_.size(); ++i) {
    each_cell(walls_[i], [&](std::int64_t cell) { cell_walls_[count[cell]++] = i; });
  }
  measure_clearance();
}

// The chessboard distance transform of the cells that hold walls, in two
// passes (each cell from its neighbours before it, then from those after it).
void WallGrid::measure_clearance() {
  const auto columns = static_cast<std::size_t>(columns_), rows = static_cast<std::size_t>(rows_);
  clearance_.assign(columns * rows, kMostClearance);
  for (std::size_t cell = 0; cell < clearance_.size(); ++cell) {
    if (cell_start_[cell] != cell_start_[cell + 1]) clearance_[cell] = 0;
  }
  const auto relax = [&](std::size_t cell, std::size_t r, std::size_t c) {
    const std::uint8_t from = clearance_[r * columns + c];
    if (from < kMostClearance && from + 1 < clearance_[cell]) {
      clearance_[cell] = static_cast<std::uint8_t>(from + 1);
    }
  };
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      const std::size_t cell = r * columns + c;
      if (c > 0) relax(cell, r, c - 1);
      if (r == 0) continue;
      relax(cell, r - 1, c);
      if (c > 0) relax(cell, r - 1, c - 1);
      if (c + 1 < columns) relax(cell, r - 1, c + 1);
    }
  }
  for (std::size_t r = rows; r-- > 0;) {
    for (std::size_t c = columns; c-- > 0;) {
      const std::size_t cell = r * columns + c;
      if (c + 1 < columns) relax(cell, r, c + 1);
      if (r + 1 == rows) continue;
      relax(cell, r + 1, c);
      if (c + 1 < columns) relax(cell, r + 1, c + 1);
      if (c > 0) relax(cell, r + 1, c - 1);
    }
  }
}

bool WallGrid::clear_around(const Bounds& query) const {
  const double at_x = (0.5 * (query.min_x + query.max_x) - min_x_) / cell_;
  const double at_y = (0.5 * (query.min_y + query.max_y) - min_y_) / cell_;
  if (!(at_x >= 0.0 && at_y >= 0.0 && at_x < static_cast<double>(columns_) &&
        at_y < static_cast<double>(rows_))) {
    return false;
  }
  const auto cell =
      static_cast<std::size_t>(static_cast<std::int64_t>(std::floor(at_y)) * columns_ +
                               static_cast<std::int64_t>(std::floor(at_x)));
  // Every point of a cell k cells (chessboard) from the nearest cell with a
  // wall is at least (k - 1) cells from every wall along x or y; every point
  // of the query is within `reach` of its centre along both.
  const double reach =
      0.5 * std::max(query.max_x - query.min_x, query.max_y - query.min_y) + kNearMargin;
  return (static_cast<double>(clearance_[cell]) - 1.0) * cell_ > reach;
}

void WallGrid::near(const Bounds& query, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (walls_.empty() || !finite(query) || clear_around(query)) return;
  const auto clamp_cell = [](double at, std::int64_t cells) {
    return static_cast<std::int64_t>(
        std::min(std::max(std::floor(at), 0.0), static_cast<double>(cells - 1)));
  };
  const double left = (query.min_x - min_x_) / cell_, right = (query.max_x - min_x_) / cell_;
  const double bottom = (query.min_y - min_y_) / cell_, top = (query.max_y - min_y_) / cell_;
  if (right < 0.0 || top < 0.0 || left >= static_cast<double>(columns_) ||
      bottom >= static_cast<double>(rows_)) {
    return;
  }
  // Most walls of the cells a body meets pass well clear of it: only those
  // whose own bounds meet the body's go on to the exact test.
  const Bounds grown{query.min_x - kNearMargin, query.min_y - kNearMargin,
                     query.max_x + kNearMargin, query.max_y + kNearMargin};
  // The cells of a row are consecutive, and so are their walls in cell_walls_.
  const std::int64_t first_column = clamp_cell(left, columns_);
  const std::int64_t last_column = clamp_cell(right, columns_);
  for (std::int64_t r = clamp_cell(bottom, rows_); r <= clamp_cell(top, rows_); ++r) {
    const auto row = static_cast<std::size_t>(r * columns_);
    const std::uint32_t end = cell_start_[row + static_cast<std::size_t>(last_column) + 1];
    for (std::uint32_t k = cell_start_[row + static_cast<std::size_t>(first_column)]; k < end;
         ++k) {
      const std::uint32_t w = cell_walls_[k];
      if (overlap(wall_bounds_[w], grown)) out.push_back(w);
    }
  }
  if (out.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}

double WallGrid::first_hit(const Ray& ray, double max_range) const {
  if (walls_.empty()) return INFINITY;
  const double width = static_cast<double>(columns_) * cell_;
  const double height = static_cast<double>(rows_) * cell_;
  // Where the ray is inside the grid's rectangle: [enter, leave] along it.
  double enter = 0.0, leave = max_range;
  const double origin[2] = {ray.ox - min_x_, ray.oy - min_y_};
  const double direction[2] = {ray.dx, ray.dy};
  const double extent[2] = {width, height};
  for (int axis = 0; axis < 2; ++axis) {
    if (direction[axis] == 0.0) {
      if (origin[axis] < 0.0 || origin[axis] > extent[axis]) return INFINITY;
      continue;
    }
    const double t0 = (0.0 - origin[axis]) / direction[axis];
    const double t1 = (extent[axis] - origin[axis]) / direction[axis];
    enter = std::max(enter, std::min(t0, t1));
    leave = std::min(leave, std::max(t0, t1));
  }
  if (!(enter <= leave)) return INFINITY;
  // The cell at the entry point, then one cell boundary after another.
  const std::int64_t cells[2] = {columns_, rows_};
  std::int64_t cell[2];
  std::int64_t step[2];
  double next[2], delta[2];
  for (int axis = 0; axis < 2; ++axis) {
    const double at = (origin[axis] + enter * direction[axis]) / cell_;
    cell[axis] = std::min(std::max(static_cast<std::int64_t>(std::floor(at)), std::int64_t{0}),
                          cells[axis] - 1);
    if (direction[axis] > 0.0) {
      step[axis] = 1;
      next[axis] = (static_cast<double>(cell[axis] + 1) * cell_ - origin[axis]) / direction[axis];
      delta[axis] = cell_ / direction[axis];
    } else if (direction[axis] < 0.0) {
      step[axis] = -1;
      next[axis] = (static_cast<double>(cell[axis]) * cell_ - origin[axis]) / direction[axis];
      delta[axis] = -cell_ / direction[axis];
    } else {
      step[axis] = 0;
      next[axis] = INFINITY;
      delta[axis] = INFINITY;
    }
  }
  double nearest = INFINITY;
  for (;;) {
    const std::size_t c = static_cast<std::size_t>(cell[1] * columns_ + cell[0]);
    for (std::uint32_t k = cell_start_[c]; k < cell_start_[c + 1]; ++k) {
      nearest = std::min(nearest, ray_segment(ray, walls_[cell_walls_[k]]));
    }
    const double cell_leave = std::min(next[0], next[1]);
    if (nearest <= cell_leave) break;
    if (cell_leave > leave) break;
    const int axis = next[0] < next[1] ? 0 : 1;
    cell[axis] += step[axis];
    if (cell[axis] < 0 || cell[axis] >= cells[axis]) break;
    next[axis] += delta[axis];
  }
  return nearest <= max_range ? nearest : INFINITY;
}

}  // namespace velqo::sim
