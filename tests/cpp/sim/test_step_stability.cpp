/*
 * Checks the spectral radius routine on matrices whose eigenvalues are known by hand, then the
 * guard that warns about or refuses a step too long for the car's state. The guard tests build the
 * same turning car each time and vary just the step length and the check mode. Steps of 10 ms and
 * 1 ms lie on either side of the limit, so findings are expected from the first and none from the
 * second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "velqo/sim/simulation.hpp"
#include "velqo/sim/step_stability.hpp"

namespace {

using velqo::sim::spectral_radius;

struct RadiusCase {
  const char* what;
  std::vector<double> a;  // row-major, square
  double radius;
};

TEST(SpectralRadius, KnownMatrices) {
  // A rotation by 0.7 rad scaled by 0.9 has eigenvalues 0.9 exp(+-0.7i), both of modulus 0.9.
  const double c = 0.9 * std::cos(0.7), s = 0.9 * std::sin(0.7);
  // x^3 - 1.9 x^2 + 2.14 x - 0.72 = (x - 0.5)(x^2 - 1.4 x + 1.44): a pair of
  // modulus 1.2 above a real 0.5, as a companion matrix.
  const std::vector<RadiusCase> cases = {
      {"diagonal, negative largest", {0.5, 0.0, 0.0, -2.0}, 2.0},
      {"rotation: a complex pair", {c, -s, s, c}, 0.9},
      {"defective: a Jordan block", {1.0, 1.0, 0.0, 1.0}, 1.0},
      {"companion: a pair above a real root", {0, 1, 0, 0, 0, 1, 0.72, -2.14, 1.9}, 1.2},
      {"nilpotent", {0.0, 3.0, 0.0, 0.0}, 0.0},
      {"non-normal, large transient", {0.99, 1e4, 0.0, 0.98}, 0.99},
  };
  for (const RadiusCase& rc : cases) {
    // The side comes from the entry count, 9 entries giving n = 3, so each list must hold a full
    // square.
    const auto n = static_cast<std::size_t>(std::lround(std::sqrt(rc.a.size())));
    // The tolerance is relative above 1 and absolute below it, as the nilpotent case expects
    // exactly 0.
    EXPECT_NEAR(spectral_radius(rc.a.data(), n), rc.radius, 1e-9 * std::fmax(rc.radius, 1.0))
        << rc.what;
  }
  EXPECT_EQ(spectral_radius(nullptr, 0), 0.0);
  // The NaN sits off the diagonal of a triangular matrix, where eigenvalues read from the diagonal
  // would miss it.
  const double nan_entry[] = {1.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0};
  EXPECT_TRUE(std::isnan(spectral_radius(nan_entry, 2)));
}

// L1 (R2, RK4) near its steady turn at 1.5 m/s under 0.1 rad, where the
// frozen-state limit is about 9.4 ms.
velqo::sim::Simulation turning(double dt, velqo::sim::StepCheck check) {
  velqo::sim::SimulationConfig config;
  config.dt = dt;
  config.revision = velqo::Revision::kR2;
  config.step_check = check;
  velqo::sim::Simulation sim(config);
  velqo::sim::AgentSpec spec;
  spec.name = "turner";
  spec.initial_state.vel_body.x = 1.5;
  spec.initial_state.vel_body.y = 0.071;
  spec.initial_state.rates.z = 0.469;
  spec.initial_state.steer = 0.1;
  spec.policy = [](const velqo::VehicleState&, double, velqo::sim::Rng&) {
    return velqo::DriveInput{0.1, 0.0};
  };
  sim.add_agent(spec);
  return sim;
}

TEST(StepSizeGuard, ReportsOnceRefusesUnderErrorAndChangesNoBit) {
  using velqo::sim::StepCheck;
  velqo::sim::Simulation warned = turning(0.01, StepCheck::kWarn);
  int reports = 0;
  warned.set_step_size_report([&](const velqo::sim::StepSizeFinding& f) {
    ++reports;
    EXPECT_EQ(f.name, "turner");
    // The 10 ms step must exceed the reported limit, while 5 ms would still be within it.
    EXPECT_GT(f.limit, 0.005);
    EXPECT_LT(f.limit, 0.01);
  });
  warned.run(200);
  EXPECT_EQ(reports, 1);
  velqo::sim::Simulation unchecked = turning(0.01, StepCheck::kOff);
  unchecked.run(200);
  // Watching must not touch the run: with and without the check, the trajectory is the same.
  EXPECT_EQ(warned.trajectory_hash(), unchecked.trajectory_hash());
  EXPECT_TRUE(unchecked.step_size_findings().empty());

  velqo::sim::Simulation refused = turning(0.01, StepCheck::kError);
  EXPECT_THROW(refused.advance(), std::invalid_argument);
  // The refusal comes before any state moves, so no step is counted.
  EXPECT_EQ(refused.step_count(), 0u);
  velqo::sim::Simulation fine = turning(0.001, StepCheck::kWarn);
  fine.run(500);
  EXPECT_TRUE(fine.step_size_findings().empty());
}

}  // namespace
