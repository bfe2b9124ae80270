#include "velqo/sim/follow_track.hpp"

#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "velqo/sim/manoeuvres.hpp"

namespace velqo::sim {

namespace {

// The followed line: each centre-line sample moved sideways by the offset,
// along the left normal of the segment that starts there.
struct PursuitPath {
  std::vector<double> centre_x, centre_y;  // [m] samples of the centre line
  std::vector<double> x, y;                // [m] the followed points
  std::size_t ahead = 1;                   // [samples] the look-ahead
};

std::shared_ptr<const PursuitPath> pursuit_path(const TrackTable& track,
                                                const FollowTrackSpec& spec) {
  auto path = std::make_shared<PursuitPath>();
  const std::size_t count = track.x.size();
  path->centre_x = track.x;
  path->centre_y = track.y;
  path->x.resize(count);
  path->y.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double length = std::sqrt(track.seg_len2[k]);
    path->x[k] = track.x[k] - spec.lateral_offset * (track.seg_dy[k] / length);
    path->y[k] = track.y[k] + spec.lateral_offset * (track.seg_dx[k] / length);
  }
  path->ahead = static_cast<std::size_t>(std::floor(spec.lookahead / track.spacing + 0.5));
  if (path->ahead == 0) path->ahead = 1;
  return path;
}

// The pursuit steer: the arc through the car and the target point, tangent to
// the heading, has curvature 2 y / d^2 (y the target's lateral offset in the
// car's frame, d its distance); a bicycle of wheelbase L turns on it at
// delta = atan(L 2 y / d^2).
template <class M>
double pursuit_steer(const PursuitPath& path, const FollowTrackSpec& spec, const VehicleState& s) {
  const std::size_t count = path.x.size();
  std::size_t nearest = 0;
  double nearest_d2 = INFINITY;
  for (std::size_t k = 0; k < count; ++k) {
    const double dx = path.centre_x[k] - s.pos.x, dy = path.centre_y[k] - s.pos.y;
    const double d2 = dx * dx + dy * dy;
    if (d2 < nearest_d2) {
      nearest_d2 = d2;
      nearest = k;
    }
  }
  const std::size_t target = (nearest + path.ahead) % count;
  const double dx = path.x[target] - s.pos.x, dy = path.y[target] - s.pos.y;
  const auto heading = M::sincos(s.yaw);
  const double ahead_x = dx * heading.cos + dy * heading.sin;
  const double left_y = -dx * heading.sin + dy * heading.cos;
  const double d2 = ahead_x * ahead_x + left_y * left_y;
  if (!(d2 > 0.0)) return 0.0;
  return M::atan(spec.wheelbase * (2.0 * left_y / d2));
}

}  // namespace

Policy follow_track(const TrackTable& track, const FollowTrackSpec& spec) {
  if (track.x.size() < 3 || track.y.size() != track.x.size() ||
      track.seg_len2.size() != track.x.size() || !(track.spacing > 0.0)) {
    throw std::invalid_argument("velqo_sim: follow_track needs a track table of 3 samples or more");
  }
  if (!(spec.lookahead > 0.0) || !std::isfinite(spec.lookahead)) {
    throw std::invalid_argument(
        "velqo_sim: follow_track's lookahead must be a positive length [m]");
  }
  if (!(spec.wheelbase > 0.0) || !std::isfinite(spec.wheelbase)) {
    throw std::invalid_argument(
        "velqo_sim: follow_track's wheelbase must be a positive length [m]");
  }
  if (!std::isfinite(spec.lateral_offset) || !std::isfinite(spec.target_speed) ||
      !std::isfinite(spec.speed_gain)) {
    throw std::invalid_argument(
        "velqo_sim: follow_track's target_speed, lateral_offset and speed_gain must be finite");
  }
  std::shared_ptr<const PursuitPath> path = pursuit_path(track, spec);
  return [path, spec](const VehicleState& s, double, Rng&) {
    const double steer = spec.maths == Maths::kPortable
                             ? pursuit_steer<PortableMaths>(*path, spec, s)
                             : pursuit_steer<CLibraryMaths>(*path, spec, s);
    return DriveInput{steer, hold_speed(s, spec.target_speed, spec.speed_gain)};
  };
}

}  // namespace velqo::sim
