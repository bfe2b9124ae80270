// The sensors of a CarTrackBatch: each car's scan and noisy observation row,
// built after its bookkeeping from its own state and stream.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "car_track_batch_sensing.hpp"
#include "velqo/maths.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/car_track_batch.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

// Zero without a range finder, which makes the scan buffer empty and each car's offset into it 0.
std::size_t beams_of(const SensorRules& rules) {
  return rules.has_lidar ? static_cast<std::size_t>(rules.lidar.beams) : 0;
}

// The noise is matched against the assembled row, track columns and beams together, so this can
// run only once the bounds have been laid out.
void check_noise(const std::vector<double>& noise, std::size_t columns) {
  if (noise.size() != columns) {
    throw std::invalid_argument("obs_noise must hold " + std::to_string(columns) +
                                " standard deviations, one per observation column, got " +
                                std::to_string(noise.size()));
  }
  for (std::size_t j = 0; j < noise.size(); ++j) {
    // The negated comparison also refuses NaN, which a plain noise[j] < 0.0 would let through.
    if (!(noise[j] >= 0.0) || !std::isfinite(noise[j])) {
      throw std::invalid_argument("obs_noise[" + std::to_string(j) +
                                  "] must be a finite standard deviation >= 0");
    }
  }
}

}  // namespace

// Returning early leaves sensing_ unset, and the accessors below then hand out the plain track
// arrays. Otherwise everything is built in a local and moved into sensing_ last, so a refused
// setting never leaves a half-built one behind.
void CarTrackBatch::make_sensing() {
  if (!senses(sensors_)) return;
  if (sensors_.has_lidar) validate(sensors_.lidar);
  const bool track = observes_track(sensors_.observation);
  const bool lidar = observes_lidar(sensors_.observation);
  if (lidar && !sensors_.has_lidar) {
    throw std::invalid_argument("observation: a lidar observation needs a range finder");
  }
  const std::size_t beams = beams_of(sensors_);
  auto s = std::make_unique<Sensing>();
  if (track) {
    s->low = rules_.obs_low;
    s->high = rules_.obs_high;
  }
  // Beams come after the track columns, the order in which sense_car fills a row: with 12 track
  // columns and 20 beams, the beams take columns 12 to 31.
  if (lidar) {
    s->low.insert(s->low.end(), beams, 0.0);
    s->high.insert(s->high.end(), beams, sensors_.lidar.max_range);
  }
  output_columns_ = s->low.size();
  if (!sensors_.obs_noise.empty()) check_noise(sensors_.obs_noise, output_columns_);
  if (sensors_.has_lidar) {
    if (sensors_.map.grid == nullptr) {
      s->walls = WallGrid(sensors_.walls, sensors_.wall_cell_size);
      // Points into the heap object itself, so the address stays valid when ownership moves to
      // sensing_ below.
      s->scan_walls.walls = &s->walls;
    } else {
      s->scan_walls = ScanWalls{nullptr,
                                sensors_.map.grid.get(),
                                sensors_.map.pivot_x,
                                sensors_.map.pivot_y,
                                sensors_.map.grid_cos,
                                sensors_.map.grid_sin};
    }
  }
  s->rows.assign(cars_ * output_columns_, 0.0);
  s->final_rows.assign(cars_ * output_columns_, 0.0);
  // Until its first scan a car reads full range on every beam.
  s->scans.assign(cars_ * beams, sensors_.has_lidar ? sensors_.lidar.max_range : 0.0);
  if (race_.racing) {
    s->bodies.reserve(cars_);
    s->body_of.assign(cars_, kNoBody);
  }
  sensing_ = std::move(s);
}

double* CarTrackBatch::observations() {
  return sensing_ ? sensing_->rows.data() : observations_.data();
}

double* CarTrackBatch::final_observations() {
  return sensing_ ? sensing_->final_rows.data() : final_observations_.data();
}

const std::vector<double>& CarTrackBatch::observation_low() const {
  return sensing_ ? sensing_->low : rules_.obs_low;
}

const std::vector<double>& CarTrackBatch::observation_high() const {
  return sensing_ ? sensing_->high : rules_.obs_high;
}

// Null also when sensing exists only for noise on the track columns.
double* CarTrackBatch::scans() {
  return sensing_ && sensors_.has_lidar ? sensing_->scans.data() : nullptr;
}

// Unlike sense_rows, this does not gather the racing bodies again; the scan uses them as last
// gathered.
void CarTrackBatch::reset_and_sense(std::size_t car) {
  reset_row(car);
  if (!sensing_) return;
  if (model_.maths() == Maths::kPortable) {
    sense_car<PortableMaths>(car);
  } else {
    sense_car<CLibraryMaths>(car);
  }
}

// Each car writes only its own row, scan and stream, so separate slices can run at the same time.
void CarTrackBatch::sense_block(std::size_t begin, std::size_t end) {
  if (!sensing_) return;
  // A car that resets at the start of its next step is sensed there, from its
  // new start alone, as an environment reset on its own would sense it.
  const bool resets_now = autoreset_ == Autoreset::kNextStep;
  for (std::size_t car = begin; car < end; ++car) {
    if (resets_now && ended_[car]) continue;
    if (model_.maths() == Maths::kPortable) {
      sense_car<PortableMaths>(car);
    } else {
      sense_car<CLibraryMaths>(car);
    }
  }
}

void CarTrackBatch::sense_rows(const std::int64_t* rows, std::size_t count) {
  if (!sensing_) return;
  // Cars have just been moved to their starts, so bodies gathered earlier would stand at the old
  // poses.
  if (race_.racing) gather_bodies();
  for (std::size_t i = 0; i < count; ++i) {
    const auto car = static_cast<std::size_t>(rows[i]);
    if (model_.maths() == Maths::kPortable) {
      sense_car<PortableMaths>(car);
    } else {
      sense_car<CLibraryMaths>(car);
    }
  }
}

// Racing: every car senses after the bookkeeping, against the bodies of the
// cars still racing; the scans are independent, so the pool may share them.
void CarTrackBatch::sense_all(WorkerPool* pool) {
  if (!sensing_) return;
  // Done once on the calling thread, before the slices share the list and only read it.
  gather_bodies();
  if (pool == nullptr) {
    sense_block(0, cars_);
  } else {
    pool->for_each_slice(cars_, kBatchRowsPerChunk,
                         [this](std::size_t b, std::size_t e) { sense_block(b, e); });
  }
}

// The bodies a racing scan meets: those of the cars the contact stage and the
// opponents see (neither held nor awaiting a reset).
void CarTrackBatch::gather_bodies() {
  Sensing& s = *sensing_;
  // Cleared before the early return, so a scan outside racing is given an empty list.
  s.bodies.clear();
  if (!race_.racing || !sensors_.has_lidar) return;
  for (std::size_t car = 0; car < cars_; ++car) {
    const bool seen = held_[car] == 0 && !awaiting_reset_[car];
    // The index is the size before the push: with car 1 of three held, body_of becomes 0, kNoBody,
    // 1.
    s.body_of[car] = seen ? s.bodies.size() : kNoBody;
    if (seen) s.bodies.push_back(car_box(car, 0.0));
  }
}

// The order of draws is fixed: beam noise first, then column noise, both from the car's own
// stream. Changing it would change every noisy result for a given seed.
template <class M>
void CarTrackBatch::sense_car(std::size_t car) {
  Sensing& s = *sensing_;
  const LidarSpec& lidar = sensors_.lidar;
  const std::size_t beams = beams_of(sensors_);
  Rng stream(streams_[car], model_.maths());
  bool drew = false;
  double* scan_row = s.scans.data() + car * beams;
  if (sensors_.has_lidar) {
    const double* state = states_.data() + car * kStateFieldCount;
    // A held or waiting car has no box in the list, so it scans with kNoBody.
    const std::size_t self = race_.racing ? s.body_of[car] : kNoBody;
    scan<M>(lidar, s.scan_walls, s.bodies, self, state[state_column::kPosX],
            state[state_column::kPosY], state[state_column::kYaw], scan_row);
    if (lidar.noise_std > 0.0) {
      for (std::size_t b = 0; b < beams; ++b) {
        // Clipped after the noise: with a range of 10, a draw of 10.3 is stored as 10 and one of
        // -0.1 as 0.
        scan_row[b] =
            std::min(std::max(stream.normal(scan_row[b], lidar.noise_std), 0.0), lidar.max_range);
      }
      drew = true;
    }
  }
  double* out = s.rows.data() + car * output_columns_;
  std::size_t column = 0;
  if (observes_track(sensors_.observation)) {
    // The noise below goes on this copy; observations_ stays noise-free, so sensing a car again
    // does not pile noise on noise.
    std::memcpy(out, observations_.data() + car * columns_, columns_ * sizeof(double));
    column = columns_;
  }
  if (observes_lidar(sensors_.observation)) {
    // The scan already carries its beam noise, so a lidar column with its own obs_noise gets both.
    std::memcpy(out + column, scan_row, beams * sizeof(double));
  }
  const std::vector<double>& noise = sensors_.obs_noise;
  for (std::size_t j = 0; j < noise.size(); ++j) {
    // A column with zero deviation takes no draw and is not clipped here, so giving it noise
    // shifts the draws of the columns after it.
    if (!(noise[j] > 0.0)) continue;
    out[j] = std::min(std::max(stream.normal(out[j], noise[j]), s.low[j]), s.high[j]);
    drew = true;
  }
  // Without saving the state, the next sensing would repeat the same noise.
  if (drew) streams_[car] = stream.state();
}

}  // namespace velqo::sim
