// The factory, and the contract every tier the factory builds must keep.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_test_support.hpp"
#include "models_internal.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {
namespace {

using test::make;
using test::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every tier the factory builds, with its state dimension.
struct TierCase {
  Tier tier;
  std::size_t dimension;
};
// The factory and contract tests both read this table. A tier that the factory starts to build
// must be added here, or BuildsTheTierAskedForOrRefuses fails.
constexpr TierCase kBuiltTiers[] = {
    {Tier::L0_Kinematic, 4},
    {Tier::L1_Bicycle, 6},
    {Tier::L2_DoubleTrack, 13},
};

// Compared in full with both the reason and the exception text, so any rewording in the factory
// has to be repeated here.
constexpr const char* kL3Message = "Tier L3_Extended is not implemented yet (CORE-16, P4).";
constexpr Maths kModes[] = {Maths::kCLibrary, Maths::kPortable};

// The rows that pair a refused tier with a zero mass expect the tier's message, which shows that
// the tier is judged first. Only the row with a tier that can be built gets as far as the mass.
TEST(Factory, RefusesTiersBeforeParameters) {
  VehicleParams bad;
  bad.mass = 0.0;
  const struct {
    Tier tier;
    const VehicleParams params;
    const char* message;
  } cases[] = {
      {Tier::L3_Extended, VehicleParams{}, kL3Message},
      {Tier::L3_Extended, bad, kL3Message},
      {static_cast<Tier>(4), VehicleParams{}, "Unknown tier."},
      {static_cast<Tier>(-1), bad, "Unknown tier."},
      {Tier::L1_Bicycle, bad, "mass must be positive [kg]"},
  };
  for (const auto& c : cases) {
    // Starting from a non-null text shows that a refusal overwrites the reason instead of leaving
    // the caller's old pointer.
    const char* reason = "stale";
    EXPECT_EQ(VehicleModel::try_create(c.tier, c.params, Integrator::kRK4, &reason), nullptr);
    EXPECT_STREQ(reason, c.message);
    // The reason is optional: with a null pointer the refusal is told by the null model alone.
    EXPECT_EQ(VehicleModel::try_create(c.tier, c.params, Integrator::kRK4, nullptr), nullptr);
    try {
      VehicleModel::create(c.tier, c.params);
      ADD_FAILURE() << "create did not throw for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Every value of the enumeration's underlying type either builds the tier it
// names or is refused with a reason; none is built as another tier.
TEST(Factory, BuildsTheTierAskedForOrRefuses) {
  // The range runs past both ends of the named tiers, so values below the first and above the last
  // are tried too.
  for (std::int32_t value = -2; value <= 8; ++value) {
    const Tier tier = static_cast<Tier>(value);
    const char* reason = "stale";
    auto model = VehicleModel::try_create(tier, VehicleParams{}, Integrator::kRK4, &reason);
    if (model) {
      EXPECT_EQ(model->tier(), tier) << value;
      EXPECT_EQ(reason, nullptr) << value;
    } else {
      // This has to stop the test, because building a std::string from a null pointer on the next
      // line is undefined.
      ASSERT_NE(reason, nullptr) << value;
      EXPECT_GT(std::string(reason).size(), 0U) << value;
    }
    bool listed = false;
    for (const TierCase& c : kBuiltTiers) listed = listed || c.tier == tier;
    // Checked in both directions: a listed tier must be built, and an unlisted one must not be.
    EXPECT_EQ(model != nullptr, listed) << value;
  }
}

// The tier is judged first, then the maths mode, then the parameters; the
// overloads without a mode build with the C library.
TEST(Factory, RefusesUnknownMathsAfterTheTierAndBeforeParameters) {
  VehicleParams bad;
  bad.mass = 0.0;
  const Maths unknown = static_cast<Maths>(2);
  // The first row has both a refused tier and an unknown mode and expects the tier's message. The
  // second has an unknown mode and a zero mass and expects the mode's. The last has a known mode,
  // so the mass is reached.
  const struct {
    Tier tier;
    Maths maths;
    const VehicleParams params;
    const char* message;
  } cases[] = {
      {Tier::L3_Extended, unknown, VehicleParams{}, kL3Message},
      {Tier::L1_Bicycle, unknown, bad, "Unknown maths mode."},
      {Tier::L2_DoubleTrack, static_cast<Maths>(-1), VehicleParams{}, "Unknown maths mode."},
      {Tier::L0_Kinematic, Maths::kPortable, bad, "mass must be positive [kg]"},
  };
  for (const auto& c : cases) {
    const char* reason = "stale";
    EXPECT_EQ(VehicleModel::try_create(c.tier, c.params, Integrator::kRK4, c.maths, &reason),
              nullptr);
    EXPECT_STREQ(reason, c.message);
    try {
      VehicleModel::create(c.tier, c.params, Integrator::kRK4, c.maths);
      ADD_FAILURE() << "create did not throw for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  for (const Maths maths : kModes) {
    const char* reason = "stale";
    auto model = VehicleModel::try_create(Tier::L1_Bicycle, VehicleParams{}, Integrator::kRK4,
                                          maths, &reason);
    // The model is dereferenced below, so a null one must end the test here.
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(reason, nullptr);
    EXPECT_EQ(model->maths(), maths);
    EXPECT_EQ(
        VehicleModel::create(Tier::L0_Kinematic, VehicleParams{}, Integrator::kRK4, maths)->maths(),
        maths);
  }
  EXPECT_EQ(VehicleModel::create(Tier::L2_DoubleTrack, VehicleParams{})->maths(), Maths::kCLibrary);
}

// The revision is judged after the maths mode and before the parameters; R1
// is the default, and every tier reports the revision it was built with.
TEST(Factory, RefusesAnUnknownRevisionAndReportsItsOwn) {
  VehicleParams bad;
  bad.mass = -1.0;
  for (const Revision unknown : {static_cast<Revision>(0), static_cast<Revision>(3)}) {
    const char* reason = "stale";
    // The mass is negative here as well, so getting the revision's message proves that the
    // revision is judged before the parameters.
    EXPECT_EQ(VehicleModel::try_create(Tier::L1_Bicycle, bad, Integrator::kRK4, Maths::kPortable,
                                       unknown, &reason),
              nullptr);
    EXPECT_STREQ(reason, "Unknown model revision.");
    // The parameters are valid in this call, so the unknown revision is the only thing left to
    // throw for.
    EXPECT_THROW(VehicleModel::create(Tier::L2_DoubleTrack, VehicleParams{}, Integrator::kRK4,
                                      Maths::kCLibrary, unknown),
                 std::invalid_argument);
  }
  for (const Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    EXPECT_EQ(VehicleModel::create(tier, VehicleParams{})->revision(), Revision::kR1);
    EXPECT_EQ(VehicleModel::create(tier, VehicleParams{}, Integrator::kRK4, Maths::kPortable,
                                   Revision::kR2)
                  ->revision(),
              Revision::kR2);
  }
  EXPECT_EQ(
      VehicleModel::try_create(Tier::L2_DoubleTrack, VehicleParams{}, Integrator::kRK4)->maths(),
      Maths::kCLibrary);
}

// The third row has both an unknown integrator and an unknown mode and expects the mode's message,
// which fixes their order. The first has an unknown integrator and a zero mass, so the integrator
// comes before the parameters.
TEST(Factory, RefusesUnknownIntegratorsAfterTheMathsAndBeforeParameters) {
  VehicleParams bad;
  bad.mass = 0.0;
  const char* const kMessage = "integrator must be RK4 or SemiImplicitEuler";
  const struct {
    Integrator integrator;
    Maths maths;
    const VehicleParams params;
    const char* message;
  } cases[] = {
      {static_cast<Integrator>(99), Maths::kPortable, bad, kMessage},
      {static_cast<Integrator>(-1), Maths::kCLibrary, VehicleParams{}, kMessage},
      {static_cast<Integrator>(2), static_cast<Maths>(2), VehicleParams{}, "Unknown maths mode."},
  };
  for (const auto& c : cases) {
    const char* reason = "stale";
    EXPECT_EQ(VehicleModel::try_create(Tier::L1_Bicycle, c.params, c.integrator, c.maths, &reason),
              nullptr);
    EXPECT_STREQ(reason, c.message);
    EXPECT_THROW(VehicleModel::create(Tier::L2_DoubleTrack, c.params, c.integrator, c.maths),
                 std::invalid_argument);
  }
}

// On success the reason is set to null, so a caller that reuses one pointer over several calls
// does not read an earlier refusal. Asking for the semi-implicit integrator also shows that the
// choice reaches the model.
TEST(Factory, AcceptanceClearsTheReason) {
  const char* reason = "stale";
  auto model = VehicleModel::try_create(Tier::L0_Kinematic, VehicleParams{},
                                        Integrator::kSemiImplicitEuler, &reason);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(reason, nullptr);
  EXPECT_EQ(model->integrator(), Integrator::kSemiImplicitEuler);
}

// Values outside the enumerations give "unknown" rather than a null pointer. The batch step tests
// build their case names from these texts, and GoogleTest accepts only letters, digits and
// underscores there, so a space or hyphen would break them.
TEST(Factory, Texts) {
  EXPECT_STREQ(to_string(Tier::L0_Kinematic), "L0_Kinematic");
  EXPECT_STREQ(to_string(Tier::L1_Bicycle), "L1_Bicycle");
  EXPECT_STREQ(to_string(Tier::L2_DoubleTrack), "L2_DoubleTrack");
  EXPECT_STREQ(to_string(Tier::L3_Extended), "L3_Extended");
  EXPECT_STREQ(to_string(static_cast<Tier>(9)), "unknown");
  EXPECT_STREQ(to_string(Integrator::kRK4), "rk4");
  EXPECT_STREQ(to_string(Integrator::kSemiImplicitEuler), "semi_implicit_euler");
  EXPECT_STREQ(to_string(static_cast<Integrator>(7)), "unknown");
  EXPECT_STREQ(to_string(Maths::kCLibrary), "c_library");
  EXPECT_STREQ(to_string(Maths::kPortable), "portable");
  EXPECT_STREQ(to_string(static_cast<Maths>(2)), "unknown");
}

TEST(Factory, ModelKeepsItsOwnCopyOfTheParameters) {
  VehicleParams p;
  auto model = make(Tier::L1_Bicycle, Integrator::kRK4, p);
  // Changed after the model was built: a model that held a reference to p would report 99 instead
  // of the default 3.5.
  p.mass = 99.0;
  EXPECT_EQ(model->params().mass, 3.5);
}

TEST(ResetDiagnostics, FollowsTheNaNConvention) {
  StepDiagnostics d;
  // Two flags are raised first, so the reset has to clear them and cannot pass on default values.
  d.steer_saturated = true;
  d.tyre_saturated[2] = true;
  internal::reset_diagnostics(d, Tier::L2_DoubleTrack);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    EXPECT_TRUE(std::isnan(d.alpha[i]) && std::isnan(d.kappa[i]) && std::isnan(d.fx[i]) &&
                std::isnan(d.fy[i]) && std::isnan(d.fz[i]));
    EXPECT_FALSE(d.tyre_saturated[i]);
  }
  for (double v :
       {d.alpha_front, d.alpha_rear, d.fy_front, d.fy_rear, d.fz_front, d.fz_rear, d.ax, d.ay,
        d.load_transfer_long, d.load_transfer_lat, d.drive_torque, d.pack_current}) {
    // NaN compares unequal to everything, itself included, so this needs isnan rather than
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_FALSE(d.steer_saturated || d.accel_saturated || d.speed_saturated || d.esc_saturated);
  EXPECT_EQ(d.tier, 2);
}

// The two modes compute the same physics: over 2 s of driving they part by no
// more than the last bits of their routines can explain.
TEST(MathsModes, AgreeClosely) {
  for (const TierCase& c : kBuiltTiers) {
    auto c_library = make(c.tier, Integrator::kRK4, VehicleParams{}, Maths::kCLibrary);
    auto portable = make(c.tier, Integrator::kRK4, VehicleParams{}, Maths::kPortable);
    VehicleState a;
    a.vel_body.x = 4.0;
    VehicleState b = a;
    for (int k = 0; k < 2000; ++k) {
      // The first 500 steps, 0.5 s, run straight; the other 1.5 s hold a steering command, so
      // lateral motion and yaw are compared as well.
      const DriveInput u{k < 500 ? 0.0 : 0.25, 1.0};
      c_library->step(a, u, 0.001, nullptr);
      portable->step(b, u, 0.001, nullptr);
    }
    // Reads the state as a plain run of doubles, which relies on VehicleState holding nothing but
    // doubles, without padding.
    const auto* x = reinterpret_cast<const double*>(&a);
    const auto* y = reinterpret_cast<const double*>(&b);
    for (std::size_t i = 0; i < kStateDoubleCount; ++i) {
      // The bound is absolute near zero and relative for large values: 1e-9 at x = 0, but 1.01e-7
      // at x = 100. A purely relative bound would demand exact equality where a state is zero.
      EXPECT_NEAR(x[i], y[i], 1e-9 * (1.0 + std::fabs(x[i])))
          << to_string(c.tier) << ", state double " << i;
    }
  }
}

// The contract suite: one parameterised set of checks over every tier, in
// every maths mode.
struct ContractCase {
  TierCase tier;
  Maths maths;
};

// Crosses the two modes with the three tiers, giving six cases. A tier added to kBuiltTiers joins
// the contract suite without further work.
std::vector<ContractCase> contract_cases() {
  std::vector<ContractCase> cases;
  for (const Maths maths : kModes) {
    for (const TierCase& tier : kBuiltTiers) cases.push_back({tier, maths});
  }
  return cases;
}

class ModelContract : public ::testing::TestWithParam<ContractCase> {
 protected:
  static Tier tier() { return GetParam().tier.tier; }
  // Inside the fixture this hides the make brought in by the using declaration above. Tests in the
  // suite therefore build in the case's maths mode without naming it; calling test::make directly
  // would bypass that.
  static std::unique_ptr<VehicleModel> make(Tier tier, Integrator integ = Integrator::kRK4,
                                            const VehicleParams& p = VehicleParams{}) {
    return test::make(tier, integ, p, GetParam().maths);
  }
  // wrap_to_pi in the case's maths mode.
  static double wrapped(double angle) {
    return GetParam().maths == Maths::kPortable ? kernels::wrap_to_pi<PortableMaths>(angle)
                                                : wrap_to_pi(angle);
  }
  // Sideways speed, yaw rate, yaw and steer are all non-zero, so the step has more than straight
  // driving to work on.
  static VehicleState moving_state() {
    VehicleState s;
    s.vel_body = {4.0, 0.3, 0.0};
    s.rates.z = 0.2;
    s.yaw = 0.4;
    s.steer = 0.05;
    return s;
  }
  static constexpr DriveInput kInput{0.2, 1.5};
};

TEST_P(ModelContract, ReportsItsTierDimensionAndMaths) {
  auto model = make(tier());
  EXPECT_EQ(model->tier(), tier());
  EXPECT_EQ(model->state_dimension(), GetParam().tier.dimension);
  EXPECT_EQ(model->maths(), GetParam().maths);
}

// Runs a and b differ only in whether diagnostics are asked for, while a and c are stepped alike.
// All three take turns on one model, so anything the model remembered from one step to the next
// could make them part.
TEST_P(ModelContract, DeterministicAndDiagnosticsDoNotChangeTheTrajectory) {
  for (Integrator integ : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    auto model = make(tier(), integ);
    VehicleState a = moving_state();
    VehicleState b = moving_state();
    VehicleState c = moving_state();
    StepDiagnostics d;
    for (int i = 0; i < 200; ++i) {
      model->step(a, kInput, 0.001, nullptr);
      model->step(b, kInput, 0.001, &d);
      model->step(c, kInput, 0.001, nullptr);
    }
    EXPECT_TRUE(same_bits(a, b)) << to_string(integ);
    EXPECT_TRUE(same_bits(a, c)) << to_string(integ);
    EXPECT_EQ(d.tier, static_cast<int>(tier()));
  }
}

// Only a difference is asked for, not its size. It guards against a model that accepts the
// integrator but steps the same way with either; the step of 0.01 is ten times the usual one here,
// which widens the gap.
TEST_P(ModelContract, IntegratorsDiffer) {
  VehicleState a = moving_state();
  VehicleState b = moving_state();
  make(tier(), Integrator::kRK4)->step(a, kInput, 0.01, nullptr);
  make(tier(), Integrator::kSemiImplicitEuler)->step(b, kInput, 0.01, nullptr);
  EXPECT_FALSE(same_bits(a, b));
}

// A step of zero length is not a no-op. Yaw is still wrapped, so 7.0 becomes about 0.717, and
// vertical speed and roll rate are set to zero, while position and pitch stay as they were.
TEST_P(ModelContract, ZeroStepKeepsPositionsAndWrapsYaw) {
  auto model = make(tier());
  VehicleState s = moving_state();
  s.yaw = 7.0;
  s.vel_body.z = 1.0;
  s.rates.x = 0.3;
  s.pitch = 0.1;
  s.pos.z = 2.0;
  model->step(s, DriveInput{}, 0.0, nullptr);
  EXPECT_EQ(s.pos.x, 0.0);
  // Compared exactly, so the expected value must come from the same maths mode as the model's.
  EXPECT_EQ(s.yaw, wrapped(7.0));
  EXPECT_EQ(s.vel_body.z, 0.0);
  EXPECT_EQ(s.rates.x, 0.0);
  EXPECT_EQ(s.pitch, 0.1);
  EXPECT_EQ(s.pos.z, 2.0);
}

TEST_P(ModelContract, NonFiniteInputsPropagateWithoutCrashing) {
  auto model = make(tier());
  const double inf = std::numeric_limits<double>::infinity();
  for (const DriveInput& u :
       {DriveInput{kNaN, 0.0}, DriveInput{0.0, kNaN}, DriveInput{inf, -inf}}) {
    VehicleState s = moving_state();
    StepDiagnostics d;
    model->step(s, u, 0.001, &d);
    // A NaN command counts as saturated just as an infinite one does. Either flag will do, because
    // the first two inputs spoil only one command each.
    EXPECT_TRUE(d.steer_saturated || d.accel_saturated);
  }
  // A NaN in the state or in the time step must come out in the position, so that a broken run
  // shows instead of looking like a plausible one.
  VehicleState s = moving_state();
  s.vel_body.x = kNaN;
  model->step(s, DriveInput{}, 0.001, nullptr);
  EXPECT_TRUE(std::isnan(s.pos.x));
  VehicleState t = moving_state();
  model->step(t, DriveInput{}, kNaN, nullptr);
  EXPECT_TRUE(std::isnan(t.pos.x));
}

// Where validation keeps an infinite value because it means "no limit", every
// tier still steps to finite states: through a launch, a turn and braking.
TEST_P(ModelContract, AcceptedInfiniteLimitsKeepStatesFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  // Pointers to members let one loop set each limit in turn. Only one is infinite at a time and
  // the others keep their defaults, so a failure can be traced to a single limit. With three
  // differentials this makes 33 runs per case.
  double VehicleParams::* const limits[] = {
      &VehicleParams::mu_clip,           &VehicleParams::accel_max,
      &VehicleParams::decel_max,         &VehicleParams::v_max,
      &VehicleParams::lsd_preload,       &VehicleParams::torque_stall,
      &VehicleParams::omega_free,        &VehicleParams::current_max,
      &VehicleParams::regen_current_max, &VehicleParams::pack_capacity_ah,
      &VehicleParams::steer_rate_max,
  };
  for (double VehicleParams::* limit : limits) {
    for (Differential differential :
         {Differential::kOpen, Differential::kSpool, Differential::kLsd}) {
      VehicleParams p;
      p.*limit = inf;
      p.differential = differential;
      // Null means that the parameters were accepted. If validation began to refuse an infinite
      // value here, the test stops before trying to build a model from it.
      ASSERT_EQ(validate(p), nullptr);
      auto model = make(tier(), Integrator::kRK4, p);
      VehicleState s = moving_state();
      for (int k = 0; k < 1500; ++k) {
        // Three phases of 500 steps: drive straight at 4.0, keep that command while steering at
        // 0.3, then brake at -6.0 with the steering held.
        const DriveInput u{k < 500 ? 0.0 : 0.3, k < 1000 ? 4.0 : -6.0};
        model->step(s, u, 0.001, nullptr);
      }
      const auto* values = reinterpret_cast<const double*>(&s);
      for (std::size_t i = 0; i < sizeof(VehicleState) / sizeof(double); ++i) {
        // Catches infinity and NaN alike. An infinite limit can turn into NaN through inf - inf or
        // 0 * inf, even where the limit itself never reaches the state.
        EXPECT_TRUE(std::isfinite(values[i]))
            << "state double " << i << " after an infinite limit, differential "
            << static_cast<int>(differential);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTier, ModelContract, ::testing::ValuesIn(contract_cases()),
                         [](const auto& info) {
                           // Each tier appears once per maths mode, and GoogleTest requires unique
                           // case names, so the portable ones carry a suffix: L1_Bicycle and
                           // L1_Bicycle_portable.
                           const std::string name = to_string(info.param.tier.tier);
                           return info.param.maths == Maths::kCLibrary ? name : name + "_portable";
                         });

}  // namespace
}  // namespace velqo
