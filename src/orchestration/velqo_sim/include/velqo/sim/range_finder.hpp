// A planar range finder: beams fanned over a field of view from a point on the
// car's centre line, each the distance to the first wall or other car's body
// it meets, or the range limit where it meets nothing. A scan is a pure
// function of the pose, the walls and the bodies; each beam's direction takes
// one sine and cosine through the maths policy, the rest is +, -, *, / and
// comparisons, so portable maths gives the same ranges on every processor.
// Allocation-free; thread-safe for distinct outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velqo/sim/broad_phase.hpp"
#include "velqo/sim/contact_geometry.hpp"
#include "velqo/sim/occupancy_grid.hpp"

namespace velqo::sim {

struct LidarSpec {
  std::int64_t beams = 1080;  // >= 1
  double fov = 4.71238898;    // [rad] in (0, 2 pi]; 270 degrees
  double max_range = 10.0;    // [m] > 0
  double noise_std = 0.0;     // [m] >= 0, drawn by the caller from the car's stream
  double mount_x = 0.0;       // [m] ahead of the reference point, along the heading
};

// Throws std::invalid_argument naming the field for a spec out of range.
void validate(const LidarSpec& lidar);

// The relative angle [rad] of beam i from the heading: -fov/2 + i fov/(beams - 1),
// 0 for a single beam.
double beam_angle(const LidarSpec& lidar, std::int64_t beam);

inline constexpr std::size_t kNoBody = static_cast<std::size_t>(-1);

// What a scan meets besides bodies: wall segments, or an occupancy grid in a
// frame turned by a yaw about a pivot (the world point that is the pivot in
// the grid's frame too), whose cosine and sine are given; with a grid the
// walls are not looked at.
struct ScanWalls {
  const WallGrid* walls = nullptr;
  const OccupancyGrid* grid = nullptr;
  double pivot_x = 0.0, pivot_y = 0.0;    // [m]
  double grid_cos = 1.0, grid_sin = 0.0;  // [-] of the grid frame's yaw
};

// The ranges [m] of one scan from the pose (x, y, yaw) into ranges[0, beams):
// against the walls and every body of `bodies` but bodies[self] (kNoBody: none
// skipped).
template <class M>
void scan(const LidarSpec& lidar, const ScanWalls& walls, const std::vector<Box>& bodies,
          std::size_t self, double x, double y, double yaw, double* ranges);

}  // namespace velqo::sim
