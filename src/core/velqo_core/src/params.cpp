/*
 * Decides whether a set of vehicle parameters can be simulated, and answers with the reason for
 * the first rule it breaks, or null when it passes. Enumerations are checked first, then the range
 * of each number with both tyres among them, and finiteness last. That order matters: the
 * finiteness pass covers only what the range rules let through. The reasons are string literals,
 * so the caller owns nothing and must not free them. Nothing is corrected or clamped, and no state
 * is kept between calls.
 */
#include "velqo/params.hpp"

#include <cmath>
#include <initializer_list>

namespace velqo {
namespace {

// Every rule accepts only when its condition holds, so NaN fails it.
const char* validate_tyre(const TyreCoefficients& t) {
  if (!(t.mu_y0 > 0.0)) return "tyre mu_y0 must be positive [-]";
  if (!(t.mu_x0 > 0.0)) return "tyre mu_x0 must be positive [-]";
  // Zero is allowed and means no load sensitivity: the exponent 1 - k_mu becomes 1 and the peak
  // force grows in proportion to the load.
  if (!(t.k_mu >= 0.0)) return "tyre k_mu must not be negative [-]";
  // The slip angle's lag divides by this length, so zero would give an infinite rate.
  if (!(t.relax_length > 0.0)) return "tyre relax_length must be positive [m]";
  // The Magic Formula takes the sine of C times an arctangent that stays below pi/2. Only with C
  // above 1 can that product pass pi/2, so that the force peaks at a finite slip and then falls.
  if (!(t.shape_c > 1.0)) return "tyre shape_c must exceed 1 [-]";
  // Above 1 the formula's inner term (1 - E) Bx + E atan(Bx) turns back at large slip and changes
  // sign: with E = 1.5 and Bx = 10 it is -5 + 2.2 = -2.8, a force in the wrong direction.
  if (!(t.curvature_e <= 1.0)) return "tyre curvature_e must not exceed 1 [-]";
  return nullptr;
}

// A value cast into an enumeration from outside it (an integer from Python, a
// corrupt file) names no behaviour: it is refused, never read as some case.
bool is_enumerator(DriveLayout layout) {
  // There is no default case, so the compiler can warn when a new enumerator is not listed here; a
  // value that matches no case falls out of the switch to the refusal.
  switch (layout) {
    case DriveLayout::kRearWheelDrive:
    case DriveLayout::kFrontWheelDrive:
    case DriveLayout::kAllWheelDrive: return true;
  }
  return false;
}

bool is_enumerator(Differential differential) {
  switch (differential) {
    case Differential::kOpen:
    case Differential::kSpool:
    case Differential::kLsd: return true;
  }
  return false;
}

bool is_enumerator(Provenance provenance) {
  switch (provenance) {
    case Provenance::kProvisional:
    case Provenance::kIdentified:
    case Provenance::kMeasured: return true;
  }
  return false;
}

const char* enumeration_refusal(const VehicleParams& p) {
  if (!is_enumerator(p.layout)) {
    return "layout must be RearWheelDrive, FrontWheelDrive or AllWheelDrive";
  }
  if (!is_enumerator(p.differential)) return "differential must be Open, Spool or Lsd";
  if (!is_enumerator(p.provenance)) {
    return "provenance must be Provisional, Identified or Measured";
  }
  return nullptr;
}

// Fields whose infinite value cannot describe a car: every tier that reads
// them turns infinity into NaN states (or, for the inertias and geometry a
// tier ignores, would describe an object that cannot move). Infinity stays
// accepted where it plainly means "no limit": mu_clip, accel_max, decel_max,
// v_max, lsd_preload (a locked axle), torque_stall, omega_free, current_max,
// regen_current_max, pack_capacity_ah (an endless pack) and steer_rate_max.
// NaN has failed an earlier rule by the time these are read.
const char* require_finite(const VehicleParams& p) {
  // Each row pairs a member pointer with its message, so a new field needs one row. Fields bounded
  // elsewhere have none: h_cog, steer_max and drive_efficiency have finite upper limits in
  // validate, and pack_nominal_v and pack_v_empty cannot exceed pack_v_full, which is listed.
  static constexpr struct {
    double VehicleParams::* field;
    const char* message;
  } kVehicle[] = {
      {&VehicleParams::mass, "mass must be finite"},
      {&VehicleParams::izz, "izz must be finite"},
      {&VehicleParams::ixx, "ixx must be finite"},
      {&VehicleParams::iyy, "iyy must be finite"},
      {&VehicleParams::lf, "lf must be finite"},
      {&VehicleParams::lr, "lr must be finite"},
      {&VehicleParams::track_front, "track_front must be finite"},
      {&VehicleParams::track_rear, "track_rear must be finite"},
      {&VehicleParams::wheel_radius, "wheel_radius must be finite"},
      {&VehicleParams::c_alpha_f, "c_alpha_f must be finite"},
      {&VehicleParams::c_alpha_r, "c_alpha_r must be finite"},
      {&VehicleParams::c_kappa, "c_kappa must be finite"},
      {&VehicleParams::torque_per_amp, "torque_per_amp must be finite"},
      {&VehicleParams::pack_v_full, "pack_v_full must be finite"},
      {&VehicleParams::pack_internal_resistance, "pack_internal_resistance must be finite"},
      {&VehicleParams::steer_bandwidth, "steer_bandwidth must be finite"},
      {&VehicleParams::steer_damping, "steer_damping must be finite"},
      {&VehicleParams::drag_coeff, "drag_coeff must be finite"},
      {&VehicleParams::roll_resist, "roll_resist must be finite"},
      {&VehicleParams::v_eps, "v_eps must be finite"},
  };
  // Front and rear share their messages, as the other tyre rules do.
  static constexpr struct {
    double TyreCoefficients::* field;
    const char* message;
  } kTyre[] = {
      {&TyreCoefficients::mu_y0, "tyre mu_y0 must be finite"},
      {&TyreCoefficients::mu_x0, "tyre mu_x0 must be finite"},
      {&TyreCoefficients::k_mu, "tyre k_mu must be finite"},
      {&TyreCoefficients::relax_length, "tyre relax_length must be finite"},
      {&TyreCoefficients::shape_c, "tyre shape_c must be finite"},
      {&TyreCoefficients::curvature_e, "tyre curvature_e must be finite"},
  };
  // Rows are tried in table order, so with several infinite fields the topmost one is reported.
  for (const auto& rule : kVehicle) {
    if (!std::isfinite(p.*rule.field)) return rule.message;
  }
  for (const TyreCoefficients* tyre : {&p.tyre_front, &p.tyre_rear}) {
    for (const auto& rule : kTyre) {
      // For curvature_e this catches minus infinity, which satisfies the earlier rule of at most
      // 1; for the other coefficients only plus infinity can still arrive here.
      if (!std::isfinite(tyre->*rule.field)) return rule.message;
    }
  }
  return nullptr;
}

// The double nearest pi/2, itself rejected.
constexpr double kHalfPi = 1.5707963267948966;

}  // namespace

// A new rule should state the accepted condition and negate it, as these do. Written as p.mass <=
// 0.0, the first one would let NaN through, since comparisons with NaN are false.
const char* validate(const VehicleParams& p) {
  if (const char* reason = enumeration_refusal(p)) return reason;
  if (!(p.mass > 0.0)) return "mass must be positive [kg]";
  if (!(p.izz > 0.0)) return "izz must be positive [kg m^2]";
  if (!(p.ixx > 0.0)) return "ixx must be positive [kg m^2]";
  if (!(p.iyy > 0.0)) return "iyy must be positive [kg m^2]";
  if (!(p.lf > 0.0)) return "lf must be positive [m]";
  if (!(p.lr > 0.0)) return "lr must be positive [m]";
  if (!(p.track_front > 0.0)) return "track_front must be positive [m]";
  if (!(p.track_rear > 0.0)) return "track_rear must be positive [m]";
  if (!(p.h_cog > 0.0)) return "h_cog must be positive [m]";
  if (!(p.wheel_radius > 0.0)) return "wheel_radius must be positive [m]";
  // Catches lengths given in millimetres: a height of 35 mm typed as 35 is refused, while 0.035
  // passes. It also shuts out infinity.
  if (!(p.h_cog < 1.0)) return "h_cog implausibly high; SI units are metres";
  if (!(p.c_alpha_f > 0.0)) return "c_alpha_f must be positive [N/rad]";
  if (!(p.c_alpha_r > 0.0)) return "c_alpha_r must be positive [N/rad]";
  if (!(p.mu_clip > 0.0)) return "mu_clip must be positive [-]";
  if (!(p.c_kappa > 0.0)) return "c_kappa must be positive [N per unit slip]";
  // Front and rear share their messages.
  if (const char* reason = validate_tyre(p.tyre_front)) return reason;
  if (const char* reason = validate_tyre(p.tyre_rear)) return reason;
  if (!(p.accel_max > 0.0)) return "accel_max must be positive [m/s^2]";
  if (!(p.decel_max > 0.0)) return "decel_max must be positive; it is a magnitude [m/s^2]";
  if (!(p.v_max > 0.0)) return "v_max must be positive [m/s]";
  if (!(p.lsd_preload >= 0.0)) return "lsd_preload must not be negative [N m]";
  if (!(p.torque_stall > 0.0)) return "torque_stall must be positive [N m]";
  if (!(p.omega_free > 0.0)) return "omega_free must be positive [rad/s]";
  if (!(p.torque_per_amp > 0.0)) return "torque_per_amp must be positive [N m/A]";
  // Zero is refused and exactly 1, a lossless drive, is accepted. NaN fails the first comparison,
  // so the negation refuses it too.
  if (!(p.drive_efficiency > 0.0 && p.drive_efficiency <= 1.0)) {
    return "drive_efficiency must be in (0, 1] [-]";
  }
  if (!(p.current_max > 0.0)) return "current_max must be positive [A]";
  if (!(p.regen_current_max >= 0.0)) return "regen_current_max must not be negative [A]";
  if (!(p.pack_nominal_v > 0.0)) return "pack_nominal_v must be positive [V]";
  if (!(p.pack_capacity_ah > 0.0)) return "pack_capacity_ah must be positive [A h]";
  // Zero is accepted and describes an ideal pack, whose voltage does not sag under load.
  if (!(p.pack_internal_resistance >= 0.0)) {
    return "pack_internal_resistance must not be negative [ohm]";
  }
  if (!(p.pack_v_empty > 0.0)) return "pack_v_empty must be positive [V]";
  // Equal voltages pass, so a pack of constant voltage can be described: 7.4, 7.4, 7.4 is
  // accepted, as is 6.0, 7.4, 8.4, while 6.0, 8.6, 8.4 is refused. Three infinite voltages would
  // pass as well, and are stopped by the finiteness of pack_v_full.
  if (!(p.pack_v_empty <= p.pack_nominal_v && p.pack_nominal_v <= p.pack_v_full)) {
    return "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]";
  }
  if (!(p.steer_max > 0.0)) return "steer_max must be positive; it is a symmetric magnitude [rad]";
  // The kinematic model uses tan(delta), which diverges at pi/2. The limit also catches most
  // angles in degrees: 30 is refused where 0.52 rad passes, but a value such as 1 is a valid angle
  // in radians and goes through.
  if (!(p.steer_max < kHalfPi)) return "steer_max must be below pi/2 [rad]; degrees are not SI";
  if (!(p.steer_rate_max > 0.0)) return "steer_rate_max must be positive [rad/s]";
  if (!(p.steer_bandwidth > 0.0)) return "steer_bandwidth must be positive [rad/s]";
  if (!(p.steer_damping > 0.0)) return "steer_damping must be positive [-]";
  if (!(p.drag_coeff >= 0.0)) return "drag_coeff must not be negative [kg/m]";
  if (!(p.roll_resist >= 0.0)) return "roll_resist must not be negative [-]";
  // This floor keeps slip angles finite at standstill, and R2's band is scaled from it: its width
  // is 2 v_eps - 0.6 v_eps, or 0.7 m/s at 0.5 m/s, and zero would make inv_width infinite.
  if (!(p.v_eps > 0.0)) return "v_eps must be positive [m/s]";
  // Has to stay last: it relies on the rules above having refused NaN and on their upper bounds
  // for the fields its tables leave out.
  return require_finite(p);
}

}  // namespace velqo
