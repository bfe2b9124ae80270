#include "velqo/sim/occupancy_grid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace velqo::sim {
namespace {

// The walk along one axis of the grid.
struct AxisWalk {
  double origin = 0.0;       // [m] the ray's origin, from the grid's low edge
  double direction = 0.0;    // [-]
  std::int64_t cell = 0;     // the column (or row) the walk is in
  std::int64_t step = 0;     // +1, -1, or 0 for a ray that keeps this coordinate
  bool on_boundary = false;  // step 0 on the line between cell - 1 and cell
  double next = INFINITY;    // [m] along the ray to the next boundary crossed
};

// The distance along the ray to the boundary the walk crosses next.
double next_crossing(const AxisWalk& a, double resolution) {
  const std::int64_t boundary = a.step > 0 ? a.cell + 1 : a.cell;
  return (static_cast<double>(boundary) * resolution - a.origin) / a.direction;
}

// The walk at distance `enter` along the ray, a point of the grid's closed
// rectangle: in the cell the ray's next stretch lies in, or, on a boundary it
// moves away from, in the cell it leaves there, so that both are visited.
AxisWalk start_walk(double origin, double direction, double enter, double resolution,
                    std::int64_t count) {
  AxisWalk a;
  a.origin = origin;
  a.direction = direction;
  const double q = (origin + enter * direction) / resolution;  // [cells]
  const double below = std::floor(q);
  const bool whole = q == below;  // on the boundary between below - 1 and below
  std::int64_t cell = static_cast<std::int64_t>(below);
  if (direction > 0.0) {
    a.step = 1;
    if (whole) cell -= 1;  // the walk crosses into `below` at once
  } else if (direction < 0.0) {
    a.step = -1;
  } else {
    a.on_boundary = whole && cell >= 1 && cell <= count - 1;
  }
  a.cell = std::min(std::max(cell, std::int64_t{0}), count - 1);
  if (a.step != 0) a.next = next_crossing(a, resolution);
  return a;
}

}  // namespace

OccupancyGrid::OccupancyGrid(std::int64_t columns, std::int64_t rows, double resolution,
                             double origin_x, double origin_y, std::vector<std::uint8_t> cells)
    : columns_(columns),
      rows_(rows),
      resolution_(resolution),
      origin_x_(origin_x),
      origin_y_(origin_y),
      cells_(std::move(cells)) {
  if (columns < 1 || rows < 1 ||
      static_cast<std::uint64_t>(columns) > cells_.size() / static_cast<std::uint64_t>(rows) ||
      cells_.size() != static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(rows)) {
    throw std::invalid_argument("OccupancyGrid: cells must hold columns x rows bytes, both >= 1");
  }
  if (!(resolution > 0.0) || !std::isfinite(resolution * static_cast<double>(columns)) ||
      !std::isfinite(resolution * static_cast<double>(rows))) {
    throw std::invalid_argument("OccupancyGrid: the resolution must be positive and finite");
  }
  if (!std::isfinite(origin_x) || !std::isfinite(origin_y)) {
    throw std::invalid_argument("OccupancyGrid: the origin must be finite");
  }
}

bool OccupancyGrid::occupied(std::int64_t column, std::int64_t row) const {
  if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return false;
  return cells_[static_cast<std::size_t>(row * columns_ + column)] != 0;
}

double OccupancyGrid::first_hit(const Ray& ray, double max_range) const {
  if (cells_.empty() || !(max_range >= 0.0)) return INFINITY;
  if (!(std::isfinite(ray.ox) && std::isfinite(ray.oy) && std::isfinite(ray.dx) &&
        std::isfinite(ray.dy)) ||
      (ray.dx == 0.0 && ray.dy == 0.0)) {
    return INFINITY;
  }
  // Where the ray is inside the grid's closed rectangle: [enter, leave] along it.
  const double origin[2] = {ray.ox - origin_x_, ray.oy - origin_y_};
  const double direction[2] = {ray.dx, ray.dy};
  const std::int64_t count[2] = {columns_, rows_};
  double enter = 0.0, leave = max_range;
  for (int axis = 0; axis < 2; ++axis) {
    const double extent = static_cast<double>(count[axis]) * resolution_;
    if (direction[axis] == 0.0) {
      if (origin[axis] < 0.0 || origin[axis] > extent) return INFINITY;
      continue;
    }
    const double t0 = (0.0 - origin[axis]) / direction[axis];
    const double t1 = (extent - origin[axis]) / direction[axis];
    enter = std::max(enter, std::min(t0, t1));
    leave = std::min(leave, std::max(t0, t1));
  }
  if (!(enter <= leave)) return INFINITY;

  AxisWalk walk[2] = {start_walk(origin[0], direction[0], enter, resolution_, columns_),
                      start_walk(origin[1], direction[1], enter, resolution_, rows_)};
  double reached = enter;  // [m] where the walk came into its cell
  for (;;) {
    const std::int64_t c = walk[0].cell, r = walk[1].cell;
    if (occupied(c, r) || (walk[0].on_boundary && occupied(c - 1, r)) ||
        (walk[1].on_boundary && occupied(c, r - 1))) {
      return reached;
    }
    const double t = std::min(walk[0].next, walk[1].next);
    if (!(t <= leave)) return INFINITY;
    reached = std::max(reached, t);
    const bool cross[2] = {walk[0].next == t, walk[1].next == t};
    // Through a corner the ray touches the two cells beside the diagonal one too.
    if (cross[0] && cross[1] && (occupied(c + walk[0].step, r) || occupied(c, r + walk[1].step))) {
      return reached;
    }
    for (int axis = 0; axis < 2; ++axis) {
      if (!cross[axis]) continue;
      walk[axis].cell += walk[axis].step;
      if (walk[axis].cell < 0 || walk[axis].cell >= count[axis]) return INFINITY;
      walk[axis].next = next_crossing(walk[axis], resolution_);
    }
  }
}

}  // namespace velqo::sim
