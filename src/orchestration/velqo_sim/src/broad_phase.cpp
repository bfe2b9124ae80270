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

const std::vector<IndexPair>& BodyPairs::find(const std::vector<Bounds>& bounds) {
  // Bodies by the left edge of their bounds, then by index: a total order.
  order_.clear();
  for (std::uint32_t i = 0; i < bounds.size(); ++i) {
    if (finite(bounds[i])) order_.push_back(i);
  }
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return bounds[a].min_x < bounds[b].min_x || (bounds[a].min_x == bounds[b].min_x && a < b);
  });
  // Sweep: a body meets those still open when its left edge is reached.
  pairs_.clear();
  active_.clear();
  for (const std::uint32_t i : order_) {
    const Bounds& b = bounds[i];
    std::size_t kept = 0;
    for (const std::uint32_t j : active_) {
      if (bounds[j].max_x < b.min_x) continue;  // closed before b opens
      active_[kept++] = j;
      if (overlap(bounds[j], b)) pairs_.push_back(IndexPair{std::min(i, j), std::max(i, j)});
    }
    active_.resize(kept);
    active_.push_back(i);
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
}

void WallGrid::near(const Bounds& query, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (walls_.empty() || !finite(query)) return;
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
  for (std::int64_t r = clamp_cell(bottom, rows_); r <= clamp_cell(top, rows_); ++r) {
    for (std::int64_t c = clamp_cell(left, columns_); c <= clamp_cell(right, columns_); ++c) {
      const std::size_t cell = static_cast<std::size_t>(r * columns_ + c);
      out.insert(out.end(), cell_walls_.begin() + cell_start_[cell],
                 cell_walls_.begin() + cell_start_[cell + 1]);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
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
