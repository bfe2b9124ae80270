// CarTrackBatch (velqo/sim/car_track_batch.hpp) for Python: built by
// velqo.envs from a velqo.Track and a VehicleModel; its per-car arrays are
// numpy views that Python reads and writes, and one call steps every car.
// A long step looks for Ctrl-C while it runs. Each step of dt is made of
// `substeps` physics steps of dt / substeps.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/input_bounds.hpp"
#include "velqo/maths.hpp"
#include "velqo/sim/car_track_batch.hpp"
#include "velqo/sim/observation_columns.hpp"
#include "velqo/sim/track_following.hpp"
#include "velqo/state_fields.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::bindings;
using sim::Autoreset;
using sim::CarTrackBatch;

namespace {

// The batch with what it needs from Python: the model it steps (kept alive
// here) and its pool size.
struct BoundBatch {
  // Declared before batch on purpose: members are destroyed in reverse order, so the model
  // outlives the batch that was built from a reference into it. The declaration order is also the
  // order of the braced initialiser in make_batch, so moving a member means changing both.
  py::object model_owner;
  // The count that checked_batch_threads returned when the batch was built; step_batch hands it to
  // with_batch_pool on each step, so it stays fixed for the batch's life.
  std::size_t threads;
  CarTrackBatch batch;
  // Set while a step runs without the interpreter lock; read and written with
  // the lock held.
  bool stepping = false;
};

// A batch serves one thread at a time: while a step runs on one thread
// without the interpreter lock, another thread's call would race with it.
void refuse_while_stepping(const BoundBatch& self) {
  // A plain bool is enough because the interpreter lock orders its reads and writes. Methods that
  // change the batch call this first, ahead of converting or checking their arguments, so a
  // refused call leaves nothing half done.
  if (self.stepping) {
    // The error is set through the C API and then picked up by error_already_set, which fetches
    // the pending exception; this gives Python a RuntimeError, apart from the ValueErrors that bad
    // arguments raise.
    PyErr_SetString(PyExc_RuntimeError,
                    "CarTrackBatch: the batch is being stepped in another thread");
    throw py::error_already_set();
  }
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Copies a Python array-like into a vector. A negative length accepts any number of elements, none
// included, and the error text then shows the shape as (M,); otherwise the count has to match
// exactly, so a length of 5 refuses 4 or 6 values.
std::vector<double> doubles(const py::handle& value, const char* name, py::ssize_t length) {
  const auto values = Doubles::ensure(value);
  // The null test has to come first: ensure gives an empty object when the conversion fails, and
  // asking that for its dimensions would follow a null pointer.
  if (!values || values.ndim() != 1 || (length >= 0 && values.shape(0) != length)) {
    PyErr_Clear();
    throw py::value_error(std::string("CarTrackBatch(): ") + name +
                          " must be a 1-D array of real numbers of shape (" +
                          (length >= 0 ? std::to_string(length) : std::string("M")) + ",)");
  }
  // The values are copied out because the converted array goes away on return, and so that later
  // changes to the caller's numpy array do not reach the batch.
  return std::vector<double>(values.data(), values.data() + values.shape(0));
}

// Reads the track by attribute name, so any object with these attributes will do. The length of x
// sets the sample count M, and each other array must have exactly M entries; the seg_ arrays have
// M too, one segment for each sample.
sim::TrackTable table_of(const py::handle& track) {
  sim::TrackTable t;
  t.x = doubles(track.attr("x"), "track.x", -1);
  const auto m = static_cast<py::ssize_t>(t.x.size());
  // Tested before the other arrays are read, so a track that is too short is reported as such and
  // not as a mismatch of lengths.
  if (m < 2) throw py::value_error("CarTrackBatch(): a track needs at least 2 samples");
  t.y = doubles(track.attr("y"), "track.y", m);
  t.heading = doubles(track.attr("heading"), "track.heading", m);
  t.curvature = doubles(track.attr("curvature"), "track.curvature", m);
  t.width = doubles(track.attr("width"), "track.width", m);
  t.seg_dx = doubles(track.attr("seg_dx"), "track.seg_dx", m);
  t.seg_dy = doubles(track.attr("seg_dy"), "track.seg_dy", m);
  t.seg_len2 = doubles(track.attr("seg_len2"), "track.seg_len2", m);
  t.s_start = doubles(track.attr("s_start"), "track.s_start", m);
  t.length = track.attr("length").cast<double>();
  t.spacing = track.attr("spacing").cast<double>();
  // Written as a negated conjunction so that NaN is refused too: every comparison with NaN is
  // false, and a test for values at or below zero would let it through.
  if (!(t.length > 0.0 && t.spacing > 0.0)) {
    throw py::value_error("CarTrackBatch(): the track's length and spacing must be positive");
  }
  // Comes last, after the arrays, length and spacing have been filled in, so that what it derives
  // rests on the final values; a field changed after this call would leave the derived ones stale.
  t.derive_reciprocals();
  return t;
}

// Names match exactly, case included, and an unknown one raises instead of falling back to a
// default. The autoreset property maps the modes back to these same strings, so a new mode needs
// an entry in both places.
Autoreset autoreset_of(const std::string& name) {
  if (name == "next_step") return Autoreset::kNextStep;
  if (name == "same_step") return Autoreset::kSameStep;
  if (name == "disabled") return Autoreset::kDisabled;
  throw py::value_error(
      "CarTrackBatch(): autoreset must be 'next_step', 'same_step' or "
      "'disabled', got '" +
      name + "'");
}

// The most substeps an action takes: as many as a step_many call.
constexpr std::size_t kMaxControlPeriod = kMaxSubsteps;

// An action of control_period steps of dt, each of `substeps` physics steps of
// dt / substeps; at most kMaxControlPeriod physics steps in all.
sim::BatchTiming batch_timing(double dt, std::size_t control_period, std::size_t substeps) {
  // Dividing the limit avoids a product that could overflow, and rounding down loses nothing: were
  // the limit 10 and control_period 3, the quotient would be 3, so 3 substeps (9 in all) pass and
  // 4 (12 in all) do not. control_period must already be at least 1, which make_batch checks
  // before calling; a zero would divide by zero here.
  if (substeps < 1 || substeps > kMaxControlPeriod / control_period) {
    throw py::value_error("CarTrackBatch(): substeps must be between 1 and " +
                          std::to_string(kMaxControlPeriod / control_period) +
                          " (control_period times substeps at most " +
                          std::to_string(kMaxControlPeriod) + ")");
  }
  // The time an action covers does not depend on substeps. With dt 0.02, control_period 5 and
  // substeps 4 this gives physics steps of 0.005 and 20 of them, still 0.1 in all.
  return {dt / static_cast<double>(substeps), control_period * substeps};
}

// What following needs beside the track: the observation's bounds are the
// columns' own, for this car, track and action length.
sim::FollowRules follow_rules(const VehicleModel& model, const sim::TrackTable& table,
                              const py::handle& lookahead, int window, double off_track_penalty,
                              std::int64_t max_episode_steps, double dt, std::size_t control_period,
                              std::size_t opponents) {
  sim::FollowRules rules;
  // Look-ahead distances may be any number, including none. They are read before the bounds are
  // computed below, since their count decides how many observation columns there are.
  rules.lookahead = doubles(lookahead, "lookahead", -1);
  rules.opponents = opponents;
  // The largest window is one less than the sample count: with 100 samples 99 is accepted and 100
  // is refused. The sign is tested before the cast because a negative int turns into a huge
  // unsigned number.
  if (window < 0 || static_cast<std::size_t>(window) >= table.x.size()) {
    throw py::value_error("CarTrackBatch(): window must be between 0 and the samples");
  }
  rules.window = window;
  rules.off_track_penalty = off_track_penalty;
  rules.max_episode_steps = max_episode_steps;
  // The scales get the control step dt and control_period, not the divided physics step, so
  // changing substeps leaves the observation bounds as they were. The look-ahead and opponent
  // counts fix how many bounds there are.
  sim::ObservationBounds bounds =
      sim::observation_bounds(sim::observation_scales(model.params(), table, dt, control_period),
                              rules.lookahead.size(), opponents);
  rules.obs_low = std::move(bounds.low);
  rules.obs_high = std::move(bounds.high);
  return rules;
}

sim::StartRules start_rules(const py::handle& track, py::ssize_t samples, double speed,
                            double offset_fraction, double heading_spread) {
  // The samples argument is the size of the track table, so the normals built here line up index
  // by index with the table's points.
  sim::StartRules starts;
  starts.speed = speed;
  starts.offset_fraction = offset_fraction;
  starts.heading_spread = heading_spread;
  // The normal, left of the tangent: (-tangent_y, tangent_x).
  starts.normal_x = doubles(track.attr("tangent_y"), "track.tangent_y", samples);
  // Only the first component changes sign: a tangent of (0.6, 0.8) gives the normal (-0.8, 0.6), a
  // quarter turn to the left. normal_x starts as a copy of tangent_y, so the track's own array is
  // not altered.
  for (double& value : starts.normal_x) value = -value;
  starts.normal_y = doubles(track.attr("tangent_x"), "track.tangent_x", samples);
  return starts;
}

sim::ActionRules action_rules(const VehicleModel& model, const std::string& action,
                              double speed_gain) {
  sim::ActionRules rules;
  // 'speed' is the one name that sets the kind; 'accel' keeps the default of ActionRules, and any
  // other text is refused. A change of that default would therefore change what 'accel' does.
  if (action == "speed") {
    rules.kind = sim::ActionKind::kSpeed;
  } else if (action != "accel") {
    throw py::value_error("CarTrackBatch(): action must be 'accel' or 'speed', got '" + action +
                          "'");
  }
  // Checked for 'accel' as well, although the gain belongs to speed commands. The negated
  // comparison catches NaN along with zero and negatives, and isfinite catches infinity.
  if (!(speed_gain > 0.0) || !std::isfinite(speed_gain)) {
    throw py::value_error("CarTrackBatch(): speed_gain must be a positive finite number [1/s]");
  }
  rules.speed_gain = speed_gain;
  // The acceleration limits come from the model's own parameters, so the action rules follow the
  // car the batch was built with and need no limits from Python.
  const InputBounds bounds = input_bounds(model.params());
  rules.accel_low = bounds.low.accel_cmd;
  rules.accel_high = bounds.high.accel_cmd;
  return rules;
}

sim::Contact contact_of(const std::string& name) {
  if (name == "off") return sim::Contact::kOff;
  if (name == "end") return sim::Contact::kEnd;
  if (name == "bounce") return sim::Contact::kBounce;
  throw py::value_error("CarTrackBatch(): contact must be 'end', 'bounce' or 'off', got '" + name +
                        "'");
}

// The race of a dict of contact, restitution, friction, body_length,
// body_width, walls (K, 4) [x0, y0, x1, y1], finish_s and laps; None is no race.
sim::RaceRules race_rules(const py::object& race) {
  sim::RaceRules rules;
  // A default RaceRules stands for no race, and racing becomes true only past this point. Callers
  // can pass the result on without asking whether there was a race.
  if (race.is_none()) return rules;
  const auto d = race.cast<py::dict>();
  rules.racing = true;
  // This and the lookups below need their keys: a missing one raises KeyError from Python, and a
  // value of the wrong type fails in its cast.
  rules.contact = contact_of(d["contact"].cast<std::string>());
  rules.settings.restitution = d["restitution"].cast<double>();
  rules.settings.friction = d["friction"].cast<double>();
  rules.body_length = d["body_length"].cast<double>();
  rules.body_width = d["body_width"].cast<double>();
  rules.finish_s = d["finish_s"].cast<double>();
  rules.laps = d["laps"].cast<std::int64_t>();
  // The one optional key of the race: when it is absent the default cell size of the settings
  // stays in force.
  if (d.contains("wall_cell_size"))
    rules.settings.wall_cell_size = d["wall_cell_size"].cast<double>();
  const auto walls = py::array_t < double,
             py::array::c_style | py::array::forcecast > ::ensure(d["walls"]);
  // An array of shape (0, 4) passes and gives a race without walls, while a plain empty list
  // becomes one-dimensional and is refused. The null test comes first because a failed conversion
  // has no dimensions to ask for.
  if (!walls || walls.ndim() != 2 || walls.shape(1) != 4) {
    PyErr_Clear();
    throw py::value_error("CarTrackBatch(): race walls must be an array (K, 4)");
  }
  // The c_style flag makes the rows contiguous, so wall k starts at element 4k: wall 2 is elements
  // 8 to 11, read as x0, y0, x1, y1.
  for (py::ssize_t k = 0; k < walls.shape(0); ++k) {
    const double* w = walls.data() + k * 4;
    rules.walls.push_back(sim::Segment{w[0], w[1], w[2], w[3]});
  }
  return rules;
}

sim::ObservationMode observation_mode_of(const std::string& name) {
  if (name == "track") return sim::ObservationMode::kTrack;
  if (name == "lidar") return sim::ObservationMode::kLidar;
  if (name == "track+lidar") return sim::ObservationMode::kTrackAndLidar;
  throw py::value_error("observation must be 'track', 'lidar' or 'track+lidar', got '" + name +
                        "'");
}

// The sensors of a dict of observation, lidar (a velqo.Lidar or None),
// wall_cell_size [m], map (a velqo.OccupancyMap or None) and obs_noise (D,)
// or None; None senses nothing. Without a map the range finder scans the
// track's boundaries.
sim::SensorRules sensor_rules(const py::object& sensors, const py::handle& track,
                              const VehicleModel& model) {
  sim::SensorRules rules;
  if (sensors.is_none()) return rules;
  const auto d = sensors.cast<py::dict>();
  rules.observation = observation_mode_of(d["observation"].cast<std::string>());
  // The range finder depends on this entry alone, not on the observation mode, so a lidar can scan
  // while the observation is 'track'. The keys wall_cell_size and map are read only when there is
  // a lidar.
  if (!d["lidar"].is_none()) {
    rules.has_lidar = true;
    rules.lidar = d["lidar"].cast<sim::LidarSpec>();
    rules.wall_cell_size = d["wall_cell_size"].cast<double>();
    if (d["map"].is_none()) {
      // The track arrives as a borrowed handle, and reinterpret_borrow takes a reference of its
      // own, so the count stays balanced when the temporary object goes away.
      rules.walls = track_walls(py::reinterpret_borrow<py::object>(track));
    } else {
      MapGrid framed = map_grid_of(d["map"], "CarTrackBatch()");
      // The map's yaw is turned into a sine and cosine once, with the same maths as the vehicle
      // model. A batch on portable maths would otherwise pick up the platform's C library here,
      // whose last digits can differ between systems.
      const auto turn = model.maths() == Maths::kPortable ? PortableMaths::sincos(framed.yaw)
                                                          : CLibraryMaths::sincos(framed.yaw);
      // Only the grid is moved out, which may be large; the origin read after it from framed is
      // untouched by the move. The shared pointer to const lets copies of the rules share one grid
      // that none of them can change through it.
      rules.map = sim::ScanMap{std::make_shared<const sim::OccupancyGrid>(std::move(framed.grid)),
                               framed.x0, framed.y0, turn.cos, turn.sin};
    }
  }
  // Read outside the lidar branch, so noise can be given for an observation without a range
  // finder.
  if (!d["obs_noise"].is_none()) rules.obs_noise = doubles(d["obs_noise"], "obs_noise", -1);
  return rules;
}

std::unique_ptr<BoundBatch> make_batch(
    std::size_t cars, const py::object& model, const py::handle& track, const py::handle& lookahead,
    int window, double off_track_penalty, std::int64_t max_episode_steps, double start_speed,
    double start_offset_fraction, double start_heading_spread, double dt,
    std::size_t control_period, long long threads, const std::string& autoreset,
    const std::string& action, double speed_gain, std::size_t opponents, const py::object& race,
    std::size_t substeps, const py::object& step_check, const py::object& sensors) {
  // This is a reference into the Python object, not a copy. It stays valid after the call because
  // the same object is stored as model_owner below.
  const auto& vehicle_model = model.cast<const VehicleModel&>();
  if (cars < 1) throw py::value_error("CarTrackBatch(): cars must be at least 1");
  check_batch_dt("CarTrackBatch()", dt);
  // Must come before batch_timing, which divides by control_period, and before follow_rules, which
  // uses it for the bounds.
  if (control_period < 1 || control_period > kMaxControlPeriod) {
    throw py::value_error("CarTrackBatch(): control_period must be between 1 and " +
                          std::to_string(kMaxControlPeriod) + " steps");
  }
  // The table is built first because follow_rules reads it and start_rules needs its sample count;
  // it is moved into the batch only at the end.
  sim::TrackTable table = table_of(track);
  const auto samples = static_cast<py::ssize_t>(table.x.size());
  sim::FollowRules rules = follow_rules(vehicle_model, table, lookahead, window, off_track_penalty,
                                        max_episode_steps, dt, control_period, opponents);
  sim::StartRules starts =
      start_rules(track, samples, start_speed, start_offset_fraction, start_heading_spread);
  const std::size_t thread_count = checked_batch_threads("CarTrackBatch()", threads);
  const sim::BatchTiming timing = batch_timing(dt, control_period, substeps);
  const sim::StepCheck check = step_check_from_text(step_check, "CarTrackBatch(): step_check");
  // Plain new with braces is used because BoundBatch is an aggregate without a constructor. The
  // order in which the constructor's arguments are evaluated is not fixed, so none of them may
  // read table, rules or starts, which are moved in the same call. Holding the result in a
  // unique_ptr frees it if set_step_check throws.
  auto bound = std::unique_ptr<BoundBatch>(
      new BoundBatch{model, thread_count,
                     CarTrackBatch(vehicle_model, cars, std::move(table), std::move(rules),
                                   std::move(starts), timing, autoreset_of(autoreset),
                                   action_rules(vehicle_model, action, speed_gain),
                                   race_rules(race), sensor_rules(sensors, track, vehicle_model))});
  bound->batch.set_step_check(check);
  return bound;
}

// The step-size guard before an action: each new finding a StepSizeWarning,
// or under "error" a ValueError naming the first car, the action not taken.
void check_step_size(BoundBatch& self) {
  // The caller has already written the new commands, so when this raises, the states have not been
  // stepped but inputs holds the refused action's commands.
  const std::vector<sim::StepSizeFinding>& findings = self.batch.check_step_size();
  if (findings.empty()) return;
  if (self.batch.step_check() == sim::StepCheck::kError) {
    // Only the first finding goes into the exception; in the warning mode below the whole list is
    // passed on.
    throw py::value_error("CarTrackBatch: " + sim::describe(findings.front()));
  }
  warn_step_sizes(findings);
}

// The commands of an action as float64, checked finite before anything is
// written: a refused action leaves every car as it was.
void write_commands(CarTrackBatch& batch, const py::handle& actions, const char* name) {
  // Conversion to contiguous float64 happens here, so integers, float32 and nested lists are
  // accepted; what cannot be converted gives an empty object and ends in the shape error below.
  const auto rows = Doubles::ensure(actions);
  const auto n = static_cast<py::ssize_t>(batch.cars());
  // The argument name doubles as the mode: 'action' means the single-car call with shape (2,), and
  // another name means one row per car. Renaming it in step_one would change which shape is
  // accepted, not only the error text.
  const bool one = std::string(name) == "action";
  // The single form also requires a batch of exactly one car, which is what lets step_one read
  // element 0 of the results as the whole answer.
  const bool shape_ok =
      rows && (one ? (rows.ndim() == 1 && rows.shape(0) == 2 && n == 1)
                   : (rows.ndim() == 2 && rows.shape(0) == n && rows.shape(1) == 2));
  if (!shape_ok) {
    PyErr_Clear();
    throw py::value_error(std::string(name) + " must be real numbers of shape " +
                          (one ? std::string("(2,)") : "(" + std::to_string(n) + ", 2)") +
                          (batch.action_rules().kind == sim::ActionKind::kSpeed
                               ? " [steer_cmd, target_speed]"
                               : " [steer_cmd, accel_cmd]"));
  }
  const double* values = rows.data();
  const std::size_t count = batch.cars() * kInputFieldCount;
  // The loop goes over all the values before the copy below begins. With 3 cars it tests 6
  // numbers, and a NaN in the last one still leaves the first two cars' commands unwritten.
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) {
      throw py::value_error(std::string(name) +
                            " must be finite: a NaN or infinite command was given");
    }
  }
  std::copy(values, values + count, batch.inputs());
}

// Marks the batch as stepping for its lifetime, which begins and ends with the
// interpreter lock held.
class SteppingMark {
 public:
  explicit SteppingMark(BoundBatch& bound) : bound_(bound) { bound_.stepping = true; }
  // Clearing the flag in the destructor covers exceptions too: if the step throws, the batch is
  // not left refusing every later call.
  ~SteppingMark() { bound_.stepping = false; }
  // A copy would clear the flag when it was destroyed, while the original's step could still be
  // running.
  SteppingMark(const SteppingMark&) = delete;
  SteppingMark& operator=(const SteppingMark&) = delete;

 private:
  BoundBatch& bound_;
};

// Car indices as int64, each checked against the batch: IndexError names the
// first one out of range.
py::array_t<std::int64_t> car_indices(CarTrackBatch& batch, const py::handle& rows,
                                      const char* function) {
  // Callers read the returned array through a raw pointer, so they must keep it in a local
  // variable until the batch has finished with the indices.
  const auto indices = py::array_t < std::int64_t,
             py::array::c_style | py::array::forcecast > ::ensure(rows);
  // A single number is refused, as it has no dimension. An empty array passes, and the loop below
  // then has nothing to check.
  if (!indices || indices.ndim() != 1) {
    PyErr_Clear();
    throw py::value_error(std::string(function) + ": rows must be a 1-D array of car indices");
  }
  for (py::ssize_t i = 0; i < indices.shape(0); ++i) {
    const std::int64_t car = indices.data()[i];
    // Negative indices do not count from the end as they do in numpy: in a batch of 4, both -1 and
    // 4 raise. Repeated indices are let through.
    if (car < 0 || car >= static_cast<std::int64_t>(batch.cars())) {
      throw py::index_error(std::string(function) + ": car index " + std::to_string(car) +
                            " out of range");
    }
  }
  return indices;
}

// Whether a signal handler raised (KeyboardInterrupt on Ctrl-C), looked at
// with the interpreter lock at most every kSignalLookInterval: taking the
// lock may wait for another Python thread, which a step of less than the
// interval never does. The raised exception stays set for the caller.
class SignalLook {
 public:
  static constexpr std::chrono::milliseconds kSignalLookInterval{100};
  bool operator()() {
    const auto now = std::chrono::steady_clock::now();
    // The clock is read without the lock, so most polls of a busy step cost one comparison. A step
    // polled often that lasts 250 ms takes the lock about twice, near 100 and 200 ms.
    if (now < next_look_) return false;
    // Counted from this poll, not from the time the look was due, so a late poll is not followed
    // by a burst of looks to catch up. It is a plain member, so calls must not overlap.
    next_look_ = now + kSignalLookInterval;
    const WithInterpreterLock gil;
    // Python runs signal handlers only in its main thread; from another thread this call returns 0
    // and the step goes on. The guard above holds the lock until the result has been computed.
    return PyErr_CheckSignals() != 0;
  }

 private:
  // The first look is a full interval after construction, so step_batch builds a new object for
  // each step to start the wait afresh.
  std::chrono::steady_clock::time_point next_look_ =
      std::chrono::steady_clock::now() + kSignalLookInterval;
};

// One step of every car without the interpreter lock; a signal handler's
// exception (KeyboardInterrupt) ends it part-way and is raised here.
bool step_batch(BoundBatch& self) {
  // Declared outside the block so that it outlives the step: the inner lambda fills it, and it is
  // read after the lock is held again and the mark is gone.
  sim::StepReport report;
  {
    // The block fixes the order: the mark is set before the lock is released and cleared after it
    // is taken back. Placing it inside the lambda would change the flag without the lock.
    const SteppingMark mark(self);
    SignalLook look;
    // look is captured by reference so that every poll shares one timer, even if should_stop is
    // copied; a captured copy would keep its own next_look_.
    const sim::ShouldStop should_stop = [&look] { return look(); };
    without_interpreter_lock([&] {
      with_batch_pool(self.threads,
                      [&](sim::WorkerPool* pool) { report = self.batch.step(pool, should_stop); });
    });
  }
  // The exception was left pending by PyErr_CheckSignals, and error_already_set fetches it, so
  // this must run with the lock held and before other Python calls. It relies on a stop being
  // reported only when look returned true.
  if (report.stopped) throw py::error_already_set();
  return report.some_ended;
}

// A view of one of the batch's arrays; the batch stays alive while the view
// does (its base).
template <typename T>
py::array view(py::handle owner, T* data, std::vector<py::ssize_t> shape) {
  // Passing an owner is what makes this a view: given no base, pybind11 would copy the data, and
  // writes from Python would not reach the batch.
  return py::array_t<T>(shape, data, owner);
}

template <typename T>
void def_row_view(py::class_<BoundBatch>& cls, const char* name, T* (CarTrackBatch::*array)(),
                  const char* doc) {
  // The member pointer is captured by value, since the property outlives this call. The getter
  // takes the Python object and not a BoundBatch reference because view needs that object as the
  // array's base.
  cls.def_property_readonly(
      name,
      [array](py::object self) {
        auto& bound = self.cast<BoundBatch&>();
        // The pointer is asked for again on each access, and nothing about the array is cached in
        // the binding.
        return view(self, (bound.batch.*array)(), {static_cast<py::ssize_t>(bound.batch.cars())});
      },
      doc);
}

template <typename T>
void def_table_view(py::class_<BoundBatch>& cls, const char* name, T* (CarTrackBatch::*array)(),
                    py::ssize_t columns, const char* doc) {
  cls.def_property_readonly(
      name,
      [array, columns](py::object self) {
        auto& bound = self.cast<BoundBatch&>();
        // A columns value of 0 stands for the batch's observation width, which differs between
        // batches and is known only at access. With 4 cars, states has shape (4, kStateFieldCount)
        // and observations has shape (4, D).
        const py::ssize_t width =
            columns > 0 ? columns : static_cast<py::ssize_t>(bound.batch.columns());
        return view(self, (bound.batch.*array)(),
                    {static_cast<py::ssize_t>(bound.batch.cars()), width});
      },
      doc);
}

using BatchClass = py::class_<BoundBatch>;

void bind_construction(BatchClass& cls) {
  // These names pair with make_batch's parameters by position alone. Swapping two of the same type
  // still compiles and passes the values to the wrong parameters, so both lists must change
  // together.
  cls.def(py::init(&make_batch), py::arg("cars"), py::arg("model"), py::arg("track"),
          py::arg("lookahead"), py::arg("window"), py::arg("off_track_penalty"),
          py::arg("max_episode_steps"), py::arg("start_speed"), py::arg("start_offset_fraction"),
          py::arg("start_heading_spread"), py::arg("dt"), py::arg("control_period"),
          py::arg("threads"), py::arg("autoreset"), py::arg("action") = "accel",
          py::arg("speed_gain") = 4.0, py::arg("opponents") = 0, py::arg("race") = py::none(),
          py::arg("substeps") = 1, py::arg("step_check") = "warn", py::arg("sensors") = py::none());
  cls.attr("MAX_CONTROL_PERIOD") = kMaxControlPeriod;
  cls.def_property_readonly(
      "autoreset",
      [](const BoundBatch& self) {
        switch (self.batch.autoreset()) {
          case Autoreset::kNextStep: return "next_step";
          case Autoreset::kSameStep: return "same_step";
          case Autoreset::kDisabled: return "disabled";
        }
        // Reached only if the mode holds a value that is none of the enumerators; it gives the
        // lambda a return on every path.
        return "disabled";
      },
      "'next_step', 'same_step' or 'disabled'");
}

void bind_stepping(BatchClass& cls) {
  cls.def(
         "step",
         [](BoundBatch& self, const py::handle& actions) {
           // The order matters: the refusal comes before anything is written, then the commands
           // are validated and stored, then the step size is checked, and only then does
           // step_batch release the lock.
           refuse_while_stepping(self);
           write_commands(self.batch, actions, "actions");
           check_step_size(self);
           return step_batch(self);
         },
         py::arg("actions"),
         "One action for every car: actions (N, 2) [steer_cmd, accel_cmd], converted to "
         "float64; a NaN or infinite command raises ValueError before anything changes. At "
         "the first step and every 50 after it, the physics step is checked against each "
         "car's frozen-state stability limit: a StepSizeWarning once per car (step_check "
         "\"warn\"), or ValueError before stepping (\"error\"). The "
         "results are in the arrays until the next step or reset. Returns whether some car's "
         "episode ended (ended marks which). Ctrl-C (a signal handler's exception) stops the "
         "step part-way and is raised; every car then awaits a reset.")
      .def(
          "step_one",
          [](BoundBatch& self, const py::handle& action) {
            refuse_while_stepping(self);
            write_commands(self.batch, action, "action");
            check_step_size(self);
            // The return value is dropped because terminated and truncated in the tuple below
            // already tell how the episode stands.
            step_batch(self);
            CarTrackBatch& b = self.batch;
            // A fresh array is filled so that the caller can keep it: a view would show the next
            // step's values as soon as the batch moved on.
            py::array_t<double> observation(static_cast<py::ssize_t>(b.columns()));
            std::copy(b.observations(), b.observations() + b.columns(), observation.mutable_data());
            return py::make_tuple(observation, py::float_(b.rewards()[0]),
                                  py::bool_(b.terminated()[0]), py::bool_(b.truncated()[0]));
          },
          py::arg("action"),
          "step of a batch of one car with an action of shape (2,): (a new copy of the "
          "observation, the reward, terminated, truncated).")
      .def(
          "follow",
          [](BoundBatch& self) {
            // follow_all is called with the interpreter lock held and without a SteppingMark, so
            // it does not look for Ctrl-C as a step does.
            refuse_while_stepping(self);
            self.batch.follow_all();
          },
          "The bookkeeping of one action alone, for states stepped elsewhere and written into "
          "states.");
}

void bind_resets(BatchClass& cls) {
  cls.def(
         "reset_rows",
         [](BoundBatch& self, const py::handle& rows) {
           refuse_while_stepping(self);
           // Every index is checked before the batch sees one, so a bad index in the middle of
           // rows resets no car at all.
           const auto indices = car_indices(self.batch, rows, "reset_rows()");
           self.batch.reset_rows(indices.data(), static_cast<std::size_t>(indices.shape(0)));
         },
         py::arg("rows"),
         "New episodes for the cars of rows (indices), each drawn from the car's stream.")
      .def(
          "reset_rows_apart",
          [](BoundBatch& self, const py::handle& rows) {
            refuse_while_stepping(self);
            const auto indices = car_indices(self.batch, rows, "reset_rows_apart()");
            // pybind11 would turn a std::runtime_error into Python's RuntimeError, the type used
            // for a batch that is busy in another thread; converting it keeps the two apart.
            try {
              self.batch.reset_rows_apart(indices.data(),
                                          static_cast<std::size_t>(indices.shape(0)));
            } catch (const std::runtime_error& e) {
              throw py::value_error(e.what());
            }
          },
          py::arg("rows"),
          "As reset_rows, each car redrawn from its stream until its body, with 5 cm to spare, "
          "overlaps no car placed before it in rows.")
      .def(
          "place_rows",
          [](BoundBatch& self, const py::handle& rows, const py::handle& poses) {
            refuse_while_stepping(self);
            const auto indices = car_indices(self.batch, rows, "place_rows()");
            const auto table = Doubles::ensure(poses);
            // The number of poses is compared with the number of rows, not of cars: rows [3, 0]
            // needs shape (2, 3), and its first pose goes to car 3.
            if (!table || table.ndim() != 2 || table.shape(0) != indices.shape(0) ||
                table.shape(1) != 3) {
              PyErr_Clear();
              throw py::value_error("poses must be real numbers of shape (" +
                                    std::to_string(indices.shape(0)) + ", 3) [x, y, yaw]");
            }
            // What is caught here is the batch's own refusal of a pose; the shape was settled
            // above, so table.data() holds three contiguous values for each row.
            try {
              self.batch.place_rows(indices.data(), static_cast<std::size_t>(indices.shape(0)),
                                    table.data());
            } catch (const std::invalid_argument& e) {
              throw py::value_error(e.what());
            }
          },
          py::arg("rows"), py::arg("poses"),
          "New episodes for the cars of rows at poses (len(rows), 3) [x m, y m, yaw rad], "
          "rolling at the start speed; ValueError naming poses, nothing changed, for a pose "
          "that is not finite or off the track.")
      .def(
          "set_streams",
          [](BoundBatch& self, const py::handle& rows, const py::handle& stream_seeds) {
            refuse_while_stepping(self);
            const auto indices = car_indices(self.batch, rows, "set_streams()");
            const auto seeds = py::array_t < std::uint64_t,
                       py::array::c_style | py::array::forcecast > ::ensure(stream_seeds);
            if (!seeds || seeds.ndim() != 1 || seeds.shape(0) != indices.shape(0)) {
              PyErr_Clear();
              throw py::value_error(
                  "set_streams(): stream_seeds must be a 1-D array of one seed per row");
            }
            // Writing starts only after rows and seeds have both been checked. For a repeated row
            // the last seed wins: rows [2, 0, 2] with seeds [7, 8, 9] leave car 2 with 9 and car 0
            // with 8.
            for (py::ssize_t i = 0; i < indices.shape(0); ++i) {
              self.batch.streams()[indices.data()[i]] = seeds.data()[i];
            }
          },
          py::arg("rows"), py::arg("stream_seeds"),
          "The cars of rows (indices) draw their starts from the streams of stream_seeds "
          "(velqo.Rng's seeds) from now on.")
      .def_property_readonly(
          "needs_reset", [](const BoundBatch& self) { return self.batch.awaiting_reset(); },
          "Whether some car awaits a reset: never reset since the batch was built, or left "
          "part-way through an action by an interrupted step.")
      .def_property_readonly(
          "interrupted", [](const BoundBatch& self) { return self.batch.stopped(); },
          "Whether the last step was interrupted and some car still awaits its reset.");
}

py::array bounds_array(const std::vector<double>& bounds) {
  // No base is given, so pybind11 copies the values and the returned array is independent of the
  // batch: writing to it does not move the clipping bounds.
  return py::array_t<double>(static_cast<py::ssize_t>(bounds.size()), bounds.data());
}

// The names of the batch's observation columns: the track's, then the scan's.
std::vector<std::string> output_field_names(const CarTrackBatch& batch) {
  const sim::SensorRules& sensors = batch.sensor_rules();
  std::vector<std::string> names;
  // The two tests are independent, so 'track+lidar' passes both and the scan's names are appended
  // after the track's. The order has to match the columns of the observation rows.
  if (sim::observes_track(sensors.observation)) {
    names = sim::observation_field_names(batch.rules().lookahead, batch.rules().opponents);
  }
  if (sim::observes_lidar(sensors.observation)) {
    // A lidar of 3 beams adds range_0, range_1 and range_2. A lidar that is present while the mode
    // is 'track' adds no names, since its scan is not part of the observation.
    for (std::int64_t i = 0; i < sensors.lidar.beams; ++i) {
      names.push_back("range_" + std::to_string(i));
    }
  }
  return names;
}

// The observation's columns, from the table of observation_columns.hpp.
void bind_observation_columns(py::module_& m, BatchClass& cls) {
  // Built once from the compile-time table, so a column added there shows up in Python without a
  // change here.
  py::tuple fixed(sim::kObservationColumnCount);
  for (std::size_t j = 0; j < sim::kObservationColumnCount; ++j) {
    fixed[j] = py::str(sim::kObservationColumns[j].name);
  }
  // Set on the module because these columns are the same for every batch; names that depend on the
  // look-ahead distances, opponents or beams come from the batch's observation_fields.
  m.attr("OBSERVATION_FIELDS") = fixed;
  cls.def_property_readonly(
         "observation_fields",
         [](const BoundBatch& self) { return py::tuple(py::cast(output_field_names(self.batch))); },
         "The names of the observation's columns: OBSERVATION_FIELDS, then "
         "'curvature_ahead_<d>' for each look-ahead distance d [m], then the opponents' "
         "(without observation 'lidar'); then 'range_<i>' for each beam i (with a lidar "
         "observation).")
      .def_property_readonly(
          "observation_low",
          [](const BoundBatch& self) { return bounds_array(self.batch.observation_low()); },
          "(D,) float64, new: the bound below which each observation column is clipped")
      .def_property_readonly(
          "observation_high",
          [](const BoundBatch& self) { return bounds_array(self.batch.observation_high()); },
          "(D,) float64, new: the bound above which each observation column is clipped");
}

// Randomised cars: (name, low, high) per field, names as ParamArray's columns.
void bind_randomize(BatchClass& cls) {
  cls.def(
      "randomize",
      [](BoundBatch& self, const std::vector<std::tuple<std::string, double, double>>& fields) {
        refuse_while_stepping(self);
        std::vector<sim::RandomizedField> randomized;
        // A scratch set of parameters used only to look names up; its values are never read.
        // Unknown names are thus found before the batch is touched, and one bad name in a list
        // leaves the earlier randomisation in place.
        VehicleParams probe;
        for (const auto& [name, low, high] : fields) {
          if (params_fields_named(probe, name).empty()) {
            throw py::value_error("CarTrackBatch.randomize(): unknown field '" + name + "'");
          }
          // The name is copied into the lambda because the setter is kept by the batch after the
          // Python list has been converted and dropped. The init capture is needed as well: before
          // C++20 a structured binding cannot be captured directly.
          auto set = [name = name](VehicleParams& p, double value) {
            // One name can stand for several parameters, and all of them get the same drawn value.
            for (double* field : params_fields_named(p, name)) *field = value;
          };
          // The order of this list becomes the column order of car_params and of the array that
          // restore_car_params expects.
          randomized.push_back({set, low, high});
        }
        try {
          self.batch.randomize(std::move(randomized));
        } catch (const std::invalid_argument& error) {
          throw py::value_error(error.what());
        }
      },
      py::arg("fields"),
      "From each car's next start on, draw the fields (a list of (name, low, high), names "
      "as ParamArray's columns) uniformly in their ranges from a stream derived from the "
      "car's start stream; an empty list ends randomising.");
  cls.def(
      "restore_car_params",
      [](BoundBatch& self, const py::handle& values) {
        refuse_while_stepping(self);
        const auto rows = py::array_t < double,
                   py::array::c_style | py::array::forcecast > ::ensure(values);
        // The width comes from the batch's current randomisation, so randomize has to be called
        // before a saved array is restored; the row count must equal the number of cars.
        const auto fields = static_cast<py::ssize_t>(self.batch.randomized_fields());
        if (!rows || rows.ndim() != 2 ||
            rows.shape(0) != static_cast<py::ssize_t>(self.batch.cars()) ||
            rows.shape(1) != fields) {
          PyErr_Clear();
          throw py::value_error(
              "restore_car_params(): values must be an (N, F) array of the "
              "randomised fields' values");
        }
        try {
          self.batch.restore_car_params(rows.data());
        } catch (const std::invalid_argument& error) {
          throw py::value_error(error.what());
        }
      },
      py::arg("values"),
      "A restored batch's car_params: each car whose row is finite steps with the model of "
      "those values until its next start.");
  // Has its own getter instead of def_table_view, because the width is the number of randomised
  // fields. That can be 0, which def_table_view would take as a request for the observation width.
  cls.def_property_readonly(
      "car_params",
      [](py::object self) {
        auto& bound = self.cast<BoundBatch&>();
        return view(self, bound.batch.car_params(),
                    {static_cast<py::ssize_t>(bound.batch.cars()),
                     static_cast<py::ssize_t>(bound.batch.randomized_fields())});
      },
      "(N, F) float64: the values each car's episode drew for the randomised fields, in "
      "randomize()'s order; NaN before a car's first start.");
}

void bind_row_views(BatchClass& cls) {
  def_table_view(cls, "states", &CarTrackBatch::states, kStateFieldCount,
                 "(N, 28) float64: each car's state, columns as STATE_FIELDS");
  // The same array that write_commands fills, so Python sees the last command here.
  def_table_view(cls, "inputs", &CarTrackBatch::inputs, kInputFieldCount,
                 "(N, 2) float64: each car's last command [steer_cmd, accel_cmd]");
  // The same counters that set_streams writes; a write through this view changes them directly,
  // without that method's check for a step in progress.
  def_row_view(cls, "streams", &CarTrackBatch::streams,
               "(N,) uint64: each car's stream counter (velqo.Rng's), its starts' source");
  def_row_view(cls, "segment", &CarTrackBatch::segment,
               "(N,) int64: the segment each car was last found on");
  def_row_view(cls, "arc_length", &CarTrackBatch::arc_length,
               "(N,) float64 [m]: each car's arc length along the centre line");
  def_row_view(cls, "last_progress", &CarTrackBatch::last_progress,
               "(N,) float64 [m]: each car's progress in its last action");
  def_row_view(cls, "episode_steps", &CarTrackBatch::episode_steps,
               "(N,) int64: actions taken in each car's episode");
  // The 0 asks for the observation width, which depends on the batch's look-ahead distances,
  // opponents and sensors.
  def_table_view(cls, "observations", &CarTrackBatch::observations, 0,
                 "(N, D) float64: each car's observation row");
  def_table_view(cls, "final_observations", &CarTrackBatch::final_observations, 0,
                 "(N, D) float64: with autoreset 'same_step', each car's observation before "
                 "the resets of the last step");
}

// Each car's last scan, (N, beams) [m], or None without a range finder.
void bind_scan_view(BatchClass& cls) {
  cls.def_property_readonly(
      "scans",
      [](py::object self) -> py::object {
        auto& bound = self.cast<BoundBatch&>();
        CarTrackBatch& b = bound.batch;
        // A null pointer is how the batch says it has no range finder. It is tested first, as a
        // view needs real data behind it. The return type is the general py::object so that None
        // and an array can share the getter.
        if (b.scans() == nullptr) return py::none();
        return view(self, b.scans(),
                    {static_cast<py::ssize_t>(b.cars()),
                     static_cast<py::ssize_t>(b.sensor_rules().lidar.beams)});
      },
      "(N, beams) float64 [m]: each car's last scan as observed (noise included), or None "
      "without a range finder");
}

void bind_flag_views(BatchClass& cls) {
  // The element type of each view is deduced from the member function's return type, so the numpy
  // dtype follows the C++ array and the type written in the text must be kept in step by hand.
  def_row_view(cls, "rewards", &CarTrackBatch::rewards,
               "(N,) float64: each car's reward for its last action");
  def_row_view(cls, "terminated", &CarTrackBatch::terminated,
               "(N,) bool: the car left the track in its last action");
  def_row_view(cls, "truncated", &CarTrackBatch::truncated,
               "(N,) bool: the car's episode reached its length on the track");
  def_row_view(cls, "ended", &CarTrackBatch::ended,
               "(N,) bool: the car's episode ended in the last step ('next_step': it resets at "
               "the next; 'same_step': it was reset, final_observations holds its last "
               "observation); cleared by reset_rows");
  def_row_view(cls, "awaiting_reset", &CarTrackBatch::awaiting_reset_rows,
               "(N,) bool: the car awaits a reset (see needs_reset); cleared by reset_rows");
  def_row_view(cls, "collided", &CarTrackBatch::collided,
               "(N,) bool: racing: the car's body touched another or a wall in the last step");
  // The codes are plain int8 values, not a Python enum, so this text is where a Python reader
  // finds their meaning.
  def_row_view(cls, "held", &CarTrackBatch::held,
               "(N,) int8: racing: 0 racing, 1 held at rest after its episode terminated, 2 "
               "after it was truncated");
  def_row_view(cls, "laps", &CarTrackBatch::laps, "(N,) int64: racing: laps completed");
  def_row_view(cls, "race_distance", &CarTrackBatch::race_distance,
               "(N,) float64 [m]: racing: distance driven from the finish line");
  def_row_view(cls, "lap_start_time", &CarTrackBatch::lap_start_time,
               "(N,) float64 [s]: racing: episode time of the last lap's start");
  def_row_view(cls, "last_lap_time", &CarTrackBatch::last_lap_time,
               "(N,) float64 [s]: racing: the last completed lap's time, NaN before one");
  def_row_view(cls, "finish_time", &CarTrackBatch::finish_time,
               "(N,) float64 [s]: racing: episode time the car completed its laps, +inf before");
  def_row_view(cls, "position", &CarTrackBatch::position,
               "(N,) int64: racing: the car's rank, 1 leading");
}

}  // namespace

namespace velqo::bindings {

// Creating the class registers BoundBatch with pybind11, so it comes before the bind_ helpers,
// which add to the same cls object. Only the helper for the observation columns also needs the
// module.
void def_track_following(py::module_& m) {
  BatchClass cls(
      m, "CarTrackBatch",
      "N cars of one model following one closed track, the engine of velqo.envs: step() "
      "steps every car (control_period steps of dt, each of substeps physics steps of dt / "
      "substeps, without the interpreter lock, on threads threads), projects it onto the centre "
      "line, computes its observation, reward and "
      "ends, and resets the cars the autoreset mode asks for, in one call. Its per-car "
      "arrays are numpy views that Python reads and writes. One thread at a time: a call "
      "while a step runs in another thread raises RuntimeError. Built by "
      "velqo.envs from a velqo.Track.");
  // The lambda is called on the spot so that the tuple can be filled in a loop and then assigned
  // in one go. These names are the same for every batch, hence a class attribute and not a
  // property.
  cls.attr("OPPONENT_FIELDS") = [] {
    py::tuple names(sim::kOpponentColumnCount);
    for (std::size_t j = 0; j < sim::kOpponentColumnCount; ++j) {
      names[j] = py::str(sim::kOpponentColumns[j].name);
    }
    return names;
  }();
  bind_construction(cls);
  bind_stepping(cls);
  bind_resets(cls);
  bind_observation_columns(m, cls);
  bind_row_views(cls);
  bind_flag_views(cls);
  bind_scan_view(cls);
  bind_randomize(cls);
}

}  // namespace velqo::bindings
