// The portable single-track step, which computes the two axles' slip angles
// as lanes, against its per-axle form (every maths routine called one axle at
// a time): every state and diagnostics field, every bit, on random states
// that drive atan2 into its rare paths and the step into its edge branches
// (the slip-angle floor, reversing and NaN speeds, huge yaw, saturated
// tyres), for both integrators, with and without diagnostics.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "l1_per_axle.hpp"
#include "model_test_support.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

using test::bits_of;
using test::first_difference;
using test::pick;
using test::same_value_bits;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

VehicleState random_state(std::mt19937_64& rng, const VehicleParams& p) {
  const double v_eps = p.v_eps;
  // Speeds at and across the slip-angle floor, reversing, NaN and infinite.
  const double speeds[] = {0.0,
                           -0.0,
                           v_eps,
                           -v_eps,
                           std::nextafter(v_eps, 0.0),
                           std::nextafter(-v_eps, 0.0),
                           std::nextafter(v_eps, 1.0),
                           1e-300,
                           -3e-320,
                           0.06,
                           9.6,
                           -9.6,
                           kNaN,
                           kInf,
                           -kInf,
                           1e200};
  // Lateral speeds whose slip-angle quotients fall into the subnormals, or
  // take atan2 into every octant.
  const double lateral[] = {0.0, -0.0, 1e-300, -3e-320, 5e-324, 1e-13, 40.0, -40.0, kNaN, kInf};
  // Yaw rates that saturate the tyres or overflow the axle speeds.
  const double rates[] = {0.0, -0.0, 1e6, -1e6, 40.0, kNaN, 1e300};
  const double angles[] = {0.0, -0.0, 1e-30, 1023.9, 1024.0, -1024.0, 1e22, 1e300, kNaN, kInf};
  VehicleState s;
  s.vel_body.x = pick(rng, speeds, 15.0);
  s.vel_body.y = pick(rng, lateral, 3.0);
  s.rates.z = pick(rng, rates, 4.0);
  s.yaw = pick(rng, angles, 10.0);
  s.pos = {100.0, -50.0, 0.0};
  return s;
}

// One step with diagnostics, then five without, from start under u: -1 when
// the two models agree throughout, else where they first part (0 the first
// state, 1 the diagnostics, 2 the later state).
int first_parting(const VehicleModel& lanes, const VehicleModel& per_axle,
                  const VehicleState& start, const DriveInput& u, double dt) {
  VehicleState a = start;
  VehicleState b = start;
  StepDiagnostics da;
  StepDiagnostics db;
  lanes.step(a, u, dt, &da);
  per_axle.step(b, u, dt, &db);
  if (first_difference(a, b) != -1) return 0;
  if (!test::diagnostics_difference(da, db).empty()) return 1;
  for (int k = 0; k < 5; ++k) {
    lanes.step(a, u, dt, nullptr);
    per_axle.step(b, u, dt, nullptr);
  }
  return first_difference(a, b) == -1 ? -1 : 2;
}

const VehicleParams& slippery_params() {
  static const VehicleParams p = [] {
    VehicleParams q;
    q.mu_clip = 0.05;  // saturates the tyres at small slip angles
    return q;
  }();
  return p;
}

TEST(L1AxleLanes, EdgeStatesMatchThePerAxleStep) {
  for (const VehicleParams& p : {VehicleParams{}, slippery_params()}) {
    const double v_eps = p.v_eps;
    // Every combination: signed zeros of both speeds and the yaw rate (which
    // give signed-zero slip angles), the slip-angle floor from both sides,
    // reversing, NaN and infinite speeds, tyre-saturating yaw rates.
    const double vxs[] = {
        0.0,  -0.0, v_eps, -v_eps, std::nextafter(v_eps, 0.0), std::nextafter(-v_eps, 0.0),
        -9.6, kNaN, kInf,  -kInf};
    const double vys[] = {0.0, -0.0, 1e-300, -40.0, kNaN};
    const double rs[] = {0.0, -0.0, 1e6, -3.0, kNaN};
    const double yaws[] = {-0.0, 1e22};
    const double steers[] = {0.0, -0.0, 0.3};
    for (const Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      const std::unique_ptr<VehicleModel> lanes =
          VehicleModel::create(Tier::L1_Bicycle, p, integrator, Maths::kPortable);
      const std::unique_ptr<VehicleModel> per_axle =
          internal::make_l1_portable_per_axle(p, integrator);
      for (const double vx : vxs) {
        for (const double vy : vys) {
          for (const double r : rs) {
            for (const double yaw : yaws) {
              for (const double steer : steers) {
                VehicleState s;
                s.vel_body = {vx, vy, 0.0};
                s.rates = {0.0, 0.0, r};
                s.yaw = yaw;
                ASSERT_EQ(first_parting(*lanes, *per_axle, s, DriveInput{steer, 0.0}, 0.001), -1)
                    << "vx " << vx << " vy " << vy << " r " << r << " yaw " << yaw << " steer "
                    << steer << " integrator " << static_cast<int>(integrator);
              }
            }
          }
        }
      }
    }
  }
}

TEST(L1AxleLanes, RandomStatesMatchThePerAxleStep) {
  const VehicleParams& slippery = slippery_params();
  VehicleParams unlimited;  // never saturates
  unlimited.mu_clip = kInf;
  VehicleParams slow;
  slow.v_eps = 0.01;
  slow.v_max = 2.0;
  const VehicleParams param_sets[] = {VehicleParams{}, slippery, unlimited, slow};
  std::mt19937_64 rng(20261215);
  for (const VehicleParams& p : param_sets) {
    for (const Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      const std::unique_ptr<VehicleModel> lanes =
          VehicleModel::create(Tier::L1_Bicycle, p, integrator, Maths::kPortable);
      const std::unique_ptr<VehicleModel> per_axle =
          internal::make_l1_portable_per_axle(p, integrator);
      const double steer_cmds[] = {0.0, -0.0, 0.3, -1.0, 1e-20, kNaN, kInf};
      const double accel_cmds[] = {0.0, 50.0, -50.0, kNaN};
      for (int n = 0; n < 400; ++n) {
        const VehicleState start = random_state(rng, p);
        const DriveInput u{pick(rng, steer_cmds, 0.5), pick(rng, accel_cmds, 8.0)};
        const double dt = (n % 4 == 0) ? 0.05 : 0.001;
        ASSERT_EQ(first_parting(*lanes, *per_axle, start, u, dt), -1)
            << "case " << n << ", integrator " << static_cast<int>(integrator);
      }
    }
  }
}

}  // namespace
}  // namespace velqo
