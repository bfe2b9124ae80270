// Cars following a closed centre line: for each car, the projection of its
// position onto the centre line near where its last progress says it is, the
// progress along the line, whether it has left the track, and its observation
// row. The centre line is a table of samples at equal arc length, built by the
// caller. Only +, -, *, /, sqrt, comparisons and table look-ups, each car on
// its own: a car's results do not depend on the other cars or their number.
// follow() allocates nothing and does not throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velqo/sim/floored_mod.hpp"

namespace velqo::sim {

// Sample k of a centre line of count samples; segment k runs from sample k to
// sample (k + 1) mod count.
struct TrackTable {
  std::vector<double> x, y;            // [m] sample positions
  std::vector<double> heading;         // [rad] tangent direction at the sample
  std::vector<double> curvature;       // [1/m] positive turning left
  std::vector<double> width;           // [m] full width at the sample
  std::vector<double> seg_dx, seg_dy;  // [m] segment k's vector
  std::vector<double> seg_len2;        // [m^2] its squared length, positive
  std::vector<double> s_start;         // [m] arc length at sample k
  double length = 0.0;                 // [m] of the closed polyline
  double spacing = 0.0;                // [m] length / count
  // Derived by derive_reciprocals(), so that following multiplies where it
  // would divide.
  std::vector<double> seg_inv_len2;  // [1/m^2] 1 / seg_len2
  std::vector<double> seg_len;       // [m] sqrt(seg_len2)
  double inv_spacing = 0.0;          // [1/m] 1 / spacing
  void derive_reciprocals();
  // The segments of the closed polyline through x, y (vectors, squared
  // lengths, arc lengths at the samples), its length and spacing, then the
  // reciprocals: the table of samples given only x, y, heading, curvature and
  // width.
  void derive_segments();
};

// What following computes besides the table: the observation layout and the
// episode rules.
struct FollowRules {
  int window = 3;                         // [samples] searched either side of the prediction
  std::vector<double> lookahead;          // [m] distances of the curvatures ahead
  std::size_t opponents = 0;              // nearest other cars seen (the batch writes them)
  std::vector<double> obs_low, obs_high;  // bounds every observation column is clipped to
                                          // (observation_bounds gives the columns' own)
  double off_track_penalty = 0.0;         // subtracted from the reward when leaving the track
  std::int64_t max_episode_steps = 1;     // truncation after this many actions
};

// The columns of one observation row: the table of observation_columns.hpp,
// then one per look-ahead distance, then the opponent table's per opponent.
std::size_t observation_size(const FollowRules& rules);

// Per-car arrays, each of n entries (observations: n rows of observation_size).
struct FollowRows {
  std::int64_t* segment;        // in: last segment; out: the segment found
  double* arc_length;           // in: last arc length [m]; out: the new one in [0, length)
  double* last_progress;        // in: last action's progress [m]; out: this one's
  std::int64_t* episode_steps;  // incremented
  double* observations;         // out
  double* rewards;              // out: progress, less the penalty on leaving the track
  bool* terminated;             // out: left the track (or its position is not a number)
  bool* truncated;              // out: reached max_episode_steps on the track
};

// Where (x, y) projects onto the whole centre line: the nearest segment of
// all (the first of equally near ones), its arc length and the lateral
// offset [m], positive left.
struct TrackPoint {
  std::int64_t segment = 0;
  double s = 0.0;        // [m] in [0, length)
  double lateral = 0.0;  // [m]
};
TrackPoint project_anywhere(const TrackTable& track, double x, double y);

// One action's bookkeeping for n cars whose states (rows of 28 doubles,
// columns as kStateFieldNames) were just stepped.
void follow(const TrackTable& track, const FollowRules& rules, const double* states, std::size_t n,
            const FollowRows& rows);

}  // namespace velqo::sim
