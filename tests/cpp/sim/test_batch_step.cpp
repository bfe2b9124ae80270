// The threaded batch step: the conformance manoeuvre driven through it, on
// many copies of the car at once, folds to the conformance run's own hash for
// every tier, integrator and maths mode; rows with diagnostics match the model's own
// batch step for every thread count.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_test_support.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/hash.hpp"
#include "velqo/sim/manoeuvres.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

using test::same_bits;

// Past the steer step at 1 s, so both halves of the manoeuvre are folded.
constexpr std::uint64_t kSteps = 1100;
// Enough cars for two chunks of each half, so that a pool shares them out.
constexpr std::size_t kCars = 4 * kBatchRowsPerChunk + 5;

struct BatchCase {
  Tier tier;
  Integrator integrator;
  Maths maths;
};

class BatchStep : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchStep, ConformanceCarsFoldToTheConformanceHash) {
  ConformanceSpec spec;
  spec.tier = GetParam().tier;
  spec.integrator = GetParam().integrator;
  spec.maths = GetParam().maths;
  Simulation reference = make_conformance_run(spec);
  reference.run(kSteps);
  const std::string expected = reference.agent_trajectory_hash(0);

  const Policy policy = step_steer();
  // The pool at an uneven size; serial batches are the model's own, tested in the core.
  for (std::size_t threads : {3}) {
    WorkerPool pool(threads);
    std::vector<VehicleState> states(kCars);
    for (VehicleState& s : states) s.vel_body.x = spec.initial_speed;
    std::vector<DriveInput> inputs(kCars);
    std::vector<StepDiagnostics> diagnostics(kCars);
    std::vector<TrajectoryHash> hashes(kCars);
    Rng unused(0);
    for (std::uint64_t step = 0; step < kSteps; ++step) {
      const double t = static_cast<double>(step) * spec.dt;
      for (std::size_t i = 0; i < kCars; ++i) inputs[i] = policy(states[i], t, unused);
      // Half the cars with diagnostics, as the simulation steps them.
      step_many(reference.model(0), states.data(), inputs.data(), kCars / 2, spec.dt,
                diagnostics.data(), &pool);
      step_many(reference.model(0), states.data() + kCars / 2, inputs.data() + kCars / 2,
                kCars - kCars / 2, spec.dt, nullptr, &pool);
      for (std::size_t i = 0; i < kCars; ++i) hashes[i].update(states[i]);
    }
    for (std::size_t i = 0; i < kCars; ++i) {
      ASSERT_EQ(hashes[i].hex(), expected) << threads << " threads, car " << i;
    }
  }
}

TEST_P(BatchStep, RowsWithDiagnosticsMatchTheModelsBatch) {
  const auto model = VehicleModel::create(GetParam().tier, VehicleParams{}, GetParam().integrator,
                                          GetParam().maths);
  std::vector<VehicleState> states(kCars);
  std::vector<DriveInput> inputs(kCars);
  for (std::size_t i = 0; i < kCars; ++i) {
    states[i].vel_body.x = 0.1 * static_cast<double>(i);
    inputs[i] = {0.01 * static_cast<double>(i % 7), 2.0 - 0.1 * static_cast<double>(i)};
  }
  std::vector<double> state_rows(kCars * kStateFieldCount);
  std::vector<double> input_rows(kCars * kInputFieldCount);
  for (std::size_t i = 0; i < kCars; ++i) {
    write_state_row(states[i], &state_rows[i * kStateFieldCount]);
    write_input_row(inputs[i], &input_rows[i * kInputFieldCount]);
  }
  std::vector<StepDiagnostics> expected(kCars);
  model->step_many(states.data(), inputs.data(), kCars, 0.001, expected.data());

  for (std::size_t threads : {1, 2}) {
    WorkerPool pool(threads);
    std::vector<double> rows = state_rows;
    std::vector<double> diagnostic_rows(kCars * kDiagnosticFieldCount);
    step_many_rows(*model, rows.data(), input_rows.data(), kCars, 0.001, diagnostic_rows.data(),
                   threads == 1 ? nullptr : &pool);
    for (std::size_t i = 0; i < kCars; ++i) {
      VehicleState got;
      read_state_row(&rows[i * kStateFieldCount], got);
      EXPECT_TRUE(same_bits(got, states[i])) << threads << " threads, car " << i;
      double want[kDiagnosticFieldCount];
      write_diagnostics_row(expected[i], want);
      EXPECT_EQ(std::memcmp(want, &diagnostic_rows[i * kDiagnosticFieldCount], sizeof want), 0)
          << threads << " threads, car " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryTier, BatchStep,
    ::testing::Values(BatchCase{Tier::L0_Kinematic, Integrator::kRK4, Maths::kCLibrary},
                      BatchCase{Tier::L1_Bicycle, Integrator::kRK4, Maths::kCLibrary},
                      BatchCase{Tier::L1_Bicycle, Integrator::kRK4, Maths::kPortable},
                      BatchCase{Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, Maths::kCLibrary},
                      BatchCase{Tier::L2_DoubleTrack, Integrator::kRK4, Maths::kCLibrary},
                      BatchCase{Tier::L2_DoubleTrack, Integrator::kRK4, Maths::kPortable},
                      BatchCase{Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler,
                                Maths::kCLibrary}),
    [](const auto& info) {
      return std::string(to_string(info.param.tier)) + "_" + to_string(info.param.integrator) +
             "_" + to_string(info.param.maths);
    });

}  // namespace
}  // namespace velqo::sim
