/*
 * Exercises the double-track tier from single steps up to long runs. Most tests craft a state with
 * rolling or wheels, step it through step_l2 and compare state and diagnostics, often bit for bit,
 * so expected values repeat the model's order of multiplication. A zero-length step serves as a
 * probe: it leaves the motion as crafted and reports the forces belonging to it. The last part
 * hashes whole trajectories, which pins down behaviour that the single-step tests do not spell
 * out.
 */
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "model_test_support.hpp"
#include "velqo/load_transfer.hpp"

namespace velqo {
namespace {

using test::make;
using test::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Integrator kBoth[] = {Integrator::kRK4, Integrator::kSemiImplicitEuler};

// Builds a new model for each call, so two calls can share nothing except the state passed in. The
// state is stepped in place and the diagnostics come back by value.
StepDiagnostics step_l2(const VehicleParams& p, VehicleState& s, const DriveInput& u, double dt,
                        Integrator integ = Integrator::kRK4) {
  StepDiagnostics d;
  make(Tier::L2_DoubleTrack, integ, p)->step(s, u, dt, &d);
  return d;
}

// Sets only the body speed. The wheel speeds keep their default of zero, so the motor sees
// standing wheels even though the car moves; use wheels() when motor speed matters.
VehicleState rolling(double vx) {
  VehicleState s;
  s.vel_body.x = vx;
  return s;
}

// ---------------------------------------------------------------------------
// Step, servo and write-back

TEST(L2DoubleTrack, OneStepFromAMovingStart) {
  const VehicleParams p;
  const double t_cmd = 2.0 * p.mass * p.wheel_radius;  // 0.35 N m, rounded in this order
  // The factor 1.0 is the rear axle's share under the default layout and 0.5 is each wheel's share
  // of the axle. Both stay in the expression so that it rounds like the value it is compared with.
  const double rear_fx = 0.5 * (1.0 * (t_cmd / p.wheel_radius));
  for (Integrator integ : kBoth) {
    SCOPED_TRACE(to_string(integ));
    VehicleState s = rolling(5.0);
    const StepDiagnostics d = step_l2(p, s, DriveInput{0.1, 2.0}, 0.01, integ);

    EXPECT_EQ(d.drive_torque, t_cmd);
    EXPECT_FALSE(d.esc_saturated);
    // Electrical power follows torque times wheel speed. At zero speed it is zero despite the
    // torque, so the pack shows neither sag nor loss of charge.
    EXPECT_EQ(d.pack_current, 0.0);  // the wheels were standing still
    EXPECT_EQ(s.pack_v, p.pack_v_full);
    EXPECT_EQ(s.soc, 1.0);
    EXPECT_EQ(d.fx[kRearLeft], rear_fx);
    EXPECT_EQ(d.fx[kRearRight], rear_fx);
    EXPECT_EQ(d.fx[kFrontLeft], 0.0);
    EXPECT_EQ(d.fx[kFrontRight], 0.0);
    EXPECT_EQ(d.tier, 2);
    EXPECT_FALSE(d.steer_saturated || d.accel_saturated || d.speed_saturated);
    // Axle values are the pairs of the per-wheel ones.
    EXPECT_EQ(d.alpha_front, (d.alpha[kFrontLeft] + d.alpha[kFrontRight]) * 0.5);
    EXPECT_EQ(d.fy_rear, d.fy[kRearLeft] + d.fy[kRearRight]);
    EXPECT_EQ(d.fz_front, d.fz[kFrontLeft] + d.fz[kFrontRight]);
    EXPECT_NEAR(d.fz_front + d.fz_rear, p.mass * kGravity, 1e-12);
    for (std::size_t i = 0; i < kWheelCount; ++i) EXPECT_EQ(s.Fz[i], d.fz[i]);
  }

  VehicleState s = rolling(5.0);
  step_l2(p, s, DriveInput{0.1, 2.0}, 0.01, Integrator::kRK4);
  EXPECT_GT(s.vel_body.x, 5.0);
  EXPECT_GT(s.steer, 0.0);
  EXPECT_GT(s.steer_rate, 0.0);
  EXPECT_LT(s.alpha_lag[kFrontLeft], 0.0);
  EXPECT_LT(s.alpha_lag[kFrontRight], 0.0);
  // The steer command needs one RK4 stage for each link: steer rate, steer, front lag, then
  // lateral and yaw motion. Four stages do not reach the rear lag, which is therefore still
  // exactly zero and not merely small.
  EXPECT_EQ(s.alpha_lag[kRearLeft], 0.0);
  EXPECT_EQ(s.alpha_lag[kRearRight], 0.0);
  EXPECT_LT(s.Fz[kFrontLeft] + s.Fz[kFrontRight], s.Fz[kRearLeft] + s.Fz[kRearRight]);
  // Steering left pushes the car left and moves load onto the right-hand wheels, on both axles.
  EXPECT_GT(s.Fz[kFrontRight], s.Fz[kFrontLeft]);
  EXPECT_GT(s.Fz[kRearRight], s.Fz[kRearLeft]);

  // Velocity-like states advance with the derivative of the unsteered start.
  s = rolling(5.0);
  step_l2(p, s, DriveInput{0.1, 2.0}, 0.01, Integrator::kSemiImplicitEuler);
  const double wn = p.steer_bandwidth;
  // With steer and steer rate both zero at the start, the damping and position terms of the servo
  // vanish and only the command term is left.
  const double servo = 0.01 * (0.1 * (wn * wn));  // dt * (steer_cmd * wn^2): 2.025 rad/s
  EXPECT_EQ(s.steer_rate, servo);
  // The angle advances with the rate just computed, 0.01 * 2.025 = 0.02025 rad. Using the old rate
  // would leave it at zero.
  EXPECT_EQ(s.steer, 0.01 * servo);
  // The forces were evaluated while the wheels still pointed straight ahead, so nothing lateral
  // may appear until the next step.
  EXPECT_EQ(s.vel_body.y, 0.0);
  EXPECT_EQ(s.rates.z, 0.0);
  for (double lag : s.alpha_lag) EXPECT_EQ(lag, 0.0);
}

TEST(L2DoubleTrack, CommandLimits) {
  const VehicleParams p;
  const struct {
    double vx;
    DriveInput u;
    bool steer_sat, accel_sat, speed_sat;
    // The clipped acceleration times mass times wheel radius, multiplied in that order for an
    // exact match. It drops to zero when the speed limit removes the drive. The limit acts only on
    // a forward command at or above v_max: braking there, or reversing at twice v_max, keeps its
    // full torque.
    double drive_torque;
  } cases[] = {
      {p.v_max, {0.0, 1.0}, false, false, true, 0.0},
      {p.v_max + 1.0, {0.0, 2.0 * p.accel_max}, false, true, true, 0.0},
      {p.v_max, {0.0, -1.0}, false, false, false, -1.0 * p.mass * p.wheel_radius},
      {-2.0 * p.v_max, {0.0, -1.0}, false, false, false, -1.0 * p.mass * p.wheel_radius},
      {3.0, {1.0, 0.0}, true, false, false, 0.0},
      {3.0, {-1.0, 0.0}, true, false, false, 0.0},
  };
  for (const auto& c : cases) {
    VehicleState s = rolling(c.vx);
    // The second case raises two flags at once: the command is beyond accel_max and the speed is
    // beyond v_max. Neither check may hide the other.
    const StepDiagnostics d = step_l2(p, s, c.u, 0.001);
    EXPECT_EQ(d.steer_saturated, c.steer_sat) << c.vx;
    EXPECT_EQ(d.accel_saturated, c.accel_sat) << c.vx;
    EXPECT_EQ(d.speed_saturated, c.speed_sat) << c.vx;
    EXPECT_EQ(d.drive_torque, c.drive_torque) << c.vx;
  }
}

TEST(L2DoubleTrack, ServoIsSlewAndTravelLimited) {
  const VehicleParams p;
  const double dt = 0.001;
  auto model = make(Tier::L2_DoubleTrack);
  VehicleState s = rolling(3.0);
  // Guards the loop below: without it the check at the end stop could be skipped on every pass and
  // the test would still succeed.
  bool reached = false;
  // The one model is reused for 400 steps of 1 ms, long enough for the steer to travel from centre
  // to its stop within the rate limit.
  for (int i = 0; i < 400; ++i) {
    const double before = s.steer;
    StepDiagnostics d;
    model->step(s, DriveInput{1.0, 0.0}, dt, &d);
    ASSERT_TRUE(d.steer_saturated);
    // The small relative slack allows for rounding in the subtraction. The travel limit below
    // needs none, because a clamp writes the limit itself.
    ASSERT_LE(s.steer - before, p.steer_rate_max * dt * (1.0 + 1e-12)) << i;
    ASSERT_LE(s.steer, p.steer_max);
    if (s.steer == p.steer_max) {
      // The rate has to be cleared at the stop. Otherwise the servo would keep pushing outwards
      // and come back late when the command reverses.
      reached = true;
      // Underdamped, so it overshoots the target and is caught by the limit.
      EXPECT_EQ(s.steer_rate, 0.0);
    }
  }
  EXPECT_TRUE(reached);

  // The same at the negative end.
  s = rolling(3.0);
  // Only 0.001 rad of travel is left, while the starting rate of 5 rad/s would cover 0.05 rad in
  // the 0.01 s step, so the limit must catch it.
  s.steer = -0.399;
  s.steer_rate = -5.0;
  model->step(s, DriveInput{-0.4, 0.0}, 0.01, nullptr);
  EXPECT_EQ(s.steer, -p.steer_max);
  EXPECT_EQ(s.steer_rate, 0.0);
}

TEST(L2DoubleTrack, WriteBack) {
  const VehicleParams p;
  VehicleState s = rolling(4.0);
  s.yaw = 7.0;
  s.vel_body.z = 1.0;
  s.rates = {0.3, -0.2, 0.0};
  s.pitch = 0.1;
  s.roll = -0.05;
  s.pos.z = 2.0;
  s.omega_w = {80.0, 80.0, 80.0, 80.0};
  // A twin with different values in two fields. If the step read either of them, the final states
  // would differ.
  VehicleState other = s;
  // pack_v and Fz are outputs only.
  other.pack_v = 3.0;
  other.Fz = {1.0, 2.0, 3.0, 4.0};

  const StepDiagnostics d = step_l2(p, s, DriveInput{0.0, 1.0}, 0.001);
  step_l2(p, other, DriveInput{0.0, 1.0}, 0.001);
  EXPECT_TRUE(same_bits(s, other));

  // Planar motion is imposed on the rates: vertical speed, roll rate and pitch rate are zeroed.
  // The matching positions, pitch, roll and height, are not modelled and pass through unchanged.
  EXPECT_EQ(s.vel_body.z, 0.0);
  EXPECT_EQ(s.rates.x, 0.0);
  EXPECT_EQ(s.rates.y, 0.0);
  EXPECT_EQ(s.pitch, 0.1);
  EXPECT_EQ(s.roll, -0.05);
  EXPECT_EQ(s.pos.z, 2.0);
  // 7.0 wraps to about 0.717. The exact match also shows that the yaw rate stayed at zero during
  // the whole step, since any rotation would alter the sum before wrapping.
  EXPECT_EQ(s.yaw, wrap_to_pi(7.0));  // symmetric running: no yaw rate builds up
  // Without yaw rate every wheel centre moves at the body speed, so the
  // written wheel speed is the rolling speed scaled by the implied slip.
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    // The multiplication by the body speed comes before the division by the radius. Regrouping it
    // could change the last bit and fail the exact comparison.
    EXPECT_EQ(s.omega_w[i], ((1.0 + d.kappa[i]) * s.vel_body.x) / p.wheel_radius) << i;
    EXPECT_EQ(s.Fz[i], d.fz[i]) << i;
  }
  // Under drive the rear wheels turn faster than they roll, which makes their slip positive. The
  // front wheels are undriven by default and roll with none.
  EXPECT_GT(d.kappa[kRearLeft], 0.0);
  EXPECT_EQ(d.kappa[kFrontLeft], 0.0);
  // The wheels start at 80 rad/s here, unlike those from rolling() alone, so the motor draws real
  // power and the pack voltage drops.
  EXPECT_LT(s.pack_v, p.pack_v_full);  // sag under load
  EXPECT_GT(d.pack_current, 0.0);
}

TEST(L2DoubleTrack, ZeroStepOnlyClampsWrapsAndRecomputes) {
  const VehicleParams p;
  VehicleState s = rolling(4.0);
  s.vel_body.y = 0.2;
  s.rates.z = 0.5;
  s.alpha_lag = {-0.02, -0.01, 0.01, 0.03};
  s.pos = {1.0, -2.0, 0.5};
  s.yaw = -7.0;
  s.steer = 0.5;  // beyond the travel
  s.steer_rate = 3.0;
  s.soc = 1.3;
  s.pack_v = 0.0;
  s.omega_w = {70.0, 71.0, 72.0, 73.0};
  s.rates.x = 1.0;
  const VehicleState before = s;
  // With dt zero every derivative is multiplied by zero. What still changes is the work done
  // around the integration: limits, angle wrapping and the outputs derived from the end state.
  step_l2(p, s, DriveInput{0.1, 3.0}, 0.0);

  EXPECT_EQ(s.vel_body.x, before.vel_body.x);
  EXPECT_EQ(s.vel_body.y, before.vel_body.y);
  EXPECT_EQ(s.rates.z, before.rates.z);
  // The lag angles are compared as raw bytes, which would also show a zero that changed sign.
  EXPECT_EQ(std::memcmp(&s.alpha_lag, &before.alpha_lag, sizeof(s.alpha_lag)), 0);
  EXPECT_EQ(s.pos.x, 1.0);
  EXPECT_EQ(s.pos.y, -2.0);
  EXPECT_EQ(s.pos.z, 0.5);
  EXPECT_EQ(s.yaw, wrap_to_pi(-7.0));
  EXPECT_EQ(s.steer, p.steer_max);
  // The steer was beyond its stop, so the clamp clears the rate as well, although no time has
  // passed.
  EXPECT_EQ(s.steer_rate, 0.0);
  EXPECT_EQ(s.soc, 1.0);
  EXPECT_EQ(s.rates.x, 0.0);
  EXPECT_GT(s.pack_v, 0.0);
  EXPECT_LT(s.pack_v, p.pack_v_full);  // recomputed with sag
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    EXPECT_GT(s.Fz[i], 0.0);
    // The wheel speeds passed in feed the motor model, but the ones written out are rebuilt from
    // the motion of the car and the slip, so none of the crafted values survives.
    EXPECT_NE(s.omega_w[i], before.omega_w[i]);
  }
}

// ---------------------------------------------------------------------------
// Drive budget: torque curve, limits, battery

VehicleParams with(void (*edit)(VehicleParams&)) {
  // Starts from the defaults and applies one edit. The parameter is a plain function pointer, so
  // only lambdas without captures can be passed.
  VehicleParams p;
  edit(p);
  return p;
}

// Sets the wheel speeds independently of vx, one value per axle. The two need not agree: the wheel
// speeds decide motor torque and battery power, while tyre motion follows from the body speed.
VehicleState wheels(double vx, double front, double rear, double soc = 1.0) {
  VehicleState s = rolling(vx);
  s.omega_w = {front, front, rear, rear};
  s.soc = soc;
  return s;
}

TEST(L2Drivetrain, StandingWheelsDrawNoCurrent) {
  const VehicleParams p;
  for (double accel : {5.0, -5.0}) {
    VehicleState s = wheels(6.0, 0.0, 0.0, 0.7);
    const StepDiagnostics d = step_l2(p, s, DriveInput{0.0, accel}, 0.001);
    EXPECT_NE(d.drive_torque, 0.0);
    EXPECT_EQ(d.pack_current, 0.0) << accel;
    // The open-circuit voltage runs linearly from empty to full with the charge. With no current
    // there is no drop across the internal resistance, so the pack shows exactly that voltage.
    EXPECT_EQ(s.pack_v, (p.pack_v_full - p.pack_v_empty) * 0.7 + p.pack_v_empty) << accel;
    EXPECT_EQ(s.soc, 0.7) << accel;
  }
}

TEST(L2Drivetrain, TorqueAndCurrentLimits) {
  const VehicleParams def;
  // Both ends of the torque curve scale with the actual pack voltage relative to the nominal one.
  // A full pack therefore raises the stall torque and the free speed by the same factor.
  const double stall_scaled = def.torque_stall * (def.pack_v_full / def.pack_nominal_v);
  const double free_scaled = def.omega_free * (def.pack_v_full / def.pack_nominal_v);
  const double drive_cap = def.current_max * def.torque_per_amp;
  const double regen_cap = def.regen_current_max * def.torque_per_amp;
  const VehicleParams no_regen = with([](VehicleParams& p) { p.regen_current_max = 0.0; });
  // A precondition of the first case: at standstill the current limit must be reached before the
  // curve, or the expected torque would be the wrong one of the two.
  ASSERT_LT(drive_cap, stall_scaled);
  const struct {
    const char* name;
    VehicleParams p;
    VehicleState s;
    double accel_cmd;
    // The sign is compared separately from the value, because -0.0 and 0.0 count as equal.
    double expected_torque;  // NaN: only the sign and the flag are checked
    bool esc_sat;
  } cases[] = {
      {"current limit", def, wheels(0.0, 0.0, 0.0), def.accel_max, drive_cap, true},
      {"regen limit", def, wheels(5.0, 0.0, 100.0), -def.decel_max, -regen_cap, true},
      {"within limits", def, wheels(5.0, 0.0, 100.0), -1.0, -1.0 * def.mass * def.wheel_radius,
       false},
      {"curve", def, wheels(8.0, 0.0, 0.8 * free_scaled), def.accel_max, kNaN, true},
      {"overspeed", def, wheels(15.0, 0.0, 1.1 * free_scaled), 3.0, 0.0, true},
      {"overspeed brakes", def, wheels(15.0, 0.0, 1.1 * free_scaled), -2.0,
       -2.0 * def.mass * def.wheel_radius, false},
      {"no regen", no_regen, wheels(5.0, 0.0, 100.0), -3.0, -0.0, true},
  };
  for (const auto& c : cases) {
    VehicleState s = c.s;
    const StepDiagnostics d = step_l2(c.p, s, DriveInput{0.0, c.accel_cmd}, 0.001);
    EXPECT_EQ(d.esc_saturated, c.esc_sat) << c.name;
    // The case on the sloping part of the curve has no exact expectation. Its torque has to be
    // positive yet below the current limit, which shows that the curve did the cutting.
    if (std::isnan(c.expected_torque)) {
      EXPECT_GT(d.drive_torque, 0.0) << c.name;
      EXPECT_LT(d.drive_torque, drive_cap) << c.name;
    } else {
      EXPECT_EQ(d.drive_torque, c.expected_torque) << c.name;
      EXPECT_EQ(std::signbit(d.drive_torque), std::signbit(c.expected_torque)) << c.name;
    }
  }

  // A zero regen limit also means zero current and no charge.
  VehicleState s = wheels(5.0, 0.0, 100.0, 0.5);
  // Starts at half charge so that a gain would be visible; at a full pack the clamp would hide it.
  const StepDiagnostics d = step_l2(no_regen, s, DriveInput{0.0, -3.0}, 0.001);
  EXPECT_EQ(d.pack_current, 0.0);
  EXPECT_EQ(s.soc, 0.5);
}

TEST(L2Drivetrain, BatteryPowerAndSag) {
  // Efficiency loses power both ways: driving divides by it, regeneration
  // multiplies; a motor driving backwards is driving, not regenerating.
  const VehicleParams def;
  const double eff = def.drive_efficiency;
  const struct {
    const char* name;
    VehicleParams p;
    VehicleState s;
    double accel_cmd;
    // Mean speed of the driven rear wheels. Its sign matters as much as the torque's: the product
    // decides between driving and regenerating, so -2.0 m/s^2 at -100 rad/s consumes power.
    double omega_mean;
    bool divides;  // by the efficiency
    int sag_sign;  // sign of pack_v - ocv
  } cases[] = {
      {"driving", def, wheels(5.0, 0.0, 100.0), 2.0, 100.0, true, -1},
      {"regenerating", def, wheels(5.0, 0.0, 100.0), -2.0, 100.0, false, +1},
      {"reversing", def, wheels(-5.0, 0.0, -100.0), -2.0, -100.0, true, -1},
      {"braking backwards", def, wheels(-5.0, 0.0, -100.0), 2.0, -100.0, false, +1},
      {"no resistance", with([](VehicleParams& p) { p.pack_internal_resistance = 0.0; }),
       wheels(5.0, 0.0, 100.0), 2.0, 100.0, true, 0},
  };
  for (const auto& c : cases) {
    VehicleState s = c.s;
    const StepDiagnostics d = step_l2(c.p, s, DriveInput{0.0, c.accel_cmd}, 0.001);
    const double p_mech = d.drive_torque * c.omega_mean;
    const double p_elec = c.divides ? p_mech / eff : p_mech * eff;
    // The current is worked out with the voltage under load, not the open-circuit one. Voltage and
    // current depend on each other, so both have to come from the same solution.
    EXPECT_EQ(d.pack_current, p_elec / s.pack_v) << c.name;
    EXPECT_EQ(d.pack_current > 0.0, c.divides) << c.name;
    const double ocv = c.p.pack_v_full;
    // The difference of the two comparisons yields -1, 0 or 1: sag while driving, a rise while
    // charging, and no change without internal resistance.
    EXPECT_EQ((s.pack_v > ocv) - (s.pack_v < ocv), c.sag_sign) << c.name;
    // V = ocv - I R
    EXPECT_NEAR(s.pack_v, ocv - d.pack_current * c.p.pack_internal_resistance, 1e-12) << c.name;
    // Discharge lowers the charge; regeneration at a full pack is clamped.
    if (c.divides) {
      EXPECT_LT(s.soc, 1.0) << c.name;
      // The capacity in ampere hours times 3600 is the charge in ampere seconds. The current
      // divided by it, times 0.001 s, is the fraction used.
      EXPECT_NEAR(s.soc, 1.0 - d.pack_current / (3600.0 * c.p.pack_capacity_ah) * 0.001, 1e-15);
    } else {
      EXPECT_EQ(s.soc, 1.0) << c.name;
    }
  }

  // Past the pack's maximum power the voltage settles at half the open-circuit value.
  VehicleParams weak = def;
  // From V = ocv - I R and I = P / V follows V^2 - ocv V + P R = 0. Its two roots meet at ocv / 2
  // when P reaches ocv^2 / (4 R). Beyond that no real solution exists, and 10 ohms puts the
  // demanded power there.
  weak.pack_internal_resistance = 10.0;
  VehicleState s = wheels(5.0, 0.0, 100.0);
  step_l2(weak, s, DriveInput{0.0, 5.0}, 0.001);
  EXPECT_EQ(s.pack_v, weak.pack_v_full * 0.5);
}

TEST(L2Drivetrain, StateOfChargeIsClampedOnEntry) {
  const struct {
    double soc, acts_as;
  } cases[] = {{1.3, 1.0}, {-0.2, 0.0}};
  for (const auto& c : cases) {
    for (double accel : {3.0, -3.0}) {
      VehicleState a = wheels(5.0, 100.0, 100.0, c.soc);
      // The twin starts at the limit itself. Equal bits prove that the clamp happens before the
      // charge is first used for the voltage, and not only when the result is stored.
      VehicleState b = wheels(5.0, 100.0, 100.0, c.acts_as);
      const StepDiagnostics da = step_l2(VehicleParams{}, a, DriveInput{0.0, accel}, 0.001);
      const StepDiagnostics db = step_l2(VehicleParams{}, b, DriveInput{0.0, accel}, 0.001);
      EXPECT_TRUE(same_bits(a, b)) << c.soc;
      EXPECT_EQ(da.pack_current, db.pack_current);
      // Both directions matter: charging must not lift a full pack above 1, and driving must not
      // take an empty one below 0.
      EXPECT_GE(a.soc, 0.0);
      EXPECT_LE(a.soc, 1.0);
    }
  }
}

// ---------------------------------------------------------------------------
// Layout and axle split, observed through the end-state wheel forces. A zero
// step keeps the crafted state, so the final evaluation sees exactly it.

TEST(L2Drivetrain, LayoutsChooseTheDrivenAxlesAndTheirWheelSpeeds) {
  const VehicleParams def;
  const double free_scaled = def.omega_free * (def.pack_v_full / def.pack_nominal_v);
  // Front wheels past the free speed, rear wheels well below it.
  const VehicleState s0 = wheels(5.0, 1.2 * free_scaled, 0.6 * free_scaled);
  const double t_cmd = 2.0 * def.mass * def.wheel_radius;
  const struct {
    const char* name;
    DriveLayout layout;
    bool front_driven, rear_driven;
    // The unknown layout still reports the commanded torque, but no axle receives it, so the wheel
    // forces have to stay zero.
    int torque;  // 1: the command, 0: none (overspeed), -1: cut by the curve
  } cases[] = {
      {"rear", DriveLayout::kRearWheelDrive, false, true, 1},
      {"front", DriveLayout::kFrontWheelDrive, true, false, 0},
      {"all", DriveLayout::kAllWheelDrive, true, true, -1},
      {"other", static_cast<DriveLayout>(7), false, false, 1},
  };
  for (const auto& c : cases) {
    VehicleParams p;
    p.layout = c.layout;
    VehicleState s = s0;
    s.alpha_lag = {-0.2, -0.2, 0.1, 0.1};  // near-peak lateral demand
    // The zero step keeps the crafted lag angles, which would otherwise relax before the forces
    // are evaluated.
    const StepDiagnostics d = step_l2(p, s, DriveInput{0.0, 2.0}, 0.0);
    if (c.torque == 1) {
      EXPECT_EQ(d.drive_torque, t_cmd) << c.name;
    } else if (c.torque == 0) {
      EXPECT_EQ(d.drive_torque, 0.0) << c.name;
    } else {
      EXPECT_GT(d.drive_torque, 0.0) << c.name;
      EXPECT_LT(d.drive_torque, t_cmd) << c.name;
    }
    for (std::size_t i = 0; i < kWheelCount; ++i) {
      // Wheel indices 0 and 1 are the front pair, 2 and 3 the rear pair.
      const bool driven = (i < 2) ? c.front_driven : c.rear_driven;
      if (driven && d.drive_torque > 0.0) {
        EXPECT_GT(d.fx[i], 0.0) << c.name << " wheel " << i;
      } else {
        // An undriven tyre never brakes and its pure lateral force never
        // exceeds its own peak.
        EXPECT_EQ(d.fx[i], 0.0) << c.name << " wheel " << i;
        EXPECT_EQ(d.kappa[i], 0.0) << c.name << " wheel " << i;
        EXPECT_FALSE(d.tyre_saturated[i]) << c.name << " wheel " << i;
      }
    }
  }
  VehicleParams awd;
  awd.layout = DriveLayout::kAllWheelDrive;
  VehicleState s = rolling(5.0);
  const StepDiagnostics d = step_l2(awd, s, DriveInput{0.0, 2.0}, 0.0);
  // Half the force goes to each axle and half of that to each wheel. The wheels stand still here,
  // so the torque curve does not cut the command as it did above.
  const double quarter = 0.5 * (0.5 * (t_cmd / def.wheel_radius));
  for (double fx : d.fx) EXPECT_EQ(fx, quarter);
}

// Crafted rear-axle situations.
VehicleState yawing() {  // left wheels slower than right
  VehicleState s = rolling(5.0);
  // With the default 0.24 m rear track of axle(), each wheel centre is 0.12 m off the middle: the
  // left one moves at 5 - 0.24 = 4.76 m/s and the right one at 5.24 m/s.
  s.rates.z = 2.0;
  return s;
}
VehicleState cornering() {  // loads differ left to right, wheel speeds equal
  VehicleState s = rolling(5.0);
  s.alpha_lag = {-0.03, -0.03, -0.03, -0.03};
  return s;
}
VehicleState unloading() {  // with a narrow rear track: the rear-left tyre lifts
  VehicleState s = rolling(5.0);
  // Negative lag angles give forces to the left, which shift load to the right. At this size, on a
  // rear track of 0.05 m, the shift takes the whole load off the rear-left wheel.
  s.alpha_lag = {-0.3, -0.3, -0.3, -0.3};
  return s;
}
VehicleState backwards() { return rolling(-2.0); }

VehicleParams axle(Differential diff, double preload = 0.0, double track_rear = 0.24) {
  VehicleParams p;
  p.differential = diff;
  p.lsd_preload = preload;
  p.track_rear = track_rear;
  return p;
}

TEST(L2Drivetrain, AxleSplit) {
  constexpr double kNarrow = 0.05;
  const VehicleParams def;
  const double accel = 2.0;
  // Repeats the model's path from command to torque and back to force, including the
  // multiplication and division by the same radius, which need not cancel exactly in floating
  // point.
  const double half = 0.5 * (1.0 * ((accel * def.mass * def.wheel_radius) / def.wheel_radius));
  const double small = 0.01;  // N m, far below the spool torque difference
  // A torque difference equal to the preload is shared evenly: the slower wheel gains half of it
  // and the faster one loses half, so the sum still meets the demand.
  const double bias = 0.5 * small / def.wheel_radius;
  // Both markers are negative, so they cannot be mistaken for an expected force: each expected
  // force in this forward-drive table is zero or positive.
  constexpr double kSpoolLike = -1.0;  // left more than right, summing to the demand
  constexpr double kAny = -2.0;        // only checked to be positive
  const struct {
    const char* name;
    VehicleParams p;
    VehicleState s;
    double fx_left, fx_right;
    bool sat_left;
  } cases[] = {
      {"open, lifted tyre caps both", axle(Differential::kOpen, 0, kNarrow), unloading(), 0.0, 0.0,
       true},
      {"lsd without preload, lifted tyre", axle(Differential::kLsd, 0, kNarrow), unloading(), 0.0,
       half, true},
      // The spool asks nothing of a tyre without slip stiffness.
      {"spool, lifted tyre", axle(Differential::kSpool, 0, kNarrow), unloading(), 0.0, kAny, false},
      {"open, backwards", axle(Differential::kOpen), backwards(), half, half, false},
      {"spool, backwards", axle(Differential::kSpool), backwards(), 0.0, 0.0, false},
      {"lsd, backwards", axle(Differential::kLsd, 0.5), backwards(), 0.0, 0.0, false},
      {"spool, yawing", axle(Differential::kSpool), yawing(), kSpoolLike, kSpoolLike, false},
      {"lsd past preload biases the slower wheel", axle(Differential::kLsd, small), yawing(),
       half + bias, half - bias, false},
      {"lsd without preload", axle(Differential::kLsd, 0.0), yawing(), half, half, false},
      {"lsd past preload, equal speeds", axle(Differential::kLsd, small), cornering(), half, half,
       false},
      {"other differential", axle(static_cast<Differential>(9)), yawing(), 0.0, 0.0, false},
  };
  for (const auto& c : cases) {
    VehicleState s = c.s;
    const StepDiagnostics d = step_l2(c.p, s, DriveInput{0.0, accel}, 0.0);
    // Makes sure that the motor passed the full command on. The force differences checked below
    // then come from the differential and the tyres alone.
    ASSERT_EQ(d.drive_torque, accel * def.mass * def.wheel_radius) << c.name;
    if (c.p.track_rear == kNarrow) {
      // The lifted-tyre cases mean nothing unless the wheel really carries no load, so that is
      // checked first.
      ASSERT_EQ(d.fz[kRearLeft], 0.0) << c.name;
    }
    const double fl = d.fx[kRearLeft];
    const double fr = d.fx[kRearRight];
    if (c.fx_left == kSpoolLike) {
      EXPECT_GT(fl, fr) << c.name;
      EXPECT_NEAR(fl + fr, 2.0 * half, 1e-12) << c.name;
    } else {
      EXPECT_EQ(fl, c.fx_left) << c.name;
    }
    if (c.fx_right == kAny) {
      // With nothing taken by the lifted wheel, the spool hands the loaded one more than an even
      // share. How much more depends on its slip, so only the lower bound is fixed.
      EXPECT_GT(fr, half) << c.name;
    } else if (c.fx_right != kSpoolLike) {
      EXPECT_EQ(fr, c.fx_right) << c.name;
    }
    EXPECT_EQ(d.tyre_saturated[kRearLeft], c.sat_left) << c.name;
    if (d.fz[kRearLeft] == 0.0) {
      // No slip can be derived from a force when the tyre has no load. The result has to be a
      // plain zero, not the NaN that dividing zero by zero would give.
      EXPECT_EQ(d.kappa[kRearLeft], 0.0) << c.name;
    }
  }

  // A preload the spool solution stays within locks the axle.
  VehicleState a = yawing();
  VehicleState b = yawing();
  // The preload of 10 N m exceeds the torque difference that a rigid axle needs at this yaw rate,
  // whereas the 0.01 N m used above did not. The limited-slip axle must then return the spool's
  // forces bit for bit.
  const StepDiagnostics da = step_l2(axle(Differential::kLsd, 10.0), a, DriveInput{0, accel}, 0.0);
  const StepDiagnostics db = step_l2(axle(Differential::kSpool), b, DriveInput{0, accel}, 0.0);
  EXPECT_EQ(da.fx, db.fx);
}

// Zero has to be exact for this test to hold. The left and right wheels must go through identical
// arithmetic, and their contributions must be added so that they cancel completely; one rounding
// difference would grow into a slow drift.
TEST(L2Drivetrain, SymmetricRunningHasExactlyNoYawMoment) {
  for (DriveLayout layout :
       {DriveLayout::kRearWheelDrive, DriveLayout::kFrontWheelDrive, DriveLayout::kAllWheelDrive}) {
    for (Differential diff : {Differential::kOpen, Differential::kSpool, Differential::kLsd}) {
      for (Integrator integ : kBoth) {
        VehicleParams p;
        p.layout = layout;
        p.differential = diff;
        p.lsd_preload = 0.2;
        VehicleState s = wheels(5.0, 100.0, 100.0);
        auto model = make(Tier::L2_DoubleTrack, integ, p);
        StepDiagnostics d;
        // The state carries over from one phase to the next, giving 300 steps of driving, braking
        // and harder driving. The diagnostics checked afterwards are those of the last step.
        for (double accel : {3.0, -4.0, 8.0}) {
          for (int i = 0; i < 100; ++i) model->step(s, DriveInput{0.0, accel}, 0.001, &d);
        }
        const std::string name = std::to_string(static_cast<int>(layout)) + "/" +
                                 std::to_string(static_cast<int>(diff)) + "/" + to_string(integ);
        EXPECT_EQ(s.rates.z, 0.0) << name;
        EXPECT_EQ(s.vel_body.y, 0.0) << name;
        EXPECT_EQ(s.yaw, 0.0) << name;
        EXPECT_EQ(s.pos.y, 0.0) << name;
        EXPECT_EQ(s.Fz[kFrontLeft], s.Fz[kFrontRight]) << name;
        EXPECT_EQ(s.Fz[kRearLeft], s.Fz[kRearRight]) << name;
        EXPECT_EQ(d.fx[kRearLeft], d.fx[kRearRight]) << name;
        EXPECT_EQ(d.ay, 0.0) << name;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Robustness: every finite or non-finite value in any field steps without a
// crash or an out-of-bounds read.

// Any value in any field, including the ones that make no physical sense,
// steps without crashing, the same way twice (no uninitialised read), and a
// finite state under a finite input steps to a finite state: the values that
// are not finite (or too large to square) are the only ones that may leave
// NaN or infinity behind, as documented (non-finite values propagate).
TEST(L2DoubleTrack, AnyInputStepsWithoutCrashing) {
  const double specials[] = {0.0, -0.0, 1e-300, 7.0, -7.0, -1e300, 1e300, kInf, -kInf, kNaN};
  // NaN fails this comparison and so counts as not moderate. The value 1e300 is finite but
  // overflows when squared, which is why the bound is on size and not on finiteness.
  const auto finite_and_moderate = [](double v) { return std::fabs(v) <= 7.0; };
  const auto fields = [](VehicleState& s) {
    // Returns pointers into the state passed in, so a value written through them changes that
    // state. The array length must agree with the loop bound of 21 further down.
    return std::array<double*, 21>{
        &s.vel_body.x,   &s.vel_body.y,   &s.rates.z,    &s.alpha_lag[0], &s.alpha_lag[1],
        &s.alpha_lag[2], &s.alpha_lag[3], &s.steer_rate, &s.soc,          &s.pos.x,
        &s.pos.y,        &s.yaw,          &s.steer,      &s.omega_w[0],   &s.omega_w[1],
        &s.omega_w[2],   &s.omega_w[3],   &s.pack_v,     &s.Fz[0],        &s.vel_body.z,
        &s.rates.x};
  };
  const auto all_finite = [](const VehicleState& s) {
    // Copies the whole record as a flat run of doubles, so a field missing from the pointer list
    // above is still checked for being finite.
    double x[kStateDoubleCount];
    std::memcpy(x, &s, sizeof x);
    for (double v : x) {
      if (!std::isfinite(v)) return false;
    }
    return true;
  };
  // Steps s twice from the same start; expects the same bits both times.
  const auto step_twice = [](const VehicleModel& model, VehicleState s, const DriveInput& u,
                             double dt) {
    // The second copy is taken before the first step changes s. The parameter is passed by value,
    // so the caller's start state stays intact.
    VehicleState again = s;
    StepDiagnostics d;
    StepDiagnostics d_again;
    model.step(s, u, dt, &d);
    model.step(again, u, dt, &d_again);
    EXPECT_EQ(d.tier, 2);
    // NaN results must match too, and an ordinary comparison would call them unequal; the helper
    // looks at bits and returns -1 when it finds no difference.
    EXPECT_EQ(test::first_difference(s, again), -1);
    EXPECT_EQ(test::diagnostics_difference(d, d_again), "");
    return s;
  };
  VehicleParams odd;
  // Values outside the enumerations make the step take whatever path it has for an unknown layout
  // and differential.
  odd.layout = static_cast<DriveLayout>(-3);
  odd.differential = static_cast<Differential>(5);
  VehicleParams lsd;
  lsd.differential = Differential::kLsd;
  lsd.layout = DriveLayout::kAllWheelDrive;
  for (const VehicleParams& p : {VehicleParams{}, odd, lsd}) {
    for (Integrator integ : kBoth) {
      auto model = make(Tier::L2_DoubleTrack, integ, p);
      for (std::size_t f = 0; f < 21; ++f) {
        for (double v : specials) {
          VehicleState s = wheels(3.0, 50.0, 50.0);
          *fields(s)[f] = v;
          const VehicleState out = step_twice(*model, s, DriveInput{0.1, 1.0}, 0.001);
          if (finite_and_moderate(v)) {
            EXPECT_TRUE(all_finite(out)) << "field " << f << " = " << v;
          }
        }
      }
      for (double v : specials) {
        const VehicleState start = wheels(3.0, 50.0, 50.0);
        const VehicleState out = step_twice(*model, start, DriveInput{v, v}, 0.001);
        // Here the special value is the step length, which covers negative, infinite and NaN
        // times. The result is dropped: only repeatability is required, since a start state left
        // non-finite by the first step may stay so.
        step_twice(*model, out, DriveInput{0.1, 1.0}, v);
        if (finite_and_moderate(v)) {
          EXPECT_TRUE(all_finite(out)) << "input " << v;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Golden trajectories: every state of long runs folded, bit pattern by bit
// pattern, into a 64-bit FNV-1a hash. Guards the bit-identity of the force
// evaluation against any change in the order of its operations.

struct Fnv1a {
  // The standard 64-bit FNV offset basis; the multiplier below is the matching prime. Changing
  // either would invalidate every stored hash.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  void fold(double v) {
    std::uint64_t bits;
    // Hashing the bit pattern keeps apart values that compare equal, such as 0.0 and -0.0.
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) {
      // Bytes are taken from the lowest upwards by shifting, so the hash does not depend on the
      // byte order of the machine.
      h ^= (bits >> (8 * i)) & 0xffU;
      h *= 0x100000001b3ULL;
    }
  }
  // The order of the fields is part of the hash. Reordering them, or folding in another one,
  // changes all stored values even if the motion is the same.
  void fold(const VehicleState& s) {
    for (double v : {s.pos.x, s.pos.y, s.pos.z, s.yaw, s.pitch, s.roll, s.vel_body.x, s.vel_body.y,
                     s.vel_body.z, s.rates.x, s.rates.y, s.rates.z}) {
      fold(v);
    }
    for (double v : s.omega_w) fold(v);
    for (double v : {s.steer, s.steer_rate, s.soc, s.pack_v}) fold(v);
    for (double v : s.Fz) fold(v);
    for (double v : s.alpha_lag) fold(v);
  }
};

struct Scenario {
  const char* name;
  VehicleParams p;
  VehicleState start;
  // The input depends only on the step number, so a scenario can be run again with the same
  // commands.
  DriveInput (*input)(int step);
  std::uint64_t golden_rk4;
  std::uint64_t golden_semi_implicit;
};

// Simulates 3 s in steps of 1 ms and folds in the state after each one. A deviation that later
// dies out still changes the result.
std::uint64_t run(const Scenario& sc, Integrator integ, bool diagnostics) {
  auto model = make(Tier::L2_DoubleTrack, integ, sc.p);
  VehicleState s = sc.start;
  StepDiagnostics d;
  Fnv1a hash;
  for (int i = 0; i < 3000; ++i) {
    model->step(s, sc.input(i), 0.001, diagnostics ? &d : nullptr);
    hash.fold(s);
  }
  return hash.h;
}

VehicleParams drivetrain(DriveLayout layout, Differential diff) {
  VehicleParams p;
  p.layout = layout;
  p.differential = diff;
  p.lsd_preload = 0.3;
  return p;
}

DriveInput straight(int) { return {0.0, 6.0}; }
DriveInput full_throttle(int) { return {0.05, 8.0}; }
// Runs straight for 0.5 s, so the steer jump hits a settled motion.
DriveInput step_steer(int i) { return {i < 500 ? 0.0 : 0.2, 0.5}; }
// Two seconds of braking from the scenario's 10 m/s, then coasting, which takes the run through
// the low-speed range.
DriveInput braking(int i) { return {0.02, i < 2000 ? -10.0 : 0.0}; }
DriveInput reverse(int i) { return {i < 1500 ? 0.0 : -0.3, -3.0}; }
DriveInput reverse_full_lock(int i) { return {i < 500 ? 0.0 : 0.4, -3.0}; }

VehicleParams limited() {
  VehicleParams p;
  // Low enough for full throttle to reach it early, so that most of the run is spent at the limit.
  p.v_max = 4.0;
  return p;
}

VehicleParams lifting() {
  VehicleParams p;
  // A high centre of gravity over narrow tracks increases the sideways load shift until the slalom
  // takes the load off a wheel.
  p.h_cog = 0.15;
  p.track_front = 0.12;
  p.track_rear = 0.12;
  return p;
}

// The steer swings by 0.25 rad with a period of 2 pi / 0.004, about 1571 steps. Each 1000-step
// cycle drives for 0.6 s at 4 and brakes for 0.4 s at -6, so the commanded speed changes cancel:
// 2.4 - 2.4 = 0.
DriveInput slalom(int i) { return {0.25 * std::sin(0.004 * i), (i % 1000 < 600) ? 4.0 : -6.0}; }

TEST(L2Golden, TrajectoriesAreBitIdentical) {
  using DL = DriveLayout;
  using DF = Differential;
  // Each row holds the RK4 hash first and the semi-implicit one second. The three layouts are
  // crossed with the three differentials under the same slalom, so a change confined to one
  // combination shows up in its own rows.
  const Scenario scenarios[] = {
      {"straight acceleration", VehicleParams{}, VehicleState{}, straight, 0xc12ba95b90978d88ULL,
       0xe58f7eb84e748967ULL},
      {"step steer", VehicleParams{}, rolling(5.0), step_steer, 0x1b465d9eecfe50a1ULL,
       0x0b9ea4cdccdfa884ULL},
      {"braking", VehicleParams{}, wheels(10.0, 200.0, 200.0), braking, 0x63e77ddf761e7d04ULL,
       0x8ac65cec0a446695ULL},
      {"reverse", VehicleParams{}, VehicleState{}, reverse, 0x3082714e9373d883ULL,
       0x36305c0c614afbbaULL},
      {"rwd open", drivetrain(DL::kRearWheelDrive, DF::kOpen), rolling(3.0), slalom,
       0x9b8557ba412a8912ULL, 0xebc5d461bf4bd29cULL},
      {"rwd spool", drivetrain(DL::kRearWheelDrive, DF::kSpool), rolling(3.0), slalom,
       0x5039a861fcfdea54ULL, 0x99a1b16dafa7b39cULL},
      {"rwd lsd", drivetrain(DL::kRearWheelDrive, DF::kLsd), rolling(3.0), slalom,
       0x95043789e821d2f0ULL, 0x0eb93db326c0261fULL},
      {"fwd open", drivetrain(DL::kFrontWheelDrive, DF::kOpen), rolling(3.0), slalom,
       0xcf739fdbe96127dfULL, 0xe26be5c46d61de7cULL},
      {"fwd spool", drivetrain(DL::kFrontWheelDrive, DF::kSpool), rolling(3.0), slalom,
       0x3e51a8eead36d2f8ULL, 0x5cbf9c7b632845f2ULL},
      {"fwd lsd", drivetrain(DL::kFrontWheelDrive, DF::kLsd), rolling(3.0), slalom,
       0xdee38dfdf75ed952ULL, 0x5444222afc7354cdULL},
      {"awd open", drivetrain(DL::kAllWheelDrive, DF::kOpen), rolling(3.0), slalom,
       0xae1d903fb1991d0dULL, 0x3d7a5df77b95c716ULL},
      {"awd spool", drivetrain(DL::kAllWheelDrive, DF::kSpool), rolling(3.0), slalom,
       0x4e2324e8162f7330ULL, 0xb7dced5fd6820799ULL},
      {"awd lsd", drivetrain(DL::kAllWheelDrive, DF::kLsd), rolling(3.0), slalom,
       0x24c26eeb5874e18eULL, 0x959feebda8f2d9a4ULL},
      {"reverse spool at full lock", drivetrain(DL::kRearWheelDrive, DF::kSpool), VehicleState{},
       reverse_full_lock, 0xc96b3c4db678c87cULL, 0xc66f3263a426004fULL},
      {"reverse lsd at full lock", drivetrain(DL::kAllWheelDrive, DF::kLsd), VehicleState{},
       reverse_full_lock, 0x53007698bb9e4d18ULL, 0xb98802f8454fbf82ULL},
      {"speed limited", limited(), VehicleState{}, full_throttle, 0x1236d6e36a82dc44ULL,
       0xb02905f8397e9f5cULL},
      {"lifting a wheel", lifting(), rolling(4.0), slalom, 0x959ee721e7c32c44ULL,
       0x10f24e79cd73b353ULL},
  };
  for (const Scenario& sc : scenarios) {
    const std::uint64_t rk4 = run(sc, Integrator::kRK4, false);
    const std::uint64_t semi = run(sc, Integrator::kSemiImplicitEuler, true);
    char actual[80];
    // Prints both hashes in the form used by the table, so a failure message shows the pair to
    // compare with the stored row.
    std::snprintf(actual, sizeof actual, "0x%016" PRIx64 "ULL, 0x%016" PRIx64 "ULL", rk4, semi);
    EXPECT_EQ(rk4, sc.golden_rk4) << sc.name << ": actual " << actual;
    EXPECT_EQ(semi, sc.golden_semi_implicit) << sc.name << ": actual " << actual;
    // Diagnostics never change the trajectory.
    EXPECT_EQ(run(sc, Integrator::kRK4, true), rk4) << sc.name;
  }
}

}  // namespace
}  // namespace velqo
