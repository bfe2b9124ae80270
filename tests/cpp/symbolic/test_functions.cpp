// velqo::symbolic: the step's graph evaluates to the step's own bits for L1
// and L2, both revisions, with substeps and a heading across pi, L2's wheel
// speeds carried to the next step; the refusals.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "velqo/initial_state.hpp"
#include "velqo/state_array.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"
#include "velqo/symbolic/functions.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

// Comparing bits is stricter than == on doubles, which takes -0.0 and 0.0 as equal and a NaN as
// unequal to itself.
std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Column c of the state as a row of doubles (velqo/state_array.hpp).
double column(const VehicleState& s, std::size_t c) {
  // The copy takes sizeof s bytes into the row, so VehicleState must be exactly kStateFieldCount
  // doubles with nothing else in it.
  std::array<double, kStateFieldCount> row;
  std::memcpy(row.data(), &s, sizeof s);
  return row[c];
}

// Values come out in the order of index, which is the order the graph's inputs and outputs use.
std::vector<double> columns_of(const VehicleState& s, const std::size_t* index, std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = column(s, index[i]);
  return v;
}

struct Case {
  Tier tier;
  Revision revision;
  std::size_t substeps;
};

class SymbolicStep : public ::testing::TestWithParam<Case> {};

TEST_P(SymbolicStep, EvaluatesToTheStepsBits) {
  const Case c = GetParam();
  // Equal bits need the same sine and cosine on both sides, hence the C library's maths rather
  // than the portable one.
  const auto model =
      VehicleModel::create(c.tier, VehicleParams{}, Integrator::kRK4, Maths::kCLibrary, c.revision);
  const casadi::Function f = symbolic::step_function(*model, 0.05, c.substeps);
  const StateColumns columns = state_columns(c.tier);
  const std::array<std::size_t, 4> wheels = {state_column::kOmegaW0, state_column::kOmegaW0 + 1,
                                             state_column::kOmegaW0 + 2,
                                             state_column::kOmegaW0 + 3};
  // Only L2 takes the wheel speeds as a third argument and returns them as a second output.
  const bool holds_wheels = c.tier == Tier::L2_DoubleTrack;
  // Forwards, slowly in reverse, and turning across pi.
  const std::array<std::array<double, 5>, 3> starts = {
      {{0.3, -0.2, 0.4, 4.0, 0.1}, {0.0, 0.0, -1.0, -0.6, -0.3}, {1.0, 1.0, 3.13, 3.0, 0.3}}};
  for (const auto& start : starts) {
    VehicleState s = initial_state(*model, start[0], start[1], start[2], start[3]);
    // The yaw rate makes the third start cross pi: 3.13 plus about 1 rad/s * 0.05 s is near 3.18,
    // past 3.1416, so the wrapping of the heading is compared too.
    s.rates.z = 1.0;
    const DriveInput u{start[4], 1.5};
    // The arguments hold copies of the state before the step. They must be built before
    // model->step, which overwrites s with the values the graph is checked against.
    std::vector<casadi::DM> args = {casadi::DM(columns_of(s, columns.index, columns.count)),
                                    casadi::DM(std::vector<double>{u.steer_cmd, u.accel_cmd})};
    if (holds_wheels) args.push_back(casadi::DM(columns_of(s, wheels.data(), wheels.size())));
    const std::vector<casadi::DM> out = f(args);
    model->step(s, u, 0.05, c.substeps, nullptr);
    // nonzeros() lists the stored entries, so entry i is column i only for a dense output; a
    // stored 0.0 is still listed.
    const std::vector<double> x_next = out[0].nonzeros();
    for (std::size_t i = 0; i < columns.count; ++i) {
      EXPECT_EQ(bits_of(x_next[i]), bits_of(column(s, columns.index[i])))
          << "column " << columns.index[i] << ": " << x_next[i] << " against "
          << column(s, columns.index[i]);
    }
    if (holds_wheels) {
      const std::vector<double> omega_next = out[1].nonzeros();
      for (std::size_t w = 0; w < wheels.size(); ++w) {
        EXPECT_EQ(bits_of(omega_next[w]), bits_of(s.omega_w[w])) << "wheel " << w;
      }
    }
  }
}

// Each tier runs under both revisions, and the R2 cases use several substeps, so the graph's
// repeated inner step is covered as well.
INSTANTIATE_TEST_SUITE_P(Tiers, SymbolicStep,
                         ::testing::Values(Case{Tier::L1_Bicycle, Revision::kR1, 1},
                                           Case{Tier::L1_Bicycle, Revision::kR2, 3},
                                           Case{Tier::L2_DoubleTrack, Revision::kR1, 1},
                                           Case{Tier::L2_DoubleTrack, Revision::kR2, 2}));

// L0 is refused for its tier. L1 does have a graph, so its two refusals can only come from the
// zero step length and the zero substep count.
TEST(SymbolicFunctions, RefuseWhatHasNoGraph) {
  const auto l0 = VehicleModel::create(Tier::L0_Kinematic, VehicleParams{});
  const auto l1 = VehicleModel::create(Tier::L1_Bicycle, VehicleParams{});
  EXPECT_THROW(symbolic::step_function(*l0, 0.05), std::invalid_argument);
  EXPECT_THROW(symbolic::dynamics_function(*l0), std::invalid_argument);
  EXPECT_THROW(symbolic::step_function(*l1, 0.0), std::invalid_argument);
  EXPECT_THROW(symbolic::step_function(*l1, 0.05, 0), std::invalid_argument);
}

}  // namespace
}  // namespace velqo
