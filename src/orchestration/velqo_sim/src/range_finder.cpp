/*
 * Casts a planar lidar's beams against the walls and the other bodies and writes one range per
 * beam. A scan places the sensor once, gathers the bodies that could be hit at all, then takes for
 * each beam the nearest of the wall hit and the body hits, capped at the range limit. The walls
 * come from an occupancy grid if there is one, otherwise from the wall set, otherwise there are
 * none.
 */
#include "velqo/sim/range_finder.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "velqo/maths.hpp"

namespace velqo::sim {

namespace {

// The bodies a scan looks at: those whose
// bounding circle comes within the range limit of the sensor.
std::size_t bodies_in_reach(const std::vector<Box>& bodies, std::size_t self, double x, double y,
                            double max_range, std::size_t* near, std::size_t capacity) {
  // Stops once near is full, so a result equal to capacity may be a cut-off list and must not be
  // taken as complete.
  std::size_t count = 0;
  for (std::size_t i = 0; i < bodies.size() && count < capacity; ++i) {
    if (i == self) continue;
    const Box& b = bodies[i];
    const double radius = std::sqrt(b.half_length * b.half_length + b.half_width * b.half_width);
    // With half sides 2 and 1.5 the radius is 2.5, so at a max_range of 10 a body counts up to
    // 12.5 from the sensor, compared squared to spare a root.
    const double reach = max_range + radius;
    const double ex = b.cx - x, ey = b.cy - y;
    if (ex * ex + ey * ey <= reach * reach) near[count++] = i;
  }
  return count;
}

// Bodies near one sensor, kept on the stack; a crowd beyond this many within
// range is scanned against all of them in turn.
constexpr std::size_t kNearBodies = 256;

}  // namespace

// The range checks are written as negated comparisons so that a NaN, which fails every comparison,
// is refused too.
void validate(const LidarSpec& lidar) {
  if (lidar.beams < 1) throw std::invalid_argument("Lidar: beams must be at least 1");
  if (!(lidar.fov > 0.0 && lidar.fov <= 6.283185307179586)) {
    throw std::invalid_argument("Lidar: fov must be in (0, 2 pi] radians");
  }
  if (!(lidar.max_range > 0.0) || !std::isfinite(lidar.max_range)) {
    throw std::invalid_argument("Lidar: max_range must be a positive finite number of metres");
  }
  if (!(lidar.noise_std >= 0.0) || !std::isfinite(lidar.noise_std)) {
    throw std::invalid_argument("Lidar: noise_std must be a finite number >= 0");
  }
  if (!std::isfinite(lidar.mount_x)) throw std::invalid_argument("Lidar: mount_x must be finite");
}

// Beams run from -fov/2 to +fov/2 with both ends included: a fov of 3 with 4 beams gives -1.5,
// -0.5, 0.5 and 1.5. A single beam looks straight ahead, which also avoids dividing by zero.
double beam_angle(const LidarSpec& lidar, std::int64_t beam) {
  if (lidar.beams == 1) return 0.0;
  return -0.5 * lidar.fov +
         static_cast<double>(beam) * lidar.fov / static_cast<double>(lidar.beams - 1);
}

namespace {

// The first wall or occupied cell along the ray, +infinity beyond max_range.
double first_wall(const ScanWalls& walls, const Ray& ray, double max_range) {
  if (walls.grid != nullptr) {
    // The ray in the grid's own frame: turned by -yaw about the pivot.
    const double c = walls.grid_cos, s = walls.grid_sin;
    // A rotation keeps lengths, so the distance found in the grid's frame is returned unconverted.
    const double ox = ray.ox - walls.pivot_x, oy = ray.oy - walls.pivot_y;
    const Ray local{walls.pivot_x + (c * ox + s * oy), walls.pivot_y + (-s * ox + c * oy),
                    c * ray.dx + s * ray.dy, -s * ray.dx + c * ray.dy};
    return walls.grid->first_hit(local, max_range);
  }
  return walls.walls != nullptr ? walls.walls->first_hit(ray, max_range) : INFINITY;
}

}  // namespace

// Expects room for lidar.beams doubles in ranges. A self that is no index into bodies leaves none
// of them out.
template <class M>
void scan(const LidarSpec& lidar, const ScanWalls& walls, const std::vector<Box>& bodies,
          std::size_t self, double x, double y, double yaw, double* ranges) {
  const auto heading = M::sincos(yaw);
  const double sx = x + lidar.mount_x * heading.cos, sy = y + lidar.mount_x * heading.sin;
  std::size_t near[kNearBodies];
  std::size_t near_count = 0;
  bool crowded = false;
  if (!bodies.empty()) {
    near_count = bodies_in_reach(bodies, self, sx, sy, lidar.max_range, near, kNearBodies);
    // Exactly kNearBodies in reach also counts as crowded, which costs time but does not change
    // the ranges.
    crowded = near_count == kNearBodies;
  }
  for (std::int64_t i = 0; i < lidar.beams; ++i) {
    const auto direction = M::sincos(yaw + beam_angle(lidar, i));
    const Ray ray{sx, sy, direction.cos, direction.sin};
    double range = first_wall(walls, ray, lidar.max_range);
    if (crowded) {
      for (std::size_t b = 0; b < bodies.size(); ++b) {
        if (b != self) range = std::min(range, ray_box(ray, bodies[b]));
      }
    } else {
      for (std::size_t k = 0; k < near_count; ++k)
        range = std::min(range, ray_box(ray, bodies[near[k]]));
    }
    // A miss arrives as infinity and is written as max_range, as is a NaN, since the comparison is
    // false for it.
    ranges[i] = range <= lidar.max_range ? range : lidar.max_range;
  }
}

// The template's body is visible only here, so a further maths type needs its own instantiation.
template void scan<CLibraryMaths>(const LidarSpec&, const ScanWalls&, const std::vector<Box>&,
                                  std::size_t, double, double, double, double*);
template void scan<PortableMaths>(const LidarSpec&, const ScanWalls&, const std::vector<Box>&,
                                  std::size_t, double, double, double, double*);

}  // namespace velqo::sim
