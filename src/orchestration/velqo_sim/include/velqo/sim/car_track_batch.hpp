// CarTrackBatch: N cars of one model following one closed track, stepped as
// one batch: per action, the array step (control_period substeps), the
// bookkeeping of sim::follow (projection, progress, ends, observations) and
// the resets Gymnasium's autoreset mode asks for, all natively and in one
// call. The environments of velqo.envs are thin Python around it.
//
// Cars are worked through in blocks: a block is stepped, followed and reset
// while its rows are still in cache, and with a pool, the threads take
// separate runs of blocks. A long step goes in rounds (a run of cars, a run of
// substeps) between which the calling thread may stop it. Each car's numbers
// depend on its own row and its own random stream only, so a car's results do
// not depend on the batch size, its position in the batch, the rounds or the
// thread count.
//
// Starts: each episode starts at a sample of the centre line drawn
// uniformly, with a lateral offset up to offset_fraction of the half width
// and a heading error up to heading_spread, rolling straight ahead at
// start_speed (velqo::write_initial_rows); three uniforms per start from the
// car's own SplitMix64 stream (sim::Rng), whose counter is the car's entry in
// streams().
//
// A car steps only once placed: every car awaits its first reset, and a step
// stopped part-way (should_stop) leaves every car awaiting one, as the cars
// are then in the middle of an action. Callers refuse to step while a car
// awaits a reset (awaiting_reset()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "velqo/sim/track_following.hpp"
#include "velqo/sim/worker_pool.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::sim {

// Gymnasium's autoreset modes of a vector environment.
enum class Autoreset {
  kNextStep,  // the step after an episode ended resets the car, ignoring its action
  kSameStep,  // an ending car is reset in the same step; its last observation is kept
  kDisabled,  // nothing resets by itself
};

struct StartRules {
  double speed = 1.0;            // [m/s] rolling straight ahead
  double offset_fraction = 0.0;  // of the half width, the largest lateral offset
  double heading_spread = 0.0;   // [rad] the largest heading error
  // [m] the unit normal of the centre line (left of the tangent) at each sample.
  std::vector<double> normal_x, normal_y;
};

struct BatchTiming {
  double dt = 0.01;          // [s] of one substep
  std::size_t substeps = 1;  // control_period: substeps per action
};

// Asked by the calling thread between the rounds of a step; true stops it.
using ShouldStop = std::function<bool()>;
// A round gives each thread at most kRoundCarSteps car-substeps (the batch
// step's, velqo/sim/batch_step.hpp), so that a stop is seen soon, while a
// step of fewer car-substeps (most steps) is one round, as if it had none.

struct StepReport {
  bool some_ended = false;  // some car's episode ended in the step (ended() marks which)
  bool stopped = false;     // should_stop ended the step part-way; every car awaits a reset
};

class CarTrackBatch {
 public:
  // model must outlive the batch. rules.obs_low and rules.obs_high hold one
  // bound per column (observation_bounds gives the columns' own). Throws
  // std::invalid_argument for bounds of another count or more cars than
  // memory can address.
  CarTrackBatch(const VehicleModel& model, std::size_t cars, TrackTable table, FollowRules rules,
                StartRules starts, BatchTiming timing, Autoreset autoreset);

  std::size_t cars() const { return cars_; }
  std::size_t columns() const { return columns_; }
  Autoreset autoreset() const { return autoreset_; }
  const FollowRules& rules() const { return rules_; }

  // One action for every car, whose commands are already in inputs(): steps,
  // follows and resets as the autoreset mode asks. pool is null for the
  // calling thread alone. should_stop (may be empty) is asked after each
  // round but the last; when it answers true the step ends there and reports
  // stopped. Allocates nothing, never throws (should_stop must not either).
  StepReport step(WorkerPool* pool, const ShouldStop& should_stop = {});
  // New episodes for the cars of rows (count indices below cars()); those
  // cars no longer await a reset.
  void reset_rows(const std::int64_t* rows, std::size_t count);
  // Whether some car awaits a reset: never placed, or in an action a stopped
  // step left part-way.
  bool awaiting_reset() const;
  // Whether the last step was stopped and some car still awaits a reset.
  bool stopped() const { return stopped_ && awaiting_reset(); }
  // The bookkeeping alone, for states stepped elsewhere (a Simulation).
  void follow_all();

  // The per-car arrays, row-major, read and written in place by Python.
  double* states() { return states_.data(); }                          // (N, 28)
  double* inputs() { return inputs_.data(); }                          // (N, 2)
  std::uint64_t* streams() { return streams_.data(); }                 // (N,) stream counters
  std::int64_t* segment() { return segment_.data(); }                  // (N,)
  double* arc_length() { return arc_length_.data(); }                  // (N,) [m]
  double* last_progress() { return last_progress_.data(); }            // (N,) [m]
  std::int64_t* episode_steps() { return episode_steps_.data(); }      // (N,)
  double* observations() { return observations_.data(); }              // (N, D)
  double* final_observations() { return final_observations_.data(); }  // (N, D)
  double* rewards() { return rewards_.data(); }                        // (N,)
  bool* terminated() { return terminated_.get(); }                     // (N,)
  bool* truncated() { return truncated_.get(); }                       // (N,)
  bool* ended() { return ended_.get(); }                               // (N,)
  bool* awaiting_reset_rows() { return awaiting_reset_.get(); }        // (N,)

 private:
  // Substeps [first, last) of the cars of [begin, end); with the last
  // substep, their bookkeeping and resets too.
  void advance_cars(std::size_t begin, std::size_t end, std::size_t first, std::size_t last);
  void finish_block(std::size_t begin, std::size_t end);
  StepReport stopped_part_way();
  void reset_row(std::size_t car);
  FollowRows follow_rows_from(std::size_t car);

  const VehicleModel& model_;
  TrackTable table_;
  FollowRules rules_;
  StartRules starts_;
  BatchTiming timing_;
  Autoreset autoreset_;
  std::size_t cars_;
  std::size_t columns_;
  std::vector<double> states_;
  std::vector<double> inputs_;
  std::vector<std::uint64_t> streams_;
  std::vector<std::int64_t> segment_;
  std::vector<double> arc_length_;
  std::vector<double> last_progress_;
  std::vector<std::int64_t> episode_steps_;
  std::vector<double> observations_;
  std::vector<double> final_observations_;
  std::vector<double> rewards_;
  std::unique_ptr<bool[]> terminated_;
  std::unique_ptr<bool[]> truncated_;
  // NEXT_STEP: the car resets at its next step; SAME_STEP: the car was reset
  // in this step and final_observations holds its last observation;
  // DISABLED: the episode ended and waits for a reset.
  std::unique_ptr<bool[]> ended_;
  std::unique_ptr<bool[]> awaiting_reset_;
  bool stopped_ = false;
};

}  // namespace velqo::sim
