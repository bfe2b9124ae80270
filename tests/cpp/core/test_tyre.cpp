#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "velqo/load_transfer.hpp"
#include "velqo/tyre.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

MfLite front_tyre() { return make_mf_lite(TyreCoefficients{}, 210.0, 8.58); }

TEST(MfLite, StiffnessIsRecoveredAtTheNominalLoad) {
  const MfLite t = front_tyre();
  EXPECT_NEAR(cornering_stiffness_at_load(t, t.fz_nom), 210.0, 1e-12);
  EXPECT_EQ(mf_lite_fy(t, 0.0, t.fz_nom), 0.0);
  // At a slip of 1e-5 the curve is still linear: the force is close to -0.0021, opposite in sign
  // to the slip.
  EXPECT_NEAR(mf_lite_fy(t, 1e-5, t.fz_nom), -210.0 * 1e-5, 1e-9);
}

TEST(MfLite, LateralForceIsOddAndPeaks) {
  const MfLite t = front_tyre();
  double peak = 0.0;
  for (double alpha = 0.01; alpha < 1.0; alpha += 0.01) {
    const double fy = mf_lite_fy(t, alpha, t.fz_nom);
    EXPECT_EQ(mf_lite_fy(t, -alpha, t.fz_nom), -fy) << alpha;
    EXPECT_LT(fy, 0.0);
    peak = std::fmax(peak, -fy);
  }
  EXPECT_LE(peak, peak_lateral_force(t, t.fz_nom));
  EXPECT_GT(peak, 0.99 * peak_lateral_force(t, t.fz_nom));  // a real peak is reached
  EXPECT_LT(-mf_lite_fy(t, 0.99, t.fz_nom), peak);          // and a falling branch after it
}

TEST(MfLite, LoadSensitivityAndEmptyLoads) {
  const MfLite t = front_tyre();
  EXPECT_NEAR(peak_lateral_force(t, t.fz_nom), t.mu_y0 * t.fz_nom, 1e-12);
  EXPECT_LT(peak_lateral_force(t, 2.0 * t.fz_nom), 2.0 * t.mu_y0 * t.fz_nom);
  for (double fz : {0.0, -5.0}) {
    EXPECT_EQ(peak_lateral_force(t, fz), 0.0);
    EXPECT_EQ(peak_longitudinal_force(t, fz), 0.0);
    EXPECT_EQ(cornering_stiffness_at_load(t, fz), 0.0);
    EXPECT_EQ(mf_lite_fy(t, 0.1, fz), 0.0);
  }
  // A NaN load must not be taken for an empty one, which would hide it behind a zero force.
  EXPECT_TRUE(std::isnan(peak_lateral_force(t, kNaN)));
  EXPECT_TRUE(std::isnan(mf_lite_fy(t, kNaN, t.fz_nom)));
}

// The published outputs are the formulas as written: the peak
// (mu fz_nom^k_mu) fz^(1 - k_mu), 0 at or below zero load, and -peak shape.
TEST(MfLite, PublishedFormulasKeepTheirBits) {
  const MfLite t = front_tyre();
  for (const double fz : {8.58, 3.0, 17.2, 1e-300, 0.0, -0.0, -2.0, kNaN}) {
    const double lat =
        fz <= 0.0 ? 0.0 : (t.mu_y0 * std::pow(t.fz_nom, t.k_mu)) * std::pow(fz, 1.0 - t.k_mu);
    const double lon =
        fz <= 0.0 ? 0.0 : (t.mu_x0 * std::pow(t.fz_nom, t.k_mu)) * std::pow(fz, 1.0 - t.k_mu);
    const auto same = [](double a, double b) {
      return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
    };
    EXPECT_TRUE(same(peak_lateral_force(t, fz), lat)) << fz;
    EXPECT_TRUE(same(peak_longitudinal_force(t, fz), lon)) << fz;
    for (const double alpha : {0.0, 0.03, -0.4, 1.2}) {
      EXPECT_TRUE(same(mf_lite_fy(t, alpha, fz), -lat * mf_shape(t.b, t.c, t.e, alpha))) << fz;
    }
  }
}

// What L2 evaluates is the public function: an undriven wheel inside its
// ellipse delivers mf_lite_fy of its axle's tyre (built for the static load
// of one tyre, half the axle stiffness) at its lagged slip angle and load.
TEST(MfLite, DoubleTrackTierEvaluatesThePublicFunction) {
  const VehicleParams p;  // rear-wheel drive: the front axle is undriven
  const auto model = VehicleModel::create(Tier::L2_DoubleTrack, p);
  const WheelLoads statics = static_loads(p);
  const MfLite front = make_mf_lite(p.tyre_front, 0.5 * p.c_alpha_f, statics.fz[kFrontLeft]);
  VehicleState s;
  s.vel_body.x = 4.0;
  StepDiagnostics d;
  for (int i = 0; i < 300; ++i) model->step(s, DriveInput{0.15, 1.0}, 0.001, &d);
  for (const WheelIndex w : {kFrontLeft, kFrontRight}) {
    ASSERT_FALSE(d.tyre_saturated[w]);
    ASSERT_NE(d.fy[w], 0.0);
    EXPECT_EQ(d.fy[w], mf_lite_fy(front, s.alpha_lag[w], d.fz[w])) << w;
  }
}

TEST(MfLite, DefaultTyreHasNoStiffness) {
  const MfLite t;
  EXPECT_EQ(mf_lite_fy(t, 0.3, 10.0), 0.0);
  EXPECT_EQ(cornering_stiffness_at_load(t, 10.0), 0.0);
}

TEST(FrictionEllipse, Cases) {
  // In the first case 6/5 and 8/5 combine to a use of 2, so both forces are halved to 3 and 4. A
  // limit of zero or less leaves no force, and counts as saturated only if something was demanded.
  const struct {
    double fx, fy, fx_max, fy_max;
    double out_fx, out_fy;
    bool saturated;
  } cases[] = {
      {6, 8, 5, 5, 3, 4, true},   {3, 4, 5, 5, 3, 4, false},  // exactly on the ellipse is inside
      {1, 0, 0, 5, 0, 0, true},   {0, 0, 0, 0, 0, 0, false},
      {0, -2, 5, -1, 0, 0, true}, {-4, 0, 2, 5, -2, 0, true},
  };
  for (const auto& c : cases) {
    const CombinedForce f = friction_ellipse(c.fx, c.fy, c.fx_max, c.fy_max);
    EXPECT_EQ(f.fx, c.out_fx) << c.fx << "," << c.fy;
    EXPECT_EQ(f.fy, c.out_fy) << c.fx << "," << c.fy;
    EXPECT_EQ(f.saturated, c.saturated) << c.fx << "," << c.fy;
  }
  // A spent limit wins over a NaN demand and gives zero; with limits left, the NaN passes through.
  // Both are flagged.
  const CombinedForce nan_spent = friction_ellipse(kNaN, 0.0, 0.0, 1.0);
  EXPECT_TRUE(nan_spent.saturated);
  EXPECT_EQ(nan_spent.fx, 0.0);
  const CombinedForce nan_demand = friction_ellipse(kNaN, 1.0, 1.0, 1.0);
  EXPECT_TRUE(nan_demand.saturated);
  EXPECT_TRUE(std::isnan(nan_demand.fx));
}

}  // namespace
}  // namespace velqo
