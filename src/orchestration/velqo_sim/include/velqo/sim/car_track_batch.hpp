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
//
// The step-size guard (check_step_size): the physics step against each car's
// frozen-state stability limit, as a Simulation checks its agents, reading
// the states and commands only.
//
// Racing (RaceRules): the cars' bodies meet each other and the track's walls
// in a contact stage after the physics of every substep, on the calling
// thread (so the thread count changes no result); laps are counted where a
// car's race distance passes the finish line, the cars are ranked, each
// car's observation gains the nearest other cars, and a car whose episode
// ended is held at rest where it stopped, out of contact, until its reset.
//
// Sensors (SensorRules, velqo/sim/car_track_sensors.hpp): after the
// bookkeeping of a step (racing: after the opponents) and after each reset,
// a car with a range finder scans from its pose, and its observation row is
// assembled from the track columns and the scan, with the noise drawn from
// its stream. Without sensors nothing of this runs.
//
// Randomised cars (randomize(), car_track_batch_randomize.cpp): each start of
// a car's episode draws its parameters, each field uniform in its range, from
// a stream derived from the car's start stream as it stands (derive_seed of
// its counter, kParamStreamIndex), which the start draws do not read: a
// randomised car starts where the same car unrandomised would. The car then
// steps, starts, is guarded and (racing) meets others with its own model.
// Without randomize() nothing of this runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "velqo/param_array.hpp"
#include "velqo/sim/car_track_sensors.hpp"
#include "velqo/sim/contact.hpp"
#include "velqo/sim/contact_geometry.hpp"
#include "velqo/sim/contact_solve.hpp"
#include "velqo/sim/step_size_guard.hpp"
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

// An action is `substeps` physics steps of `dt`: an environment's
// control_period times the substeps of each of its steps.
struct BatchTiming {
  double dt = 0.01;          // [s] of one physics step
  std::size_t substeps = 1;  // physics steps per action
};

// What an action's second column commands: the acceleration itself, or a
// target speed the speed loop follows (speed_loop_accel).
enum class ActionKind { kAccel, kSpeed };
struct ActionRules {
  ActionKind kind = ActionKind::kAccel;
  double speed_gain = 4.0;  // [1/s] of the speed loop
  double accel_low = 0.0;   // [m/s^2] the car's command range, -decel_max ..
  double accel_high = 0.0;  // [m/s^2] .. accel_max
};

// The speed loop [m/s^2]: gain * (target - vx), clipped to the car's range.
inline double speed_loop_accel(const ActionRules& rules, double target_speed, double vx) {
  const double demand = rules.speed_gain * (target_speed - vx);
  return demand < rules.accel_low ? rules.accel_low
                                  : (demand > rules.accel_high ? rules.accel_high : demand);
}

// A race among the cars; the defaults are no race (the cars never meet).
struct RaceRules {
  bool racing = false;  // laps, ranks and holding ended cars
  Contact contact = Contact::kOff;
  ContactSettings settings;    // restitution and friction
  double body_length = 0.45;   // [m] every car's, centred on its reference point
  double body_width = 0.22;    // [m]
  std::vector<Segment> walls;  // the track's boundaries
  double finish_s = 0.0;       // [m] arc length of the start/finish line
  std::int64_t laps = 0;       // an episode ends after this many laps; 0: no limit
};

// Asked by the calling thread between the rounds of a step; true stops it.
using ShouldStop = std::function<bool()>;
// A round gives each thread at most kRoundCarSteps car-substeps (the batch
// step's, velqo/sim/batch_step.hpp), so that a stop is seen soon, while a
// step of fewer car-substeps (most steps) is one round, as if it had none.

// One randomised parameter: set writes the drawn value [low, high] into a
// parameter set (one field, or a tyre coefficient of both axles).
struct RandomizedField {
  std::function<void(VehicleParams&, double)> set;
  double low = 0.0;
  double high = 0.0;
};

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
  // race.laps below 0 or a contact mode without racing throws
  // std::invalid_argument, as do sensors whose obs_noise holds another count
  // than the observation's columns or a negative or non-finite deviation.
  CarTrackBatch(const VehicleModel& model, std::size_t cars, TrackTable table, FollowRules rules,
                StartRules starts, BatchTiming timing, Autoreset autoreset,
                ActionRules actions = {}, RaceRules race = {}, SensorRules sensors = {});
  ~CarTrackBatch();
  CarTrackBatch(CarTrackBatch&&) noexcept;

  std::size_t cars() const { return cars_; }
  // The columns of an observation row: the track's (rules()), the scan's or both.
  std::size_t columns() const { return output_columns_; }
  Autoreset autoreset() const { return autoreset_; }
  const FollowRules& rules() const { return rules_; }
  const ActionRules& action_rules() const { return actions_; }
  const RaceRules& race_rules() const { return race_; }

  // One action for every car, whose commands are already in inputs(): steps,
  // follows and resets as the autoreset mode asks. pool is null for the
  // calling thread alone. should_stop (may be empty) is asked after each
  // round but the last; when it answers true the step ends there and reports
  // stopped. Allocates nothing (racing: but while the contact stage's buffers
  // grow to the most contacts seen), never throws (should_stop must not either).
  StepReport step(WorkerPool* pool, const ShouldStop& should_stop = {});
  // New episodes for the cars of rows (count indices below cars()); those
  // cars no longer await a reset.
  void reset_rows(const std::int64_t* rows, std::size_t count);
  // New episodes for the cars of rows, drawn as reset_rows draws them but
  // redrawn (from the same streams) until no car's body overlaps one placed
  // before it in rows. Throws std::runtime_error, having placed the cars it
  // could, when 1000 draws of a car all overlap.
  void reset_rows_apart(const std::int64_t* rows, std::size_t count);
  // New episodes for the cars of rows at chosen poses (count rows of x [m],
  // y [m], yaw [rad]), rolling at the start speed. Throws
  // std::invalid_argument, nothing changed, for a pose that is not finite or
  // whose position is off the track.
  void place_rows(const std::int64_t* rows, std::size_t count, const double* poses);
  // Whether some car awaits a reset: never placed, or in an action a stopped
  // step left part-way.
  bool awaiting_reset() const;
  // Whether the last step was stopped and some car still awaits a reset.
  bool stopped() const { return stopped_ && awaiting_reset(); }
  // The bookkeeping alone, for states stepped elsewhere (a Simulation).
  void follow_all();

  // The step-size guard of the next action, for callers to run before
  // step(): at the first action and every kStepCheckInterval actions after
  // it, each car that steps (placed, not held) is checked at its state and
  // the command of its first physics step (the speed loop's for
  // ActionKind::kSpeed) against the physics step timing.dt. Returns the
  // findings of cars not reported before, agent = the car's row, name "car"
  // (under StepCheck::kError, every check's, and the action is to be
  // refused). Changes no car's numbers.
  const std::vector<StepSizeFinding>& check_step_size();
  // StepCheck::kWarn (the default), kError or kOff; forgets what was checked
  // and reported, and checks the next action.
  void set_step_check(StepCheck check) {
    step_guard_ = StepSizeGuard(check, timing_.dt);
    guarded_actions_ = 0;
  }
  StepCheck step_check() const { return step_guard_.mode(); }

  // The per-car arrays, row-major, read and written in place by Python.
  double* states() { return states_.data(); }                      // (N, 28)
  double* inputs() { return inputs_.data(); }                      // (N, 2)
  std::uint64_t* streams() { return streams_.data(); }             // (N,) stream counters
  std::int64_t* segment() { return segment_.data(); }              // (N,)
  double* arc_length() { return arc_length_.data(); }              // (N,) [m]
  double* last_progress() { return last_progress_.data(); }        // (N,) [m]
  std::int64_t* episode_steps() { return episode_steps_.data(); }  // (N,)
  double* observations();                                          // (N, columns())
  double* final_observations();                                    // (N, columns())
  double* rewards() { return rewards_.data(); }                    // (N,)
  bool* terminated() { return terminated_.get(); }                 // (N,)
  bool* truncated() { return truncated_.get(); }                   // (N,)
  bool* ended() { return ended_.get(); }                           // (N,)
  bool* awaiting_reset_rows() { return awaiting_reset_.get(); }    // (N,)
  // Racing's per-car arrays (all zero without racing).
  bool* collided() { return collided_.get(); }                 // (N,) in the last step
  std::int8_t* held() { return held_.data(); }                 // (N,) 0 racing, else kHeld*
  std::int64_t* laps() { return laps_.data(); }                // (N,) completed
  double* race_distance() { return race_distance_.data(); }    // (N,) [m] from the line
  double* lap_start_time() { return lap_start_time_.data(); }  // (N,) [s] in the episode
  double* last_lap_time() { return last_lap_time_.data(); }    // (N,) [s], NaN before one
  double* finish_time() { return finish_time_.data(); }        // (N,) [s], +inf until done
  std::int64_t* position() { return position_.data(); }        // (N,) rank, 1 = leading
  static constexpr std::int8_t kHeldTerminated = 1;            // held after its episode terminated
  static constexpr std::int8_t kHeldTruncated = 2;             // held after it was truncated
  // Sensors: the bounds each observation column is clipped to, and each car's
  // last scan [m] (N, beams), null without a range finder.
  const SensorRules& sensor_rules() const { return sensors_; }
  const std::vector<double>& observation_low() const;
  const std::vector<double>& observation_high() const;
  double* scans();

  // Randomised cars: from the next start of each car on, its parameters are
  // the model's with fields drawn (see the top). Throws std::invalid_argument,
  // nothing changed, for a range that is not finite or whose low is above its
  // high. A draw the parameters' validation refuses is drawn again, up to
  // kParamDraws times, after which the car keeps the model's own parameters.
  void randomize(std::vector<RandomizedField> fields);
  static constexpr std::uint64_t kParamStreamIndex = 1;
  static constexpr int kParamDraws = 64;
  std::size_t randomized_fields() const { return randomized_.size(); }
  // (N, randomized_fields()) the values each car's episode drew, NaN before
  // its first start.
  double* car_params() { return car_params_.data(); }
  // A restored batch's draws, (N, randomized_fields()) values: a car whose
  // row is finite steps with the model of those values from now on, any
  // other with the model's own (until its next start). Throws
  // std::invalid_argument, nothing changed, for a row the validation refuses.
  void restore_car_params(const double* values);
  // The model car steps with: its own once randomised and started.
  const VehicleModel& model_of(std::size_t car) const {
    return car_models_.empty() || car_models_[car] == nullptr ? model_ : (*car_models_[car])[0];
  }

 private:
  // Substeps [first, last) of the cars of [begin, end); with the last
  // substep, their bookkeeping and resets too.
  void advance_cars(std::size_t begin, std::size_t end, std::size_t first, std::size_t last,
                    bool finish = true);
  void finish_block(std::size_t begin, std::size_t end);
  StepReport stopped_part_way();
  void reset_row(std::size_t car);
  void start_episode(std::size_t car, double x, double y, double yaw, std::int64_t segment);
  FollowRows follow_rows_from(std::size_t car);
  void follow_block(std::size_t begin, std::size_t end);
  void autoreset_block(std::size_t begin, std::size_t end);
  StepReport race_step(WorkerPool* pool, const ShouldStop& should_stop);
  void hold_rows();
  void contact_stage();
  void race_bookkeeping();
  void count_laps();
  void rank_cars();
  void observe_opponents();
  bool overlaps_earlier(const std::int64_t* rows, std::size_t placed) const;
  Box car_box(std::size_t car, double clearance) const;
  void end_reset();
  void start_race_row(std::size_t car);
  // Sensors (car_track_batch_sensors.cpp); each a no-op without them.
  void make_sensing();
  void reset_and_sense(std::size_t car);
  void sense_block(std::size_t begin, std::size_t end);
  void sense_rows(const std::int64_t* rows, std::size_t count);
  void sense_all(WorkerPool* pool);
  void gather_bodies();
  template <class M>
  void sense_car(std::size_t car);

  // Randomised cars (car_track_batch_randomize.cpp); each a no-op without them.
  void draw_car_params(std::size_t car);
  void step_rows(std::size_t first_car, double* rows, const double* commands, std::size_t count);
  void randomized_bodies();

  struct Contacts;  // the contact stage and its buffers
  struct Sensing;   // the sensors' walls, rows and buffers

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
  ActionRules actions_;
  RaceRules race_;
  std::unique_ptr<bool[]> collided_;
  std::vector<std::int8_t> held_;
  std::vector<double> held_rows_;  // (N, 28) the held cars' states
  std::vector<std::int64_t> laps_;
  std::vector<double> race_distance_;
  std::vector<double> lap_start_time_;
  std::vector<double> last_lap_time_;
  std::vector<double> finish_time_;
  std::vector<std::int64_t> position_;
  std::vector<std::size_t> order_;    // scratch of rank_cars
  std::vector<double> frames_;        // (N, 4) cos, sin of yaw, world vx, vy
  std::vector<std::size_t> nearest_;  // scratch of observe_opponents
  std::vector<double> nearest_d2_;    // [m^2]
  std::unique_ptr<Contacts> contacts_;
  StepSizeGuard step_guard_;
  std::uint64_t guarded_actions_ = 0;                // check_step_size calls so far
  std::vector<StepSizeFinding> step_size_findings_;  // of the last check_step_size
  SensorRules sensors_;
  std::size_t output_columns_;
  std::unique_ptr<Sensing> sensing_;
  std::vector<RandomizedField> randomized_;
  std::vector<double> car_params_;                            // (N, fields) drawn
  std::vector<std::shared_ptr<const RowModels>> car_models_;  // (N,) null: model_
};

}  // namespace velqo::sim
