// Racing in a CarTrackBatch: the step with a contact stage after every
// substep, laps, ranks, opponents in the observations, cars held once their
// episode ended, and the starts a race asks for.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "car_track_batch_contacts.hpp"
#include "velqo/maths.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/car_track_batch.hpp"
#include "velqo/sim/floored_mod.hpp"
#include "velqo/sim/observation_columns.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Draws of one car's start before reset_rows_apart gives up.
constexpr int kMostStartDraws = 1000;
// [m] kept free around each body when cars start apart.
constexpr double kStartClearance = 0.05;
// Places moved per car, at most, before ranking by insertion gives way to a sort.
constexpr std::size_t kMostRankMoves = 4;

}  // namespace

// Substep by substep: the physics of every car (on the pool), the held cars
// put back, the contact stage on the calling thread; then the bookkeeping.
StepReport CarTrackBatch::race_step(WorkerPool* pool, const ShouldStop& should_stop) {
  for (std::size_t k = 0; k < timing_.substeps; ++k) {
    const auto physics = [&](std::size_t b, std::size_t e) { advance_cars(b, e, k, k + 1, false); };
    if (pool == nullptr) {
      physics(0, cars_);
    } else {
      pool->for_each_slice(cars_, kBatchRowsPerChunk, physics);
    }
    hold_rows();
    if (k == 0) std::fill(collided_.get(), collided_.get() + cars_, false);
    if (contacts_) contact_stage();
    if (k + 1 < timing_.substeps && should_stop && should_stop()) return stopped_part_way();
  }
  follow_block(0, cars_);
  race_bookkeeping();
  sense_all(pool);
  autoreset_block(0, cars_);
  StepReport report;
  report.some_ended = std::find(ended_.get(), ended_.get() + cars_, true) != ended_.get() + cars_;
  return report;
}

void CarTrackBatch::hold_rows() {
  for (std::size_t car = 0; car < cars_; ++car) {
    if (held_[car] == 0) continue;
    std::memcpy(states_.data() + car * kStateFieldCount, held_rows_.data() + car * kStateFieldCount,
                kStateFieldCount * sizeof(double));
  }
}

// The simulation's contact stage over the cars still racing.
void CarTrackBatch::contact_stage() {
  Contacts& c = *contacts_;
  c.racing.clear();
  for (std::size_t car = 0; car < cars_; ++car) {
    if (held_[car] == 0 && !awaiting_reset_[car]) c.racing.push_back(car);
  }
  const std::size_t n = c.racing.size();
  c.states.resize(n);
  c.state_of.resize(n);
  c.bodies.assign(n, c.body);
  randomized_bodies();
  c.touching.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    read_state_row(states_.data() + c.racing[i] * kStateFieldCount, c.states[i]);
    c.state_of[i] = &c.states[i];
  }
  c.records.clear();
  c.stage.run(0, c.state_of.data(), c.bodies.data(), n, c.records, c.touching.data());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t car = c.racing[i];
    if (race_.contact == Contact::kBounce) {
      write_state_row(c.states[i], states_.data() + car * kStateFieldCount);
    }
    if (c.touching[i] != 0) collided_[car] = true;
  }
}

// After follow: laps, the ends racing adds, ranks, the cars held from now
// on, and the opponents in every observation.
void CarTrackBatch::race_bookkeeping() {
  count_laps();
  for (std::size_t car = 0; car < cars_; ++car) {
    if (held_[car] != 0) {
      rewards_[car] = 0.0;
      terminated_[car] = held_[car] == kHeldTerminated;
      truncated_[car] = held_[car] == kHeldTruncated;
      continue;
    }
    const bool crashed = race_.contact == Contact::kEnd && collided_[car];
    const bool finished = race_.laps > 0 && laps_[car] >= race_.laps;
    if (crashed || finished) {
      terminated_[car] = true;
      truncated_[car] = false;
    }
  }
  rank_cars();
  for (std::size_t car = 0; car < cars_; ++car) {
    if (held_[car] != 0 || !(terminated_[car] || truncated_[car])) continue;
    held_[car] = terminated_[car] ? kHeldTerminated : kHeldTruncated;
    // At rest where it stopped: no velocity, no wheel spin, the pose and
    // steering angle kept.
    double* row = states_.data() + car * kStateFieldCount;
    row[state_column::kVelBodyX] = 0.0;
    row[state_column::kVelBodyY] = 0.0;
    row[state_column::kYawRate] = 0.0;
    row[state_column::kSteerRate] = 0.0;
    for (std::size_t w = 0; w < 4; ++w) row[state_column::kOmegaW0 + w] = 0.0;
    std::memcpy(held_rows_.data() + car * kStateFieldCount, row, kStateFieldCount * sizeof(double));
  }
  observe_opponents();
}

// A lap is completed where the race distance (from the finish line, growing
// with progress) passes the next multiple of the track's length; its time is
// interpolated within the action.
void CarTrackBatch::count_laps() {
  const double action_time = timing_.dt * static_cast<double>(timing_.substeps);
  for (std::size_t car = 0; car < cars_; ++car) {
    if (held_[car] != 0) continue;
    const double before = race_distance_[car];
    const double after = before + last_progress_[car];
    race_distance_[car] = after;
    const double line = static_cast<double>(laps_[car] + 1) * table_.length;
    if (!(after >= line)) continue;
    const double fraction = (line - before) / (after - before);
    const double action_start = static_cast<double>(episode_steps_[car] - 1) * action_time;
    const double crossed = action_start + fraction * action_time;
    last_lap_time_[car] = crossed - lap_start_time_[car];
    lap_start_time_[car] = crossed;
    laps_[car] += 1;
    if (race_.laps > 0 && laps_[car] == race_.laps) finish_time_[car] = crossed;
  }
}

// Finished cars first, by their finishing time; then by race distance (a
// distance that is not a number last); equal ones by index. A total order,
// so the ranks do not depend on how they are sorted: by insertion from the
// last step's order, which a step changes by a few overtakes at most.
void CarTrackBatch::rank_cars() {
  const auto distance = [this](std::size_t car) {
    const double d = race_distance_[car];
    return std::isnan(d) ? -kInfinity : d;
  };
  const auto ahead = [&](std::size_t a, std::size_t b) {
    if (finish_time_[a] != finish_time_[b]) return finish_time_[a] < finish_time_[b];
    if (distance(a) != distance(b)) return distance(a) > distance(b);
    return a < b;
  };
  // A field shuffled more than that (new starts) is sorted afresh.
  std::size_t moves = 0;
  for (std::size_t i = 1; i < cars_ && moves <= kMostRankMoves * cars_; ++i) {
    const std::size_t car = order_[i];
    std::size_t j = i;
    for (; j > 0 && ahead(car, order_[j - 1]); --j) order_[j] = order_[j - 1];
    order_[j] = car;
    moves += i - j;
  }
  if (moves > kMostRankMoves * cars_) std::sort(order_.begin(), order_.end(), ahead);
  for (std::size_t rank = 0; rank < cars_; ++rank) {
    position_[order_[rank]] = static_cast<std::int64_t>(rank) + 1;
  }
}

namespace {

// Each car's frame: cos and sin of its yaw, and its world-frame velocity.
template <class M>
void car_frames(const double* states, std::size_t cars, double* frames) {
  for (std::size_t car = 0; car < cars; ++car) {
    const double* row = states + car * kStateFieldCount;
    const auto sc = M::sincos(row[state_column::kYaw]);
    const double vx = row[state_column::kVelBodyX];
    const double vy = row[state_column::kVelBodyY];
    double* f = frames + car * 4;
    f[0] = sc.cos;
    f[1] = sc.sin;
    f[2] = vx * sc.cos - vy * sc.sin;
    f[3] = vx * sc.sin + vy * sc.cos;
  }
}

}  // namespace

// For every car, the opponent columns of its k nearest other cars still
// racing: all pairs, as a race has few cars.
void CarTrackBatch::observe_opponents() {
  const std::size_t k = rules_.opponents;
  if (k == 0) return;
  if (model_.maths() == Maths::kPortable) {
    car_frames<PortableMaths>(states_.data(), cars_, frames_.data());
  } else {
    car_frames<CLibraryMaths>(states_.data(), cars_, frames_.data());
  }
  const std::size_t columns = columns_;
  const std::size_t first_column = columns - k * kOpponentColumnCount;
  const auto seen = [this](std::size_t car) { return held_[car] == 0 && !awaiting_reset_[car]; };
  for (std::size_t i = 0; i < cars_; ++i) {
    const double* me = states_.data() + i * kStateFieldCount;
    std::fill(nearest_d2_.begin(), nearest_d2_.end(), kInfinity);
    std::fill(nearest_.begin(), nearest_.end(), cars_);
    for (std::size_t j = 0; j < cars_; ++j) {
      if (j == i || !seen(j)) continue;
      const double* other = states_.data() + j * kStateFieldCount;
      const double dx = other[state_column::kPosX] - me[state_column::kPosX];
      const double dy = other[state_column::kPosY] - me[state_column::kPosY];
      const double d2 = dx * dx + dy * dy;
      if (!(d2 < nearest_d2_[k - 1])) continue;
      // Insertion into the sorted k nearest; an equal distance keeps the lower index first.
      std::size_t m = k - 1;
      while (m > 0 && d2 < nearest_d2_[m - 1]) {
        nearest_d2_[m] = nearest_d2_[m - 1];
        nearest_[m] = nearest_[m - 1];
        --m;
      }
      nearest_d2_[m] = d2;
      nearest_[m] = j;
    }
    const double* f = frames_.data() + i * 4;
    double* obs = observations_.data() + i * columns;
    for (std::size_t m = 0; m < k; ++m) {
      OpponentSeen o;
      const std::size_t j = nearest_[m];
      if (j < cars_) {
        const double* other = states_.data() + j * kStateFieldCount;
        const double* g = frames_.data() + j * 4;
        const double dx = other[state_column::kPosX] - me[state_column::kPosX];
        const double dy = other[state_column::kPosY] - me[state_column::kPosY];
        const double dvx = g[2] - f[2];
        const double dvy = g[3] - f[3];
        // World to the observer's frame: the rotation by minus its yaw.
        o.dx = f[0] * dx + f[1] * dy;
        o.dy = f[0] * dy - f[1] * dx;
        o.dvx = f[0] * dvx + f[1] * dvy;
        o.dvy = f[0] * dvy - f[1] * dvx;
        o.present = 1.0;
      }
      for (std::size_t c = 0; c < kOpponentColumnCount; ++c) {
        const std::size_t col = first_column + m * kOpponentColumnCount + c;
        obs[col] = std::min(std::max(kOpponentColumns[c].value(o), rules_.obs_low[col]),
                            rules_.obs_high[col]);
      }
    }
  }
}

// A new episode's racing: no laps, its race distance from the finish line
// (negative in the half lap behind it, where a grid stands, so that its first
// crossing starts lap 1 rather than completing one).
void CarTrackBatch::start_race_row(std::size_t car) {
  const double length = table_.length;
  const double ahead = floored_mod(arc_length_[car] - race_.finish_s, length);
  race_distance_[car] = ahead > 0.5 * length ? ahead - length : ahead;
  laps_[car] = 0;
  lap_start_time_[car] = 0.0;
  last_lap_time_[car] = std::numeric_limits<double>::quiet_NaN();
  finish_time_[car] = kInfinity;
  collided_[car] = false;
  held_[car] = 0;
}

Box CarTrackBatch::car_box(std::size_t car, double clearance) const {
  const double* row = states_.data() + car * kStateFieldCount;
  const Body body{row[state_column::kPosX], row[state_column::kPosY], row[state_column::kYaw],
                  0.5 * race_.body_length + clearance, 0.5 * race_.body_width + clearance};
  return model_.maths() == Maths::kPortable ? box_of<PortableMaths>(body)
                                            : box_of<CLibraryMaths>(body);
}

bool CarTrackBatch::overlaps_earlier(const std::int64_t* rows, std::size_t placed) const {
  const Box box = car_box(static_cast<std::size_t>(rows[placed]), 0.5 * kStartClearance);
  for (std::size_t i = 0; i < placed; ++i) {
    const Box other = car_box(static_cast<std::size_t>(rows[i]), 0.5 * kStartClearance);
    if (collide_boxes(box, other).point_count > 0) return true;
  }
  return false;
}

void CarTrackBatch::reset_rows_apart(const std::int64_t* rows, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto car = static_cast<std::size_t>(rows[i]);
    int draws = 0;
    do {
      reset_row(car);
      ended_[car] = false;
    } while (overlaps_earlier(rows, i) && ++draws < kMostStartDraws);
    if (draws == kMostStartDraws) {
      end_reset();
      sense_rows(rows, i + 1);
      throw std::runtime_error("CarTrackBatch: car " + std::to_string(car) +
                               " found no start apart from the others in " +
                               std::to_string(kMostStartDraws) + " draws");
    }
  }
  end_reset();
  sense_rows(rows, count);
}

void CarTrackBatch::place_rows(const std::int64_t* rows, std::size_t count, const double* poses) {
  std::vector<TrackPoint> points(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double* pose = poses + i * 3;
    if (!(std::isfinite(pose[0]) && std::isfinite(pose[1]) && std::isfinite(pose[2]))) {
      throw std::invalid_argument("poses: row " + std::to_string(i) + " is not finite");
    }
    points[i] = project_anywhere(table_, pose[0], pose[1]);
    const double half_width = 0.5 * table_.width[static_cast<std::size_t>(points[i].segment)];
    if (!(std::fabs(points[i].lateral) <= half_width)) {
      throw std::invalid_argument("poses: row " + std::to_string(i) + " is off the track");
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto car = static_cast<std::size_t>(rows[i]);
    const double* pose = poses + i * 3;
    start_episode(car, pose[0], pose[1], pose[2], points[i].segment);
    ended_[car] = false;
  }
  end_reset();
  sense_rows(rows, count);
}

void CarTrackBatch::end_reset() {
  if (!race_.racing) return;
  rank_cars();
  observe_opponents();
}

}  // namespace velqo::sim
