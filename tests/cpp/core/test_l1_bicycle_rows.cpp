// The block stepping of the portable single-track tier against the model's own
// step: every car, every field, every bit, including the cars that take the
// maths routines' rare paths and the step's saturation branches.
#include "l1_bicycle_rows.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace velqo {
namespace {

using test::bits_of;
using test::same_value_bits;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Empty when the two states have the same bits (NaN-aware); otherwise the first double
// that differs (its index in the record) with both bit patterns.
std::string first_difference(const VehicleState& a, const VehicleState& b) {
  double x[kStateDoubleCount];
  double y[kStateDoubleCount];
  std::memcpy(x, &a, sizeof x);
  std::memcpy(y, &b, sizeof y);
  for (std::size_t i = 0; i < kStateDoubleCount; ++i) {
    if (!same_value_bits(x[i], y[i])) {
      char text[96];
      std::snprintf(text, sizeof text, "double %zu: %016llx vs %016llx", i,
                    static_cast<unsigned long long>(bits_of(x[i])),
                    static_cast<unsigned long long>(bits_of(y[i])));
      return text;
    }
  }
  return {};
}

// Steps copies of the cars both ways, once with and once without diagnostics,
// and expects every car bit-identical; returns the stepped states.
std::vector<VehicleState> expect_rows_match(const VehicleParams& p, Integrator integrator,
                                            Revision revision,
                                            const std::vector<VehicleState>& states,
                                            const std::vector<DriveInput>& inputs, double dt,
                                            const char* what) {
  const std::unique_ptr<VehicleModel> model =
      VehicleModel::create(Tier::L1_Bicycle, p, integrator, Maths::kPortable, revision);
  const std::size_t n = states.size();
  std::vector<VehicleState> expected = states;
  std::vector<StepDiagnostics> expected_diag(n);
  for (std::size_t i = 0; i < n; ++i) model->step(expected[i], inputs[i], dt, &expected_diag[i]);

  // The kernel the processor gets, and the two-lane one every processor has.
  for (auto* rows_step :
       {&internal::step_l1_portable_rows, &internal::step_l1_portable_rows_two_lanes}) {
    const char* kernel = rows_step == &internal::step_l1_portable_rows ? "dispatched" : "two lanes";
    std::vector<VehicleState> rows = states;
    std::vector<StepDiagnostics> rows_diag(n);
    rows_step(p, integrator, revision, rows.data(), inputs.data(), n, dt, rows_diag.data());
    std::vector<VehicleState> rows_plain = states;
    rows_step(p, integrator, revision, rows_plain.data(), inputs.data(), n, dt, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(first_difference(rows[i], expected[i]), "")
          << what << ", " << kernel << ": car " << i << " of " << n << ", vx "
          << states[i].vel_body.x << " yaw " << states[i].yaw << " steer " << inputs[i].steer_cmd
          << " accel " << inputs[i].accel_cmd;
      EXPECT_EQ(first_difference(rows_plain[i], expected[i]), "")
          << what << ", " << kernel << ": car " << i;
      EXPECT_EQ(test::diagnostics_difference(rows_diag[i], expected_diag[i]), "")
          << what << ", " << kernel << ": car " << i;
    }
  }
  return expected;
}

const Integrator kIntegrators[] = {Integrator::kRK4, Integrator::kSemiImplicitEuler};
const Revision kRevisions[] = {Revision::kR1, Revision::kR2};

// Seven cars (a short last block), each under its own steered, driven and
// braked command sequence, for 3000 steps of 1 ms: the slip angles,
// saturations and reversing a manoeuvre visits, compared step by step.
TEST(L1BicycleRows, ManoeuvreRunMatchesTheStepEveryStep) {
  const VehicleParams p;
  constexpr std::size_t kCars = 7;
  for (Revision revision : kRevisions) {
    for (Integrator integrator : kIntegrators) {
      std::vector<VehicleState> states(kCars);
      for (std::size_t i = 0; i < kCars; ++i) {
        states[i].vel_body.x = 0.5 * static_cast<double>(i) - 1.0;
        states[i].yaw = 0.7 * static_cast<double>(i);
      }
      std::vector<DriveInput> inputs(kCars);
      for (int step = 0; step < 3000; ++step) {
        const double t = 0.001 * step;
        for (std::size_t i = 0; i < kCars; ++i) {
          const double k = static_cast<double>(i + 1);
          inputs[i].steer_cmd = 0.1 * k * std::sin(t * k);
          inputs[i].accel_cmd = (t < 1.5 ? 4.0 + k : -3.0 * k) * std::cos(0.3 * t * k);
        }
        states = expect_rows_match(p, integrator, revision, states, inputs, 0.001,
                                   integrator == Integrator::kRK4 ? "rk4" : "euler");
        if (HasFailure()) return;
      }
    }
  }
}

// Values that steer the step and the maths routines into their other
// branches: the slip-angle floor, reversing, NaN, huge and non-finite angles,
// commands beyond every limit.
VehicleState random_state(std::mt19937_64& rng, const VehicleParams& p) {
  const double v_eps = p.v_eps;
  const double vx_edges[] = {0.0,
                             -0.0,
                             v_eps,
                             -v_eps,
                             std::nextafter(v_eps, 0.0),
                             std::nextafter(-v_eps, 0.0),
                             std::nextafter(v_eps, 1.0),
                             1e-300,
                             -1e-300,
                             0.06,
                             0.6,
                             9.6,
                             25.0,
                             p.v_max,
                             -p.v_max,
                             kNaN,
                             kInf,
                             -kInf,
                             1e200};
  const double yaw_edges[] = {
      0.0,  -0.0, 1e-30, 1023.9, 1024.0, -1024.0,           1e5,
      -3e7, 1e22, 1e300, kInf,   kNaN,   3.141592653589793, -3.141592653589793};
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  auto from = [&](const auto& edges, double scale) {
    const std::size_t n = sizeof(edges) / sizeof(edges[0]);
    if (pick(rng) < 30) return edges[static_cast<std::size_t>(pick(rng)) % n];
    return scale * unit(rng);
  };
  VehicleState s;
  s.vel_body.x = from(vx_edges, 15.0);
  // Tiny lateral speeds without yaw rate give slip-angle quotients down in
  // the subnormals, where atan2 returns the quotient itself.
  const double vy_edges[] = {kNaN, 1e-300, -3e-320, 5e-324, 1e-13};
  s.vel_body.y = from(vy_edges, 3.0);
  s.rates.z = pick(rng) < 5 ? 1e6 : (pick(rng) < 15 ? 0.0 : 4.0 * unit(rng));
  s.pos.x = 100.0 * unit(rng);
  s.pos.y = 100.0 * unit(rng);
  s.yaw = from(yaw_edges, 10.0);
  return s;
}

DriveInput random_input(std::mt19937_64& rng, const VehicleParams& p) {
  const double steer_edges[] = {p.steer_max, -p.steer_max, std::nextafter(p.steer_max, 1.0),
                                1e-20,       0.0,          -0.0,
                                kNaN,        kInf,         3.0};
  const double accel_edges[] = {p.accel_max, -p.decel_max, std::nextafter(p.accel_max, 100.0),
                                -1e300,      0.0,          kNaN,
                                kInf,        1e-12};
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  DriveInput u;
  u.steer_cmd =
      pick(rng) < 30 ? steer_edges[static_cast<std::size_t>(pick(rng)) % 9] : 0.6 * unit(rng);
  u.accel_cmd =
      pick(rng) < 30 ? accel_edges[static_cast<std::size_t>(pick(rng)) % 8] : 15.0 * unit(rng);
  return u;
}

// The default car, one without limits, and one with a low speed floor and
// speed limit.
std::array<VehicleParams, 3> edge_param_sets() {
  VehicleParams unlimited;
  unlimited.mu_clip = kInf;
  unlimited.accel_max = kInf;
  unlimited.decel_max = kInf;
  unlimited.v_max = kInf;
  VehicleParams slow;
  slow.v_eps = 0.01;
  slow.v_max = 2.0;
  return {VehicleParams{}, unlimited, slow};
}

TEST(L1BicycleRows, RandomAndEdgeCarsMatchTheStepForEveryCount) {
  const std::array<VehicleParams, 3> param_sets = edge_param_sets();
  // Empty, one car, either side of every block width in use, and a long run
  // with a short last block.
  const std::size_t counts[] = {0, 1, 2, 3, 4, 5, 7, 9, 4097};
  std::mt19937_64 rng(20261215);
  for (const VehicleParams& p : param_sets) {
    for (Revision revision : kRevisions) {
      for (Integrator integrator : kIntegrators) {
        for (std::size_t count : counts) {
          std::vector<VehicleState> states(count);
          std::vector<DriveInput> inputs(count);
          for (std::size_t i = 0; i < count; ++i) {
            states[i] = random_state(rng, p);
            inputs[i] = random_input(rng, p);
          }
          for (double dt : {0.001, 0.05}) {
            expect_rows_match(p, integrator, revision, states, inputs, dt,
                              revision == Revision::kR1 ? "random R1" : "random R2");
            if (HasFailure()) return;
          }
        }
      }
    }
  }
}

// Cars of different parameters side by side, the edge sets among them, under
// random and edge states: each lane steps as the model of its own car, with
// either kernel, tyre model, revision and integrator.
TEST(L1BicycleRows, CarsOfTheirOwnParametersMatchTheirOwnModels) {
  const std::array<VehicleParams, 3> edges = edge_param_sets();
  constexpr std::size_t kCars = 11;  // a short last block of either width
  std::mt19937_64 rng(20270104);
  std::uniform_real_distribution<double> spread(0.8, 1.25);
  std::vector<VehicleParams> params(kCars);
  std::vector<VehicleState> start(kCars);
  std::vector<DriveInput> inputs(kCars);
  for (std::size_t i = 0; i < kCars; ++i) {
    VehicleParams& p = params[i];
    p = edges[i % 3];
    p.mass *= spread(rng);
    p.izz *= spread(rng);
    p.lf *= spread(rng);
    p.c_alpha_r *= spread(rng);
    p.tyre_front.mu_y0 *= spread(rng);
    p.tyre_rear.shape_c = 1.2 + spread(rng);
    p.drag_coeff *= spread(rng);
    p.steer_max *= spread(rng);
    start[i] = random_state(rng, p);
    inputs[i] = random_input(rng, p);
  }
  using RowsStep = decltype(&internal::step_l1_portable_row_blocks);
  for (RowsStep rows_step :
       {&internal::step_l1_portable_row_blocks, &internal::step_l1_portable_row_blocks_two_lanes}) {
    for (Tyres tyres : {Tyres::kLinear, Tyres::kMfLite}) {
      for (Revision revision : kRevisions) {
        for (Integrator integrator : kIntegrators) {
          std::vector<internal::l1::SharedConstants> constants;
          std::vector<VehicleState> expected = start;
          std::vector<StepDiagnostics> expected_diag(kCars);
          for (std::size_t i = 0; i < kCars; ++i) {
            constants.push_back(
                internal::l1::shared_constants<PortableMaths>(params[i], revision, tyres));
            VehicleModel::create(Tier::L1_Bicycle, params[i], integrator, Maths::kPortable,
                                 revision, tyres)
                ->step(expected[i], inputs[i], 0.01, &expected_diag[i]);
          }
          std::vector<VehicleState> rows = start;
          std::vector<StepDiagnostics> rows_diag(kCars);
          rows_step(params.data(), constants.data(), integrator, rows.data(), inputs.data(), kCars,
                    0.01, rows_diag.data());
          for (std::size_t i = 0; i < kCars; ++i) {
            EXPECT_EQ(first_difference(rows[i], expected[i]), "") << "car " << i;
            EXPECT_EQ(test::diagnostics_difference(rows_diag[i], expected_diag[i]), "")
                << "car " << i;
          }
          if (HasFailure()) return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velqo
