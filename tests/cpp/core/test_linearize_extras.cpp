// The core's continuous-time rates, the outputs' Jacobians and the kink flag:
// what Python cannot see (null Jacobian arrays, a refusal that writes
// nothing, the rates' value bits). Agreement with differences is checked in
// Python (tests/python/test_derivatives.py).
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "model_test_support.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

VehicleState cornering() {
  VehicleState s;
  s.vel_body = {3.0, 0.2, 0.0};
  s.rates.z = 0.4;
  s.soc = 0.8;
  return s;
}

// The rates alone are the bits of the rates beside the Jacobians, for every
// tier and maths mode.
TEST(LinearizeContinuous, RatesWithoutJacobiansAreTheSameBits) {
  const DriveInput u{0.1, 1.0};
  const VehicleState s = cornering();
  for (const Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    for (const Maths maths : {Maths::kCLibrary, Maths::kPortable}) {
      const auto model = VehicleModel::create(tier, VehicleParams(), Integrator::kRK4, maths);
      const std::size_t n = model->state_dimension();
      std::vector<double> alone(n), rates(n), a(n * n), b(n * 2);
      ASSERT_EQ(model->linearize_continuous_many(&s, &u, 1, alone.data(), nullptr, nullptr),
                nullptr);
      ASSERT_EQ(model->linearize_continuous_many(&s, &u, 1, rates.data(), a.data(), b.data()),
                nullptr);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(test::bits_of(alone[i]), test::bits_of(rates[i])) << i;
        EXPECT_TRUE(std::isfinite(rates[i]));
      }
    }
  }
}

TEST(LinearizeOutputs, AnOutputTheTierLacksIsRefusedAndNothingWritten) {
  const auto model = VehicleModel::create(Tier::L2_DoubleTrack, VehicleParams());
  const VehicleState s = cornering();
  const DriveInput u{0.1, 1.0};
  const std::array<Output, 2> outputs = {Output::kAx, Output::kFrictionUse};
  std::vector<double> a(13 * 13, -1.0), b(13 * 2, -1.0), c(13 * 2, -1.0), d(2 * 2, -1.0);
  EXPECT_NE(model->linearize_outputs_many(&s, &u, 1, 0.01, outputs.data(), outputs.size(), a.data(),
                                          b.data(), c.data(), d.data()),
            nullptr);
  for (const double v : a) EXPECT_EQ(v, -1.0);
  for (const double v : c) EXPECT_EQ(v, -1.0);
}

TEST(AtKink, FlagsTheFloorAndTheBoundsOnly) {
  const VehicleParams p;
  const auto r1 = VehicleModel::create(Tier::L1_Bicycle, p);
  const auto r2 =
      VehicleModel::create(Tier::L1_Bicycle, p, Integrator::kRK4, Maths::kCLibrary, Revision::kR2);
  VehicleState rest;
  const DriveInput coast{0.0, 0.5};
  EXPECT_TRUE(r1->at_kink(rest, coast));
  EXPECT_FALSE(r2->at_kink(rest, coast));
  EXPECT_FALSE(r1->at_kink(cornering(), coast));
  EXPECT_TRUE(r1->at_kink(cornering(), DriveInput{p.steer_max, 0.5}));
  EXPECT_TRUE(r1->at_kink(cornering(), DriveInput{0.0, -p.decel_max}));
  // The reverse limit is R2's alone.
  VehicleState reversing;
  reversing.vel_body.x = -p.v_max;
  EXPECT_FALSE(r1->at_kink(reversing, coast));
  EXPECT_TRUE(r2->at_kink(reversing, coast));
}

}  // namespace
}  // namespace velqo
