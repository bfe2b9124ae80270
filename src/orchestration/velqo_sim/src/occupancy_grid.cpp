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
  double inverse = 0.0;      // [-] 1 / direction, 0 for a zero direction
  std::int64_t cell = 0;     // the column (or row) the walk is in
  std::int64_t step = 0;     // +1, -1, or 0 for a ray that keeps this coordinate
  bool on_boundary = false;  // step 0 on the line between cell - 1 and cell
  double next = INFINITY;    // [m] along the ray to the next boundary crossed
};

// The distance along the ray to the boundary the walk crosses next.
double next_crossing(const AxisWalk& a, double resolution) {
  const std::int64_t boundary = a.step > 0 ? a.cell + 1 : a.cell;
  return (static_cast<double>(boundary) * resolution - a.origin) * a.inverse;
}

// floor(q) without a call into the C library (x86-64's baseline has no
// rounding instruction), for q far below 2^52 in magnitude: q lies within a
// cell of the grid here.
std::int64_t floor_cells(double q) {
  std::int64_t cell = static_cast<std::int64_t>(q);
  if (static_cast<double>(cell) > q) cell -= 1;
  return cell;
}

// The walk at distance `enter` along the ray, a point of the grid's closed
// rectangle: in the cell the ray's next stretch lies in, or, on a boundary it
// moves away from, in the cell it leaves there, so that both are visited.
AxisWalk start_walk(double origin, double direction, double inverse, double enter,
                    double resolution, std::int64_t count) {
  AxisWalk a;
  a.origin = origin;
  a.direction = direction;
  a.inverse = inverse;
  const double q = (origin + enter * direction) / resolution;  // [cells]
  std::int64_t cell = floor_cells(q);
  const bool whole = q == static_cast<double>(cell);  // on the line between cell - 1 and cell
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

// The distance along the ray to where it leaves the square of cells within
// radius - 1 of the walk's cell (Chebyshev), all of them free.
double square_exit(const AxisWalk (&walk)[2], std::int64_t radius, double resolution) {
  double exit = INFINITY;
  for (const AxisWalk& a : walk) {
    if (a.step == 0) continue;
    const std::int64_t face = a.step > 0 ? a.cell + radius : a.cell - radius + 1;
    exit = std::min(exit, (static_cast<double>(face) * resolution - a.origin) * a.inverse);
  }
  return exit;
}

// The walk moved to distance `exit`, where the ray leaves that square: on the
// axis it leaves through, the square's last cell, whose far side it crosses
// next; on the other, the cell the point lies in, kept inside the square.
void leap(AxisWalk (&walk)[2], std::int64_t radius, double exit, double resolution,
          double inverse_resolution, const std::int64_t (&count)[2]) {
  for (int axis = 0; axis < 2; ++axis) {
    AxisWalk& a = walk[axis];
    if (a.step == 0) continue;
    const std::int64_t face = a.step > 0 ? a.cell + radius : a.cell - radius + 1;
    const std::int64_t low = a.cell - radius + 1, high = a.cell + radius - 1;
    const bool leaves = (static_cast<double>(face) * resolution - a.origin) * a.inverse == exit;
    const std::int64_t cell =
        leaves
            ? (a.step > 0 ? high : low)
            : std::min(
                  std::max(floor_cells((a.origin + exit * a.direction) * inverse_resolution), low),
                  high);
    a.cell = std::min(std::max(cell, std::int64_t{0}), count[axis] - 1);
    a.next = leaves && a.cell == cell ? exit : next_crossing(a, resolution);
  }
}

}  // namespace

OccupancyGrid::OccupancyGrid(std::int64_t columns, std::int64_t rows, double resolution,
                             double origin_x, double origin_y, std::vector<std::uint8_t> cells)
    : columns_(columns),
      rows_(rows),
      resolution_(resolution),
      inverse_resolution_(1.0 / resolution),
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
  derive_clearance();
}

void OccupancyGrid::derive_clearance() {
  // Two sweeps of the eight neighbours, each a step of 1: the exact Chebyshev
  // distance, cells beyond the grid counted free.
  clearance_.assign(cells_.size(), kMostClearance);
  const auto at = [this](std::int64_t c, std::int64_t r) -> std::uint8_t& {
    return clearance_[static_cast<std::size_t>(r * columns_ + c)];
  };
  const auto relax = [&](std::int64_t c, std::int64_t r, std::int64_t nc, std::int64_t nr) {
    if (nc < 0 || nc >= columns_ || nr < 0 || nr >= rows_) return;
    const int through = at(nc, nr) + 1;
    if (through < at(c, r)) at(c, r) = static_cast<std::uint8_t>(through);
  };
  for (std::int64_t r = 0; r < rows_; ++r) {
    for (std::int64_t c = 0; c < columns_; ++c) {
      if (occupied(c, r)) {
        at(c, r) = 0;
        continue;
      }
      for (const std::int64_t dc : {-1, 0, 1}) relax(c, r, c + dc, r - 1);
      relax(c, r, c - 1, r);
    }
  }
  for (std::int64_t r = rows_ - 1; r >= 0; --r) {
    for (std::int64_t c = columns_ - 1; c >= 0; --c) {
      for (const std::int64_t dc : {-1, 0, 1}) relax(c, r, c + dc, r + 1);
      relax(c, r, c + 1, r);
    }
  }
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
  const double inverse[2] = {direction[0] != 0.0 ? 1.0 / direction[0] : 0.0,
                             direction[1] != 0.0 ? 1.0 / direction[1] : 0.0};
  for (int axis = 0; axis < 2; ++axis) {
    const double extent = static_cast<double>(count[axis]) * resolution_;
    if (direction[axis] == 0.0) {
      if (origin[axis] < 0.0 || origin[axis] > extent) return INFINITY;
      continue;
    }
    const double t0 = (0.0 - origin[axis]) * inverse[axis];
    const double t1 = (extent - origin[axis]) * inverse[axis];
    enter = std::max(enter, std::min(t0, t1));
    leave = std::min(leave, std::max(t0, t1));
  }
  if (!(enter <= leave)) return INFINITY;

  return walk_from(origin, direction, inverse, enter, leave);
}

double OccupancyGrid::walk_from(const double (&origin)[2], const double (&direction)[2],
                                const double (&inverse)[2], double enter, double leave) const {
  const std::int64_t count[2] = {columns_, rows_};
  const auto start = [&](double at, AxisWalk(&walk)[2]) {
    for (int axis = 0; axis < 2; ++axis) {
      walk[axis] =
          start_walk(origin[axis], direction[axis], inverse[axis], at, resolution_, count[axis]);
    }
  };
  AxisWalk walk[2];
  start(enter, walk);
  double reached = enter;  // [m] where the walk came into its cell
  for (;;) {
    const std::int64_t c = walk[0].cell, r = walk[1].cell;
    // The walk's cell lies in the grid, and its clearance is 0 just where it is occupied.
    const std::int64_t clear = clearance_[static_cast<std::size_t>(r * columns_ + c)];
    if (clear == 0 || (walk[0].on_boundary && occupied(c - 1, r)) ||
        (walk[1].on_boundary && occupied(c, r - 1))) {
      return reached;
    }
    // Far from every occupied cell the walk leaps to the edge of the free
    // square around it, and goes on from the cell it comes to there.
    if (clear >= kLeapClearance) {
      const double exit = square_exit(walk, clear, resolution_);
      if (!(exit <= leave)) return INFINITY;
      reached = std::max(reached, exit);
      leap(walk, clear, exit, resolution_, inverse_resolution_, count);
      continue;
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
