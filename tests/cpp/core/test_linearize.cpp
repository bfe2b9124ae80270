// VehicleModel::linearize: the dual step's values are the step's bits, the
// Jacobians follow the chain of substeps and the conventions at the kinks,
// and rows that cannot be differentiated are refused or filled with NaN.
// Agreement with central differences at smooth states is checked in Python
// (tests/python/test_linearize.py), over random states.
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "l1_bicycle_step.hpp"
#include "l2_double_track_step.hpp"
#include "model_test_support.hpp"
#include "velqo/dual_maths.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/vectors.hpp"

namespace velqo {
namespace {

using test::same_bits;

struct Jacobians {
  std::vector<double> a;
  std::vector<double> b;
  const char* refusal;
};

Jacobians linearize(const VehicleModel& model, const VehicleState& s, const DriveInput& u,
                    double dt, std::size_t substeps = 1) {
  const std::size_t n = model.state_dimension();
  Jacobians j{std::vector<double>(n * n, -1.0), std::vector<double>(n * 2, -1.0), nullptr};
  j.refusal = model.linearize(s, u, dt, j.a.data(), j.b.data(), substeps);
  return j;
}

VehicleState cornering() {
  VehicleState s;
  s.vel_body = {3.0, 0.2, 0.0};
  s.rates.z = 0.4;
  s.pos = {1.0, -2.0, 0.0};
  s.yaw = 3.1;  // the wrap is crossed within a few steps
  return s;
}

// The value part of L1's dual step is the plain step, bit for bit, in both
// revisions.
TEST(Linearize, DualStepValuesAreTheStepsBits) {
  using namespace internal::l1;
  using D = Dual<6>;
  const VehicleParams p;
  for (const Revision revision : {Revision::kR1, Revision::kR2}) {
    const SharedConstants sc = shared_constants<PortableMaths>(p, revision, Tyres::kLinear);
    for (const Integrator scheme : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      for (const double speed : {3.0, 0.05}) {  // R2 blends in its low-speed model below v_hi
        VehicleState s = cornering();
        s.vel_body.x = speed;
        const DriveInput u{0.1, 1.0};
        State<D> y{D(s.vel_body.x), D(s.vel_body.y), D(s.rates.z),
                   D(s.pos.x),      D(s.pos.y),      D(s.yaw)};
        const Commands<D> c =
            limit_commands<DualMaths<PortableMaths>>(p, sc, D(u.steer_cmd), D(u.accel_cmd), y[kVx]);
        integrate_step<DualMaths<PortableMaths>, AxleLayout::kPaired>(p, sc, c, scheme, y, 0.01);
        VehicleModel::create(Tier::L1_Bicycle, p, scheme, Maths::kPortable, revision)
            ->step(s, u, 0.01, nullptr);
        const double plain[] = {s.vel_body.x, s.vel_body.y, s.rates.z, s.pos.x, s.pos.y};
        for (std::size_t i = 0; i < 5; ++i) {
          EXPECT_EQ(test::bits_of(y[i].value), test::bits_of(plain[i])) << speed << " " << i;
        }
        EXPECT_EQ(test::bits_of(kernels::wrap_to_pi<PortableMaths>(y[kYaw].value)),
                  test::bits_of(s.yaw));
      }
    }
  }
}

// The same for L2's dual step, whose wheel speeds are read and written
// beside its columns, and past each clamp of the drivetrain.
TEST(Linearize, DoubleTrackDualStepValuesAreTheStepsBits) {
  using namespace internal::l2;
  using D = Dual<kN>;
  VehicleParams p;
  p.differential = Differential::kLsd;
  for (const Revision revision : {Revision::kR1, Revision::kR2}) {
    for (const Maths maths : {Maths::kCLibrary, Maths::kPortable}) {
      for (const double speed : {3.0, 0.05}) {
        VehicleState s = cornering();
        s.vel_body.x = speed;
        s.steer = 0.05;
        s.alpha_lag = {0.02, 0.03, -0.01, 0.01};
        s.omega_w = {85.0, 90.0, 88.0, 95.0};
        s.soc = 0.7;
        const DriveInput u{0.1, 3.0};
        const auto model =
            VehicleModel::create(Tier::L2_DoubleTrack, p, Integrator::kRK4, maths, revision);
        State<D> y = state_vector<D>(s);
        PerWheel<D> omega_w;
        for (std::size_t i = 0; i < kWheelCount; ++i) omega_w[i] = s.omega_w[i];
        const auto run = [&](auto policy) {
          using M = decltype(policy);
          const Constants k = constants<M>(p, revision, internal::wheel_lane_kernels());
          const StepStart<D> start = integrate_step<DualMaths<M>, WheelLayout::kOneByOne>(
              p, k, Integrator::kRK4, omega_w, D(u.steer_cmd), D(u.accel_cmd), y, 0.01);
          return wheel_speeds(
              p, end_of_step<DualMaths<M>, WheelLayout::kOneByOne>(p, k, start.inputs, y).forces);
        };
        const PerWheel<D> omega_end =
            maths == Maths::kPortable ? run(PortableMaths{}) : run(CLibraryMaths{});
        model->step(s, u, 0.01, nullptr);
        const double plain[] = {s.vel_body.x,   s.vel_body.y,   s.rates.z,      s.alpha_lag[0],
                                s.alpha_lag[1], s.alpha_lag[2], s.alpha_lag[3], s.steer_rate,
                                s.soc,          s.pos.x,        s.pos.y};
        for (std::size_t i = 0; i < 11; ++i) {
          EXPECT_EQ(test::bits_of(y[i].value), test::bits_of(plain[i])) << speed << " " << i;
        }
        EXPECT_EQ(test::bits_of(y[kSteer].value), test::bits_of(s.steer));
        for (std::size_t i = 0; i < kWheelCount; ++i) {
          EXPECT_EQ(test::bits_of(omega_end[i].value), test::bits_of(s.omega_w[i])) << i;
        }
      }
    }
  }
}

// k substeps: the state of k steps of dt / k, and A the product of theirs
// (for L1, whose columns are its whole state; L0's second substep also reads
// vel_body.y, which is no column of its).
TEST(Linearize, SubstepsChainTheSubsteps) {
  for (const Tier tier : {Tier::L1_Bicycle}) {
    const auto model = VehicleModel::create(tier, VehicleParams{}, Integrator::kRK4);
    const std::size_t n = model->state_dimension();
    const DriveInput u{0.1, 1.0};
    VehicleState once = cornering();
    VehicleState twice = cornering();
    model->step(once, u, 0.02, 2, nullptr);
    model->step(twice, u, 0.01, nullptr);
    const VehicleState middle = twice;
    model->step(twice, u, 0.01, nullptr);
    EXPECT_TRUE(same_bits(once, twice));

    const Jacobians whole = linearize(*model, cornering(), u, 0.02, 2);
    const Jacobians first = linearize(*model, cornering(), u, 0.01);
    const Jacobians second = linearize(*model, middle, u, 0.01);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        double product = 0.0;
        for (std::size_t k = 0; k < n; ++k) product += second.a[i * n + k] * first.a[k * n + j];
        EXPECT_NEAR(whole.a[i * n + j], product, 1e-12) << to_string(tier) << " " << i << j;
      }
    }
  }
}

// A clamp that is active has derivative 0 on the side the step is on; the
// speed floor gives vx_safe no derivative while floored.
TEST(Linearize, ActiveClampsHaveNoDerivative) {
  const VehicleParams p;
  const struct {
    const char* what;
    double vx;
    DriveInput u;
    std::size_t input;  // the column of B that must be 0
  } cases[] = {
      {"steer above steer_max", 3.0, {p.steer_max + 0.1, 1.0}, 0},
      {"steer at -steer_max - 1", 3.0, {-p.steer_max - 1.0, 1.0}, 0},
      {"accel above accel_max", 3.0, {0.1, p.accel_max + 1.0}, 1},
      {"brake beyond decel_max", 3.0, {0.1, -p.decel_max - 1.0}, 1},
      {"speed at v_max", p.v_max, {0.1, 1.0}, 1},
  };
  for (const Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    for (const Maths maths : {Maths::kCLibrary, Maths::kPortable}) {
      const auto model = VehicleModel::create(tier, p, Integrator::kRK4, maths);
      for (const auto& c : cases) {
        VehicleState s = cornering();
        s.vel_body.x = c.vx;
        const Jacobians j = linearize(*model, s, c.u, 0.01);
        ASSERT_EQ(j.refusal, nullptr);
        for (std::size_t i = 0; i < model->state_dimension(); ++i) {
          EXPECT_EQ(j.b[i * 2 + c.input], 0.0) << to_string(tier) << " " << c.what << " row " << i;
        }
      }
    }
  }
}

// At rest L1's slip angles see the floored speed, which has no derivative:
// vy and r reach the lateral rows only through the floor's constant v_eps.
// L2 also meets a tyre off the ground (its load clamped at 0, where the load
// terms' power has an infinite slope) and an empty pack.
TEST(Linearize, EveryEntryIsFiniteAtTheKinks) {
  const VehicleParams p;
  const VehicleState rest;
  VehicleState floored;
  floored.vel_body = {0.5 * p.v_eps, 0.0, 0.0};
  VehicleState backwards;
  backwards.vel_body = {-0.0, 0.0, 0.0};
  for (const Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    for (const Integrator scheme : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      for (const Revision revision : {Revision::kR1, Revision::kR2}) {
        const auto model = VehicleModel::create(tier, p, scheme, Maths::kCLibrary, revision);
        for (const VehicleState& s : {rest, floored, backwards}) {
          for (const DriveInput& u : {DriveInput{0.0, 0.0}, DriveInput{p.steer_max, -1.0}}) {
            const Jacobians j = linearize(*model, s, u, 0.01);
            for (const double v : j.a) EXPECT_TRUE(std::isfinite(v)) << to_string(tier);
            for (const double v : j.b) EXPECT_TRUE(std::isfinite(v)) << to_string(tier);
          }
        }
      }
    }
  }
  // A tall car cornering hard on an empty pack.
  VehicleParams tall;
  tall.h_cog = 0.2;
  VehicleState lifting = cornering();
  lifting.vel_body.x = 8.0;
  lifting.rates.z = 6.0;
  lifting.alpha_lag = {-0.3, -0.3, -0.3, -0.3};
  lifting.soc = 0.0;
  for (const Maths maths : {Maths::kCLibrary, Maths::kPortable}) {
    const auto l2 = VehicleModel::create(Tier::L2_DoubleTrack, tall, Integrator::kRK4, maths);
    VehicleState stepped = lifting;
    StepDiagnostics d;
    l2->step(stepped, DriveInput{}, 0.01, &d);
    ASSERT_TRUE(d.fz[kFrontLeft] == 0.0 && d.fz[kRearLeft] == 0.0) << "the left tyres lift";
    const Jacobians j = linearize(*l2, lifting, DriveInput{0.1, 2.0}, 0.01);
    for (const double v : j.a) EXPECT_TRUE(std::isfinite(v));
    for (const double v : j.b) EXPECT_TRUE(std::isfinite(v));
  }
  // L0 at rest: the speed is vel_body.x itself (hypot's convention), so a
  // push of vx carries through.
  const auto l0 = VehicleModel::create(Tier::L0_Kinematic, p);
  EXPECT_EQ(linearize(*l0, rest, DriveInput{0.0, 0.0}, 0.01).a[0], 1.0);
}

// The wrap counts as 1: across pi, A's yaw row is that of the unwrapped
// angle, within a step and between substeps; and the speed floor gives the
// floored speed no derivative.
TEST(Linearize, YawWrapCountsAsOneAndTheFloorAsZero) {
  for (const Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    const auto model = VehicleModel::create(tier, VehicleParams{}, Integrator::kRK4);
    const std::size_t n = model->state_dimension();
    const StateColumns columns = state_columns(tier);
    std::size_t yaw = 0;
    while (columns.index[yaw] != state_column::kYaw) ++yaw;
    VehicleState s = cornering();
    s.yaw = 3.14;
    s.rates.z = 1.0;
    for (const std::size_t substeps : {1, 2}) {
      VehicleState end = s;
      model->step(end, DriveInput{0.3, 0.0}, 0.02, substeps, nullptr);
      ASSERT_LT(end.yaw, 0.0) << "the step crosses pi";
      const Jacobians j = linearize(*model, s, DriveInput{0.3, 0.0}, 0.02, substeps);
      EXPECT_EQ(j.a[yaw * n + yaw], 1.0) << to_string(tier);
    }
  }
  using D = Dual<1>;
  const VehicleParams p;
  EXPECT_EQ(internal::speed_floor(D::variable(0.5 * p.v_eps, 0), p.v_eps).grad[0], 0.0);
  EXPECT_EQ(internal::speed_floor(D::variable(-0.5 * p.v_eps, 0), p.v_eps).grad[0], 0.0);
  EXPECT_EQ(internal::speed_floor(D::variable(2.0 * p.v_eps, 0), p.v_eps).grad[0], 1.0);
}

TEST(Linearize, NonFiniteRowsAreNaNAndRefusalsWriteNothing) {
  const auto l1 = VehicleModel::create(Tier::L1_Bicycle, VehicleParams{});
  VehicleState states[3] = {cornering(), cornering(), cornering()};
  states[1].soc = NAN;
  const DriveInput inputs[3] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, INFINITY}};
  std::vector<double> a(3 * 36, 0.0);
  std::vector<double> b(3 * 12, 0.0);
  EXPECT_EQ(l1->linearize_many(states, inputs, 3, 0.01, a.data(), b.data()), nullptr);
  for (std::size_t i = 0; i < 36; ++i) {
    EXPECT_FALSE(std::isnan(a[i]));
    EXPECT_TRUE(std::isnan(a[36 + i]));
    EXPECT_TRUE(std::isnan(a[72 + i]));
  }
  for (std::size_t i = 0; i < 12; ++i) EXPECT_TRUE(std::isnan(b[12 + i]) && std::isnan(b[24 + i]));

  const auto l2 = VehicleModel::create(Tier::L2_DoubleTrack, VehicleParams{});
  const Jacobians none = linearize(*l2, cornering(), DriveInput{}, 0.01, 0);
  EXPECT_STREQ(none.refusal, "substeps must be a positive integer");
  for (const double v : none.a) EXPECT_EQ(v, -1.0);
}

}  // namespace
}  // namespace velqo
