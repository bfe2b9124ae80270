#include "velqo/sim/track_following.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "velqo/portable/compiler.hpp"
#include "velqo/sim/floored_mod.hpp"
#include "velqo/sim/observation_columns.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

// static_cast<std::int64_t>(std::floor(x)) for x below 2^52 in magnitude,
// without the round trip through a double. Other values (from a position
// that is not a number, which follow ends as off the track) give 0, so that
// no index runs away.
std::int64_t floor_index(double x) {
  constexpr double kTwoTo52 = detail::kTwoTo52;
  // Truncation is the floor of the non-negative values nearly every call sees.
  if (x >= 0.0 && x < kTwoTo52) return static_cast<std::int64_t>(x);
  if (!(std::fabs(x) < kTwoTo52)) return 0;
  const auto truncated = static_cast<std::int64_t>(x);
  return static_cast<double>(truncated) > x ? truncated - 1 : truncated;
}

// k modulo count, in [0, count): one subtraction or addition for k within a
// period of [0, count), as nearly every k is; an integer division, which
// costs far more, only beyond.
std::int64_t wrapped_index(std::int64_t k, std::int64_t count) {
  if (k >= count) k -= count;
  if (k < 0) k += count;
  if (k >= count || k < 0) k = ((k % count) + count) % count;
  return k;
}

struct Projection {
  double s;        // [m] arc length in [0, length)
  double lateral;  // [m] positive left
  std::int64_t segment;
};

// The segments' arrays as plain pointers, read once per call of follow
// rather than through the table's vectors at every candidate.
struct Segments {
  const double* x;
  const double* y;
  const double* dx;
  const double* dy;
  const double* inv_len2;
};

// The squared distance from (x, y) to segment i and the position of the
// nearest point along it, in [0, 1].
struct Candidate {
  double d2;     // [m^2]
  double along;  // [-] fraction of the segment
};
VELQO_PORTABLE_ALWAYS_INLINE Candidate distance_to_segment(const Segments& g, double x, double y,
                                                           std::size_t i) {
  const double ex = x - g.x[i];
  const double ey = y - g.y[i];
  const double sx = g.dx[i];
  const double sy = g.dy[i];
  const double along = std::min(std::max((ex * sx + ey * sy) * g.inv_len2[i], 0.0), 1.0);
  const double rx = ex - along * sx;
  const double ry = ey - along * sy;
  return {rx * rx + ry * ry, along};
}

// The nearest point of the segments within window of predicted; the first of
// equally near ones in the order searched (the first one searched also when
// the distances are not numbers).
Projection project_near(const TrackTable& t, const Segments& g, double x, double y,
                        std::int64_t predicted, int window) {
  const auto count = static_cast<std::int64_t>(t.x.size());
  std::int64_t k = wrapped_index(predicted - window, count);
  std::int64_t best = k;
  Candidate nearest = distance_to_segment(g, x, y, static_cast<std::size_t>(k));
  for (int offset = -window + 1; offset <= window; ++offset) {
    k = (k + 1 == count) ? 0 : k + 1;
    const Candidate c = distance_to_segment(g, x, y, static_cast<std::size_t>(k));
    // The compiler's branch, which mostly predicts (the winner is the
    // predicted segment or its neighbour), ends the dependency on the
    // comparison sooner than a select; selects by bit masks measured slower.
    const bool closer = c.d2 < nearest.d2;
    nearest.d2 = closer ? c.d2 : nearest.d2;
    nearest.along = closer ? c.along : nearest.along;
    best = closer ? k : best;
  }
  const double best_d2 = nearest.d2;
  const double best_along = nearest.along;
  const auto i = static_cast<std::size_t>(best);
  const double ex = x - g.x[i];
  const double ey = y - g.y[i];
  // Left of the segment's direction is positive: the z of (segment x offset).
  const double cross = g.dx[i] * ey - g.dy[i] * ex;
  const double distance = std::sqrt(best_d2);
  // The sign of cross without a branch on it, as the side of the line a car
  // is on is unpredictable: distance is never negative (a sum of squares),
  // and NaN only where cross is NaN too, which gives 0 * distance as zero does.
  const bool sided = cross != 0.0 && !std::isnan(cross);
  const double lateral = sided ? std::copysign(distance, cross) : 0.0 * distance;
  double s = t.s_start[i] + best_along * t.seg_len[i];
  if (s >= t.length) s = s - t.length;
  return {s, lateral, best};
}

// The table's columns of one car, each value put(j, value) in column order.
// Unrolled over the table at compile time, so that every column's value is
// computed inline, as a hand-written sequence of put calls would be.
template <class Put, std::size_t... J>
VELQO_PORTABLE_ALWAYS_INLINE void write_table_columns(const CarOnTrack& car, const Put& put,
                                                      std::index_sequence<J...>) {
  (put(J, kObservationColumns[J].value(car)), ...);
}

}  // namespace

void TrackTable::derive_reciprocals() {
  seg_inv_len2.resize(seg_len2.size());
  seg_len.resize(seg_len2.size());
  for (std::size_t k = 0; k < seg_len2.size(); ++k) {
    seg_inv_len2[k] = 1.0 / seg_len2[k];
    seg_len[k] = std::sqrt(seg_len2[k]);
  }
  inv_spacing = 1.0 / spacing;
}

void TrackTable::derive_segments() {
  const std::size_t count = x.size();
  seg_dx.resize(count);
  seg_dy.resize(count);
  seg_len2.resize(count);
  s_start.resize(count);
  double s = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t next = (k + 1) % count;
    seg_dx[k] = x[next] - x[k];
    seg_dy[k] = y[next] - y[k];
    seg_len2[k] = seg_dx[k] * seg_dx[k] + seg_dy[k] * seg_dy[k];
    s_start[k] = s;
    s += std::sqrt(seg_len2[k]);
  }
  length = s;
  spacing = s / static_cast<double>(count);
  derive_reciprocals();
}

std::size_t observation_size(const FollowRules& rules) {
  return kObservationColumnCount + rules.lookahead.size() + rules.opponents * kOpponentColumnCount;
}

TrackPoint project_anywhere(const TrackTable& track, double x, double y) {
  const Segments segments{track.x.data(), track.y.data(), track.seg_dx.data(), track.seg_dy.data(),
                          track.seg_inv_len2.data()};
  // A window of half the samples either side of segment 0 searches them all.
  const auto half = static_cast<int>(track.x.size() / 2);
  const Projection p = project_near(track, segments, x, y, half, half);
  return {p.segment, p.s, p.lateral};
}

void follow(const TrackTable& track, const FollowRules& rules, const double* states, std::size_t n,
            const FollowRows& rows) {
  const std::size_t columns = observation_size(rules);
  const auto count = static_cast<std::int64_t>(track.x.size());
  const double half_length = 0.5 * track.length;
  const Segments segments{track.x.data(), track.y.data(), track.seg_dx.data(), track.seg_dy.data(),
                          track.seg_inv_len2.data()};
  for (std::size_t c = 0; c < n; ++c) {
    const double* state = states + c * kStateFieldCount;
    const std::int64_t predicted =
        rows.segment[c] + floor_index(rows.last_progress[c] * track.inv_spacing + 0.5);
    const Projection p = project_near(track, segments, state[state_column::kPosX],
                                      state[state_column::kPosY], predicted, rules.window);
    const auto seg = static_cast<std::size_t>(p.segment);
    const double progress =
        floored_mod((p.s - rows.arc_length[c]) + half_length, track.length) - half_length;
    // A lateral offset that is not a number (a position that is not one) is off
    // the track too: the episode ends rather than going on with NaN.
    const bool off_track = !(std::fabs(p.lateral) <= track.width[seg] * 0.5);
    rows.episode_steps[c] += 1;
    rows.terminated[c] = off_track;
    rows.truncated[c] = rows.episode_steps[c] >= rules.max_episode_steps && !off_track;
    rows.rewards[c] = progress - (off_track ? rules.off_track_penalty : 0.0);
    rows.segment[c] = p.segment;
    rows.arc_length[c] = p.s;
    rows.last_progress[c] = progress;

    // Each column clipped as it is written.
    double* obs = rows.observations + c * columns;
    const double* low = rules.obs_low.data();
    const double* high = rules.obs_high.data();
    const auto put = [obs, low, high](std::size_t j, double value) {
      obs[j] = std::min(std::max(value, low[j]), high[j]);
    };
    write_table_columns(CarOnTrack{state, p.lateral, track.heading[seg]}, put,
                        std::make_index_sequence<kObservationColumnCount>());
    for (std::size_t j = 0; j < rules.lookahead.size(); ++j) {
      const std::int64_t ahead = floor_index((p.s + rules.lookahead[j]) * track.inv_spacing);
      put(kObservationColumnCount + j,
          track.curvature[static_cast<std::size_t>(wrapped_index(ahead, count))]);
    }
  }
}

}  // namespace velqo::sim
