// What the cars of a CarTrackBatch sense beyond their track columns: a range
// finder's scan against the track's walls or a map (and, racing, the other
// cars' bodies), and Gaussian noise on what they observe. The observation row
// is then the track columns, the scan's ranges, or both (track first), each
// column clipped to its bound after the noise. The noise is drawn from the
// car's own stream (the one its starts come from): the range finder's per
// beam first, then the observation's per noisy column in column order, so a
// car's observations depend on its own row and stream alone.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "velqo/sim/contact_geometry.hpp"
#include "velqo/sim/occupancy_grid.hpp"
#include "velqo/sim/range_finder.hpp"

namespace velqo::sim {

enum class ObservationMode { kTrack, kLidar, kTrackAndLidar };

inline bool observes_track(ObservationMode mode) { return mode != ObservationMode::kLidar; }
inline bool observes_lidar(ObservationMode mode) { return mode != ObservationMode::kTrack; }

// The map a range finder scans: its grid in its own frame, turned by a yaw
// (cosine and sine given) about the pivot, as ScanWalls takes it.
struct ScanMap {
  std::shared_ptr<const OccupancyGrid> grid;
  double pivot_x = 0.0, pivot_y = 0.0;    // [m]
  double grid_cos = 1.0, grid_sin = 0.0;  // [-]
};

// The defaults sense nothing: the observation is the track columns, as
// without sensors.
struct SensorRules {
  ObservationMode observation = ObservationMode::kTrack;
  bool has_lidar = false;
  LidarSpec lidar;
  std::vector<Segment> walls;   // scanned where there is no map: the track's boundaries
  double wall_cell_size = 0.5;  // [m] of the walls' grid
  ScanMap map;                  // scanned instead of the walls when it has a grid
  // [the column's unit] one standard deviation per observation column; empty: none.
  std::vector<double> obs_noise;
};

// Whether the rules change anything: a range finder, noise or another mode.
inline bool senses(const SensorRules& rules) {
  return rules.has_lidar || !rules.obs_noise.empty() ||
         rules.observation != ObservationMode::kTrack;
}

}  // namespace velqo::sim
