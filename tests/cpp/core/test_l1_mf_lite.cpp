// The single-track tier with MF-lite tyres: chosen at creation, linear at
// small slip and past its peak beyond, its reference trajectories in both
// maths modes, its block kernel bit-identical to its step, and its exact
// Jacobians against central differences.
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "l1_bicycle_rows.hpp"
#include "l1_per_axle.hpp"
#include "model_test_support.hpp"
#include "velqo/tyre.hpp"

namespace velqo {
namespace {

using test::first_difference;

// Tyres is the last argument of create, and leaving it out gives L1 its linear tyres, so every
// MF-lite model here is asked for by name. The defaults are plain RK4, C library maths and R1.
std::unique_ptr<VehicleModel> mf_lite(Integrator integ = Integrator::kRK4,
                                      Maths maths = Maths::kCLibrary,
                                      Revision revision = Revision::kR1,
                                      const VehicleParams& p = VehicleParams{}) {
  return VehicleModel::create(Tier::L1_Bicycle, p, integ, maths, revision, Tyres::kMfLite);
}

// All fields but the forward speed keep their defaults, so there is no lateral speed or yaw rate
// and slip at the first step comes from the steering alone.
VehicleState rolling(double vx) {
  VehicleState s;
  s.vel_body.x = vx;
  return s;
}

TEST(L1MfLite, EachTierHasItsOwnTyresAndRefusesOthers) {
  const VehicleParams p;
  const char* reason = nullptr;
  EXPECT_EQ(VehicleModel::create(Tier::L1_Bicycle, p)->tyres(), Tyres::kLinear);
  EXPECT_EQ(VehicleModel::create(Tier::L2_DoubleTrack, p)->tyres(), Tyres::kMfLite);
  EXPECT_EQ(VehicleModel::create(Tier::L0_Kinematic, p)->tyres(), Tyres::kLinear);
  EXPECT_EQ(mf_lite()->tyres(), Tyres::kMfLite);
  const struct {
    Tier tier;
    Tyres tyres;
    const char* reason;
  } refused[] = {
      {Tier::L0_Kinematic, Tyres::kMfLite, "L0_Kinematic has no tyres: tyres must be Linear."},
      {Tier::L2_DoubleTrack, Tyres::kLinear, "L2_DoubleTrack has MfLite tyres only."},
      {Tier::L1_Bicycle, static_cast<Tyres>(7), "Unknown tyre model."},
  };
  // A refusal is a null model plus a reason, and the reason is compared as text, so rewording a
  // message in the library means changing this table too.
  for (const auto& r : refused) {
    EXPECT_EQ(VehicleModel::try_create(r.tier, p, Integrator::kRK4, Maths::kCLibrary, Revision::kR1,
                                       r.tyres, &reason),
              nullptr);
    EXPECT_STREQ(reason, r.reason);
  }
  // After the revision, before the integrator and the parameters.
  VehicleParams bad;
  // The mass and the integrator below are invalid as well, so the reason that comes back shows
  // which check runs first.
  bad.mass = 0.0;
  VehicleModel::try_create(Tier::L0_Kinematic, bad, static_cast<Integrator>(9), Maths::kCLibrary,
                           Revision::kR1, Tyres::kMfLite, &reason);
  EXPECT_STREQ(reason, "L0_Kinematic has no tyres: tyres must be Linear.");
  EXPECT_STREQ(to_string(Tyres::kLinear), "Linear");
  EXPECT_STREQ(to_string(Tyres::kMfLite), "MfLite");
  EXPECT_STREQ(to_string(static_cast<Tyres>(-1)), "unknown");

  // L2 asked for its own tyres is the L2 it always was.
  const auto asked = VehicleModel::create(Tier::L2_DoubleTrack, p, Integrator::kRK4,
                                          Maths::kPortable, Revision::kR1, Tyres::kMfLite);
  const auto standard = VehicleModel::create(Tier::L2_DoubleTrack, p, Integrator::kRK4,
                                             Maths::kPortable, Revision::kR1);
  VehicleState a = rolling(4.0);
  VehicleState b = a;
  // Both models get the same commands from the same start for 0.2 s, so one differing bit in any
  // step would be carried on into the final comparison.
  for (int i = 0; i < 200; ++i) {
    asked->step(a, DriveInput{0.2, 1.0}, 0.001, nullptr);
    standard->step(b, DriveInput{0.2, 1.0}, 0.001, nullptr);
  }
  EXPECT_TRUE(test::same_bits(a, b));
}

// At small slip MF-lite is the linear tyre (its slope at zero is c_alpha);
// far past the peak it gives less than the linear tyre's clip.
TEST(L1MfLite, LinearAtSmallSlipAndSaturatedPastItsPeak) {
  const auto linear = test::make(Tier::L1_Bicycle);
  const auto mf = mf_lite();
  StepDiagnostics dl;
  StepDiagnostics dm;
  VehicleState sl = rolling(5.0);
  VehicleState sm = sl;
  // At 5 m/s a lateral speed of 0.01 is a slip angle of about 0.002 rad, where the curve has
  // hardly bent away from its slope at zero. The forces therefore agree to 0.1 %, not to the bit.
  sl.vel_body.y = sm.vel_body.y = 0.01;
  linear->step(sl, DriveInput{0.001, 0.0}, 0.001, &dl);
  mf->step(sm, DriveInput{0.001, 0.0}, 0.001, &dm);
  EXPECT_NEAR(dm.fy_front, dl.fy_front, 1e-3 * std::fabs(dl.fy_front));
  EXPECT_NEAR(dm.fy_rear, dl.fy_rear, 1e-3 * std::fabs(dl.fy_rear));
  EXPECT_FALSE(dm.tyre_saturated[kFrontLeft]);

  // Full lock at speed: the front slips far past its peak, the rear does not.
  VehicleState s = rolling(5.0);
  // This overwrites the diagnostics of the small-slip step. With no lateral speed or yaw rate at
  // the start, only the steered axle has slip to speak of.
  mf->step(s, DriveInput{0.4, 0.0}, 0.001, &dm);
  // The single-track tier has one tyre state per axle, and both wheel flags of an axle are
  // expected to show it.
  EXPECT_TRUE(dm.tyre_saturated[kFrontLeft] && dm.tyre_saturated[kFrontRight]);
  EXPECT_FALSE(dm.tyre_saturated[kRearLeft] || dm.tyre_saturated[kRearRight]);
  const VehicleParams p;
  const double fz_front = dm.fz_front;
  // The curve is rebuilt from the parameters and the load the step reported, so the reported force
  // can be checked against the tyre function at the reported slip angle.
  const MfLite axle = make_mf_lite(p.tyre_front, p.c_alpha_f, fz_front);
  EXPECT_DOUBLE_EQ(dm.fy_front, mf_lite_fy(axle, dm.alpha_front, fz_front));
  EXPECT_LT(std::fabs(dm.fy_front), peak_lateral_force(axle, fz_front));
}

// The hash is carried from one fold to the next, so it depends on the order of the states as well
// as their values; each run needs a fresh object.
struct Fnv1a {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The raw bytes are hashed, not the numbers: 0.0 and -0.0 give different hashes, and reordering
  // or adding fields in VehicleState changes every golden value even where the motion is the same.
  void fold(const VehicleState& s) {
    unsigned char bytes[sizeof(VehicleState)];
    std::memcpy(bytes, &s, sizeof bytes);
    for (const unsigned char b : bytes) {
      // FNV-1a takes the exclusive-or before the multiplication; swapping the two gives a
      // different hash.
      h ^= b;
      h *= 0x100000001b3ULL;
    }
  }
};

// At 1 ms a step, the car runs straight for 0.5 s and then holds its steering for the remaining
// 2.5 s.
DriveInput step_steer(int i) { return {i < 500 ? 0.0 : 0.2, 0.5}; }
// The steering period is 2 pi / 0.004, about 1571 steps, so a run holds nearly two swings. Each
// 1000 steps command 4.0 for 0.6 s and -6.0 for 0.4 s, which is +2.4 and then -2.4 m/s, so the
// commanded speed change cancels out.
DriveInput slalom(int i) { return {0.35 * std::sin(0.004 * i), (i % 1000 < 600) ? 4.0 : -6.0}; }
DriveInput from_rest(int i) { return {i < 1000 ? 0.0 : 0.3, 3.0}; }

// The input depends on the step number alone, so every maths mode and integrator gets the same
// commands. Each state is folded after its step; the start state itself is not.
std::uint64_t run(Maths maths, Integrator integ, Revision revision, const VehicleState& start,
                  DriveInput (*input)(int), bool diagnostics) {
  const auto model = mf_lite(integ, maths, revision);
  VehicleState s = start;
  StepDiagnostics d;
  Fnv1a hash;
  for (int i = 0; i < 3000; ++i) {
    model->step(s, input(i), 0.001, diagnostics ? &d : nullptr);
    hash.fold(s);
  }
  return hash.h;
}

// Reference trajectories: every state of each run folded, byte by byte,
// into a 64-bit FNV-1a hash. Per scenario: C library RK4, C library
// semi-implicit Euler, portable RK4, portable semi-implicit Euler.
TEST(L1MfLiteGolden, TrajectoriesAreBitIdentical) {
  const struct {
    const char* name;
    Revision revision;
    VehicleState start;
    DriveInput (*input)(int);
    std::array<std::uint64_t, 4> golden;
  } scenarios[] = {
      {"step steer",
       Revision::kR1,
       rolling(5.0),
       step_steer,
       {0xa8af2a7d5f0255ddULL, 0xa7d6171e808c4cf7ULL, 0x64cc8ab8dda90daaULL,
        0x50d20197b193ad4aULL}},
      {"sliding slalom",
       Revision::kR1,
       rolling(4.0),
       slalom,
       {0xc221b2d1188e5822ULL, 0x712b8c3d9be426d1ULL, 0xbd7c18a91ed8c6b1ULL,
        0x47ecc7e5c1c80d3aULL}},
      {"from rest, R2",
       Revision::kR2,
       VehicleState{},
       from_rest,
       {0xe78bc566b789ddebULL, 0x63fbf3ab38491d56ULL, 0xd09e8ca6e39896e9ULL,
        0x08c00d503bd7cabfULL}},
  };
  for (const auto& sc : scenarios) {
    std::array<std::uint64_t, 4> actual{};
    std::size_t n = 0;
    // The nesting fills the array in the order of the golden table: maths outside, integrator
    // inside. Index 2 is thus portable RK4 without diagnostics, which the last check of this loop
    // relies on.
    for (const Maths maths : {Maths::kCLibrary, Maths::kPortable}) {
      for (const Integrator integ : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
        // Semi-implicit Euler runs with diagnostics.
        const bool diagnostics = integ == Integrator::kSemiImplicitEuler;
        actual[n] = run(maths, integ, sc.revision, sc.start, sc.input, diagnostics);
        ++n;
      }
    }
    char text[128];
    // The text has the form of a golden initialiser. It takes 4 * 21 characters for the hashes, 6
    // for the separators and 2 for the braces, 92 in all, which fits the buffer with its
    // terminator.
    std::snprintf(text, sizeof text,
                  "{0x%016" PRIx64 "ULL, 0x%016" PRIx64 "ULL, 0x%016" PRIx64 "ULL, 0x%016" PRIx64
                  "ULL}",
                  actual[0], actual[1], actual[2], actual[3]);
    EXPECT_EQ(actual, sc.golden) << sc.name << ": actual " << text;
    // Diagnostics never change the trajectory.
    EXPECT_EQ(run(Maths::kPortable, Integrator::kRK4, sc.revision, sc.start, sc.input, true),
              actual[2])
        << sc.name;
  }
}

// The block kernels (cars as lanes: the widest the processor runs, and two)
// and the per-axle form give each car the bits of the model's own step,
// diagnostics included.
TEST(L1MfLite, BlockKernelAndPerAxleFormMatchTheStep) {
  for (const Revision revision : {Revision::kR1, Revision::kR2}) {
    const auto model = mf_lite(Integrator::kRK4, Maths::kPortable, revision);
    const auto per_axle = internal::make_l1_portable_per_axle(VehicleParams{}, Integrator::kRK4,
                                                              revision, Tyres::kMfLite);
    std::vector<VehicleState> states;
    std::vector<DriveInput> inputs;
    // Eleven cars leave a short last block at two, four or eight lanes. Speeds run from -1.0 to
    // 6.0 m/s, so cars 0 and 1 start in reverse, and the periods 3, 4 and 5 mix lateral speed, yaw
    // rate and acceleration differently from car to car.
    for (int i = 0; i < 11; ++i) {
      VehicleState s = rolling(0.7 * i - 1.0);
      s.vel_body.y = 0.1 * (i % 3) - 0.1;
      s.rates.z = 0.3 * (i % 4) - 0.5;
      s.yaw = 0.5 * i;
      states.push_back(s);
      inputs.push_back({0.05 * i - 0.3, 1.5 * (i % 5) - 4.0});
    }
    std::vector<VehicleState> rows = states;
    std::vector<StepDiagnostics> rows_diag(states.size());
    std::vector<VehicleState> two = states;
    std::vector<StepDiagnostics> two_diag(states.size());
    // These must come from the same parameters, revision and tyres as the model above, or the
    // two-lane kernel would step a different car.
    const internal::l1::SharedConstants sc =
        internal::l1::shared_constants<PortableMaths>(VehicleParams{}, revision, Tyres::kMfLite);
    // Three copies of the cars advance in lockstep: rows by step_many, two by the two-lane kernel,
    // and states by the single step that serves as the reference.
    for (int k = 0; k < 300; ++k) {
      model->step_many(rows.data(), inputs.data(), rows.size(), 0.002, rows_diag.data());
      internal::step_l1_portable_blocks_two_lanes(VehicleParams{}, sc, Integrator::kRK4, two.data(),
                                                  inputs.data(), two.size(), 0.002,
                                                  two_diag.data());
      for (std::size_t i = 0; i < states.size(); ++i) {
        StepDiagnostics d;
        StepDiagnostics d_axle;
        // The copy has to be taken before the reference steps. The per-axle form thus restarts
        // from the reference state each time and is compared one step at a time.
        VehicleState axle = states[i];
        model->step(states[i], inputs[i], 0.002, &d);
        per_axle->step(axle, inputs[i], 0.002, &d_axle);
        // Here -1 means no differing field, and an empty string means the same for diagnostics.
        // The assertions stop at the first parting, since later differences would only follow from
        // it.
        ASSERT_EQ(first_difference(rows[i], states[i]), -1) << "car " << i << " step " << k;
        ASSERT_EQ(first_difference(two[i], states[i]), -1) << "car " << i << " step " << k;
        ASSERT_EQ(test::diagnostics_difference(two_diag[i], d), "") << "car " << i;
        ASSERT_EQ(first_difference(axle, states[i]), -1) << "car " << i << " step " << k;
        ASSERT_EQ(test::diagnostics_difference(rows_diag[i], d), "") << "car " << i;
        ASSERT_EQ(test::diagnostics_difference(d_axle, d), "") << "car " << i;
      }
    }
  }
}

// The exact Jacobians agree with central differences of the step at smooth
// states (moving, no clamp active), both maths modes and revisions.
TEST(L1MfLite, JacobiansAgreeWithCentralDifferences) {
  constexpr std::size_t n = 6;
  // This order numbers the rows and state columns of the Jacobians, so it has to agree with
  // linearize and with set_column below.
  const auto columns = [](const VehicleState& s) {
    return std::array<double, n>{s.vel_body.x, s.vel_body.y, s.rates.z, s.pos.x, s.pos.y, s.yaw};
  };
  const auto set_column = [](VehicleState& s, std::size_t j, double v) {
    double* fields[n] = {&s.vel_body.x, &s.vel_body.y, &s.rates.z, &s.pos.x, &s.pos.y, &s.yaw};
    *fields[j] = v;
  };
  VehicleState start = rolling(3.0);
  start.vel_body.y = 0.3;  // a large slip: the curve's nonlinear part
  start.rates.z = 0.8;
  start.yaw = 0.4;
  const DriveInput u{0.25, 1.0};
  const double dt = 0.01;
  for (const Maths maths : {Maths::kCLibrary, Maths::kPortable}) {
    for (const Revision revision : {Revision::kR1, Revision::kR2}) {
      const auto model = mf_lite(Integrator::kRK4, maths, revision);
      // Both matrices are stored row by row, a row for each state after the step. The derivative
      // of pos.y by yaw, row 4 and column 5, is a[4 * 6 + 5] = a[29].
      std::vector<double> a(n * n);
      std::vector<double> b(n * 2);
      ASSERT_EQ(model->linearize(start, u, dt, a.data(), b.data()), nullptr);
      // The state is taken by value, so start stays as it is for the next column.
      const auto stepped = [&](VehicleState s, DriveInput v) {
        model->step(s, v, dt, nullptr);
        return columns(s);
      };
      // Columns 0 to 5 perturb a state, 6 the steering command and 7 the acceleration command.
      for (std::size_t j = 0; j < n + 2; ++j) {
        // The truncation error goes with h squared, about 1e-12, and rounding with 1e-16 / h,
        // about 1e-10, for values near one; both lie far below the tolerance.
        const double h = 1e-6;
        VehicleState sp = start;
        VehicleState sm = start;
        DriveInput up = u;
        DriveInput um = u;
        if (j < n) {
          set_column(sp, j, columns(start)[j] + h);
          set_column(sm, j, columns(start)[j] - h);
        } else if (j == n) {
          up.steer_cmd += h;
          um.steer_cmd -= h;
        } else {
          up.accel_cmd += h;
          um.accel_cmd -= h;
        }
        const auto plus = stepped(sp, up);
        const auto minus = stepped(sm, um);
        for (std::size_t i = 0; i < n; ++i) {
          const double difference = (plus[i] - minus[i]) / (2.0 * h);
          const double exact = j < n ? a[i * n + j] : b[i * 2 + (j - n)];
          // The tolerance is absolute for small entries and relative for large ones: 1e-6 at zero,
          // about 1e-4 at 100.
          EXPECT_NEAR(exact, difference, 1e-6 * (1.0 + std::fabs(difference)))
              << to_string(maths) << " " << to_string(revision) << " d" << i << "/d" << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velqo
