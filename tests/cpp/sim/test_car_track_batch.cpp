// The environments' engine on a circle track: where a reset places a car and
// what it then observes (worked out by hand), a step along the circle, the
// ends of an episode in each autoreset mode, results that do not depend on
// the thread count, the rounds of a step or a car's place in the batch, and
// steps stopped between rounds; racing: contact at the first step, cars held
// once ended, the speed loop; the step-size guard.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velqo/sim/car_track_batch.hpp"
#include "velqo/sim/observation_columns.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kRadius = 20.0;  // [m]
constexpr int kSamples = 200;
constexpr double kWidth = 4.0;  // [m]

// A circle driven counter-clockwise: sample k at angle 2 pi k / kSamples.
TrackTable circle() {
  TrackTable t;
  for (int k = 0; k < kSamples; ++k) {
    const double a = 2.0 * kPi * k / kSamples;
    t.x.push_back(kRadius * std::cos(a));
    t.y.push_back(kRadius * std::sin(a));
    t.heading.push_back(a + 0.5 * kPi);
    t.curvature.push_back(1.0 / kRadius);
    t.width.push_back(kWidth);
  }
  t.derive_segments();
  return t;
}

// The unit normals left of the tangent: towards the centre.
StartRules starts_on(const TrackTable& t, double speed, double offset_fraction,
                     double heading_spread) {
  StartRules s;
  s.speed = speed;
  s.offset_fraction = offset_fraction;
  s.heading_spread = heading_spread;
  for (const double heading : t.heading) {
    s.normal_x.push_back(-std::sin(heading));
    s.normal_y.push_back(std::cos(heading));
  }
  return s;
}

struct Options {
  std::size_t cars = 1;
  double speed = 5.0;  // [m/s]
  double offset_fraction = 0.0;
  double heading_spread = 0.0;
  BatchTiming timing{0.01, 10};
  std::int64_t max_episode_steps = 1000;
  Autoreset autoreset = Autoreset::kDisabled;
  Tier tier = Tier::L0_Kinematic;
};

class Batch {
 public:
  explicit Batch(const Options& s)
      : model_(VehicleModel::create(s.tier, VehicleParams())),
        batch_(*model_, s.cars, circle(), rules(s),
               starts_on(circle(), s.speed, s.offset_fraction, s.heading_spread), s.timing,
               s.autoreset) {
    for (std::size_t car = 0; car < s.cars; ++car) batch_.streams()[car] = derive_seed(7, car);
  }
  static FollowRules rules(const Options& s) {
    FollowRules r;
    r.window = 2;
    r.lookahead = {0.5, 3.0};
    ObservationBounds b = observation_bounds(
        observation_scales(VehicleParams(), circle(), s.timing.dt, s.timing.substeps), 2);
    r.obs_low = b.low;
    r.obs_high = b.high;
    r.off_track_penalty = 10.0;
    r.max_episode_steps = s.max_episode_steps;
    return r;
  }
  CarTrackBatch& operator*() { return batch_; }
  CarTrackBatch* operator->() { return &batch_; }
  void reset_all() {
    std::vector<std::int64_t> rows(batch_.cars());
    std::iota(rows.begin(), rows.end(), 0);
    batch_.reset_rows(rows.data(), rows.size());
  }
  const double* obs(std::size_t car) { return batch_.observations() + car * batch_.columns(); }
  double* state(std::size_t car) { return batch_.states() + car * kStateFieldCount; }

 private:
  std::unique_ptr<VehicleModel> model_;
  CarTrackBatch batch_;
};

TEST(CarTrackBatch, ObservationColumnsAreTheTablesWithTheirBounds) {
  const std::vector<std::string> names = observation_field_names({0.5, 4.0, 1e6});
  EXPECT_EQ(names, (std::vector<std::string>{"vx", "vy", "yaw_rate", "steer", "lateral_offset",
                                             "heading_error", "curvature_ahead_0.5",
                                             "curvature_ahead_4", "curvature_ahead_1e+06"}));
  VehicleParams params;
  params.v_max = 12.0;
  params.steer_max = 0.3;
  const ObservationScales s = observation_scales(params, circle(), 0.01, 10);
  EXPECT_EQ(s.half_width_max, 2.0);
  EXPECT_EQ(s.curvature_max, 0.05);
  const ObservationBounds b = observation_bounds(s, 1);
  // Speeds to twice v_max; the lateral offset to half the width and two
  // actions (10 substeps of 10 ms) at twice v_max.
  const std::vector<double> high = {24.0, 24.0, 20.0, 0.3, 2.0 + 2.0 * 24.0 * 0.01 * 10.0,
                                    kPi,  0.05};
  EXPECT_EQ(b.high, high);
  for (std::size_t j = 0; j < high.size(); ++j) EXPECT_EQ(b.low[j], -high[j]);
}

TEST(CarTrackBatch, AResetPlacesEachCarAsItsStreamDrawsAndObservesIt) {
  Options s;
  s.cars = 40;
  s.offset_fraction = 0.5;
  s.heading_spread = 0.2;
  Batch batch(s);
  EXPECT_TRUE(batch->awaiting_reset());
  batch.reset_all();
  EXPECT_FALSE(batch->awaiting_reset());
  const TrackTable track = circle();
  const double step_angle = 2.0 * kPi / kSamples;
  for (std::size_t car = 0; car < s.cars; ++car) {
    Rng stream(derive_seed(7, car));
    const double u_sample = stream.uniform();
    const double u_offset = stream.uniform();
    const double u_heading = stream.uniform();
    EXPECT_EQ(batch->streams()[car], stream.state());
    const auto k = static_cast<std::size_t>(u_sample * kSamples);
    // Positive towards the centre (left), up to a quarter of the width.
    const double offset = (u_offset * 2.0 - 1.0) * 0.25 * kWidth;
    const double heading_error = (u_heading * 2.0 - 1.0) * 0.2;
    const double* state = batch.state(car);
    const double a = step_angle * static_cast<double>(k);
    EXPECT_NEAR(state[state_column::kPosX], (kRadius - offset) * std::cos(a), 1e-12);
    EXPECT_NEAR(state[state_column::kPosY], (kRadius - offset) * std::sin(a), 1e-12);
    EXPECT_EQ(state[state_column::kYaw], track.heading[k] + heading_error);
    // Outside the polygon a sample is the nearest point; inside, the two
    // chords through it, each at half a sample's angle from the normal.
    const double lateral = offset < 0.0 ? offset : offset * std::cos(0.5 * step_angle);
    const std::int64_t seg = batch->segment()[car];
    EXPECT_TRUE(seg == static_cast<std::int64_t>(k) || seg == static_cast<std::int64_t>(k) - 1 ||
                (k == 0 && seg == kSamples - 1));
    const double* obs = batch.obs(car);
    EXPECT_EQ(obs[0], 5.0);
    EXPECT_EQ(obs[1], 0.0);
    EXPECT_EQ(obs[2], 0.0);
    EXPECT_EQ(obs[3], 0.0);
    EXPECT_NEAR(obs[4], lateral, 1e-12);
    EXPECT_NEAR(obs[5], state[state_column::kYaw] - track.heading[static_cast<std::size_t>(seg)],
                1e-12);
    EXPECT_EQ(obs[6], 0.05);
    EXPECT_EQ(obs[7], 0.05);
    EXPECT_EQ(batch->episode_steps()[car], 0);
    // The next action's projection is predicted from a start rolling on.
    EXPECT_EQ(batch->last_progress()[car], 5.0 * 0.01 * 10.0);
  }
}

TEST(CarTrackBatch, AStepDrivesAlongTheTangentAndRewardsTheProgress) {
  Batch batch(Options{});
  batch.reset_all();
  const double s0 = batch->arc_length()[0];
  const double yaw = batch.state(0)[state_column::kYaw];
  batch->inputs()[0] = 0.0;
  batch->inputs()[1] = 0.0;
  const StepReport report = batch->step(nullptr);
  EXPECT_FALSE(report.some_ended);
  EXPECT_FALSE(report.stopped);
  // 10 substeps of 10 ms at 5 m/s: 0.5 m straight on from the circle, which
  // is an arc of R atan(0.5 / R) and sqrt(R^2 + 0.25) - R outside, within
  // the polygon's sag of R (1 - cos(half a sample's angle)), 2.5 mm.
  const double travel = 0.5;
  const double sag = kRadius * (1.0 - std::cos(kPi / kSamples));
  EXPECT_NEAR(batch->rewards()[0], kRadius * std::atan(travel / kRadius), sag);
  EXPECT_NEAR(batch->arc_length()[0] - s0, batch->rewards()[0], 1e-12);
  EXPECT_NEAR(batch.obs(0)[4], -(std::hypot(kRadius, travel) - kRadius), sag);
  const TrackTable track = circle();
  EXPECT_EQ(batch.obs(0)[5], yaw - track.heading[static_cast<std::size_t>(batch->segment()[0])]);
  EXPECT_EQ(batch.obs(0)[0], 5.0);
  EXPECT_EQ(batch->episode_steps()[0], 1);
  EXPECT_FALSE(batch->terminated()[0] || batch->truncated()[0] || batch->ended()[0]);
}

TEST(CarTrackBatch, LeavingTheTrackTerminatesWithThePenalty) {
  Options s;
  s.speed = 0.0;
  Batch batch(s);
  batch.reset_all();
  double* state = batch.state(0);
  const double radius = std::hypot(state[state_column::kPosX], state[state_column::kPosY]);
  // 3 m outside the centre line, beyond the half width of 2 m, at rest.
  for (const std::size_t column : {state_column::kPosX, state_column::kPosY}) {
    state[column] *= (radius + 3.0) / radius;
  }
  const StepReport report = batch->step(nullptr);
  EXPECT_TRUE(report.some_ended);
  EXPECT_TRUE(batch->terminated()[0]);
  EXPECT_FALSE(batch->truncated()[0]);
  EXPECT_NEAR(batch->rewards()[0], -10.0, 0.05);
  EXPECT_NEAR(batch.obs(0)[4], -3.0, 1e-9);
}

// At rest with no command, a car's episode is truncated after three actions.
TEST(CarTrackBatch, EpisodesEndAsEachAutoresetModeAsks) {
  for (const Autoreset mode : {Autoreset::kNextStep, Autoreset::kSameStep, Autoreset::kDisabled}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Options s;
    s.speed = 0.0;
    s.heading_spread = 0.3;
    s.offset_fraction = 0.5;
    s.max_episode_steps = 3;
    s.autoreset = mode;
    Batch batch(s);
    batch.reset_all();
    const std::size_t d = batch->columns();
    // The next start, drawn by a twin batch from the same stream.
    Batch twin(s);
    twin.reset_all();
    twin->streams()[0] = batch->streams()[0];
    const std::int64_t row = 0;
    twin->reset_rows(&row, 1);
    const std::vector<double> next_start(twin.obs(0), twin.obs(0) + d);
    std::vector<double> last(d);
    for (int action = 1; action <= 2; ++action) {
      EXPECT_FALSE(batch->step(nullptr).some_ended);
      EXPECT_EQ(batch->episode_steps()[0], action);
    }
    std::memcpy(last.data(), batch.obs(0), d * sizeof(double));
    EXPECT_TRUE(batch->step(nullptr).some_ended);
    EXPECT_TRUE(batch->truncated()[0] && batch->ended()[0]);
    // At rest: the same observation each action, unless reset already.
    const std::vector<double> third(batch.obs(0), batch.obs(0) + d);
    EXPECT_EQ(third, mode == Autoreset::kSameStep ? next_start : last);
    switch (mode) {
      case Autoreset::kNextStep:
        EXPECT_EQ(batch->episode_steps()[0], 3);
        EXPECT_FALSE(batch->step(nullptr).some_ended);
        EXPECT_EQ(std::vector<double>(batch.obs(0), batch.obs(0) + d), next_start);
        EXPECT_EQ(batch->rewards()[0], 0.0);
        EXPECT_EQ(batch->episode_steps()[0], 0);
        EXPECT_FALSE(batch->truncated()[0] || batch->ended()[0]);
        break;
      case Autoreset::kSameStep:
        EXPECT_EQ(std::vector<double>(batch->final_observations(), batch->final_observations() + d),
                  last);
        EXPECT_EQ(batch->episode_steps()[0], 0);
        break;
      case Autoreset::kDisabled:
        EXPECT_TRUE(batch->step(nullptr).some_ended);
        EXPECT_EQ(batch->episode_steps()[0], 4);
        EXPECT_TRUE(batch->truncated()[0]);
        batch->reset_rows(&row, 1);
        EXPECT_FALSE(batch->ended()[0]);
        EXPECT_EQ(std::vector<double>(batch.obs(0), batch.obs(0) + d), next_start);
        break;
    }
  }
}

// Every per-car array of a batch, as bytes.
std::string arrays_of(CarTrackBatch& b, std::size_t first, std::size_t count) {
  std::string bytes;
  const auto add = [&](const void* data, std::size_t width) {
    bytes.append(static_cast<const char*>(data) + first * width, count * width);
  };
  add(b.states(), kStateFieldCount * sizeof(double));
  add(b.observations(), b.columns() * sizeof(double));
  add(b.final_observations(), b.columns() * sizeof(double));
  add(b.rewards(), sizeof(double));
  add(b.arc_length(), sizeof(double));
  add(b.segment(), sizeof(std::int64_t));
  add(b.streams(), sizeof(std::uint64_t));
  add(b.terminated(), sizeof(bool));
  add(b.truncated(), sizeof(bool));
  add(b.ended(), sizeof(bool));
  return bytes;
}

// Cars of several blocks on a pool of three threads, with commands that vary
// by car and action and episodes short enough to end and restart.
void drive(CarTrackBatch& b, WorkerPool* pool, std::size_t first_car) {
  for (int action = 0; action < 40; ++action) {
    for (std::size_t i = 0; i < b.cars(); ++i) {
      const double car = static_cast<double>(first_car + i);
      b.inputs()[2 * i] = 0.3 * std::sin(0.1 * car + 0.2 * action);
      b.inputs()[2 * i + 1] = 2.0 * std::cos(0.05 * car * action);
    }
    EXPECT_FALSE(b.step(pool).stopped);
  }
}

TEST(CarTrackBatch, ResultsDoNotDependOnTheThreadsOrACarsPlaceInTheBatch) {
  Options s;
  s.cars = 150;
  s.offset_fraction = 0.8;
  s.heading_spread = 0.3;
  s.timing.substeps = 3;
  s.max_episode_steps = 15;
  s.autoreset = Autoreset::kSameStep;
  Batch alone(s), shared(s);
  alone.reset_all();
  shared.reset_all();
  WorkerPool pool(3);
  drive(*alone, nullptr, 0);
  drive(*shared, &pool, 0);
  EXPECT_EQ(arrays_of(*alone, 0, s.cars), arrays_of(*shared, 0, s.cars));
  // Car 77 of the batch is the single car with its stream.
  Options one = s;
  one.cars = 1;
  Batch single(one);
  single->streams()[0] = derive_seed(7, 77);
  single.reset_all();
  drive(*single, nullptr, 77);
  EXPECT_EQ(arrays_of(*single, 0, 1), arrays_of(*alone, 77, 1));
}

// 150 cars of 5,000 substeps: a step of several rounds, cut differently on
// the calling thread alone (runs of a block of cars) and on three threads
// (every car, runs of substeps).
TEST(CarTrackBatch, AStepGoesInRoundsThatChangeNoBitAndStopsBetweenThem) {
  Options s;
  s.cars = 150;
  s.timing.substeps = 5000;
  Batch asked(s), unasked(s);
  asked.reset_all();
  unasked.reset_all();
  int looks = 0;
  WorkerPool pool(3);
  EXPECT_FALSE(asked->step(nullptr, [&] { return ++looks < 0; }).stopped);
  EXPECT_FALSE(unasked->step(&pool).stopped);
  EXPECT_GE(looks, 2);
  EXPECT_EQ(arrays_of(*asked, 0, s.cars), arrays_of(*unasked, 0, s.cars));

  for (WorkerPool* threads : {static_cast<WorkerPool*>(nullptr), &pool}) {
    Batch stopped(s);
    stopped.reset_all();
    const std::vector<double> start(stopped->states(),
                                    stopped->states() + s.cars * kStateFieldCount);
    int asks = 0;
    const StepReport report = stopped->step(threads, [&] { return ++asks > 0; });
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(asks, 1);
    EXPECT_TRUE(stopped->awaiting_reset() && stopped->stopped());
    // Stopped after the first round: the first car moved, no car's action
    // was finished, and alone, the calling thread never began the last car's.
    const std::size_t last_x = (s.cars - 1) * kStateFieldCount + state_column::kPosX;
    EXPECT_NE(stopped->states()[state_column::kPosX], start[state_column::kPosX]);
    EXPECT_EQ(stopped->states()[last_x] == start[last_x], threads == nullptr);
    for (std::size_t car = 0; car < s.cars; ++car) {
      EXPECT_TRUE(stopped->awaiting_reset_rows()[car]);
      EXPECT_EQ(stopped->episode_steps()[car], 0);
    }
    const std::int64_t first = 0;
    stopped->reset_rows(&first, 1);
    EXPECT_TRUE(stopped->awaiting_reset());
    stopped.reset_all();
    EXPECT_FALSE(stopped->awaiting_reset() || stopped->stopped());
  }
}

TEST(CarTrackBatch, RefusesBoundsOfAnotherCountAndMoreCarsThanMemoryAddresses) {
  const auto model = VehicleModel::create(Tier::L0_Kinematic, VehicleParams());
  const TrackTable track = circle();
  FollowRules rules = Batch::rules(Options{});
  rules.obs_high.pop_back();
  EXPECT_THROW(CarTrackBatch(*model, 1, track, rules, starts_on(track, 1.0, 0.0, 0.0),
                             BatchTiming{}, Autoreset::kDisabled),
               std::invalid_argument);
  EXPECT_THROW(CarTrackBatch(*model, std::size_t{1} << 60, track, Batch::rules(Options{}),
                             starts_on(track, 1.0, 0.0, 0.0), BatchTiming{}, Autoreset::kDisabled),
               std::invalid_argument);
}

}  // namespace
}  // namespace velqo::sim

namespace velqo::sim {
namespace {

// Two cars placed on the circle at angle 0, the second centre 0.3 m ahead
// along the tangent (+y): their 0.45 m bodies overlap by 0.15 m.
TEST(CarTrackBatch, RacingCarsPlacedOverlappingCollideAtTheFirstStepAndAreHeld) {
  Options o;
  o.cars = 2;
  o.speed = 0.0;
  const auto model = VehicleModel::create(Tier::L0_Kinematic, VehicleParams());
  RaceRules race;
  race.racing = true;
  race.contact = Contact::kEnd;
  CarTrackBatch batch(*model, 2, circle(), Batch::rules(o), starts_on(circle(), 0.0, 0.0, 0.0),
                      o.timing, o.autoreset, {}, race);
  const std::int64_t rows[] = {0, 1};
  const double poses[] = {kRadius, 0.0, 0.5 * kPi, kRadius, 0.3, 0.5 * kPi};
  batch.place_rows(rows, 2, poses);
  EXPECT_FALSE(batch.collided()[0]);
  // The car ahead leads the race.
  EXPECT_EQ(batch.position()[0], 2);
  EXPECT_EQ(batch.position()[1], 1);
  std::fill(batch.inputs(), batch.inputs() + 4, 1.0);
  batch.step(nullptr);
  for (std::size_t car = 0; car < 2; ++car) {
    EXPECT_TRUE(batch.collided()[car]);
    EXPECT_TRUE(batch.terminated()[car]);
    EXPECT_EQ(batch.held()[car], CarTrackBatch::kHeldTerminated);
  }
  const std::vector<double> held(batch.states(), batch.states() + 2 * kStateFieldCount);
  EXPECT_EQ(held[state_column::kVelBodyX], 0.0);
  batch.step(nullptr);
  EXPECT_EQ(std::memcmp(held.data(), batch.states(), held.size() * sizeof(double)), 0);
  // Off the track or not finite: refused, nothing changed.
  const double outside[] = {kRadius + 3.0, 0.0, 0.0, kRadius, 0.0, NAN};
  EXPECT_THROW(batch.place_rows(rows, 2, outside), std::invalid_argument);
  EXPECT_EQ(std::memcmp(held.data(), batch.states(), held.size() * sizeof(double)), 0);
}

TEST(CarTrackBatch, TheSpeedLoopIsProportionalWithinTheAccelerationRange) {
  ActionRules rules;
  rules.kind = ActionKind::kSpeed;
  rules.speed_gain = 4.0;
  rules.accel_low = -6.0;
  rules.accel_high = 8.0;
  EXPECT_EQ(speed_loop_accel(rules, 3.0, 2.5), 2.0);
  EXPECT_EQ(speed_loop_accel(rules, 3.0, 0.0), 8.0);
  EXPECT_EQ(speed_loop_accel(rules, 0.0, 3.0), -6.0);
}

}  // namespace
}  // namespace velqo::sim

namespace velqo::sim {
namespace {

// L1 rolling at 1 m/s under 0.1 rad: one physics step of 10 ms is above its
// frozen-state limit there (about 6 ms), five of 2 ms are not.
TEST(CarTrackBatch, TheStepSizeGuardReportsEachCarOnceAndChangesNoBit) {
  for (const std::size_t substeps : {std::size_t{1}, std::size_t{5}}) {
    Options options;
    options.cars = 2;
    options.speed = 1.0;
    options.tier = Tier::L1_Bicycle;
    options.timing = BatchTiming{0.01 / static_cast<double>(substeps), substeps};
    Batch batch(options);
    batch.reset_all();
    for (std::size_t car = 0; car < 2; ++car) {
      batch->inputs()[car * kInputFieldCount] = 0.1;
      batch->inputs()[car * kInputFieldCount + 1] = 0.0;
    }
    const std::vector<double> before(batch.state(0), batch.state(0) + 2 * kStateFieldCount);
    const std::vector<StepSizeFinding> first = batch->check_step_size();
    EXPECT_EQ(std::memcmp(before.data(), batch.state(0), before.size() * sizeof(double)), 0);
    if (substeps == 5) {
      EXPECT_TRUE(first.empty());
      continue;
    }
    ASSERT_EQ(first.size(), 2u);
    for (std::size_t car = 0; car < 2; ++car) {
      EXPECT_EQ(first[car].agent, car);
      EXPECT_EQ(first[car].name, "car");
      EXPECT_EQ(first[car].dt, 0.01);
      EXPECT_LT(first[car].limit, 0.01);
    }
    // Reported once: the next checking action (the 51st) finds nothing new.
    for (std::uint64_t action = 1; action <= kStepCheckInterval; ++action) {
      batch->step(nullptr);
      EXPECT_TRUE(batch->check_step_size().empty()) << action;
    }
    // Under "error" every check refuses, and a refused action is checked again.
    batch->set_step_check(StepCheck::kError);
    EXPECT_EQ(batch->check_step_size().size(), 2u);
    EXPECT_EQ(batch->check_step_size().size(), 2u);
  }
}

}  // namespace
}  // namespace velqo::sim
