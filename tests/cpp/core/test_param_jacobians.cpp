// VehicleModel::linearize_params_many: the numbering of the parameters
// against the table, the derivatives with respect to parameters against
// central differences of the step in every tier, revision, tyre model and
// maths mode that has them, A and B unchanged by carrying parameters, and
// the refusals.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "model_test_support.hpp"
#include "velqo/param_numbers.hpp"
#include "velqo/params_table.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

// Every numeric row of the table, tyre coefficients as "tyre_front.mu_y0",
// has its own number, and the number finds that very field.
TEST(ParamNumbers, NumberEveryNumericFieldOfTheTableOnce) {
  VehicleParams p;
  std::vector<std::size_t> seen;
  const auto check = [&](const std::string& name, const double& field) {
    const std::size_t number = param_number(name);
    ASSERT_LT(number, kParamNumberCount) << name;
    EXPECT_EQ(&param_field(p, number), &field) << name;
    EXPECT_EQ(param_number_name(number), name);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), number), 0) << name;
    seen.push_back(number);
  };
  visit_params_fields(p, [&](const char* name, const auto& field) {
    using Field = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, double>) {
      check(name, field);
    } else if constexpr (std::is_same_v<Field, TyreCoefficients>) {
      visit_tyre_fields(field, [&](const char* coefficient, const double& value) {
        check(std::string(name) + "." + coefficient, value);
      });
    }
  });
  EXPECT_EQ(seen.size(), kParamNumberCount);
  std::size_t visited = 0;
  for_each_number(p, p, [&](const double&, const double&) { ++visited; });
  EXPECT_EQ(visited, kParamNumberCount);
  for (const char* name : {"layout", "provenance", "tyre_front", "tyre_front.", "wheelbase", ""}) {
    EXPECT_EQ(param_number(name), kParamNumberCount) << name;
  }
}

struct Case {
  Tier tier;
  Revision revision;
  Tyres tyres;
  Maths maths;
};

std::unique_ptr<VehicleModel> make(const Case& c, const VehicleParams& p) {
  return VehicleModel::create(c.tier, p, Integrator::kRK4, c.maths, c.revision, c.tyres);
}

// The tier's columns of one step from s.
std::vector<double> stepped(const VehicleModel& model, VehicleState s, const DriveInput& u,
                            double dt) {
  model.step_many(&s, &u, 1, dt, nullptr);
  double row[kStateFieldCount];
  write_state_row(s, row);
  const StateColumns columns = state_columns(model.tier());
  std::vector<double> out;
  for (std::size_t i = 0; i < columns.count; ++i) out.push_back(row[columns.index[i]]);
  return out;
}

// Smooth states: above R2's band and R1's floor, no clamp active, cornering
// at moderate slip (MF-lite below its peak).
std::vector<VehicleState> smooth_states() {
  std::vector<VehicleState> states;
  for (const double vx : {1.6, 3.0, 6.5}) {
    VehicleState s;
    s.vel_body = {vx, 0.08 - 0.03 * vx, 0.0};
    s.rates.z = 0.5 - 0.1 * vx;
    s.pos = {1.0, -2.0, 0.0};
    s.yaw = 0.7 * vx;
    // L2: the charge inside its bounds, the wheels rolling, the servo moving.
    s.soc = 0.6;
    for (double& omega : s.omega_w) omega = vx / VehicleParams{}.wheel_radius;
    s.steer = 0.05;
    s.steer_rate = 0.3;
    states.push_back(s);
  }
  return states;
}

const char* const kNames[] = {"c_alpha_f",
                              "c_alpha_r",
                              "izz",
                              "mass",
                              "lf",
                              "lr",
                              "mu_clip",
                              "tyre_front.mu_y0",
                              "drag_coeff",
                              "tyre_rear.shape_c",
                              "v_eps",
                              "steer_max",
                              "h_cog",
                              "c_kappa",
                              "tyre_rear.k_mu",
                              "steer_bandwidth",
                              "pack_internal_resistance",
                              "track_front"};

// P against central differences of the step in each parameter, for
// eighteen parameters (five chunks), with substeps: relative to the
// column's size.
TEST(ParamJacobians, MatchCentralDifferencesOfTheStep) {
  std::vector<Case> cases;
  for (const Maths maths : {Maths::kCLibrary, Maths::kPortable}) {
    for (const Revision revision : {Revision::kR1, Revision::kR2}) {
      cases.push_back({Tier::L0_Kinematic, revision, Tyres::kLinear, maths});
      cases.push_back({Tier::L1_Bicycle, revision, Tyres::kLinear, maths});
      cases.push_back({Tier::L1_Bicycle, revision, Tyres::kMfLite, maths});
      cases.push_back({Tier::L2_DoubleTrack, revision, Tyres::kMfLite, maths});
    }
  }
  std::vector<std::size_t> numbers;
  for (const char* name : kNames) numbers.push_back(param_number(name));
  const std::size_t k = numbers.size();
  const double dt = 0.02;
  const DriveInput u{0.12, 1.5};
  for (const Case& c : cases) {
    const VehicleParams p;
    const auto model = make(c, p);
    const std::size_t n = model->state_dimension();
    for (const VehicleState& s : smooth_states()) {
      std::vector<double> a(n * n), b(n * 2), jp(n * k);
      ParamJacobianRows rows{&s, &u, 1, dt, 2, numbers.data(), k};
      rows.a = a.data();
      rows.b = b.data();
      rows.p = jp.data();
      ASSERT_EQ(model->linearize_params_many(rows), nullptr);
      for (std::size_t j = 0; j < k; ++j) {
        const double value = param_field(p, numbers[j]);
        const double h = 1e-6 * std::max(1.0, std::fabs(value));
        VehicleParams up = p;
        VehicleParams down = p;
        param_field(up, numbers[j]) = value + h;
        param_field(down, numbers[j]) = value - h;
        // Two substeps of dt / 2: the derivative's own chain of substeps.
        const auto end = [&](const VehicleParams& q) {
          const auto m = make(c, q);
          VehicleState half = s;
          m->step_many(&half, &u, 1, dt / 2, nullptr);
          return stepped(*m, half, u, dt / 2);
        };
        const std::vector<double> hi = end(up);
        const std::vector<double> lo = end(down);
        for (std::size_t i = 0; i < n; ++i) {
          const double fd = (hi[i] - lo[i]) / (2.0 * h);
          EXPECT_NEAR(jp[i * k + j], fd, 1e-6 * std::max(1.0, std::fabs(fd)))
              << to_string(c.tier) << " R" << static_cast<int>(c.revision) + 1 << " "
              << to_string(c.tyres) << " maths " << static_cast<int>(c.maths) << " vx "
              << s.vel_body.x << " " << kNames[j] << " row " << i;
        }
      }
    }
  }
}

// Carrying parameters leaves A, B, C and D the plain Jacobians' values: a
// constant parameter adds a product with a zero derivative, which may turn
// a -0 into +0 and changes nothing else.
TEST(ParamJacobians, LeaveTheStateJacobiansBits) {
  const VehicleParams p;
  const std::size_t numbers[] = {param_number("izz"), param_number("c_alpha_r")};
  const Output outputs[] = {Output::kAy, Output::kSlipAngles, Output::kFrictionUse};
  for (const Revision revision : {Revision::kR1, Revision::kR2}) {
    const auto model =
        VehicleModel::create(Tier::L1_Bicycle, p, Integrator::kRK4, Maths::kPortable, revision);
    const std::vector<VehicleState> states = smooth_states();
    const std::vector<DriveInput> inputs(states.size(), DriveInput{-0.1, 2.0});
    const std::size_t count = states.size();
    std::vector<double> a(count * 36), b(count * 12), c(count * 5 * 6), d(count * 5 * 2);
    std::vector<double> a2 = a, b2 = b, c2 = c, d2 = d, jp(count * 12), q(count * 5 * 2);
    ASSERT_EQ(model->linearize_outputs_many(states.data(), inputs.data(), count, 0.01, outputs, 3,
                                            a.data(), b.data(), c.data(), d.data()),
              nullptr);
    const ParamJacobianRows rows{
        states.data(), inputs.data(), count,     0.01,      1,         numbers, 2, outputs, 3, 0,
        a2.data(),     b2.data(),     c2.data(), d2.data(), jp.data(), q.data()};
    ASSERT_EQ(model->linearize_params_many(rows), nullptr);
    const auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] != y[i]) return false;
      }
      return true;
    };
    EXPECT_TRUE(same(a, a2));
    EXPECT_TRUE(same(b, b2));
    EXPECT_TRUE(same(c, c2));
    EXPECT_TRUE(same(d, d2));
  }
}

TEST(ParamJacobians, RefuseWritingNothing) {
  const VehicleParams p;
  const VehicleState s = smooth_states()[0];
  const DriveInput u{0.0, 0.0};
  std::vector<double> a(36, -1.0), b(12, -1.0), jp(12, -1.0);
  const Output ay = Output::kAy;
  const auto refusal = [&](Tier tier, std::vector<std::size_t> numbers) {
    const auto model = VehicleModel::create(tier, p);
    ParamJacobianRows rows{&s, &u, 1, 0.01, 1, numbers.data(), numbers.size()};
    rows.outputs = tier == Tier::L0_Kinematic ? &ay : nullptr;
    rows.output_count = tier == Tier::L0_Kinematic ? 1 : 0;
    rows.a = a.data();
    rows.b = b.data();
    rows.p = jp.data();
    return model->linearize_params_many(rows);
  };
  EXPECT_NE(refusal(Tier::L1_Bicycle, {param_number("izz"), param_number("izz")}), nullptr);
  EXPECT_NE(refusal(Tier::L1_Bicycle, {kParamNumberCount}), nullptr);
  EXPECT_NE(refusal(Tier::L0_Kinematic, {param_number("izz")}), nullptr);  // L0 has no ay
  for (const double v : a) EXPECT_EQ(v, -1.0);
  for (const double v : jp) EXPECT_EQ(v, -1.0);
}

// A row that is not finite is NaN in P; the others are computed.
TEST(ParamJacobians, FillNotFiniteRowsWithNotANumber) {
  const auto model = VehicleModel::create(Tier::L1_Bicycle, VehicleParams{});
  std::vector<VehicleState> states = smooth_states();
  states[1].vel_body.y = std::nan("");
  const std::vector<DriveInput> inputs(states.size(), DriveInput{0.0, 0.0});
  const std::size_t numbers[] = {param_number("mass")};
  std::vector<double> a(states.size() * 36), b(states.size() * 12), jp(states.size() * 6);
  ParamJacobianRows rows{states.data(), inputs.data(), states.size(), 0.01, 1, numbers, 1};
  rows.a = a.data();
  rows.b = b.data();
  rows.p = jp.data();
  ASSERT_EQ(model->linearize_params_many(rows), nullptr);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(std::isfinite(jp[i]));
    EXPECT_TRUE(std::isnan(jp[6 + i]));
    EXPECT_TRUE(std::isfinite(jp[12 + i]));
  }
}

}  // namespace
}  // namespace velqo
