/*
 * Advances the cars in blocks: each block's state rows are stepped under held commands,
 * sim::follow turns the new states into rewards, end flags and observations, and ended cars are
 * then reset as the autoreset mode asks. The methods share flat arrays in which a car's values
 * start at its index times the row width, so separate blocks write separate rows. ended_ carries
 * an episode's end from one step into the next when the reset is deferred. A reset sends its
 * single row through sim::follow as well, so a start is observed by the same route as a stepped
 * state.
 */
#include "car_track_batch.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "velqo/initial_state.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::bindings {
namespace {

// Cars stepped, followed and reset together: their rows (28 doubles each, and
// the observation rows) stay in the first-level cache between the stages.
constexpr std::size_t kBlockCars = 64;

// A plain array, as std::vector<bool> packs its bits: it has no bool* to hand out, and two threads
// could write to the same word. The trailing () sets the flags to false.
std::unique_ptr<bool[]> flags(std::size_t cars) {
  return std::unique_ptr<bool[]>(new bool[cars]());
}

}  // namespace

// Members initialise in their declared order: columns_ reads rules_, not the moved-from parameter,
// and the observation arrays need columns_. Nothing resizes the arrays later, so pointers from the
// accessors stay valid.
CarTrackBatch::CarTrackBatch(const VehicleModel& model, std::size_t cars, sim::TrackTable table,
                             sim::FollowRules rules, StartRules starts, BatchTiming timing,
                             Autoreset autoreset)
    : model_(model),
      table_(std::move(table)),
      rules_(std::move(rules)),
      starts_(std::move(starts)),
      timing_(timing),
      autoreset_(autoreset),
      cars_(cars),
      columns_(sim::observation_size(rules_)),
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
      terminated_(flags(cars)),
      truncated_(flags(cars)),
      ended_(flags(cars)) {}

sim::FollowRows CarTrackBatch::follow_rows_from(std::size_t car) {
  return {segment_.data() + car,
          arc_length_.data() + car,
          last_progress_.data() + car,
          episode_steps_.data() + car,
          observations_.data() + car * columns_,
          rewards_.data() + car,
          terminated_.get() + car,
          truncated_.get() + car};
}

bool CarTrackBatch::step(sim::WorkerPool* pool) {
  const auto run = [this](std::size_t begin, std::size_t end) {
    // A range of 150 cars gives blocks 0 to 64, 64 to 128 and 128 to 150; the min ends the last
    // one at the range's end.
    for (std::size_t block = begin; block < end; block += kBlockCars) {
      step_block(block, std::min(end, block + kBlockCars));
    }
  };
  if (pool == nullptr) {
    run(0, cars_);
  } else {
    pool->for_each_slice(cars_, sim::kBatchRowsPerChunk, run);
  }
  return std::find(ended_.get(), ended_.get() + cars_, true) != ended_.get() + cars_;
}

void CarTrackBatch::step_block(std::size_t begin, std::size_t end) {
  const std::size_t count = end - begin;
  double* rows = states_.data() + begin * kStateFieldCount;
  const double* commands = inputs_.data() + begin * kInputFieldCount;
  // The commands hold for all substeps and follow runs once afterwards, so rewards and ends are
  // judged per action: 5 substeps of 0.01 s make one action of 0.05 s.
  for (std::size_t k = 0; k < timing_.substeps; ++k) {
    sim::step_many_rows(model_, rows, commands, count, timing_.dt, nullptr, nullptr);
  }
  sim::follow(table_, rules_, rows, count, follow_rows_from(begin));
  switch (autoreset_) {
    case Autoreset::kNextStep:
      for (std::size_t car = begin; car < end; ++car) {
        // ended_ still holds the previous step's verdict here. The car was stepped and followed
        // with its block, so the reset replaces that state, and the reward and flags, which
        // reset_row hands back unchanged, are cleared by hand.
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
      // The copy has to come before this loop, because reset_row writes the new start's
      // observation over the old one.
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
    // Left set, the flag would make the next step in kNextStep mode reset the car a second time.
    ended_[car] = false;
  }
}

void CarTrackBatch::follow_all() {
  sim::follow(table_, rules_, states_.data(), cars_, follow_rows_from(0));
}

void CarTrackBatch::reset_row(std::size_t car) {
  sim::Rng stream(streams_[car]);
  const double u_sample = stream.uniform();
  const double u_offset = stream.uniform();
  const double u_heading = stream.uniform();
  streams_[car] = stream.state();

  const std::size_t samples = table_.x.size();
  // With 200 samples, a draw of 0.5 picks sample 100; the min keeps a product that reaches 200
  // inside the table, which must hold at least one sample.
  const std::size_t sample =
      std::min(static_cast<std::size_t>(u_sample * static_cast<double>(samples)), samples - 1);
  // A draw of 0.75 with offset_fraction 0.8 and a width of 2 m gives 0.5 * 0.4 * 2 = 0.4 m to the
  // left.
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
  sim::follow(table_, rules_, state, 1, follow_rows_from(car));
  // The progress the next projection predicts from: a start rolls straight on.
  last_progress_[car] = starts_.speed * timing_.dt * static_cast<double>(timing_.substeps);
  rewards_[car] = reward;
  terminated_[car] = terminated;
  truncated_[car] = truncated;
}

}  // namespace velqo::bindings
