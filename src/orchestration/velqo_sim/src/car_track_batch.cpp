/*
 * Steps many cars along a track table as one batch, with each quantity held in an array indexed by
 * car. A step outside racing cuts the cars and substeps into rounds, spreads each round over the
 * worker pool if there is one, and advances the cars in small blocks. After a block's last substep
 * its cars are followed along the track, sensed and, by the autoreset mode, put at a new start.
 * Resets draw from the car's own random stream and go through the same follow call as steps, so a
 * start's observation is made the same way. A car awaits a reset from construction, or from a step
 * stopped part-way, until an episode starts for it.
 */
#include "velqo/sim/car_track_batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "car_track_batch_contacts.hpp"
#include "car_track_batch_sensing.hpp"
#include "velqo/initial_state.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/state_array.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

// Cars stepped, followed and reset together: their rows (28 doubles each, and
// the observation rows) stay in the first-level cache between the stages.
constexpr std::size_t kBlockCars = 64;

// One whole byte per flag, unlike the packed bits of std::vector<bool>: threads can write
// neighbouring cars' flags without a data race, plain bool pointers can be handed to follow, and
// memchr can scan them. new bool[cars] leaves the values unset, hence the fill.
std::unique_ptr<bool[]> flags(std::size_t cars, bool value) {
  std::unique_ptr<bool[]> f(new bool[cars]);
  std::fill(f.get(), f.get() + cars, value);
  return f;
}

// cars, once checked to fit the batch's largest array in memory.
std::size_t checked_cars(std::size_t cars, std::size_t columns) {
  const std::size_t widest = std::max<std::size_t>(kStateFieldCount, columns);
  // Divides the limit rather than multiplying the cars, as cars * widest * sizeof(double) could
  // wrap around and pass. With a widest row of 28 doubles and a 64-bit ptrdiff_t,
  // 41175768021673106 cars are the most accepted.
  if (cars > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double) / widest) {
    throw std::invalid_argument("CarTrackBatch: " + std::to_string(cars) +
                                " cars are more than memory can address");
  }
  return cars;
}

// Takes the rules by value and hands them back, so the check can run inside the constructor's
// initializer list, before the observation size is used for the arrays.
FollowRules checked_rules(FollowRules rules) {
  const std::size_t columns = observation_size(rules);
  if (rules.obs_low.size() != columns || rules.obs_high.size() != columns) {
    throw std::invalid_argument("CarTrackBatch: the observation bounds must hold " +
                                std::to_string(columns) + " columns each");
  }
  return rules;
}

// Contact and laps are refused without racing rather than ignored, since step enters race_step
// only when racing is set. Laps of 0 are accepted in both cases.
RaceRules checked_race(RaceRules race) {
  if (race.laps < 0) throw std::invalid_argument("CarTrackBatch: laps must be at least 0");
  if (!race.racing && (race.contact != Contact::kOff || race.laps != 0)) {
    throw std::invalid_argument("CarTrackBatch: contact and laps are racing's");
  }
  return race;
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
  // Whole actions come first: the cars are as many as the budget covers at full substeps, but no
  // fewer than a block per thread unless the batch is smaller. For one thread, a budget of 6400
  // and 10 substeps this gives 640 cars; with 200 substeps, 6400 / 200 = 32 is raised to 64 cars,
  // and the next line then allows 6400 / 64 = 100 substeps, so the action takes two rounds.
  const std::size_t round_cars = std::min(cars, std::max(budget / substeps, kBlockCars * threads));
  return {round_cars, std::min(substeps, std::max<std::size_t>(budget / round_cars, 1))};
}

}  // namespace

// Members are initialized in the order the class declares them, not the order written here, so
// rules_ must be declared before cars_ and columns_, which read it. The initial NaN lap time and
// infinite finish time stand until a lap or a finish gives a real value.
CarTrackBatch::CarTrackBatch(const VehicleModel& model, std::size_t cars, TrackTable table,
                             FollowRules rules, StartRules starts, BatchTiming timing,
                             Autoreset autoreset, ActionRules actions, RaceRules race,
                             SensorRules sensors)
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
      awaiting_reset_(flags(cars, true)),
      actions_(actions),
      race_(checked_race(std::move(race))),
      collided_(flags(cars, false)),
      held_(cars, 0),
      held_rows_(race_.racing ? cars * kStateFieldCount : 0),
      laps_(cars),
      race_distance_(cars),
      lap_start_time_(cars),
      last_lap_time_(cars, std::numeric_limits<double>::quiet_NaN()),
      finish_time_(cars, std::numeric_limits<double>::infinity()),
      position_(cars),
      order_(cars),
      step_guard_(StepCheck::kWarn, timing.dt),
      sensors_(std::move(sensors)),
      output_columns_(columns_) {
  // The stage and its buffers exist only with contact on, so contacts_ is null otherwise. Room for
  // the whole batch is reserved at once: state_of holds pointers into states, which a reallocation
  // while filling would leave dangling.
  if (race_.contact != Contact::kOff) {
    const auto& p = model_.params();
    contacts_ = std::make_unique<Contacts>(Contacts{
        internal::ContactStage(race_.contact, race_.settings, model_.maths()),
        internal::AgentBody{0.5 * race_.body_length, 0.5 * race_.body_width, p.mass, p.izz},
        {},
        {},
        {},
        {},
        {},
        {}});
    contacts_->stage.set_walls(race_.walls);
    contacts_->racing.reserve(cars_);
    contacts_->states.reserve(cars_);
    contacts_->state_of.reserve(cars_);
    contacts_->bodies.reserve(cars_);
    contacts_->touching.reserve(cars_);
  }
  if (race_.racing) frames_.resize(cars_ * 4);
  nearest_.resize(rules_.opponents);
  nearest_d2_.resize(rules_.opponents);
  for (std::size_t car = 0; car < cars_; ++car) {
    // Positions count from 1 and order_ holds car indices from 0: car 0 begins in position 1, and
    // order_[0] is 0.
    position_[car] = static_cast<std::int64_t>(car) + 1;
    order_[car] = car;
  }
  make_sensing();
}

// Defaulted here and not in the class, because destroying the unique_ptr to Contacts needs its
// full definition, which comes from the contacts header included above.
CarTrackBatch::~CarTrackBatch() = default;
CarTrackBatch::CarTrackBatch(CarTrackBatch&&) noexcept = default;

// Pointers to one car's entry in each array; follow then handles as many consecutive rows as its
// count says. Only the observations are columns_ wide, so only their offset is multiplied.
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

// A run of cars goes through all its substeps before the next run begins. Racing takes its own
// path.
StepReport CarTrackBatch::step(WorkerPool* pool, const ShouldStop& should_stop) {
  if (race_.racing) return race_step(pool, should_stop);
  const RoundShape round = round_shape(cars_, timing_.substeps, pool);
  for (std::size_t begin = 0; begin < cars_; begin += round.cars) {
    const std::size_t end = std::min(cars_, begin + round.cars);
    for (std::size_t first = 0; first < timing_.substeps; first += round.substeps) {
      const std::size_t last = std::min(timing_.substeps, first + round.substeps);
      if (pool == nullptr) {
        advance_cars(begin, end, first, last);
      } else {
        // The slice bounds count from 0 within the round, so begin is added to get batch rows.
        // Slices do not overlap, and each car's rows are written by one thread.
        pool->for_each_slice(end - begin, kBatchRowsPerChunk, [&](std::size_t b, std::size_t e) {
          advance_cars(begin + b, begin + e, first, last);
        });
      }
      // The stop is asked for between rounds but not after the last one: by then the action is
      // complete, and stopping would throw away a finished step.
      const bool whole = end == cars_ && last == timing_.substeps;
      if (!whole && should_stop && should_stop()) return stopped_part_way();
    }
  }
  StepReport report;
  // The ended flags are current here, as the round holding a car's last substep also ran its
  // autoreset.
  report.some_ended = std::find(ended_.get(), ended_.get() + cars_, true) != ended_.get() + cars_;
  return report;
}

// Every car is marked, even those whose rounds were complete, so the batch never mixes cars that
// are an action apart.
StepReport CarTrackBatch::stopped_part_way() {
  // Some cars are part-way through the action, the others not begun: no
  // car's next step would be the one its episode asks for.
  std::fill(awaiting_reset_.get(), awaiting_reset_.get() + cars_, true);
  stopped_ = true;
  StepReport report;
  report.stopped = true;
  return report;
}

// Runs substeps [first, last) of one action, so an action may be spread over several calls. With
// 10 substeps in rounds of 4 the calls cover [0, 4), [4, 8) and [8, 10), and only the third does
// the bookkeeping. Passing finish as false leaves that to the caller.
void CarTrackBatch::advance_cars(std::size_t begin, std::size_t end, std::size_t first,
                                 std::size_t last, bool finish) {
  for (std::size_t block = begin; block < end; block += kBlockCars) {
    const std::size_t block_end = std::min(end, block + kBlockCars);
    double* rows = states_.data() + block * kStateFieldCount;
    const double* inputs = inputs_.data() + block * kInputFieldCount;
    // On the stack, so each thread has its own. The commands are worked out here and not in
    // inputs_, whose second column must keep the target speed for the substeps that follow.
    double loop_commands[kBlockCars * kInputFieldCount];
    for (std::size_t k = first; k < last; ++k) {
      const double* commands = inputs;
      if (actions_.kind == ActionKind::kSpeed) {
        // The speed loop acts at every substep, on the speed the car has then.
        for (std::size_t c = 0; c < block_end - block; ++c) {
          loop_commands[c * kInputFieldCount] = inputs[c * kInputFieldCount];
          loop_commands[c * kInputFieldCount + 1] =
              speed_loop_accel(actions_, inputs[c * kInputFieldCount + 1],
                               rows[c * kStateFieldCount + state_column::kVelBodyX]);
        }
        commands = loop_commands;
      }
      step_rows(block, rows, commands, block_end - block);
    }
    if (finish && last == timing_.substeps) finish_block(block, block_end);
  }
}

// The bookkeeping and resets of the cars of [begin, end), just stepped.
void CarTrackBatch::finish_block(std::size_t begin, std::size_t end) {
  // The order matters: follow writes the rewards, flags and observations, sensing runs on the
  // followed rows, and autoreset reads the flags and may replace the observations with those of a
  // new start.
  follow_block(begin, end);
  sense_block(begin, end);
  autoreset_block(begin, end);
}

void CarTrackBatch::follow_block(std::size_t begin, std::size_t end) {
  follow(table_, rules_, states_.data() + begin * kStateFieldCount, end - begin,
         follow_rows_from(begin));
}

void CarTrackBatch::autoreset_block(std::size_t begin, std::size_t end) {
  const std::size_t count = end - begin;
  switch (autoreset_) {
    case Autoreset::kNextStep:
      for (std::size_t car = begin; car < end; ++car) {
        // ended_ still holds the previous step's result here. A car that ended then was stepped
        // once more with the others; that step is discarded and the reset takes its place.
        // start_episode keeps the reward and flags it finds, which are the discarded step's, so
        // they are cleared here.
        if (ended_[car]) {
          reset_and_sense(car);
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
      std::memcpy(final_observations() + begin * output_columns_,
                  observations() + begin * output_columns_,
                  count * output_columns_ * sizeof(double));
      for (std::size_t car = begin; car < end; ++car) {
        ended_[car] = terminated_[car] || truncated_[car];
        // The copy above must come first, as the reset overwrites the observation. The reward and
        // flags remain those of the ending step.
        if (ended_[car]) reset_and_sense(car);
      }
      return;
    case Autoreset::kDisabled:
      for (std::size_t car = begin; car < end; ++car) {
        ended_[car] = terminated_[car] || truncated_[car];
      }
      return;
  }
}

// The rows are car indices, in any order. An index given twice resets its car twice and moves its
// random stream on twice. Sensing waits until all the rows are placed and end_reset has run.
void CarTrackBatch::reset_rows(const std::int64_t* rows, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto car = static_cast<std::size_t>(rows[i]);
    reset_row(car);
    // Otherwise the next-step mode would take the old flag for an ending and reset the car again
    // after its first step.
    ended_[car] = false;
  }
  end_reset();
  sense_rows(rows, count);
}

bool CarTrackBatch::awaiting_reset() const {
  static_assert(sizeof(bool) == 1, "flags are single bytes of 0 or 1");
  return std::memchr(awaiting_reset_.get(), 1, cars_ * sizeof(bool)) != nullptr;
}

void CarTrackBatch::follow_all() {
  follow(table_, rules_, states_.data(), cars_, follow_rows_from(0));
}

// The returned findings are the batch's own vector, cleared by the next call. The action count
// goes up on each call, whether or not a check is due.
const std::vector<StepSizeFinding>& CarTrackBatch::check_step_size() {
  step_size_findings_.clear();
  if (!step_guard_.due(guarded_actions_++)) return step_size_findings_;
  const VehicleState* states = states_in_rows(states_.data());
  for (std::size_t car = 0; car < cars_; ++car) {
    // Cars awaiting a reset or held are not checked.
    if (awaiting_reset_[car] || held_[car] != 0) continue;
    DriveInput input{inputs_[car * kInputFieldCount], inputs_[car * kInputFieldCount + 1]};
    if (actions_.kind == ActionKind::kSpeed) {
      // The stored command is a target speed in this mode, so the check gets the acceleration the
      // loop would ask for at the car's present speed, as in the first substep.
      input.accel_cmd = speed_loop_accel(actions_, input.accel_cmd, states[car].vel_body.x);
    }
    StepSizeFinding finding;
    if (step_guard_.check(car, "car", model_of(car), states[car], input, finding)) {
      step_size_findings_.push_back(std::move(finding));
    }
  }
  // A refused action is not taken: the next one is checked again.
  if (step_guard_.mode() == StepCheck::kError && !step_size_findings_.empty()) --guarded_actions_;
  return step_size_findings_;
}

// The three draws are made in a fixed order and the stream is stored back per car, so a car's
// starts do not depend on which other cars are reset or on which thread.
void CarTrackBatch::reset_row(std::size_t car) {
  Rng stream(streams_[car]);
  const double u_sample = stream.uniform();
  const double u_offset = stream.uniform();
  const double u_heading = stream.uniform();
  streams_[car] = stream.state();

  const std::size_t samples = table_.x.size();
  // With 200 samples a draw of 0.75 gives sample 150. The cap keeps the index in range if the
  // product rounds up to the sample count.
  const std::size_t sample =
      std::min(static_cast<std::size_t>(u_sample * static_cast<double>(samples)), samples - 1);
  // The draw is mapped to [-1, 1] and scaled by half the width, so a fraction of 1 reaches both
  // edges. A draw of 0.75, a fraction of 0.5 and a width of 8 give 0.5 * 0.25 * 8 = 1 to the left.
  const double offset = (((u_offset * 2.0) - 1.0) * (starts_.offset_fraction * 0.5)) *
                        table_.width[sample];  // [m] positive left
  const double heading_error = ((u_heading * 2.0) - 1.0) * starts_.heading_spread;
  const double x = table_.x[sample] + offset * starts_.normal_x[sample];
  const double y = table_.y[sample] + offset * starts_.normal_y[sample];
  const double yaw = table_.heading[sample] + heading_error;
  start_episode(car, x, y, yaw, static_cast<std::int64_t>(sample));
}

// An episode from (x, y, yaw), whose projection is searched around segment.
void CarTrackBatch::start_episode(std::size_t car, double x, double y, double yaw,
                                  std::int64_t segment) {
  draw_car_params(car);
  double* state = states_.data() + car * kStateFieldCount;
  write_initial_rows(model_of(car), {&x, 0}, {&y, 0}, {&yaw, 0}, {&starts_.speed, 0}, 1, state);
  // The ended episode's last action must not carry over into the new one.
  inputs_[car * kInputFieldCount] = 0.0;
  inputs_[car * kInputFieldCount + 1] = 0.0;
  awaiting_reset_[car] = false;

  // The start's projection and observation are those of follow, searching
  // around the drawn sample (no progress predicted) in a step that counts as
  // none; the ending step's reward and flags stay as they were.
  const double reward = rewards_[car];
  const bool terminated = terminated_[car];
  const bool truncated = truncated_[car];
  segment_[car] = segment;
  arc_length_[car] = 0.0;
  last_progress_[car] = 0.0;
  episode_steps_[car] = -1;
  // The predicted progress is set only after this call, which must search from zero progress. At a
  // start speed of 5, a dt of 0.01 and 10 substeps it becomes 0.5.
  follow(table_, rules_, state, 1, follow_rows_from(car));
  // The progress the next projection predicts from: a start rolls straight on.
  last_progress_[car] = starts_.speed * timing_.dt * static_cast<double>(timing_.substeps);
  rewards_[car] = reward;
  terminated_[car] = terminated;
  truncated_[car] = truncated;
  if (race_.racing) start_race_row(car);
}

}  // namespace velqo::sim
