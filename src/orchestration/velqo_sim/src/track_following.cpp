#include "velqo/sim/track_following.hpp"

#include <algorithm>
#include <cmath>

#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;

// k modulo count, for k within a few periods of [0, count): subtraction is far
// cheaper than an integer division, which this runs for every car.
std::int64_t wrapped_index(std::int64_t k, std::int64_t count) {
  while (k >= count) k -= count;
  while (k < 0) k += count;
  return k;
}

struct Projection {
  double s;        // [m] arc length in [0, length)
  double lateral;  // [m] positive left
  std::int64_t segment;
};

// The nearest point of the segments within window of predicted; the first of
// equally near ones in the order searched.
Projection project_near(const TrackTable& t, double x, double y, std::int64_t predicted,
                        int window) {
  const auto count = static_cast<std::int64_t>(t.x.size());
  double best_d2 = 0.0;
  double best_along = 0.0;
  std::int64_t best = -1;
  std::int64_t k = wrapped_index(predicted - window, count);
  for (int offset = -window; offset <= window; ++offset, k = (k + 1 == count) ? 0 : k + 1) {
    const auto i = static_cast<std::size_t>(k);
    const double ex = x - t.x[i];
    const double ey = y - t.y[i];
    const double sx = t.seg_dx[i];
    const double sy = t.seg_dy[i];
    const double along = std::min(std::max((ex * sx + ey * sy) * t.seg_inv_len2[i], 0.0), 1.0);
    const double rx = ex - along * sx;
    const double ry = ey - along * sy;
    const double d2 = rx * rx + ry * ry;
    // Selects rather than branches: which candidate wins is unpredictable.
    const bool closer = best < 0 || d2 < best_d2;
    best_d2 = closer ? d2 : best_d2;
    best_along = closer ? along : best_along;
    best = closer ? k : best;
  }
  const auto i = static_cast<std::size_t>(best);
  const double ex = x - t.x[i];
  const double ey = y - t.y[i];
  // Left of the segment's direction is positive: the z of (segment x offset).
  const double cross = t.seg_dx[i] * ey - t.seg_dy[i] * ex;
  const double distance = std::sqrt(best_d2);
  const double lateral = cross > 0.0 ? distance : (cross < 0.0 ? -distance : 0.0 * distance);
  double s = t.s_start[i] + best_along * t.seg_len[i];
  if (s >= t.length) s = s - t.length;
  return {s, lateral, best};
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

double floored_mod(double a, double b) {
  // Not fmod, which costs tens of nanoseconds: a few periods at most separate a
  // from [0, b) here, and the guards keep the result inside it after rounding.
  double r = a - std::floor(a / b) * b;
  if (r >= b) r -= b;
  if (r < 0.0) r += b;
  return r;
}

std::size_t observation_size(const FollowRules& rules) { return 6 + rules.lookahead.size(); }

void follow(const TrackTable& track, const FollowRules& rules, const double* states, std::size_t n,
            const FollowRows& rows) {
  const std::size_t columns = observation_size(rules);
  const auto count = static_cast<std::int64_t>(track.x.size());
  const double half_length = 0.5 * track.length;
  for (std::size_t c = 0; c < n; ++c) {
    const double* state = states + c * kStateFieldCount;
    const std::int64_t predicted =
        rows.segment[c] +
        static_cast<std::int64_t>(std::floor(rows.last_progress[c] * track.inv_spacing + 0.5));
    const Projection p = project_near(track, state[state_column::kPosX], state[state_column::kPosY],
                                      predicted, rules.window);
    const auto seg = static_cast<std::size_t>(p.segment);
    const double progress =
        floored_mod((p.s - rows.arc_length[c]) + half_length, track.length) - half_length;
    const bool off_track = std::fabs(p.lateral) > track.width[seg] * 0.5;
    rows.episode_steps[c] += 1;
    rows.terminated[c] = off_track;
    rows.truncated[c] = rows.episode_steps[c] >= rules.max_episode_steps && !off_track;
    rows.rewards[c] = progress - (off_track ? rules.off_track_penalty : 0.0);
    rows.segment[c] = p.segment;
    rows.arc_length[c] = p.s;
    rows.last_progress[c] = progress;

    double* obs = rows.observations + c * columns;
    obs[0] = state[state_column::kVelBodyX];
    obs[1] = state[state_column::kVelBodyY];
    obs[2] = state[state_column::kYawRate];
    obs[3] = state[state_column::kSteer];
    obs[4] = p.lateral;
    obs[5] = floored_mod((state[state_column::kYaw] - track.heading[seg]) + kPi, kTwoPi) - kPi;
    for (std::size_t j = 0; j < rules.lookahead.size(); ++j) {
      const double ahead = std::floor((p.s + rules.lookahead[j]) * track.inv_spacing);
      const auto k =
          static_cast<std::size_t>(wrapped_index(static_cast<std::int64_t>(ahead), count));
      obs[6 + j] = track.curvature[k];
    }
    for (std::size_t j = 0; j < columns; ++j) {
      obs[j] = std::min(std::max(obs[j], rules.obs_low[j]), rules.obs_high[j]);
    }
  }
}

}  // namespace velqo::sim
