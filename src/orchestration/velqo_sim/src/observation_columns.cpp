/*
 * Turns a vehicle, a track and a step length into scales, the scales into low and high bounds, and
 * the same layout into column names. Bounds and names are built by separate walks in one order:
 * fixed columns, one per lookahead, then each opponent's columns together. An index means the same
 * column in both only while the two walks agree, so a change of order belongs in both.
 */
#include "velqo/sim/observation_columns.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "velqo/sim/track_following.hpp"

namespace velqo::sim {

ObservationScales observation_scales(const VehicleParams& params, const TrackTable& track,
                                     double dt, std::size_t substeps_per_action) {
  ObservationScales s;
  s.v_max = params.v_max;
  s.steer_max = params.steer_max;
  double widest = 0.0;
  for (const double width : track.width) widest = std::max(widest, width);
  s.half_width_max = 0.5 * widest;
  // Without points there is no smallest or largest element to dereference, so the extent keeps its
  // initial value.
  if (!track.x.empty()) {
    const auto [min_x, max_x] = std::minmax_element(track.x.begin(), track.x.end());
    const auto [min_y, max_y] = std::minmax_element(track.y.begin(), track.y.end());
    // Half the widest width is allowed beyond the outermost points on either side: spans of 20 and
    // 30 with a width of 10 become 30 and 40, an extent of 50.
    const double span_x = (*max_x - *min_x) + widest;
    const double span_y = (*max_y - *min_y) + widest;
    s.extent = std::sqrt(span_x * span_x + span_y * span_y);
  }
  for (const double curvature : track.curvature) {
    s.curvature_max = std::max(s.curvature_max, std::fabs(curvature));
  }
  s.dt = dt;
  s.substeps_per_action = static_cast<double>(substeps_per_action);
  return s;
}

ObservationBounds observation_bounds(const ObservationScales& scales, std::size_t lookaheads,
                                     std::size_t opponents) {
  ObservationBounds b;
  for (const ObservationColumn& column : kObservationColumns) {
    b.high.push_back(column.bound(scales));
  }
  b.high.insert(b.high.end(), lookaheads, scales.curvature_max);
  // Runs before the opponents' columns are appended, since those set their own low, which may be
  // 0.
  for (const double high : b.high) b.low.push_back(-high);
  for (std::size_t j = 0; j < opponents; ++j) {
    for (const OpponentColumn& column : kOpponentColumns) {
      const double high = column.bound(scales);
      b.high.push_back(high);
      b.low.push_back(column.non_negative ? 0.0 : -high);
    }
  }
  return b;
}

std::vector<std::string> observation_field_names(const std::vector<double>& lookahead,
                                                 std::size_t opponents) {
  std::vector<std::string> names;
  for (const ObservationColumn& column : kObservationColumns) names.emplace_back(column.name);
  for (const double distance : lookahead) {
    char digits[32];
    // to_chars ignores the locale and writes no terminator, hence the string ends at written.ptr.
    // Distances that agree to six significant digits get the same name.
    const auto written =
        std::to_chars(digits, digits + sizeof digits, distance, std::chars_format::general, 6);
    names.push_back(kLookaheadColumnPrefix + std::string(digits, written.ptr));
  }
  for (std::size_t j = 0; j < opponents; ++j) {
    for (const OpponentColumn& column : kOpponentColumns) {
      names.push_back(kOpponentColumnPrefix + std::to_string(j) + "_" + column.name);
    }
  }
  return names;
}

}  // namespace velqo::sim
