// Per-car parameters: every row of a ParamArray steps and linearises bit for
// bit as a model created with that row's parameters, in every tier, maths
// mode, revision, tyre model and integrator; rows are validated once, when
// the array is made.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_test_support.hpp"
#include "velqo/param_array.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

using test::diagnostics_difference;
using test::first_difference;

// One pairing of tier and tyre model that both the stepping suite and the linearisation test run,
// so an entry added to the table below extends the two together.
struct Configuration {
  Tier tier;
  Tyres tyres;
};

// L1 is listed with both tyre models, L0 with the linear one and L2 with MF-lite. The suite
// multiplies these four by two maths modes, two revisions, two integrators and two substep counts,
// which makes 64 cases.
constexpr Configuration kConfigurations[] = {
    {Tier::L0_Kinematic, Tyres::kLinear},
    {Tier::L1_Bicycle, Tyres::kLinear},
    {Tier::L1_Bicycle, Tyres::kMfLite},
    {Tier::L2_DoubleTrack, Tyres::kMfLite},
};

// Twelve cars, rows 4 to 7 alike (one shared model), the others each their
// own mass, friction, stiffness and steering travel.
std::vector<VehicleParams> cars() {
  std::vector<VehicleParams> rows(12);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows 4 to 7 all take k = 4, so each has mass 3.4, while row 3 has 3.3 and row 8 jumps to
    // 3.8. The jump keeps the later rows distinct from the shared ones.
    const double k = (i >= 4 && i < 8) ? 4.0 : static_cast<double>(i);
    rows[i].mass = 3.0 + 0.1 * k;
    rows[i].tyre_front.mu_y0 = 0.8 + 0.05 * k;
    rows[i].tyre_rear.mu_y0 = 0.85 + 0.05 * k;
    rows[i].c_alpha_f = 380.0 + 10.0 * k;
    rows[i].mu_clip = 0.9 + 0.03 * k;
    rows[i].steer_max = 0.3 + 0.01 * k;
    rows[i].lf = 0.15 + 0.002 * k;
  }
  return rows;
}

// Cars in a turn under throttle, each a little different.
void drive(std::size_t n, std::vector<VehicleState>& states, std::vector<DriveInput>& inputs) {
  // Assigning fresh values first leaves every field not set below at its default, whatever the
  // vectors held before.
  states.assign(n, VehicleState{});
  inputs.assign(n, DriveInput{});
  for (std::size_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    // Forward speed runs from 2.0 in row 0 to 6.4 in row 11, and the lateral speed changes sign at
    // row 4.
    states[i].vel_body = {2.0 + 0.4 * k, 0.05 * k - 0.2, 0.0};
    states[i].rates.z = 0.3 - 0.05 * k;
    states[i].yaw = 0.2 * k - 1.0;
    // The wheel speeds are tied to the forward speed, for example 2.0 / 0.05 = 40 in row 0, rather
    // than left at their default.
    for (double& w : states[i].omega_w) w = states[i].vel_body.x / 0.05;
    // The steering command falls from 0.35 to -0.31. Row 0 asks for more than the 0.3 of travel
    // that cars() gives it. The second input falls from 6.0 through zero at row 4 to -10.5 at row
    // 11, so both signs are exercised.
    inputs[i] = {0.35 - 0.06 * k, 6.0 - 1.5 * k};
  }
}

class ParamArraySteps : public ::testing::TestWithParam<
                            std::tuple<Configuration, Maths, Revision, Integrator, std::size_t>> {};

// Two copies of the same start are advanced side by side, one by the array's models in a single
// call, the other row by row with a model created from that row's parameters. Any difference in
// bits at the end fails.
TEST_P(ParamArraySteps, EveryRowAsItsOwnModel) {
  const auto [configuration, maths, revision, integrator, substeps] = GetParam();
  const std::vector<VehicleParams> rows = cars();
  const ParamArray array(rows);
  // This model carries default parameters and serves only to name the configuration. The
  // parameters of each car must come from the array's rows.
  const auto like = VehicleModel::create(configuration.tier, VehicleParams{}, integrator, maths,
                                         revision, configuration.tyres);
  const std::shared_ptr<const RowModels> models = array.models_like(*like);
  ASSERT_EQ(models->size(), rows.size());
  EXPECT_EQ(models.get(), array.models_like(*like).get()) << "built once per configuration";

  std::vector<VehicleState> states;
  std::vector<DriveInput> inputs;
  drive(rows.size(), states, inputs);
  std::vector<VehicleState> expected = states;
  std::vector<StepDiagnostics> records(rows.size());
  std::vector<StepDiagnostics> expected_records(rows.size());
  // Each step starts from the previous step's result on both sides, so an early difference is
  // carried forward instead of being hidden by a reset.
  for (int step = 0; step < 20; ++step) {
    // From row 1: a slice that starts inside the array.
    models->step_many(1, states.data() + 1, inputs.data() + 1, rows.size() - 1, 0.01, substeps,
                      records.data() + 1);
    for (std::size_t i = 1; i < rows.size(); ++i) {
      // Building the model anew in every step means that nothing but expected[i] carries over from
      // one step to the next.
      const auto own = VehicleModel::create(configuration.tier, rows[i], integrator, maths,
                                            revision, configuration.tyres);
      own->step(expected[i], inputs[i], 0.01, substeps, &expected_records[i]);
    }
  }
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // The helper returns -1 when it finds no difference. The records are overwritten in each step,
    // so the comparison after it covers the last step's diagnostics.
    EXPECT_EQ(first_difference(states[i], expected[i]), -1) << "row " << i;
    EXPECT_EQ(diagnostics_difference(records[i], expected_records[i]), "") << "row " << i;
  }
  EXPECT_NE(first_difference(states[2], states[3]), -1) << "the rows' parameters are read";
}

INSTANTIATE_TEST_SUITE_P(Configurations, ParamArraySteps,
                         ::testing::Combine(::testing::ValuesIn(kConfigurations),
                                            ::testing::Values(Maths::kCLibrary, Maths::kPortable),
                                            ::testing::Values(Revision::kR1, Revision::kR2),
                                            ::testing::Values(Integrator::kRK4,
                                                              Integrator::kSemiImplicitEuler),
                                            ::testing::Values(std::size_t{1}, std::size_t{3})));

TEST(ParamArray, LinearizesEveryRowAsItsOwnModel) {
  const std::vector<VehicleParams> rows = cars();
  const ParamArray array(rows);
  std::vector<VehicleState> states;
  std::vector<DriveInput> inputs;
  drive(rows.size(), states, inputs);
  const Output outputs[] = {Output::kAy, Output::kSlipAngles};
  for (const Configuration configuration : kConfigurations) {
    // L0 has no outputs to differentiate.
    const std::size_t output_count = configuration.tier == Tier::L0_Kinematic ? 0 : 2;
    for (const Maths maths : {Maths::kCLibrary, Maths::kPortable}) {
      const auto like = VehicleModel::create(configuration.tier, VehicleParams{}, Integrator::kRK4,
                                             maths, Revision::kR1, configuration.tyres);
      const std::size_t n = like->state_dimension();
      // The total width of the requested outputs, which is the number of rows in C and D for one
      // car. It stays 0 for L0.
      std::size_t m = 0;
      for (std::size_t k = 0; k < output_count; ++k)
        m += output_width(configuration.tier, outputs[k]);
      // Each car's block follows the previous one without a gap. With the six states of L1, the A
      // of row 2 starts at 2 * 36 = 72.
      std::vector<double> a(rows.size() * n * n), b(rows.size() * n * 2);
      std::vector<double> c(rows.size() * m * n), d(rows.size() * m * 2);
      const auto models = array.models_like(*like);
      ASSERT_EQ(models->linearize_outputs_many(0, states.data(), inputs.data(), rows.size(), 0.01,
                                               outputs, output_count, a.data(), b.data(), c.data(),
                                               d.data(), 2),
                nullptr);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto own = VehicleModel::create(configuration.tier, rows[i], Integrator::kRK4, maths,
                                              Revision::kR1, configuration.tyres);
        std::vector<double> ea(n * n), eb(n * 2), ec(m * n), ed(m * 2);
        own->linearize_outputs_many(&states[i], &inputs[i], 1, 0.01, outputs, output_count,
                                    ea.data(), eb.data(), ec.data(), ed.data(), 2);
        // Comparing bytes is stricter than comparing values, since it tells -0 from +0 and accepts
        // a NaN only with the same bits.
        EXPECT_EQ(std::memcmp(ea.data(), &a[i * n * n], n * n * sizeof(double)), 0) << i;
        EXPECT_EQ(std::memcmp(eb.data(), &b[i * n * 2], n * 2 * sizeof(double)), 0) << i;
        // With no outputs c and d are empty, and even forming the address of their first element
        // would index past the end.
        if (m > 0) {
          EXPECT_EQ(std::memcmp(ec.data(), &c[i * m * n], m * n * sizeof(double)), 0) << i;
          EXPECT_EQ(std::memcmp(ed.data(), &d[i * m * 2], m * 2 * sizeof(double)), 0) << i;
        }
      }
    }
  }
}

TEST(ParamArray, RefusesTheFirstBadRowOnce) {
  std::vector<VehicleParams> rows = cars();
  // Two rows are spoiled under different rules, so the reported row and message show which one was
  // found first.
  rows[7].mass = -1.0;
  rows[9].izz = 0.0;
  // 99 lies outside the twelve rows, so reading 7 afterwards proves that the call wrote the index.
  std::size_t row = 99;
  EXPECT_STREQ(ParamArray::first_refusal(rows, &row), "mass must be positive [kg]");
  EXPECT_EQ(row, 7u);
  // The exception is caught by hand because its text matters too: the constructor puts the row
  // number before the reason that first_refusal gives.
  try {
    const ParamArray refused(rows);
    FAIL() << "a bad row was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "row 7: mass must be positive [kg]");
  }
  // An array without any rows is refused as well, with the same exception type.
  EXPECT_THROW(ParamArray(std::vector<VehicleParams>{}), std::invalid_argument);
}

}  // namespace
}  // namespace velqo
