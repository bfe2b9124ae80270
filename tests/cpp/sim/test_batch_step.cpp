// The threaded batch step: the conformance manoeuvre driven through it, on
// many copies of the car at once, folds to the conformance run's own hash for
// every tier, integrator and maths mode; rows with diagnostics match the model's own
// batch step for every thread count, also when a long call runs in rounds, and an
// interrupt stops a long call between two rounds of whole substeps.
#include <cstring>
#include <stdexcept>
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

struct Rows {
  std::vector<double> states;
  std::vector<double> inputs;
};

// count cars, every seventh state and command different.
Rows moving_rows(std::size_t count) {
  Rows rows{std::vector<double>(count * kStateFieldCount),
            std::vector<double>(count * kInputFieldCount)};
  for (std::size_t i = 0; i < count; ++i) {
    VehicleState s;
    s.vel_body.x = 1.0 + 0.5 * static_cast<double>(i % 7);
    write_state_row(s, &rows.states[i * kStateFieldCount]);
    write_input_row({0.05 * static_cast<double>(i % 7) - 0.15, 1.0},
                    &rows.inputs[i * kInputFieldCount]);
  }
  return rows;
}

TEST(BatchRounds, SubstepsInRoundsMatchTheModelsOwnSubsteps) {
  const auto model = VehicleModel::create(Tier::L1_Bicycle, VehicleParams{});
  // More cars than two rounds hold on one thread, so rounds of cars and of substeps.
  const std::size_t count = 2 * kRoundCarSteps + 5;
  const std::size_t substeps = 3;
  Rows rows = moving_rows(count);
  std::vector<VehicleState> states(count);
  std::vector<DriveInput> inputs(count);
  for (std::size_t i = 0; i < count; ++i) {
    read_state_row(&rows.states[i * kStateFieldCount], states[i]);
    inputs[i] = {rows.inputs[i * kInputFieldCount], rows.inputs[i * kInputFieldCount + 1]};
  }
  std::vector<StepDiagnostics> expected(count);
  model->step_many(states.data(), inputs.data(), count, 0.002, substeps, expected.data());

  for (std::size_t threads : {1, 3}) {
    WorkerPool pool(threads);
    std::vector<double> stepped = rows.states;
    std::vector<double> diagnostic_rows(count * kDiagnosticFieldCount);
    std::size_t checks = 0;
    const InterruptCheck count_checks = [&checks] { ++checks; };
    step_many_rows(*model, stepped.data(), rows.inputs.data(), count, 0.002, substeps,
                   diagnostic_rows.data(), threads == 1 ? nullptr : &pool, count_checks);
    for (std::size_t i = 0; i < count; ++i) {
      VehicleState got;
      read_state_row(&stepped[i * kStateFieldCount], got);
      ASSERT_TRUE(same_bits(got, states[i])) << threads << " threads, car " << i;
      double want[kDiagnosticFieldCount];
      write_diagnostics_row(expected[i], want);
      ASSERT_EQ(std::memcmp(want, &diagnostic_rows[i * kDiagnosticFieldCount], sizeof want), 0)
          << threads << " threads, car " << i;
    }
  }
}

TEST(BatchRounds, AnInterruptStopsBetweenRoundsOfWholeSubsteps) {
  const auto model = VehicleModel::create(Tier::L1_Bicycle, VehicleParams{});
  // Several seconds of work when not stopped; identical cars.
  constexpr std::size_t kCars = 8;
  constexpr std::size_t kSubsteps = 1000000;
  constexpr double kDt = 1.0;
  std::vector<double> state_rows(kCars * kStateFieldCount);
  std::vector<double> input_rows(kCars * kInputFieldCount);
  VehicleState start;
  start.vel_body.x = 3.0;
  const DriveInput input{0.1, 0.5};
  for (std::size_t i = 0; i < kCars; ++i) {
    write_state_row(start, &state_rows[i * kStateFieldCount]);
    write_input_row(input, &input_rows[i * kInputFieldCount]);
  }
  std::size_t checks = 0;
  const InterruptCheck stop = [&checks] {
    ++checks;
    throw std::runtime_error("stop");
  };
  WorkerPool pool(2);
  EXPECT_THROW(step_many_rows(*model, state_rows.data(), input_rows.data(), kCars, kDt, kSubsteps,
                              nullptr, &pool, stop),
               std::runtime_error);
  EXPECT_EQ(checks, 1u);
  // Every car went through the same whole rounds of substeps: find how many
  // substeps by stepping one car alone.
  VehicleState car = start;
  const double substep_dt = kDt / static_cast<double>(kSubsteps);
  std::size_t done = 0;
  VehicleState got;
  read_state_row(state_rows.data(), got);
  while (done < kSubsteps && !same_bits(car, got)) {
    model->step(car, input, substep_dt, nullptr);
    ++done;
  }
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, kSubsteps);
  EXPECT_EQ(done % (kRoundCarSteps * pool.thread_count() / kCars), 0u);
  for (std::size_t i = 1; i < kCars; ++i) {
    read_state_row(&state_rows[i * kStateFieldCount], got);
    EXPECT_TRUE(same_bits(got, car)) << "car " << i;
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
