// Randomised cars of the environments' engine: each start draws the car's
// fields in their ranges from the stream derived from its start stream, the
// car then steps bit for bit as a batch of the model made with its draws,
// starting where it would unrandomised; bad ranges are refused, nothing
// changed.
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "velqo/sim/car_track_batch.hpp"
#include "velqo/sim/observation_columns.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

constexpr int kSamples = 400;
constexpr double kSpacing = 0.5;  // [m]

// A long straight along x, 6 m wide.
TrackTable straight() {
  TrackTable t;
  for (int k = 0; k < kSamples; ++k) {
    t.x.push_back(kSpacing * k);
    t.y.push_back(0.0);
    t.heading.push_back(0.0);
    t.curvature.push_back(0.0);
    t.width.push_back(6.0);
  }
  t.derive_segments();
  return t;
}

struct Engine {
  explicit Engine(const VehicleParams& params, std::size_t cars)
      : model(VehicleModel::create(Tier::L1_Bicycle, params, Integrator::kRK4, Maths::kPortable)),
        batch(*model, cars, straight(), rules(), starts(), BatchTiming{0.01, 5},
              Autoreset::kDisabled) {
    for (std::size_t car = 0; car < cars; ++car) batch.streams()[car] = derive_seed(3, car);
  }
  static FollowRules rules() {
    FollowRules r;
    r.window = 2;
    r.lookahead = {1.0};
    const ObservationBounds b =
        observation_bounds(observation_scales(VehicleParams(), straight(), 0.01, 5), 1);
    r.obs_low = b.low;
    r.obs_high = b.high;
    return r;
  }
  static StartRules starts() {
    StartRules s;
    s.speed = 2.0;
    s.offset_fraction = 0.5;
    s.heading_spread = 0.1;
    s.normal_x.assign(kSamples, 0.0);
    s.normal_y.assign(kSamples, 1.0);
    return s;
  }
  void reset(std::int64_t car) { batch.reset_rows(&car, 1); }
  std::vector<double> drive(std::size_t car, int actions) {
    for (int a = 0; a < actions; ++a) {
      for (std::size_t c = 0; c < batch.cars(); ++c) {
        batch.inputs()[c * kInputFieldCount] = 0.1;
        batch.inputs()[c * kInputFieldCount + 1] = 1.0;
      }
      batch.step(nullptr);
    }
    const double* row = batch.states() + car * kStateFieldCount;
    return {row, row + kStateFieldCount};
  }
  std::unique_ptr<VehicleModel> model;
  CarTrackBatch batch;
};

RandomizedField mass_between(double low, double high) {
  return {[](VehicleParams& p, double v) { p.mass = v; }, low, high};
}

TEST(CarTrackBatchRandomize, ACarDrawsAtEachStartAndStepsAsTheModelOfItsDraws) {
  Engine randomised(VehicleParams(), 3);
  randomised.batch.randomize({mass_between(3.0, 4.0)});
  EXPECT_TRUE(std::isnan(randomised.batch.car_params()[1]));
  for (std::int64_t car = 0; car < 3; ++car) randomised.reset(car);
  for (int episode = 0; episode < 2; ++episode) {
    // The draw is the first uniform of the stream derived from the counter
    // the start left.
    Rng derived(derive_seed(randomised.batch.streams()[1], CarTrackBatch::kParamStreamIndex));
    const double mass = randomised.batch.car_params()[1];
    EXPECT_EQ(mass, 3.0 + derived.uniform() * (4.0 - 3.0));
    EXPECT_EQ(randomised.batch.model_of(1).params().mass, mass);

    VehicleParams drawn;
    drawn.mass = mass;
    Engine made(drawn, 3);
    for (int e = 0; e <= episode; ++e) {
      for (std::int64_t car = 0; car < 3; ++car) made.reset(car);
    }
    EXPECT_EQ(made.drive(1, 30), randomised.drive(1, 30));
    for (std::int64_t car = 0; car < 3; ++car) randomised.reset(car);
    EXPECT_NE(randomised.batch.car_params()[1], mass);
  }
  EXPECT_NE(randomised.batch.car_params()[0], randomised.batch.car_params()[1]);
}

TEST(CarTrackBatchRandomize, BadRangesAreRefusedNothingChanged) {
  Engine engine(VehicleParams(), 1);
  engine.batch.randomize({mass_between(3.0, 4.0)});
  for (const auto& [low, high] : std::vector<std::pair<double, double>>{
           {4.0, 3.0}, {NAN, 4.0}, {3.0, INFINITY}, {-INFINITY, 4.0}}) {
    EXPECT_THROW(engine.batch.randomize({mass_between(low, high)}), std::invalid_argument);
    EXPECT_EQ(engine.batch.randomized_fields(), 1u);
  }
}

}  // namespace
}  // namespace velqo::sim
