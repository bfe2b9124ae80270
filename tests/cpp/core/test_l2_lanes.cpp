// The portable double-track step in lanes against its per-wheel form (every
// maths routine called one wheel at a time): a car's wheels as lanes (the
// model's step), and cars as lanes (its step_many, the block kernel). Every
// state and diagnostics field, every bit, on random states that drive the
// routines into their rare paths and the step into its edge branches (zero
// and negative loads, saturated tyres, NaN and reversing speeds), for every
// drive layout and differential and both integrators, with the widest lanes
// the processor runs and with two lanes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "model_test_support.hpp"

#include "l2_double_track_rows.hpp"
#include "l2_per_wheel.hpp"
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
  const double speeds[] = {0.0,    -0.0,    v_eps, -v_eps, std::nextafter(v_eps, 0.0),
                           1e-300, -3e-320, 0.06,  9.6,    -9.6,
                           25.0,   kNaN,    kInf,  -kInf,  1e200};
  // Yaw rates and lagged slip angles that saturate the tyres, unload wheels
  // (negative loads) or take atan, sin and sincos off their common paths.
  const double rates[] = {0.0, 1e6, -1e6, 40.0, kNaN, 1e300};
  const double slips[] = {0.0, -0.0, 1.5, -1.5, 1e3, 1e300, 0x1p991, kNaN, kInf, 5e-324};
  const double angles[] = {0.0, -0.0, 0.6, 1023.9, 1024.0, 1e22, kNaN, kInf};
  const double wheel_speeds[] = {0.0, 1e4, -1e4, kNaN};
  VehicleState s;
  s.vel_body.x = pick(rng, speeds, 15.0);
  s.vel_body.y = pick(rng, speeds, 3.0);
  s.rates.z = pick(rng, rates, 4.0);
  for (double& lag : s.alpha_lag) lag = pick(rng, slips, 0.5);
  for (double& w : s.omega_w) w = pick(rng, wheel_speeds, 300.0);
  s.steer = pick(rng, angles, 0.4);
  s.steer_rate = pick(rng, rates, 5.0);
  s.yaw = pick(rng, angles, 10.0);
  s.pos = {100.0, -50.0, 0.0};
  s.soc = std::uniform_real_distribution<double>(-0.1, 1.1)(rng);
  return s;
}

TEST(L2WheelLanes, RandomStatesMatchThePerWheelStep) {
  std::mt19937_64 rng(20261215);
  for (const DriveLayout layout :
       {DriveLayout::kRearWheelDrive, DriveLayout::kFrontWheelDrive, DriveLayout::kAllWheelDrive}) {
    for (const Differential differential :
         {Differential::kOpen, Differential::kSpool, Differential::kLsd}) {
      VehicleParams p;
      p.layout = layout;
      p.differential = differential;
      for (const Revision revision : {Revision::kR1, Revision::kR2}) {
        for (const Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
          // The widest wheel lanes the processor runs, and the two-lane ones.
          const std::unique_ptr<VehicleModel> widest =
              VehicleModel::create(Tier::L2_DoubleTrack, p, integrator, Maths::kPortable, revision);
          const std::unique_ptr<VehicleModel> two_lanes =
              internal::make_l2_portable_two_lanes(p, integrator, revision);
          const std::unique_ptr<VehicleModel> per_wheel =
              internal::make_l2_portable_per_wheel(p, integrator, revision);
          const double steer_cmds[] = {0.0, 0.3, -1.0, kNaN};
          const double accel_cmds[] = {0.0, 50.0, -50.0, kNaN};
          for (int n = 0; n < 300; ++n) {
            const VehicleState start = random_state(rng, p);
            const DriveInput u{pick(rng, steer_cmds, 0.5), pick(rng, accel_cmds, 8.0)};
            VehicleModel* lanes = (n % 2 == 0) ? widest.get() : two_lanes.get();
            VehicleState a = start;
            VehicleState b = start;
            StepDiagnostics da;
            StepDiagnostics db;
            lanes->step(a, u, 0.001, &da);
            per_wheel->step(b, u, 0.001, &db);
            ASSERT_EQ(first_difference(a, b), -1)
                << "state, case " << n << ", layout " << static_cast<int>(layout) << ", diff "
                << static_cast<int>(differential) << ", integrator " << static_cast<int>(integrator)
                << ", revision " << to_string(revision);
            ASSERT_EQ(test::diagnostics_difference(da, db), "") << "diagnostics, case " << n;
            // A few steps on from there: states the step itself produces.
            for (int k = 0; k < 5; ++k) {
              lanes->step(a, u, 0.001, nullptr);
              per_wheel->step(b, u, 0.001, nullptr);
            }
            ASSERT_EQ(first_difference(a, b), -1) << "state after 6 steps, case " << n;
          }
        }
      }
    }
  }
}

// Cars side by side: every count either side of the block widths in use (a
// short last block included), each car against its own per-wheel step, then
// a few steps on from there.
TEST(L2DoubleTrackRows, RandomCarsMatchThePerWheelStepForEveryCount) {
  std::mt19937_64 rng(20261217);
  const std::size_t counts[] = {0, 1, 2, 3, 4, 5, 7, 9};
  for (const DriveLayout layout :
       {DriveLayout::kRearWheelDrive, DriveLayout::kFrontWheelDrive, DriveLayout::kAllWheelDrive}) {
    for (const Differential differential :
         {Differential::kOpen, Differential::kSpool, Differential::kLsd}) {
      VehicleParams p;
      p.layout = layout;
      p.differential = differential;
      for (const Revision revision : {Revision::kR1, Revision::kR2}) {
        for (const Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
          const std::unique_ptr<VehicleModel> per_wheel =
              internal::make_l2_portable_per_wheel(p, integrator, revision);
          const internal::l2::Constants k =
              internal::l2::constants<PortableMaths>(p, revision, internal::wheel_lane_kernels());
          const double steer_cmds[] = {0.0, 0.3, -1.0, kNaN};
          const double accel_cmds[] = {0.0, 50.0, -50.0, kNaN};
          for (const std::size_t count : counts) {
            std::vector<VehicleState> start(count);
            std::vector<DriveInput> inputs(count);
            for (std::size_t i = 0; i < count; ++i) {
              start[i] = random_state(rng, p);
              inputs[i] = {pick(rng, steer_cmds, 0.5), pick(rng, accel_cmds, 8.0)};
            }
            for (auto* rows_step :
                 {&internal::step_l2_portable_rows, &internal::step_l2_portable_rows_two_lanes}) {
              std::vector<VehicleState> rows = start;
              std::vector<VehicleState> cars = start;
              std::vector<StepDiagnostics> rows_diag(count);
              std::vector<StepDiagnostics> cars_diag(count);
              for (int round = 0; round < 4; ++round) {
                // Diagnostics on the first round only: the kernel without them too.
                StepDiagnostics* rd = round == 0 ? rows_diag.data() : nullptr;
                rows_step(p, k, integrator, rows.data(), inputs.data(), count, 0.001, rd);
                for (std::size_t i = 0; i < count; ++i) {
                  per_wheel->step(cars[i], inputs[i], 0.001, round == 0 ? &cars_diag[i] : nullptr);
                }
                for (std::size_t i = 0; i < count; ++i) {
                  ASSERT_EQ(first_difference(rows[i], cars[i]), -1)
                      << "car " << i << " of " << count << ", round " << round << ", layout "
                      << static_cast<int>(layout) << ", diff " << static_cast<int>(differential)
                      << ", integrator " << static_cast<int>(integrator) << ", revision "
                      << to_string(revision)
                      << (rows_step == &internal::step_l2_portable_rows ? "" : ", two lanes");
                  if (round == 0) {
                    ASSERT_EQ(test::diagnostics_difference(rows_diag[i], cars_diag[i]), "")
                        << "diagnostics, car " << i << " of " << count;
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}

// The model's own step_many in portable maths is the block kernel.
TEST(L2DoubleTrackRows, StepManyIsTheBlockKernel) {
  const VehicleParams p;
  const std::unique_ptr<VehicleModel> model = VehicleModel::create(
      Tier::L2_DoubleTrack, p, Integrator::kRK4, Maths::kPortable, Revision::kR2);
  std::mt19937_64 rng(7);
  std::vector<VehicleState> rows(6);
  for (VehicleState& s : rows) s = random_state(rng, p);
  std::vector<VehicleState> cars = rows;
  const std::vector<DriveInput> inputs(6, DriveInput{0.2, 3.0});
  model->step_many(rows.data(), inputs.data(), rows.size(), 0.002, nullptr);
  for (std::size_t i = 0; i < cars.size(); ++i) {
    model->step(cars[i], inputs[i], 0.002, nullptr);
    EXPECT_EQ(first_difference(rows[i], cars[i]), -1) << "car " << i;
  }
}

// Cars of different parameters side by side (one drive layout and
// differential per call, as the kernel takes them), under random and edge
// states: each lane steps as the model of its own car, with either kernel,
// revision and integrator, a short last block included.
TEST(L2DoubleTrackRows, CarsOfTheirOwnParametersMatchTheirOwnModels) {
  constexpr std::size_t kCars = 11;
  std::mt19937_64 rng(20270104);
  std::uniform_real_distribution<double> spread(0.8, 1.25);
  using RowsStep = decltype(&internal::step_l2_portable_row_blocks);
  for (const DriveLayout layout : {DriveLayout::kRearWheelDrive, DriveLayout::kAllWheelDrive}) {
    for (const Differential differential : {Differential::kOpen, Differential::kLsd}) {
      std::vector<VehicleParams> params(kCars);
      std::vector<VehicleState> start(kCars);
      std::vector<DriveInput> inputs(kCars);
      for (std::size_t i = 0; i < kCars; ++i) {
        VehicleParams& p = params[i];
        p.layout = layout;
        p.differential = differential;
        p.lsd_preload = 0.2 * spread(rng);
        p.mass *= spread(rng);
        p.izz *= spread(rng);
        p.lf *= spread(rng);
        p.track_rear *= spread(rng);
        p.h_cog *= spread(rng);
        p.c_alpha_f *= spread(rng);
        p.tyre_rear.mu_y0 *= spread(rng);
        p.tyre_front.k_mu *= spread(rng);
        p.torque_stall *= spread(rng);
        p.pack_internal_resistance *= spread(rng);
        p.steer_bandwidth *= spread(rng);
        p.v_eps *= spread(rng);
        start[i] = random_state(rng, p);
        inputs[i] = {0.4 * spread(rng) - 0.5, 10.0 * spread(rng) - 10.0};
      }
      for (RowsStep rows_step : {&internal::step_l2_portable_row_blocks,
                                 &internal::step_l2_portable_row_blocks_two_lanes}) {
        for (const Revision revision : {Revision::kR1, Revision::kR2}) {
          for (const Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
            std::vector<internal::l2::Constants> constants;
            std::vector<VehicleState> expected = start;
            std::vector<StepDiagnostics> expected_diag(kCars);
            for (std::size_t i = 0; i < kCars; ++i) {
              constants.push_back(internal::l2::constants<PortableMaths>(
                  params[i], revision, internal::wheel_lane_kernels()));
              VehicleModel::create(Tier::L2_DoubleTrack, params[i], integrator, Maths::kPortable,
                                   revision)
                  ->step(expected[i], inputs[i], 0.002, &expected_diag[i]);
            }
            std::vector<VehicleState> rows = start;
            std::vector<StepDiagnostics> rows_diag(kCars);
            rows_step(params.data(), constants.data(), integrator, rows.data(), inputs.data(),
                      kCars, 0.002, rows_diag.data());
            for (std::size_t i = 0; i < kCars; ++i) {
              ASSERT_EQ(first_difference(rows[i], expected[i]), -1)
                  << "car " << i << ", layout " << static_cast<int>(layout) << ", diff "
                  << static_cast<int>(differential) << ", revision " << to_string(revision)
                  << (rows_step == &internal::step_l2_portable_row_blocks ? "" : ", two lanes");
              ASSERT_EQ(test::diagnostics_difference(rows_diag[i], expected_diag[i]), "")
                  << "car " << i;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velqo
