// The sensors of the environments' engine on a circle track with its
// boundaries as walls: a car on the centre line sees the walls where the
// geometry puts them, the observation row is the track columns then the
// ranges, noisy rows do not depend on the thread count, and bad noise is
// refused.
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "velqo/sim/car_track_batch.hpp"
#include "velqo/sim/observation_columns.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kRadius = 20.0;    // [m]
constexpr double kHalfWidth = 2.0;  // [m]
// Consecutive samples are about 0.31 m apart (2 pi 20 / 400), which keeps the polygon close enough
// to the circle for the tolerances below.
constexpr int kSamples = 400;
constexpr BatchTiming kTiming{0.01, 5};

// Sample 0 is not repeated at the end, so k stops at kSamples - 1. The segments are derived last
// because they need the filled columns.
TrackTable circle() {
  TrackTable t;
  for (int k = 0; k < kSamples; ++k) {
    const double a = 2.0 * kPi * k / kSamples;
    t.x.push_back(kRadius * std::cos(a));
    t.y.push_back(kRadius * std::sin(a));
    t.heading.push_back(a + 0.5 * kPi);
    t.curvature.push_back(1.0 / kRadius);
    t.width.push_back(2.0 * kHalfWidth);
  }
  t.derive_segments();
  return t;
}

// The boundaries as closed polylines through the samples' offsets.
std::vector<Segment> walls() {
  // Rings of radius 18 m and 22 m, with vertices at the same angles as the track's samples. From
  // sample 0 the sideways beams therefore meet vertices, not the middle of a chord.
  std::vector<Segment> out;
  for (const double r : {kRadius - kHalfWidth, kRadius + kHalfWidth}) {
    for (int k = 0; k < kSamples; ++k) {
      // The last segment ends at k + 1 = kSamples, a full turn, which closes the ring up to
      // rounding.
      const double a = 2.0 * kPi * k / kSamples, b = 2.0 * kPi * (k + 1) / kSamples;
      out.push_back({r * std::cos(a), r * std::sin(a), r * std::cos(b), r * std::sin(b)});
    }
  }
  return out;
}

FollowRules rules() {
  FollowRules r;
  r.window = 2;
  r.lookahead = {1.0};
  // The final 1 is the number of lookahead distances and must match r.lookahead: six track columns
  // and one curvature make seven bounds.
  const ObservationBounds b =
      observation_bounds(observation_scales(VehicleParams(), circle(), kTiming.dt, 5), 1);
  r.obs_low = b.low;
  r.obs_high = b.high;
  r.off_track_penalty = 10.0;
  r.max_episode_steps = 1000;
  return r;
}

// The fraction scales the half width: 0.6 lets a car start up to 1.2 m to either side of the
// centre line, 0.0 keeps it on the line.
StartRules starts(double offset_fraction) {
  StartRules s;
  s.speed = 3.0;
  s.offset_fraction = offset_fraction;
  s.heading_spread = 0.2;
  for (const double heading : circle().heading) {
    s.normal_x.push_back(-std::sin(heading));
    s.normal_y.push_back(std::cos(heading));
  }
  return s;
}

// Three beams: right, ahead and left of the heading.
SensorRules sensing(ObservationMode mode, double noise_std = 0.0) {
  SensorRules s;
  s.observation = mode;
  s.has_lidar = true;
  s.lidar.beams = 3;
  s.lidar.fov = kPi;
  // Longer than the 9.17 m to the wall ahead of a centred car, so the expected ranges are not
  // clipped.
  s.lidar.max_range = 15.0;
  s.lidar.noise_std = noise_std;
  s.walls = walls();
  return s;
}

std::unique_ptr<CarTrackBatch> batch(const VehicleModel& model, std::size_t cars,
                                     double offset_fraction, SensorRules sensors) {
  auto b = std::make_unique<CarTrackBatch>(model, cars, circle(), rules(), starts(offset_fraction),
                                           kTiming, Autoreset::kSameStep, ActionRules{},
                                           RaceRules{}, std::move(sensors));
  // Streams are seeded before the reset, which draws each start from them. Two batches built with
  // equal arguments thus begin identically, as the thread-count test needs.
  for (std::size_t car = 0; car < cars; ++car) b->streams()[car] = derive_seed(3, car);
  std::vector<std::int64_t> rows(cars);
  std::iota(rows.begin(), rows.end(), 0);
  b->reset_rows(rows.data(), rows.size());
  return b;
}

TEST(CarTrackSensors, ACarOnTheCentreLineSeesTheWallsWhereTheGeometryPutsThem) {
  const auto model = VehicleModel::create(Tier::L0_Kinematic, VehicleParams());
  const double poses[3] = {kRadius, 0.0, 0.5 * kPi};  // at sample 0, heading along the line
  for (const ObservationMode mode : {ObservationMode::kLidar, ObservationMode::kTrackAndLidar}) {
    auto b = batch(*model, 1, 0.0, sensing(mode));
    const std::int64_t row = 0;
    // Replaces the start drawn in batch(), whose heading may be up to 0.2 rad off the tangent; the
    // expected ranges hold only for this exact pose.
    b->place_rows(&row, 1, poses);
    // Without track columns the ranges begin at column 0, otherwise after the seven track columns.
    const std::size_t first = mode == ObservationMode::kLidar ? 0 : b->rules().obs_low.size();
    ASSERT_EQ(b->columns(), first + 3);
    const double* ranges = b->observations() + first;
    // Right and left along the radius to the walls' vertices, 2 m away; ahead
    // to the outer circle along a chord, sqrt(22^2 - 20^2), less the polygon's
    // sagitta at most.
    EXPECT_NEAR(ranges[0], kHalfWidth, 1e-9);
    EXPECT_NEAR(ranges[2], kHalfWidth, 1e-9);
    const double chord = std::sqrt(22.0 * 22.0 - kRadius * kRadius);
    // The sagitta is about 0.68 mm. The beam meets the outer wall obliquely, at a cosine of 9.17 /
    // 22 = 0.42 to the normal, so a wall shifted by one sagitta shortens the range by up to 2.4 of
    // them; the factor 4 covers that.
    EXPECT_NEAR(ranges[1], chord, (kRadius + kHalfWidth) * (1.0 - std::cos(kPi / kSamples)) * 4);
    // Exact equality holds because this setup has no noise on the beams or the observation
    // columns.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ranges[i], b->scans()[i]);
    EXPECT_EQ(b->observation_high()[first], 15.0);
    EXPECT_EQ(b->observation_low()[first], 0.0);
  }
}

TEST(CarTrackSensors, NoisyRowsDoNotDependOnTheThreadCount) {
  const auto model =
      VehicleModel::create(Tier::L1_Bicycle, VehicleParams(), Integrator::kRK4, Maths::kPortable);
  SensorRules noisy = sensing(ObservationMode::kTrackAndLidar, 0.05);
  // One standard deviation per column, seven track columns plus three ranges, in addition to the
  // lidar's own noise.
  noisy.obs_noise.assign(rules().obs_low.size() + 3, 0.01);
  auto alone = batch(*model, 200, 0.6, noisy);
  auto shared = batch(*model, 200, 0.6, noisy);
  WorkerPool pool(3);
  for (int action = 0; action < 30; ++action) {
    for (CarTrackBatch* b : {alone.get(), shared.get()}) {
      for (std::size_t i = 0; i < b->cars(); ++i) {
        b->inputs()[2 * i] = 0.2 * std::sin(0.1 * static_cast<double>(i) + 0.3 * action);
        b->inputs()[2 * i + 1] = 1.0;
      }
    }
    alone->step(nullptr);
    shared->step(&pool);
  }
  const std::size_t values = alone->cars() * alone->columns();
  EXPECT_EQ(std::vector<double>(alone->observations(), alone->observations() + values),
            std::vector<double>(shared->observations(), shared->observations() + values));
  // Equal counters show that both batches also left every car's stream at the same point, so later
  // draws would agree too.
  EXPECT_EQ(std::vector<std::uint64_t>(alone->streams(), alone->streams() + alone->cars()),
            std::vector<std::uint64_t>(shared->streams(), shared->streams() + shared->cars()));
}

TEST(CarTrackSensors, NoiseOfAnotherCountOrNegativeIsRefused) {
  const auto model = VehicleModel::create(Tier::L0_Kinematic, VehicleParams());
  // Each case breaks one rule: a single value where ten columns need one each, then the right
  // count with negative values.
  for (const std::vector<double>& noise :
       {std::vector<double>{0.1}, std::vector<double>(rules().obs_low.size() + 3, -0.1)}) {
    SensorRules s = sensing(ObservationMode::kTrackAndLidar);
    s.obs_noise = noise;
    EXPECT_THROW(CarTrackBatch(*model, 1, circle(), rules(), starts(0.0), kTiming,
                               Autoreset::kDisabled, ActionRules{}, RaceRules{}, s),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace velqo::sim
