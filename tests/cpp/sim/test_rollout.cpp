// Rollouts and their derivatives: the trajectory is the step loop's bits for
// every tier, maths mode, substep count and pool size; the backward product
// agrees with central differences of the rollout and is the transpose of the
// forward product; both are the same for every pool size.
#include "velqo/sim/rollout.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "velqo/initial_state.hpp"
#include "velqo/param_numbers.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/state_array.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

constexpr double kDt = 0.01;  // [s]

// Cars at different speeds and headings, every one turning and speeding up
// by its own smooth sequence of commands: no clamp is met, no tyre saturates,
// the pack is neither full nor empty.
struct Problem {
  RolloutShape shape;
  std::vector<double> initial;  // cars x 28
  std::vector<double> inputs;   // cars x steps x 2
};

Problem smooth_problem(const VehicleModel& model, std::size_t cars, std::size_t steps,
                       std::size_t substeps = 1) {
  Problem p{{cars, steps, kDt, substeps},
            std::vector<double>(cars * kStateFieldCount),
            std::vector<double>(cars * steps * kInputFieldCount)};
  for (std::size_t i = 0; i < cars; ++i) {
    const double c = static_cast<double>(i);
    VehicleState s = initial_state(model, 0.5 * c, -0.2 * c, 0.3 * c - 1.0, 2.0 + 0.1 * c);
    s.soc = 0.8;  // off the full pack's bound
    write_state_row(s, p.initial.data() + i * kStateFieldCount);
    for (std::size_t t = 0; t < steps; ++t) {
      double* u = p.inputs.data() + (i * steps + t) * kInputFieldCount;
      u[0] = 0.06 * std::sin(0.2 * static_cast<double>(t) + c);
      u[1] = 0.4 + 0.2 * std::cos(0.15 * static_cast<double>(t) - c);
    }
  }
  return p;
}

std::vector<double> roll_out(const VehicleModel& model, const Problem& p, WorkerPool* pool) {
  std::vector<double> trajectory(p.shape.cars * (p.shape.steps + 1) * kStateFieldCount, -1.0);
  rollout_rows(model, p.initial.data(), p.inputs.data(), p.shape, trajectory.data(), pool);
  return trajectory;
}

// A smooth weight for every value of a trajectory-shaped array.
std::vector<double> weights(std::size_t size, double phase) {
  std::vector<double> w(size);
  for (std::size_t k = 0; k < size; ++k) w[k] = std::sin(0.37 * static_cast<double>(k) + phase);
  return w;
}

struct Gradient {
  std::vector<double> initial;
  std::vector<double> inputs;
};

Gradient vjp(const VehicleModel& model, const Problem& p, const std::vector<double>& cotangent,
             WorkerPool* pool = nullptr) {
  const std::vector<double> trajectory = roll_out(model, p, nullptr);
  Gradient g{std::vector<double>(p.initial.size(), -1.0),
             std::vector<double>(p.inputs.size(), -1.0)};
  EXPECT_EQ(rollout_vjp_rows(model, trajectory.data(), p.inputs.data(), p.shape, cotangent.data(),
                             g.initial.data(), g.inputs.data(), pool),
            nullptr);
  return g;
}

std::vector<double> jvp(const VehicleModel& model, const Problem& p, const Gradient& tangent,
                        WorkerPool* pool = nullptr) {
  const std::vector<double> trajectory = roll_out(model, p, nullptr);
  std::vector<double> out(trajectory.size(), -1.0);
  EXPECT_EQ(rollout_jvp_rows(model, trajectory.data(), p.inputs.data(), p.shape,
                             tangent.initial.data(), tangent.inputs.data(), out.data(), pool),
            nullptr);
  return out;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) sum += a[k] * b[k];
  return sum;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct ModelCase {
  Tier tier;
  Maths maths;
};

constexpr ModelCase kEveryModel[] = {
    {Tier::L0_Kinematic, Maths::kCLibrary},   {Tier::L0_Kinematic, Maths::kPortable},
    {Tier::L1_Bicycle, Maths::kCLibrary},     {Tier::L1_Bicycle, Maths::kPortable},
    {Tier::L2_DoubleTrack, Maths::kCLibrary}, {Tier::L2_DoubleTrack, Maths::kPortable},
};

TEST(Rollout, TrajectoryIsTheStepLoopsBits) {
  // More cars than a block and than a slice of a pool, so both are cut.
  constexpr std::size_t kCars = 4 * kBatchRowsPerChunk + 5;
  constexpr std::size_t kSteps = 25;
  for (const ModelCase& c : kEveryModel) {
    const auto model = VehicleModel::create(c.tier, VehicleParams{}, Integrator::kRK4, c.maths);
    for (const std::size_t substeps : {1, 3}) {
      const Problem p = smooth_problem(*model, kCars, kSteps, substeps);
      // The reference: every car stepped together, one step_many per step.
      std::vector<VehicleState> states(kCars);
      std::vector<DriveInput> inputs(kCars);
      std::vector<double> expected(kCars * (kSteps + 1) * kStateFieldCount);
      for (std::size_t i = 0; i < kCars; ++i) {
        read_state_row(p.initial.data() + i * kStateFieldCount, states[i]);
      }
      for (std::size_t t = 0; t <= kSteps; ++t) {
        for (std::size_t i = 0; i < kCars; ++i) {
          write_state_row(states[i], expected.data() + (i * (kSteps + 1) + t) * kStateFieldCount);
          if (t < kSteps) inputs[i] = read_input_row(p.inputs.data() + (i * kSteps + t) * 2);
        }
        if (t < kSteps) {
          model->step_many(states.data(), inputs.data(), kCars, kDt, substeps, nullptr);
        }
      }
      WorkerPool pool(3);
      EXPECT_TRUE(same_bits(roll_out(*model, p, nullptr), expected))
          << to_string(c.tier) << " substeps " << substeps;
      EXPECT_TRUE(same_bits(roll_out(*model, p, &pool), expected))
          << to_string(c.tier) << " substeps " << substeps << ", 3 threads";
    }
  }
}

// d L / d (state columns of the initial rows, inputs) for L = <w, rollout>
// over the state columns of every row, against central differences of L.
TEST(Rollout, VjpMatchesCentralDifferences) {
  constexpr std::size_t kCars = 2;
  constexpr std::size_t kSteps = 30;
  for (const ModelCase& c : kEveryModel) {
    if (c.tier == Tier::L0_Kinematic) continue;
    const auto model = VehicleModel::create(c.tier, VehicleParams{}, Integrator::kRK4, c.maths);
    const StateColumns columns = state_columns(c.tier);
    Problem p = smooth_problem(*model, kCars, kSteps);
    std::vector<double> w = weights(kCars * (kSteps + 1) * kStateFieldCount, 0.5);
    // Only the state columns are weighted: the others carry no derivative.
    std::vector<bool> is_column(kStateFieldCount, false);
    for (std::size_t j = 0; j < columns.count; ++j) is_column[columns.index[j]] = true;
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (!is_column[k % kStateFieldCount]) w[k] = 0.0;
    }
    const Gradient g = vjp(*model, p, w);
    const auto cost = [&] { return dot(w, roll_out(*model, p, nullptr)); };
    const auto difference = [&](double& x) {
      const double h = 1e-6 * std::max(1.0, std::abs(x));
      const double x0 = x;
      x = x0 + h;
      const double up = cost();
      x = x0 - h;
      const double down = cost();
      x = x0;
      return (up - down) / (2.0 * h);
    };
    // L2 reads its wheel speeds, which are no column: what they carry of
    // earlier states is not in the product of the Jacobians (a few parts in
    // a million of the gradient, against a few parts in a billion for L1).
    const double tolerance = c.tier == Tier::L2_DoubleTrack ? 1e-5 : 1e-7;
    for (std::size_t i = 0; i < kCars; ++i) {
      for (std::size_t j = 0; j < columns.count; ++j) {
        const std::size_t k = i * kStateFieldCount + columns.index[j];
        const double expected = difference(p.initial[k]);
        EXPECT_NEAR(g.initial[k], expected, tolerance * (1.0 + std::abs(expected)))
            << to_string(c.tier) << " car " << i << " column " << columns.index[j];
      }
    }
    for (std::size_t k = 0; k < p.inputs.size(); ++k) {
      const double expected = difference(p.inputs[k]);
      EXPECT_NEAR(g.inputs[k], expected, tolerance * (1.0 + std::abs(expected)))
          << to_string(c.tier) << " input " << k;
    }
  }
}

// <c, J v> = <J^T c, v> for tangents and cotangents in every column: the
// forward and backward products follow one convention for the columns that
// are not state columns.
TEST(Rollout, VjpIsTheTransposeOfJvp) {
  constexpr std::size_t kCars = 3;
  constexpr std::size_t kSteps = 12;
  for (const ModelCase& c : kEveryModel) {
    const auto model = VehicleModel::create(c.tier, VehicleParams{}, Integrator::kRK4, c.maths);
    const Problem p = smooth_problem(*model, kCars, kSteps, 2);
    const Gradient v{weights(p.initial.size(), 1.0), weights(p.inputs.size(), 2.0)};
    const std::vector<double> cotangent = weights(kCars * (kSteps + 1) * kStateFieldCount, 3.0);
    const double forward = dot(cotangent, jvp(*model, p, v));
    const Gradient g = vjp(*model, p, cotangent);
    const double backward = dot(g.initial, v.initial) + dot(g.inputs, v.inputs);
    EXPECT_NEAR(forward, backward, 1e-10 * std::abs(forward)) << to_string(c.tier);
  }
}

TEST(Rollout, DerivativesAreTheSameForEveryPoolSize) {
  const auto model = VehicleModel::create(Tier::L2_DoubleTrack, VehicleParams{});
  const Problem p = smooth_problem(*model, 2 * kBatchRowsPerChunk + 7, 8);
  const std::vector<double> cotangent = weights((p.shape.steps + 1) * p.initial.size(), 0.0);
  const Gradient tangent{weights(p.initial.size(), 1.0), weights(p.inputs.size(), 2.0)};
  const Gradient alone = vjp(*model, p, cotangent);
  const std::vector<double> pushed = jvp(*model, p, tangent);
  for (const std::size_t threads : {2, 5}) {
    WorkerPool pool(threads);
    const Gradient shared = vjp(*model, p, cotangent, &pool);
    EXPECT_TRUE(same_bits(shared.initial, alone.initial)) << threads << " threads";
    EXPECT_TRUE(same_bits(shared.inputs, alone.inputs)) << threads << " threads";
    EXPECT_TRUE(same_bits(jvp(*model, p, tangent, &pool), pushed)) << threads << " threads";
  }
}

TEST(Rollout, ZeroSubstepsAreRefusedWithoutWriting) {
  const auto model = VehicleModel::create(Tier::L1_Bicycle, VehicleParams{});
  Problem p = smooth_problem(*model, 2, 3);
  const std::vector<double> trajectory = roll_out(*model, p, nullptr);
  p.shape.substeps = 0;
  const std::vector<double> cotangent(trajectory.size(), 1.0);
  std::vector<double> initial(p.initial.size(), -1.0);
  std::vector<double> inputs(p.inputs.size(), -1.0);
  EXPECT_NE(rollout_vjp_rows(*model, trajectory.data(), p.inputs.data(), p.shape, cotangent.data(),
                             initial.data(), inputs.data(), nullptr),
            nullptr);
  std::vector<double> tangent(trajectory.size(), -1.0);
  EXPECT_NE(rollout_jvp_rows(*model, trajectory.data(), p.inputs.data(), p.shape, initial.data(),
                             inputs.data(), tangent.data(), nullptr),
            nullptr);
  for (const double x : initial) EXPECT_EQ(x, -1.0);
  for (const double x : inputs) EXPECT_EQ(x, -1.0);
  for (const double x : tangent) EXPECT_EQ(x, -1.0);
}

// With parameters asked, the state and input cotangents keep their bits, the
// parameter cotangents are the same for every pool size, and a number past
// the last or named twice is refused with nothing written.
TEST(Rollout, ParamCotangentsKeepTheOtherBitsForEveryPoolSize) {
  const auto model = VehicleModel::create(Tier::L2_DoubleTrack, VehicleParams{});
  const Problem p = smooth_problem(*model, kBatchRowsPerChunk + 5, 6);
  const std::vector<double> trajectory = roll_out(*model, p, nullptr);
  const std::vector<double> cotangent = weights(trajectory.size(), 0.5);
  const std::vector<std::size_t> numbers = {param_number("mass"), param_number("c_kappa")};
  const auto with_params = [&](const std::vector<std::size_t>& asked, WorkerPool* pool,
                               const char** refusal) {
    Gradient g{std::vector<double>(p.initial.size(), -1.0),
               std::vector<double>(p.inputs.size(), -1.0)};
    std::vector<double> d_theta(p.shape.cars * asked.size(), -1.0);
    *refusal = rollout_vjp_rows(*model, trajectory.data(), p.inputs.data(), p.shape,
                                cotangent.data(), g.initial.data(), g.inputs.data(),
                                {asked.data(), asked.size(), d_theta.data()}, pool);
    g.initial.insert(g.initial.end(), d_theta.begin(), d_theta.end());
    return g;
  };
  const char* refusal = nullptr;
  const Gradient alone = with_params(numbers, nullptr, &refusal);
  ASSERT_EQ(refusal, nullptr);
  const Gradient plain = vjp(*model, p, cotangent);
  EXPECT_TRUE(std::memcmp(alone.initial.data(), plain.initial.data(),
                          plain.initial.size() * sizeof(double)) == 0);
  EXPECT_TRUE(same_bits(alone.inputs, plain.inputs));
  WorkerPool pool(3);
  const Gradient shared = with_params(numbers, &pool, &refusal);
  EXPECT_TRUE(same_bits(shared.initial, alone.initial));
  EXPECT_TRUE(same_bits(shared.inputs, alone.inputs));
  for (const std::vector<std::size_t>& bad :
       {std::vector<std::size_t>{kParamNumberCount}, {numbers[0], numbers[0]}}) {
    const Gradient refused = with_params(bad, nullptr, &refusal);
    EXPECT_NE(refusal, nullptr);
    for (const double x : refused.initial) EXPECT_EQ(x, -1.0);
    for (const double x : refused.inputs) EXPECT_EQ(x, -1.0);
  }
}

// A long call stops between two rounds of cars when its check, due after a
// tenth of a second, throws; the first round is written whole.
TEST(Rollout, InterruptEndsTheCallBetweenRounds) {
  struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
  };
  const auto model = VehicleModel::create(Tier::L1_Bicycle, VehicleParams{});
  // A car per round, each some milliseconds: 2,000 steps of 10 substeps.
  const Problem p = smooth_problem(*model, 64, 2000, 10);
  std::vector<double> trajectory((p.shape.steps + 1) * p.initial.size(), -1.0);
  int checks = 0;
  const InterruptCheck interrupt = [&] {
    ++checks;
    throw Interrupted();
  };
  EXPECT_THROW(rollout_rows(*model, p.initial.data(), p.inputs.data(), p.shape, trajectory.data(),
                            nullptr, interrupt),
               Interrupted);
  EXPECT_EQ(checks, 1);
  EXPECT_NE(trajectory[p.shape.steps * kStateFieldCount], -1.0);  // car 0's last row
  EXPECT_EQ(trajectory.back(), -1.0);                             // the last car's
}

}  // namespace
}  // namespace velqo::sim
