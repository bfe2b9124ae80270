#include "velqo/sim/car_track_batch.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "velqo/initial_state.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

// Cars stepped, followed and reset together: their rows (28 doubles each, and
// the observation rows) stay in the first-level cache between the stages.
constexpr std::size_t kBlockCars = 64;

std::unique_ptr<bool[]> flags(std::size_t cars, bool value) {
  std::unique_ptr<bool[]> f(new bool[cars]);
  std::fill(f.get(), f.get() + cars, value);
  return f;
}

// cars, once checked to fit the batch's largest array in memory.
std::size_t checked_cars(std::size_t cars, std::size_t columns) {
  const std::size_t widest = std::max<std::size_t>(kStateFieldCount, columns);
  if (cars > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double) / widest) {
    throw std::invalid_argument("CarTrackBatch: " + std::to_string(cars) +
                                " cars are more than memory can address");
  }
  return cars;
}

FollowRules checked_rules(FollowRules rules) {
  const std::size_t columns = observation_size(rules);
  if (rules.obs_low.size() != columns || rules.obs_high.size() != columns) {
    throw std::invalid_argument("CarTrackBatch: the observation bounds must hold " +
                                std::to_string(columns) + " columns each");
  }
  return rules;
}

// A round: a run of cars and a run of substeps, of at most kRoundCarSteps
// car-substeps per thread, whole actions where they fit, and at least a
// block per thread.
struct RoundShape {
  std::size_t cars;
  std::size_t substeps;
};
RoundShape round_shape(std::size_t cars, std::size_t substeps, const WorkerPool* pool) {
  const std::size_t threads = pool == nullptr ? 1 : pool->thread_count();
  const std::size_t budget = kRoundCarSteps * threads;
  const std::size_t round_cars = std::min(cars, std::max(budget / substeps, kBlockCars * threads));
  return {round_cars, std::min(substeps, std::max<std::size_t>(budget / round_cars, 1))};
}

}  // namespace

CarTrackBatch::CarTrackBatch(const VehicleModel& model, std::size_t cars, TrackTable table,
                             FollowRules rules, StartRules starts, BatchTiming timing,
                             Autoreset autoreset)
    : model_(model),
      table_(std::move(table)),
      rules_(checked_rules(std::move(rules))),
      starts_(std::move(starts)),
      timing_(timing),
      autoreset_(autoreset),
      cars_(checked_cars(cars, observation_size(rules_))),
      columns_(observation_size(rules_)),
      states_(cars * kStateFieldCount),
      inputs_(cars * kInputFieldCount),
      streams_(cars),
      segment_(cars),
      arc_length_(cars),
      last_progress_(cars),
      episode_steps_(cars),
      observations_(cars * columns_),
      final_observations_(cars * columns_),
      rewards_(cars),
      terminated_(flags(cars, false)),
      truncated_(flags(cars, false)),
      ended_(flags(cars, false)),
      awaiting_reset_(flags(cars, true)) {}

FollowRows CarTrackBatch::follow_rows_from(std::size_t car) {
  return {segment_.data() + car,
          arc_length_.data() + car,
          last_progress_.data() + car,
          episode_steps_.data() + car,
          observations_.data() + car * columns_,
          rewards_.data() + car,
          terminated_.get() + car,
          truncated_.get() + car};
}

StepReport CarTrackBatch::step(WorkerPool* pool, const ShouldStop& should_stop) {
  const RoundShape round = round_shape(cars_, timing_.substeps, pool);
  for (std::size_t begin = 0; begin < cars_; begin += round.cars) {
    const std::size_t end = std::min(cars_, begin + round.cars);
    for (std::size_t first = 0; first < timing_.substeps; first += round.substeps) {
      const std::size_t last = std::min(timing_.substeps, first + round.substeps);
      if (pool == nullptr) {
        advance_cars(begin, end, first, last);
      } else {
        pool->for_each_slice(end - begin, kBatchRowsPerChunk, [&](std::size_t b, std::size_t e) {
          advance_cars(begin + b, begin + e, first, last);
        });
      }
      const bool whole = end == cars_ && last == timing_.substeps;
      if (!whole && should_stop && should_stop()) return stopped_part_way();
    }
  }
  StepReport report;
  report.some_ended = std::find(ended_.get(), ended_.get() + cars_, true) != ended_.get() + cars_;
  return report;
}

StepReport CarTrackBatch::stopped_part_way() {
  // Some cars are part-way through the action, the others not begun: no
  // car's next step would be the one its episode asks for.
  std::fill(awaiting_reset_.get(), awaiting_reset_.get() + cars_, true);
  stopped_ = true;
  StepReport report;
  report.stopped = true;
  return report;
}

void CarTrackBatch::advance_cars(std::size_t begin, std::size_t end, std::size_t first,
                                 std::size_t last) {
  for (std::size_t block = begin; block < end; block += kBlockCars) {
    const std::size_t block_end = std::min(end, block + kBlockCars);
    double* rows = states_.data() + block * kStateFieldCount;
    const double* commands = inputs_.data() + block * kInputFieldCount;
    for (std::size_t k = first; k < last; ++k) {
      step_many_rows(model_, rows, commands, block_end - block, timing_.dt, nullptr, nullptr);
    }
    if (last == timing_.substeps) finish_block(block, block_end);
  }
}

// The bookkeeping and resets of the cars of [begin, end), just stepped.
void CarTrackBatch::finish_block(std::size_t begin, std::size_t end) {
  const std::size_t count = end - begin;
  follow(table_, rules_, states_.data() + begin * kStateFieldCount, count, follow_rows_from(begin));
  switch (autoreset_) {
    case Autoreset::kNextStep:
      for (std::size_t car = begin; car < end; ++car) {
        if (ended_[car]) {
          reset_row(car);
          rewards_[car] = 0.0;
          terminated_[car] = false;
          truncated_[car] = false;
        }
        ended_[car] = terminated_[car] || truncated_[car];
      }
      return;
    case Autoreset::kSameStep:
      // Rows that go on keep their observation in final_observations too, as
      // one copy of the block is cheaper than a copy per ended row.
      std::memcpy(final_observations_.data() + begin * columns_,
                  observations_.data() + begin * columns_, count * columns_ * sizeof(double));
      for (std::size_t car = begin; car < end; ++car) {
        ended_[car] = terminated_[car] || truncated_[car];
        if (ended_[car]) reset_row(car);
      }
      return;
    case Autoreset::kDisabled:
      for (std::size_t car = begin; car < end; ++car) {
        ended_[car] = terminated_[car] || truncated_[car];
      }
      return;
  }
}

void CarTrackBatch::reset_rows(const std::int64_t* rows, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto car = static_cast<std::size_t>(rows[i]);
    reset_row(car);
    ended_[car] = false;
  }
}

bool CarTrackBatch::awaiting_reset() const {
  static_assert(sizeof(bool) == 1, "flags are single bytes of 0 or 1");
  return std::memchr(awaiting_reset_.get(), 1, cars_ * sizeof(bool)) != nullptr;
}

void CarTrackBatch::follow_all() {
  follow(table_, rules_, states_.data(), cars_, follow_rows_from(0));
}

void CarTrackBatch::reset_row(std::size_t car) {
  Rng stream(streams_[car]);
  const double u_sample = stream.uniform();
  const double u_offset = stream.uniform();
  const double u_heading = stream.uniform();
  streams_[car] = stream.state();

  const std::size_t samples = table_.x.size();
  const std::size_t sample =
      std::min(static_cast<std::size_t>(u_sample * static_cast<double>(samples)), samples - 1);
  const double offset = (((u_offset * 2.0) - 1.0) * (starts_.offset_fraction * 0.5)) *
                        table_.width[sample];  // [m] positive left
  const double heading_error = ((u_heading * 2.0) - 1.0) * starts_.heading_spread;
  const double x = table_.x[sample] + offset * starts_.normal_x[sample];
  const double y = table_.y[sample] + offset * starts_.normal_y[sample];
  const double yaw = table_.heading[sample] + heading_error;
  double* state = states_.data() + car * kStateFieldCount;
  write_initial_rows(model_, {&x, 0}, {&y, 0}, {&yaw, 0}, {&starts_.speed, 0}, 1, state);
  inputs_[car * kInputFieldCount] = 0.0;
  inputs_[car * kInputFieldCount + 1] = 0.0;
  awaiting_reset_[car] = false;

  // The start's projection and observation are those of follow, searching
  // around the drawn sample (no progress predicted) in a step that counts as
  // none; the ending step's reward and flags stay as they were.
  const double reward = rewards_[car];
  const bool terminated = terminated_[car];
  const bool truncated = truncated_[car];
  segment_[car] = static_cast<std::int64_t>(sample);
  arc_length_[car] = 0.0;
  last_progress_[car] = 0.0;
  episode_steps_[car] = -1;
  follow(table_, rules_, state, 1, follow_rows_from(car));
  // The progress the next projection predicts from: a start rolls straight on.
  last_progress_[car] = starts_.speed * timing_.dt * static_cast<double>(timing_.substeps);
  rewards_[car] = reward;
  terminated_[car] = terminated;
  truncated_[car] = truncated;
}

}  // namespace velqo::sim
