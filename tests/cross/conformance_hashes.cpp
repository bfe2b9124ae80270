// The conformance run of every tier under both integrators in both maths
// modes and both revisions, and the two maths fingerprints, as the
// cross-platform check reads them: one line each,
// "hash <maths> <tier> <integrator> <hash>" (R1),
// "hash-r2 <maths> <tier> <integrator> <hash>",
// "fingerprint <maths> <fingerprint>" and
// "scan <maths> <hash>" (range-finder scans against walls, bodies and a grid).
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "velqo/maths.hpp"
#include "velqo/sim/hash.hpp"
#include "velqo/sim/manoeuvres.hpp"
#include "velqo/sim/maths_fingerprint.hpp"
#include "velqo/sim/range_finder.hpp"

namespace {

// A closed polyline through the points, as wall segments.
std::vector<velqo::sim::Segment> ring(const std::vector<std::pair<double, double>>& points) {
  std::vector<velqo::sim::Segment> walls;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& a = points[i];
    const auto& b = points[(i + 1) % points.size()];
    walls.push_back({a.first, a.second, b.first, b.second});
  }
  return walls;
}

// An octagonal corridor 1 m wide with a parked car in it, and a 40 x 30 grid of
// 0.1 m cells walled round with a pillar: scans of 1,080 beams from poses in
// both, hashed. Every beam direction takes the maths policy's sine and cosine.
template <class M>
std::string scan_hash() {
  using velqo::sim::Box;
  std::vector<velqo::sim::Segment> walls = ring({{3.0, 0.0},
                                                 {2.1, 2.1},
                                                 {0.0, 3.0},
                                                 {-2.1, 2.1},
                                                 {-3.0, 0.0},
                                                 {-2.1, -2.1},
                                                 {0.0, -3.0},
                                                 {2.1, -2.1}});
  const std::vector<velqo::sim::Segment> inner = ring({{2.0, 0.0},
                                                       {1.4, 1.4},
                                                       {0.0, 2.0},
                                                       {-1.4, 1.4},
                                                       {-2.0, 0.0},
                                                       {-1.4, -1.4},
                                                       {0.0, -2.0},
                                                       {1.4, -1.4}});
  walls.insert(walls.end(), inner.begin(), inner.end());
  const velqo::sim::WallGrid wall_grid(walls, 0.5);
  const std::vector<Box> bodies = {{2.5, 0.0, 0.0, 1.0, 0.225, 0.11},
                                   {0.0, 2.5, -0.6, 0.8, 0.225, 0.11}};
  std::vector<std::uint8_t> cells(40 * 30, 0);
  for (std::int64_t column = 0; column < 40; ++column) {
    for (std::int64_t row = 0; row < 30; ++row) {
      const bool edge = column == 0 || column == 39 || row == 0 || row == 29;
      const bool pillar = column >= 25 && column < 28 && row >= 10 && row < 14;
      cells[static_cast<std::size_t>(row * 40 + column)] = edge || pillar ? 1 : 0;
    }
  }
  const velqo::sim::OccupancyGrid grid(40, 30, 0.1, -2.0, -1.5, std::move(cells));

  velqo::sim::LidarSpec lidar;
  lidar.mount_x = 0.1;
  std::vector<double> ranges(static_cast<std::size_t>(lidar.beams));
  velqo::sim::TrajectoryHash hash;
  const auto hash_scan = [&](const velqo::sim::ScanWalls& scene, std::size_t self, double x,
                             double y, double yaw) {
    velqo::sim::scan<M>(lidar, scene, bodies, self, x, y, yaw, ranges.data());
    for (const double range : ranges) hash.update(range);
  };
  velqo::sim::ScanWalls corridor;
  corridor.walls = &wall_grid;
  hash_scan(corridor, 0, 2.5, 0.0, 1.5707963267948966);
  hash_scan(corridor, velqo::sim::kNoBody, 0.0, -2.5, 0.3);
  velqo::sim::ScanWalls room;
  room.grid = &grid;
  hash_scan(room, velqo::sim::kNoBody, 0.05, 0.05, 0.0);
  room.grid_cos = 0.8;  // the grid turned by atan2(0.6, 0.8) about (0.5, 0.25)
  room.grid_sin = 0.6;
  room.pivot_x = 0.5;
  room.pivot_y = 0.25;
  hash_scan(room, velqo::sim::kNoBody, -0.7, 0.3, 2.0);
  return hash.hex();
}

}  // namespace

int main() {
  using velqo::Integrator;
  using velqo::Maths;
  using velqo::Revision;
  using velqo::Tier;
  for (const Maths maths : {Maths::kPortable, Maths::kCLibrary}) {
    for (const Revision revision : {Revision::kR1, Revision::kR2}) {
      for (const Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
        for (const Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
          velqo::sim::ConformanceSpec spec = velqo::sim::conformance_spec(revision);
          spec.tier = tier;
          spec.integrator = integrator;
          spec.maths = maths;
          velqo::sim::Simulation run = velqo::sim::make_conformance_run(spec);
          run.run_for(spec.duration);
          std::cout << (revision == Revision::kR1 ? "hash " : "hash-r2 ") << to_string(maths) << ' '
                    << to_string(tier) << ' ' << to_string(integrator) << ' '
                    << run.trajectory_hash() << '\n';
        }
      }
    }
    std::cout << "fingerprint " << to_string(maths) << ' ' << velqo::sim::maths_fingerprint(maths)
              << '\n';
    std::cout << "scan " << to_string(maths) << ' '
              << (maths == Maths::kPortable ? scan_hash<velqo::PortableMaths>()
                                            : scan_hash<velqo::CLibraryMaths>())
              << '\n';
  }
  return 0;
}
