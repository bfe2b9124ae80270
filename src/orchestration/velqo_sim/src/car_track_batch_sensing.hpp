// The sensors of a CarTrackBatch: the walls a scan meets, the observation
// rows assembled from the track columns and the scans, and the bodies of the
// cars a racing scan meets.
#pragma once

#include <cstddef>
#include <vector>

#include "velqo/sim/broad_phase.hpp"
#include "velqo/sim/car_track_batch.hpp"
#include "velqo/sim/range_finder.hpp"

namespace velqo::sim {

struct CarTrackBatch::Sensing {
  WallGrid walls;                    // the track's, scanned where there is no map
  ScanWalls scan_walls;              // what a scan meets besides bodies
  std::vector<double> rows;          // (N, columns) the observation rows
  std::vector<double> final_rows;    // (N, columns) as final_observations_
  std::vector<double> low, high;     // each column's bounds
  std::vector<double> scans;         // (N, beams) [m]
  std::vector<Box> bodies;           // racing: the cars still racing
  std::vector<std::size_t> body_of;  // racing: each car's index in bodies, or kNoBody
};

}  // namespace velqo::sim
