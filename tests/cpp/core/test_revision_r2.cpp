// Revision R2 against first principles where R1 fails: at rest, at low speed,
// in reverse, with tyre lags left over at standstill, and at the friction
// limit; and R2 equal to R1 where both are sound.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "model_test_support.hpp"
#include "velqo/initial_state.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

constexpr double kDt = 0.001;  // [s]

const Tier kDynamicTiers[] = {Tier::L1_Bicycle, Tier::L2_DoubleTrack};
const Maths kMaths[] = {Maths::kCLibrary, Maths::kPortable};

std::unique_ptr<VehicleModel> r2_model(Tier tier, Maths maths, const VehicleParams& p = {}) {
  return VehicleModel::create(tier, p, Integrator::kRK4, maths, Revision::kR2);
}

std::string describe(Tier tier, Maths maths) {
  return std::string(to_string(tier)) + ", " + to_string(maths);
}

// Steps s under u for seconds, calling each(s, diagnostics) after every step.
void drive(const VehicleModel& model, VehicleState& s, const DriveInput& u, double seconds,
           const std::function<void(const VehicleState&, const StepDiagnostics&)>& each = {}) {
  const int steps = static_cast<int>(std::lround(seconds / kDt));
  StepDiagnostics d;
  for (int i = 0; i < steps; ++i) {
    model.step(s, u, kDt, &d);
    if (each) each(s, d);
  }
}

// The acceleration command [m/s^2] that holds vx against drag and rolling
// resistance, as the tiers compute them.
double holding_accel(const VehicleParams& p, double vx) {
  const double drag = (p.drag_coeff * vx) * std::fabs(vx);
  const double roll = ((p.roll_resist * p.mass) * kGravity) * std::tanh(vx / p.v_eps);
  return (drag + roll) / p.mass;
}

// A held reverse command: R2 holds the car at -v_max, as both revisions hold
// it at +v_max forwards; R1 reverses past it. A small v_max, which both tiers
// reach within the run.
TEST(RevisionR2, ReverseSpeedIsHeldAtVMax) {
  VehicleParams p;
  p.v_max = 3.0;
  const DriveInput reverse{0.0, -p.decel_max};
  const double overshoot = p.decel_max * kDt * 2.0;  // [m/s] of a step before the cut
  for (const Tier tier : kDynamicTiers) {
    for (const Maths maths : kMaths) {
      const auto r2 = r2_model(tier, maths, p);
      VehicleState s = initial_state(*r2, 0.0, 0.0, 0.0, 0.0);
      double slowest = 0.0;  // [m/s] the most negative vx seen
      drive(*r2, s, reverse, 8.0, [&](const VehicleState& now, const StepDiagnostics&) {
        slowest = std::min(slowest, now.vel_body.x);
      });
      EXPECT_NEAR(s.vel_body.x, -p.v_max, overshoot) << describe(tier, maths);
      EXPECT_GE(slowest, -p.v_max - overshoot) << describe(tier, maths);
      const auto r1_model = VehicleModel::create(tier, p, Integrator::kRK4, maths, Revision::kR1);
      VehicleState r1 = initial_state(*r1_model, 0.0, 0.0, 0.0, 0.0);
      drive(*r1_model, r1, reverse, 8.0);
      EXPECT_LT(r1.vel_body.x, -p.v_max - 1.0) << describe(tier, maths);
    }
  }
}

// A car at rest with its wheels steered, command zero: every field keeps its
// bits, however long it stands. (R1 turns such a car on the spot.)
TEST(RevisionR2, ParkedWithSteerStaysAtRestBitForBit) {
  for (const Tier tier : kDynamicTiers) {
    for (const Maths maths : kMaths) {
      const auto model = r2_model(tier, maths);
      for (const double steer : {0.1, -0.1, 0.4, -0.4}) {
        VehicleState start = initial_state(*model, 1.0, -2.0, 0.3, 0.0);
        start.steer = steer;  // the servo already there
        VehicleState s = start;
        drive(*model, s, {steer, 0.0}, 10.0);
        EXPECT_EQ(test::first_difference(s, start), -1)
            << describe(tier, maths) << ", steer " << steer;
      }
    }
  }
}

// Driven at a constant low speed with a constant steer, the path's curvature
// r / vx settles on the kinematic tan(steer) / L: within 2 % at 0.05 m/s
// (R1: 20x) and 5 % across the blending band. Stepped in the revision's own
// dynamics, the speed held by the command that balances the resistance.
TEST(RevisionR2, CurvatureTendsToTheKinematicAtLowSpeed) {
  struct Case {
    double speed;      // [m/s]
    double tolerance;  // relative
  };
  const Case cases[] = {{0.05, 0.02}, {0.3, 0.05}, {0.45, 0.05},
                        {0.6, 0.05},  {0.8, 0.05}, {1.0, 0.05}};
  const VehicleParams p;
  for (const Tier tier : kDynamicTiers) {
    for (const Maths maths : kMaths) {
      const auto model = r2_model(tier, maths);
      for (const Case& c : cases) {
        for (const double steer : {0.05, 0.2}) {
          VehicleState s = initial_state(*model, 0.0, 0.0, 0.0, c.speed);
          drive(*model, s, {steer, holding_accel(p, c.speed)}, 4.0);
          const double kinematic = std::tan(s.steer) / p.wheelbase();
          const double curvature = s.rates.z / s.vel_body.x;
          EXPECT_NEAR(curvature / kinematic, 1.0, c.tolerance)
              << describe(tier, maths) << ", speed " << c.speed << ", steer " << steer;
        }
      }
    }
  }
}

// Full throttle from rest with a little steer: the sideslip angle grows with
// the kinematic model's, atan(lr tan(steer) / L), never a jump (R1: 31
// degrees in the first millisecond).
TEST(RevisionR2, StartingFromRestHasNoSideslipJump) {
  const VehicleParams p;
  const double steer = 0.05;
  const double kinematic_sideslip = std::atan(p.lr * std::tan(steer) / p.wheelbase());
  for (const Tier tier : kDynamicTiers) {
    for (const Maths maths : kMaths) {
      const auto model = r2_model(tier, maths);
      VehicleState s = initial_state(*model, 0.0, 0.0, 0.0, 0.0);
      s.steer = steer;
      double worst = 0.0;  // [rad]
      drive(*model, s, {steer, p.accel_max}, 1.0, [&](const VehicleState& now, const auto&) {
        if (now.vel_body.x > 0.0) {
          worst = std::max(worst, std::fabs(std::atan2(now.vel_body.y, now.vel_body.x)));
        }
      });
      EXPECT_GT(s.vel_body.x, 1.0) << describe(tier, maths);
      EXPECT_LT(worst, 1.5 * kinematic_sideslip) << describe(tier, maths);
    }
  }
}

// Reversing at 1 m/s with steer: the yaw rate settles within 3 % of the
// kinematic vx tan(steer) / L, negative for a left steer (R1: 0 for L1, and
// a lateral force flipping sign every step for L2). Reversing straight keeps
// y exactly 0.
TEST(RevisionR2, ReversingTurnsTheWayARealCarDoes) {
  const VehicleParams p;
  const double speed = -1.0;  // [m/s]
  for (const Tier tier : kDynamicTiers) {
    for (const Maths maths : kMaths) {
      const auto model = r2_model(tier, maths);
      for (const double steer : {0.05, -0.2}) {
        VehicleState s = initial_state(*model, 0.0, 0.0, 0.0, speed);
        drive(*model, s, {steer, holding_accel(p, speed)}, 4.0);
        const double kinematic = s.vel_body.x * std::tan(s.steer) / p.wheelbase();
        EXPECT_NEAR(s.rates.z / kinematic, 1.0, 0.03)
            << describe(tier, maths) << ", steer " << steer << ", vx " << s.vel_body.x;
      }
      VehicleState straight = initial_state(*model, 0.0, 0.0, 0.0, speed);
      drive(*model, straight, {0.0, holding_accel(p, speed)}, 4.0);
      EXPECT_EQ(straight.pos.y, 0.0) << describe(tier, maths);
      EXPECT_LT(straight.pos.x, -3.0) << describe(tier, maths);
    }
  }
}

// A double-track car stopped with its tyre lags left at 0.05 rad: it stays
// stopped and its kinetic energy never grows (R1: 1.25 m and 1.76 rad in
// 20 s); the lags decay.
TEST(RevisionR2, LeftoverTyreLagsAtRestDecayWithoutMotion) {
  const VehicleParams p;
  for (const Maths maths : kMaths) {
    const auto model = r2_model(Tier::L2_DoubleTrack, maths);
    VehicleState s = initial_state(*model, 0.0, 0.0, 0.0, 0.0);
    s.alpha_lag = {0.05, 0.05, 0.05, 0.05};
    const auto energy = [&p](const VehicleState& now) {
      const double v2 = now.vel_body.x * now.vel_body.x + now.vel_body.y * now.vel_body.y;
      return 0.5 * p.mass * v2 + 0.5 * p.izz * now.rates.z * now.rates.z;
    };
    const double start_energy = energy(s);
    double most_energy = start_energy;
    drive(*model, s, {0.0, 0.0}, 2.0, [&](const VehicleState& now, const auto&) {
      most_energy = std::max(most_energy, energy(now));
    });
    EXPECT_LT(std::hypot(s.vel_body.x, s.vel_body.y), 1e-6) << to_string(maths);
    EXPECT_LE(most_energy, start_energy) << to_string(maths);
    for (const double lag : s.alpha_lag) EXPECT_LT(std::fabs(lag), 1e-6) << to_string(maths);
  }
}

// Braking hard in a turn, no drag or rolling resistance: the combined
// acceleration stays within mu_clip g (R1: 16.7 m/s^2 against 10.8).
TEST(RevisionR2, SingleTrackDriveForceStaysWithinTheFrictionCircle) {
  VehicleParams p;
  p.drag_coeff = 0.0;
  p.roll_resist = 0.0;
  const double limit = p.mu_clip * kGravity * (1.0 + 1e-9);
  for (const Maths maths : kMaths) {
    const auto model = r2_model(Tier::L1_Bicycle, maths, p);
    for (const double accel : {-p.decel_max, p.accel_max}) {
      VehicleState s = initial_state(*model, 0.0, 0.0, 0.0, 6.0);
      double worst = 0.0;  // [m/s^2]
      drive(*model, s, {0.25, accel}, 0.5, [&](const auto&, const StepDiagnostics& d) {
        worst = std::max(worst, std::hypot(d.ax, d.ay));
      });
      EXPECT_LE(worst, limit) << to_string(maths) << ", accel " << accel;
      EXPECT_GT(worst, 0.9 * limit) << to_string(maths) << ", accel " << accel;
    }
  }
}

// Above the band, with the friction circle idle, R2 steps R1's formulas: a
// step steer at 3 m/s gives R1's trajectory bit for bit.
TEST(RevisionR2, AboveTheBandStepsR1BitForBit) {
  const VehicleParams p;
  for (const Tier tier : kDynamicTiers) {
    for (const Maths maths : kMaths) {
      for (const Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
        const auto r1 = VehicleModel::create(tier, p, integrator, maths, Revision::kR1);
        const auto r2 = VehicleModel::create(tier, p, integrator, maths, Revision::kR2);
        VehicleState a = initial_state(*r1, 0.0, 0.0, 0.0, 3.0);
        VehicleState b = a;
        StepDiagnostics da;
        StepDiagnostics db;
        for (int i = 0; i < 2000; ++i) {
          const DriveInput u{i < 200 ? 0.0 : 0.15, holding_accel(p, 3.0)};
          r1->step(a, u, kDt, &da);
          r2->step(b, u, kDt, &db);
        }
        EXPECT_EQ(test::first_difference(a, b), -1) << describe(tier, maths);
        EXPECT_EQ(test::diagnostics_difference(da, db), "") << describe(tier, maths);
        EXPECT_GT(std::fabs(a.rates.z), 0.5) << describe(tier, maths);
      }
    }
  }
}

}  // namespace
}  // namespace velqo
