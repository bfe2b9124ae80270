// The one table of the parameter set: each field of VehicleParams and of its
// TyreCoefficients with its name, unit, documentation, the rules validate
// applies to it and the range a car file may give it. validate, the parameter
// digest, the Python properties and the car schema's test all read these rows,
// so a new parameter is one row here plus the formula that reads it.
// Everything is constexpr; nothing allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "velqo/params.hpp"

namespace velqo {

// How a value must compare with a limit. Each holds only when its comparison
// is true, so NaN fails every one; -0.0 fails kAbove 0 and passes kAtLeast 0.
enum class Comparison : std::int32_t {
  kAbove = 0,    // value > limit
  kAtLeast = 1,  // value >= limit
  kBelow = 2,    // value < limit
  kAtMost = 3,   // value <= limit
};

constexpr bool holds(Comparison comparison, double value, double limit) {
  switch (comparison) {
    case Comparison::kAbove: return value > limit;
    case Comparison::kAtLeast: return value >= limit;
    case Comparison::kBelow: return value < limit;
    case Comparison::kAtMost: return value <= limit;
  }
  return false;
}

// A comparison with a constant.
struct Limit {
  Comparison comparison = Comparison::kAbove;
  double value = 0.0;
};

// A comparison with another field of the same set.
template <class Owner>
struct FieldLimit {
  Comparison comparison = Comparison::kAbove;
  double Owner::* field = nullptr;
};

constexpr Limit above(double value) { return {Comparison::kAbove, value}; }
constexpr Limit at_least(double value) { return {Comparison::kAtLeast, value}; }
constexpr Limit below(double value) { return {Comparison::kBelow, value}; }
constexpr Limit at_most(double value) { return {Comparison::kAtMost, value}; }
template <class Owner>
constexpr FieldLimit<Owner> at_least(double Owner::* field) {
  return {Comparison::kAtLeast, field};
}
template <class Owner>
constexpr FieldLimit<Owner> at_most(double Owner::* field) {
  return {Comparison::kAtMost, field};
}

// One rule of validate. validate applies the rules of the whole table by
// ascending step, the rules of one step in row order: that order is older than
// the table, and keeps the reason a set with several faults has always been
// given. A new rule takes the next free step.
template <class Owner>
struct Rule {
  Limit limit{};
  double Owner::* limit_field = nullptr;  // when set, the limit's value is this field's
  int step = 0;
  const char* reason = nullptr;  // validate's text when the rule fails

  constexpr bool accepts(double value, const Owner& set) const {
    return holds(limit.comparison, value, limit_field != nullptr ? set.*limit_field : limit.value);
  }
};

// The range a car file may give a number, as the car schema states it: wider
// than any small electric car needs, narrower than the values (a subnormal
// mass, a 1e300 m wheelbase) that make the arithmetic meaningless. The lower
// end compares kAbove or kAtLeast, the upper end kBelow or kAtMost.
struct Range {
  Limit lower{};
  Limit upper{};
};

// A double field. Rows are built with the chained calls below, so that each
// reads as a sentence: number(...).rule(...).finite(...).plausible(...).
template <class Owner>
struct NumberField {
  static constexpr std::size_t kMaxRules = 2;

  const char* name = nullptr;
  double Owner::* member = nullptr;
  const char* unit = nullptr;                  // as in the docs: "kg m^2", "-" for a pure number
  const char* doc = nullptr;                   // the Python docstring, which states the unit too
  std::array<Rule<Owner>, kMaxRules> rules{};  // the first rule_count hold rules
  std::size_t rule_count = 0;
  // validate's text for an infinite value, checked after every rule; null
  // where infinity passes: it means "no limit", or a rule already bounds it.
  const char* not_finite = nullptr;
  Range range{};

  constexpr NumberField rule(Limit limit, int step, const char* reason) const {
    return with_rule({limit, nullptr, step, reason});
  }
  constexpr NumberField rule(FieldLimit<Owner> limit, int step, const char* reason) const {
    return with_rule({{limit.comparison, 0.0}, limit.field, step, reason});
  }
  constexpr NumberField finite(const char* reason) const {
    NumberField copy = *this;
    copy.not_finite = reason;
    return copy;
  }
  constexpr NumberField plausible(Limit lower, Limit upper) const {
    NumberField copy = *this;
    copy.range = {lower, upper};
    return copy;
  }

 private:
  constexpr NumberField with_rule(const Rule<Owner>& added) const {
    NumberField copy = *this;
    // A rule past kMaxRules would index outside the array, which no constant
    // evaluation allows: the table then fails to build.
    copy.rules[copy.rule_count] = added;
    ++copy.rule_count;
    return copy;
  }
};

template <class Owner>
constexpr NumberField<Owner> number(const char* name, double Owner::* member, const char* unit,
                                    const char* doc) {
  NumberField<Owner> field;
  field.name = name;
  field.member = member;
  field.unit = unit;
  field.doc = doc;
  return field;
}

// An enumeration field: validate refuses a value that names no enumerator.
template <class Enum>
struct EnumField {
  const char* name;
  Enum VehicleParams::* member;
  const char* doc;
  const char* not_enumerator;  // validate's text for a value outside the enumeration
};

template <class Enum>
constexpr EnumField<Enum> enumeration(const char* name, Enum VehicleParams::* member,
                                      const char* doc, const char* not_enumerator) {
  return {name, member, doc, not_enumerator};
}

// A tyre set: at `step`, validate applies the rules of its coefficients
// (kTyreCoefficientFields) in their own step order.
struct TyreSetField {
  const char* name;
  TyreCoefficients VehicleParams::* member;
  const char* doc;
  int step;
};

constexpr TyreSetField tyre_set(const char* name, TyreCoefficients VehicleParams::* member,
                                const char* doc, int step) {
  return {name, member, doc, step};
}

// The coefficients of one axle's tyres, in declaration order. Front and rear
// share these rows, so their reasons do not tell the axles apart.
inline constexpr std::array kTyreCoefficientFields{
    number("mu_y0", &TyreCoefficients::mu_y0, "-", "peak lateral friction at the nominal load [-]")
        .rule(above(0.0), 1, "tyre mu_y0 must be positive [-]")
        .finite("tyre mu_y0 must be finite")
        .plausible(at_least(0.01), at_most(10.0)),
    number("mu_x0", &TyreCoefficients::mu_x0, "-",
           "peak longitudinal friction at the nominal load [-]")
        .rule(above(0.0), 2, "tyre mu_x0 must be positive [-]")
        .finite("tyre mu_x0 must be finite")
        .plausible(at_least(0.01), at_most(10.0)),
    number("k_mu", &TyreCoefficients::k_mu, "-", "load sensitivity exponent, positive [-]")
        .rule(at_least(0.0), 3, "tyre k_mu must not be negative [-]")
        .finite("tyre k_mu must be finite")
        .plausible(at_least(0.0), at_most(10.0)),
    number("relax_length", &TyreCoefficients::relax_length, "m", "relaxation length [m]")
        .rule(above(0.0), 4, "tyre relax_length must be positive [m]")
        .finite("tyre relax_length must be finite")
        .plausible(at_least(0.0001), at_most(10.0)),
    number("shape_c", &TyreCoefficients::shape_c, "-", "Magic Formula shape factor C, above 1 [-]")
        .rule(above(1.0), 5, "tyre shape_c must exceed 1 [-]")
        .finite("tyre shape_c must be finite")
        .plausible(above(1.0), at_most(10.0)),
    number("curvature_e", &TyreCoefficients::curvature_e, "-",
           "Magic Formula curvature factor E, at most 1 [-]")
        .rule(at_most(1.0), 6, "tyre curvature_e must not exceed 1 [-]")
        .finite("tyre curvature_e must be finite")
        .plausible(at_least(-10.0), at_most(1.0)),
};

namespace params_table_detail {
// Two rules share one reason: the order of the pack voltages.
inline constexpr const char* kPackVoltagesOrdered =
    "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]";
// The double nearest pi/2, itself refused as a steering travel.
inline constexpr double kHalfPi = 1.5707963267948966;
}  // namespace params_table_detail

// Every field of VehicleParams, in the order the parameter digest folds them
// and Python lists them: declaration order, except that v_eps comes before
// provenance (the published digests were made that way).
inline constexpr std::tuple kVehicleParamsFields{
    number("mass", &VehicleParams::mass, "kg", "total mass [kg]")
        .rule(above(0.0), 1, "mass must be positive [kg]")
        .finite("mass must be finite")
        .plausible(at_least(0.05), at_most(5000.0)),
    number("izz", &VehicleParams::izz, "kg m^2", "yaw inertia [kg m^2]")
        .rule(above(0.0), 2, "izz must be positive [kg m^2]")
        .finite("izz must be finite")
        .plausible(at_least(1e-06), at_most(100000.0)),
    number("ixx", &VehicleParams::ixx, "kg m^2", "roll inertia, L3 [kg m^2]")
        .rule(above(0.0), 3, "ixx must be positive [kg m^2]")
        .finite("ixx must be finite")
        .plausible(at_least(1e-06), at_most(100000.0)),
    number("iyy", &VehicleParams::iyy, "kg m^2", "pitch inertia, L3 [kg m^2]")
        .rule(above(0.0), 4, "iyy must be positive [kg m^2]")
        .finite("iyy must be finite")
        .plausible(at_least(1e-06), at_most(100000.0)),
    number("lf", &VehicleParams::lf, "m", "CoG to front axle [m]")
        .rule(above(0.0), 5, "lf must be positive [m]")
        .finite("lf must be finite")
        .plausible(at_least(0.01), at_most(5.0)),
    number("lr", &VehicleParams::lr, "m", "CoG to rear axle [m]")
        .rule(above(0.0), 6, "lr must be positive [m]")
        .finite("lr must be finite")
        .plausible(at_least(0.01), at_most(5.0)),
    number("track_front", &VehicleParams::track_front, "m", "[m]")
        .rule(above(0.0), 7, "track_front must be positive [m]")
        .finite("track_front must be finite")
        .plausible(at_least(0.01), at_most(5.0)),
    number("track_rear", &VehicleParams::track_rear, "m", "[m]")
        .rule(above(0.0), 8, "track_rear must be positive [m]")
        .finite("track_rear must be finite")
        .plausible(at_least(0.01), at_most(5.0)),
    number("h_cog", &VehicleParams::h_cog, "m", "CoG height [m]. No effect below L2.")
        .rule(above(0.0), 9, "h_cog must be positive [m]")
        .rule(below(1.0), 11, "h_cog implausibly high; SI units are metres")
        .plausible(at_least(0.001), below(1.0)),
    number("wheel_radius", &VehicleParams::wheel_radius, "m", "[m]")
        .rule(above(0.0), 10, "wheel_radius must be positive [m]")
        .finite("wheel_radius must be finite")
        .plausible(at_least(0.005), at_most(1.0)),
    number("c_alpha_f", &VehicleParams::c_alpha_f, "N/rad",
           "front AXLE cornering stiffness, positive [N/rad]")
        .rule(above(0.0), 12, "c_alpha_f must be positive [N/rad]")
        .finite("c_alpha_f must be finite")
        .plausible(at_least(0.001), at_most(1e7)),
    number("c_alpha_r", &VehicleParams::c_alpha_r, "N/rad",
           "rear AXLE cornering stiffness, positive [N/rad]")
        .rule(above(0.0), 13, "c_alpha_r must be positive [N/rad]")
        .finite("c_alpha_r must be finite")
        .plausible(at_least(0.001), at_most(1e7)),
    number("mu_clip", &VehicleParams::mu_clip, "-",
           "peak friction used to clip L1's linear tyre [-]")
        .rule(above(0.0), 14, "mu_clip must be positive [-]")
        .plausible(at_least(0.01), at_most(10.0)),
    tyre_set("tyre_front", &VehicleParams::tyre_front,
             "front MF-lite coefficients. No effect below L2.", 16),
    tyre_set("tyre_rear", &VehicleParams::tyre_rear,
             "rear MF-lite coefficients. No effect below L2.", 17),
    number("c_kappa", &VehicleParams::c_kappa, "N per unit slip",
           "longitudinal slip stiffness per tyre, positive [N per unit slip]. No effect below L2.")
        .rule(above(0.0), 15, "c_kappa must be positive [N per unit slip]")
        .finite("c_kappa must be finite")
        .plausible(at_least(0.001), at_most(1e7)),
    number("accel_max", &VehicleParams::accel_max, "m/s^2",
           "command bound [m/s^2]. From L2 the ESC curve decides what is delivered.")
        .rule(above(0.0), 18, "accel_max must be positive [m/s^2]")
        .plausible(at_least(0.001), at_most(1000.0)),
    number("decel_max", &VehicleParams::decel_max, "m/s^2",
           "command bound, positive magnitude [m/s^2]. From L2 the regen limit is usually the "
           "operative brake limit.")
        .rule(above(0.0), 19, "decel_max must be positive; it is a magnitude [m/s^2]")
        .plausible(at_least(0.001), at_most(1000.0)),
    number("v_max", &VehicleParams::v_max, "m/s", "[m/s]")
        .rule(above(0.0), 20, "v_max must be positive [m/s]")
        .plausible(at_least(0.001), at_most(200.0)),
    enumeration("layout", &VehicleParams::layout, "driven axles. No effect below L2.",
                "layout must be RearWheelDrive, FrontWheelDrive or AllWheelDrive"),
    enumeration("differential", &VehicleParams::differential,
                "axle torque split. No effect below L2.",
                "differential must be Open, Spool or Lsd"),
    number("lsd_preload", &VehicleParams::lsd_preload, "N m",
           "LSD locking preload torque across the axle [N m]. Consumed only when differential is "
           "Lsd.")
        .rule(at_least(0.0), 21, "lsd_preload must not be negative [N m]")
        .plausible(at_least(0.0), at_most(100000.0)),
    number("torque_stall", &VehicleParams::torque_stall, "N m",
           "total wheel torque at zero wheel speed, full throttle, at pack_nominal_v, before the "
           "current limit [N m]. No effect below L2.")
        .rule(above(0.0), 22, "torque_stall must be positive [N m]")
        .plausible(at_least(1e-06), at_most(100000.0)),
    number("omega_free", &VehicleParams::omega_free, "rad/s",
           "wheel speed at which drive torque reaches zero, at pack_nominal_v [rad/s]. No effect "
           "below L2.")
        .rule(above(0.0), 23, "omega_free must be positive [rad/s]")
        .plausible(at_least(0.001), at_most(100000.0)),
    number("torque_per_amp", &VehicleParams::torque_per_amp, "N m/A",
           "wheel torque per ampere of motor current [N m/A]; what turns the current limits into "
           "torque caps. No effect below L2.")
        .rule(above(0.0), 24, "torque_per_amp must be positive [N m/A]")
        .finite("torque_per_amp must be finite")
        .plausible(at_least(1e-06), at_most(100.0)),
    number("drive_efficiency", &VehicleParams::drive_efficiency, "-",
           "wheel power over battery-terminal power, in (0, 1] [-]. Loses power in both "
           "directions. No effect below L2.")
        .rule(above(0.0), 25, "drive_efficiency must be in (0, 1] [-]")
        .rule(at_most(1.0), 25, "drive_efficiency must be in (0, 1] [-]")
        .plausible(above(0.0), at_most(1.0)),
    number("current_max", &VehicleParams::current_max, "A",
           "ESC drive current limit [A]. No effect below L2.")
        .rule(above(0.0), 26, "current_max must be positive [A]")
        .plausible(at_least(0.001), at_most(100000.0)),
    number("regen_current_max", &VehicleParams::regen_current_max, "A",
           "regen current limit [A]; the only brake the model has. No effect below L2.")
        .rule(at_least(0.0), 27, "regen_current_max must not be negative [A]")
        .plausible(at_least(0.0), at_most(100000.0)),
    number("pack_nominal_v", &VehicleParams::pack_nominal_v, "V",
           "the voltage the ESC curve is stated at [V]. No effect below L2.")
        .rule(above(0.0), 28, "pack_nominal_v must be positive [V]")
        .plausible(at_least(0.1), at_most(1000.0)),
    number("pack_v_full", &VehicleParams::pack_v_full, "V",
           "open-circuit voltage at soc 1 [V]. No effect below L2.")
        .rule(at_least(&VehicleParams::pack_nominal_v), 32,
              params_table_detail::kPackVoltagesOrdered)
        .finite("pack_v_full must be finite")
        .plausible(at_least(0.1), at_most(1000.0)),
    number("pack_v_empty", &VehicleParams::pack_v_empty, "V",
           "open-circuit voltage at soc 0 [V]. No effect below L2.")
        .rule(above(0.0), 31, "pack_v_empty must be positive [V]")
        .rule(at_most(&VehicleParams::pack_nominal_v), 32,
              params_table_detail::kPackVoltagesOrdered)
        .plausible(at_least(0.1), at_most(1000.0)),
    number("pack_capacity_ah", &VehicleParams::pack_capacity_ah, "A h",
           "[A h]. No effect below L2.")
        .rule(above(0.0), 29, "pack_capacity_ah must be positive [A h]")
        .plausible(at_least(0.0001), at_most(10000.0)),
    number("pack_internal_resistance", &VehicleParams::pack_internal_resistance, "ohm",
           "[ohm]; produces sag under load. No effect below L2.")
        .rule(at_least(0.0), 30, "pack_internal_resistance must not be negative [ohm]")
        .finite("pack_internal_resistance must be finite")
        .plausible(at_least(0.0), at_most(100.0)),
    number("steer_max", &VehicleParams::steer_max, "rad",
           "road wheel travel, symmetric magnitude [rad]")
        .rule(above(0.0), 33, "steer_max must be positive; it is a symmetric magnitude [rad]")
        .rule(below(params_table_detail::kHalfPi), 34,
              "steer_max must be below pi/2 [rad]; degrees are not SI")
        .plausible(at_least(0.001), below(params_table_detail::kHalfPi)),
    number("steer_rate_max", &VehicleParams::steer_rate_max, "rad/s",
           "servo slew limit [rad/s]. No effect below L2.")
        .rule(above(0.0), 35, "steer_rate_max must be positive [rad/s]")
        .plausible(at_least(0.001), at_most(1000.0)),
    number("steer_bandwidth", &VehicleParams::steer_bandwidth, "rad/s",
           "servo second-order natural frequency [rad/s]. No effect below L2.")
        .rule(above(0.0), 36, "steer_bandwidth must be positive [rad/s]")
        .finite("steer_bandwidth must be finite")
        .plausible(at_least(0.01), at_most(10000.0)),
    number("steer_damping", &VehicleParams::steer_damping, "-",
           "servo damping ratio [-]; below 1 the servo overshoots. No effect below L2.")
        .rule(above(0.0), 37, "steer_damping must be positive [-]")
        .finite("steer_damping must be finite")
        .plausible(at_least(0.001), at_most(100.0)),
    number("drag_coeff", &VehicleParams::drag_coeff, "kg/m", "0.5 rho Cd A [kg/m]")
        .rule(at_least(0.0), 38, "drag_coeff must not be negative [kg/m]")
        .finite("drag_coeff must be finite")
        .plausible(at_least(0.0), at_most(100.0)),
    number("roll_resist", &VehicleParams::roll_resist, "-", "[-]")
        .rule(at_least(0.0), 39, "roll_resist must not be negative [-]")
        .finite("roll_resist must be finite")
        .plausible(at_least(0.0), at_most(10.0)),
    number("v_eps", &VehicleParams::v_eps, "m/s",
           "slip-angle speed floor [m/s]. Numerical, not physical.")
        .rule(above(0.0), 40, "v_eps must be positive [m/s]")
        .finite("v_eps must be finite")
        .plausible(at_least(1e-06), at_most(1.0)),
    enumeration("provenance", &VehicleParams::provenance, "how this set was obtained",
                "provenance must be Provisional, Identified or Measured"),
};

// Calls visit(row) for every row of kVehicleParamsFields, in order.
template <class Visit>
constexpr void for_each_params_field(Visit&& visit) {
  std::apply([&visit](const auto&... row) { (visit(row), ...); }, kVehicleParamsFields);
}

// Calls visit(name, field) for every field of a parameter set, in table order;
// a tyre set is one field here (visit_tyre_fields lists its coefficients).
template <class Params, class Visit>
constexpr void visit_params_fields(Params& p, Visit&& visit) {
  for_each_params_field([&p, &visit](const auto& row) { visit(row.name, p.*row.member); });
}

// Calls visit(name, field) for every coefficient of a tyre, in table order.
template <class Tyre, class Visit>
constexpr void visit_tyre_fields(Tyre& t, Visit&& visit) {
  for (const auto& row : kTyreCoefficientFields) visit(row.name, t.*row.member);
}

namespace params_table_detail {

constexpr std::size_t listed_tyre_bytes() {
  TyreCoefficients t{};
  std::size_t total = 0;
  visit_tyre_fields(t, [&total](const char*, const auto& field) { total += sizeof(field); });
  return total;
}

constexpr std::size_t listed_params_bytes() {
  VehicleParams p{};
  std::size_t total = 0;
  visit_params_fields(p, [&total](const char*, const auto& field) { total += sizeof(field); });
  return total;
}

}  // namespace params_table_detail

// A field added to a struct but not to its table leaves the listed bytes
// short of the struct's size, and the parameter digest would not cover it.
// VehicleParams holds four bytes of padding after provenance, hence the
// rounding up to its alignment; only a field small enough to hide in padding
// could escape, and the digest test, with one row per field, names every
// field as well.
static_assert(params_table_detail::listed_tyre_bytes() == sizeof(TyreCoefficients),
              "a TyreCoefficients field has no row in kTyreCoefficientFields");
static_assert((params_table_detail::listed_params_bytes() + alignof(VehicleParams) - 1) /
                      alignof(VehicleParams) * alignof(VehicleParams) ==
                  sizeof(VehicleParams),
              "a VehicleParams field has no row in kVehicleParamsFields");

}  // namespace velqo
