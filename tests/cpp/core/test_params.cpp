/*
 * Checks validate() and the table of fields that describes VehicleParams. The validation tests
 * start from a default set, spoil one or two fields and compare the reason returned with the exact
 * message expected, or with acceptance. They depend on the defaults being valid and on the rules
 * being tried in a fixed order, because only the first failure is reported. The table tests then
 * walk the field rows and hold each number's documented unit and plausible range against its
 * default. A changed message, rule order or default can therefore fail here even when the code
 * still compiles.
 */
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "velqo/params.hpp"
#include "velqo/params_table.hpp"

namespace velqo {
namespace {

// NaN makes every ordered comparison false, so a rule has to be phrased to refuse whatever does
// not satisfy it. A test for "mass <= 0" would let NaN through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity does satisfy "greater than zero", so the positivity rules alone cannot stop it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One table row: a label for the failure output, the change made to a default set, and the reason
// validate() must then give.
struct Rule {
  const char* what;
  // Edits the set in place, and may touch several fields when the order of the rules is what the
  // row tests.
  std::function<void(VehicleParams&)> spoil;
  const char* message;  // nullptr: the spoiled set still passes
};

std::string reason_of(const VehicleParams& p) {
  const char* reason = validate(p);
  return reason != nullptr ? reason : "(accepted)";
}

// The tables below rest on this. If a default were invalid, its message would come out in place of
// the one a later rule should give.
TEST(Validate, DefaultsPass) { EXPECT_EQ(validate(VehicleParams{}), nullptr); }

// One row per rule, in rule order, plus the boundary cases that matter.
TEST(Validate, EveryRuleAndItsMessage) {
  // Boundaries are picked to show which side a limit belongs to. A shape_c of exactly 1.0 is
  // refused but a drive_efficiency of 1.0 passes, and -0.0 counts as zero for lf. Zero is accepted
  // for k_mu, lsd_preload and regen_current_max, whose rules only forbid negative values. Some
  // rows also lean on the defaults: setting pack_nominal_v to 13.0 breaks the voltage order only
  // while the default pack_v_full is below that, and a pack_v_empty of 11.5 only while the default
  // nominal voltage is lower.
  const std::vector<Rule> rules = {
      {"layout 7", [](VehicleParams& p) { p.layout = static_cast<DriveLayout>(7); },
       "layout must be RearWheelDrive, FrontWheelDrive or AllWheelDrive"},
      {"differential -1", [](VehicleParams& p) { p.differential = static_cast<Differential>(-1); },
       "differential must be Open, Spool or Lsd"},
      {"provenance 3", [](VehicleParams& p) { p.provenance = static_cast<Provenance>(3); },
       "provenance must be Provisional, Identified or Measured"},
      {"mass", [](VehicleParams& p) { p.mass = 0.0; }, "mass must be positive [kg]"},
      {"izz", [](VehicleParams& p) { p.izz = -1.0; }, "izz must be positive [kg m^2]"},
      {"ixx", [](VehicleParams& p) { p.ixx = kNaN; }, "ixx must be positive [kg m^2]"},
      {"iyy", [](VehicleParams& p) { p.iyy = 0.0; }, "iyy must be positive [kg m^2]"},
      {"lf", [](VehicleParams& p) { p.lf = -0.0; }, "lf must be positive [m]"},
      {"lr", [](VehicleParams& p) { p.lr = 0.0; }, "lr must be positive [m]"},
      {"track_front", [](VehicleParams& p) { p.track_front = 0.0; },
       "track_front must be positive [m]"},
      {"track_rear", [](VehicleParams& p) { p.track_rear = 0.0; },
       "track_rear must be positive [m]"},
      {"h_cog NaN", [](VehicleParams& p) { p.h_cog = kNaN; }, "h_cog must be positive [m]"},
      {"wheel_radius", [](VehicleParams& p) { p.wheel_radius = 0.0; },
       "wheel_radius must be positive [m]"},
      {"h_cog 1.0", [](VehicleParams& p) { p.h_cog = 1.0; },
       "h_cog implausibly high; SI units are metres"},
      {"h_cog cm", [](VehicleParams& p) { p.h_cog = 60.0; },
       "h_cog implausibly high; SI units are metres"},
      {"c_alpha_f", [](VehicleParams& p) { p.c_alpha_f = 0.0; },
       "c_alpha_f must be positive [N/rad]"},
      {"c_alpha_r", [](VehicleParams& p) { p.c_alpha_r = 0.0; },
       "c_alpha_r must be positive [N/rad]"},
      {"mu_clip", [](VehicleParams& p) { p.mu_clip = 0.0; }, "mu_clip must be positive [-]"},
      {"c_kappa", [](VehicleParams& p) { p.c_kappa = 0.0; },
       "c_kappa must be positive [N per unit slip]"},
      {"front mu_y0", [](VehicleParams& p) { p.tyre_front.mu_y0 = 0.0; },
       "tyre mu_y0 must be positive [-]"},
      {"front mu_x0", [](VehicleParams& p) { p.tyre_front.mu_x0 = 0.0; },
       "tyre mu_x0 must be positive [-]"},
      {"front k_mu", [](VehicleParams& p) { p.tyre_front.k_mu = -0.1; },
       "tyre k_mu must not be negative [-]"},
      {"front k_mu 0", [](VehicleParams& p) { p.tyre_front.k_mu = 0.0; }, nullptr},
      {"front relax", [](VehicleParams& p) { p.tyre_front.relax_length = 0.0; },
       "tyre relax_length must be positive [m]"},
      {"front shape_c", [](VehicleParams& p) { p.tyre_front.shape_c = 1.0; },
       "tyre shape_c must exceed 1 [-]"},
      {"front curvature_e", [](VehicleParams& p) { p.tyre_front.curvature_e = 1.5; },
       "tyre curvature_e must not exceed 1 [-]"},
      {"rear mu_y0", [](VehicleParams& p) { p.tyre_rear.mu_y0 = kNaN; },
       "tyre mu_y0 must be positive [-]"},
      {"rear shape_c", [](VehicleParams& p) { p.tyre_rear.shape_c = 1.0; },
       "tyre shape_c must exceed 1 [-]"},
      {"rear curvature_e", [](VehicleParams& p) { p.tyre_rear.curvature_e = kNaN; },
       "tyre curvature_e must not exceed 1 [-]"},
      {"accel_max", [](VehicleParams& p) { p.accel_max = 0.0; },
       "accel_max must be positive [m/s^2]"},
      {"decel_max", [](VehicleParams& p) { p.decel_max = -12.0; },
       "decel_max must be positive; it is a magnitude [m/s^2]"},
      {"v_max", [](VehicleParams& p) { p.v_max = 0.0; }, "v_max must be positive [m/s]"},
      {"v_max inf", [](VehicleParams& p) { p.v_max = kInf; }, nullptr},
      {"lsd_preload", [](VehicleParams& p) { p.lsd_preload = -1.0; },
       "lsd_preload must not be negative [N m]"},
      {"lsd_preload 0", [](VehicleParams& p) { p.lsd_preload = 0.0; }, nullptr},
      {"torque_stall", [](VehicleParams& p) { p.torque_stall = 0.0; },
       "torque_stall must be positive [N m]"},
      {"omega_free", [](VehicleParams& p) { p.omega_free = 0.0; },
       "omega_free must be positive [rad/s]"},
      {"torque_per_amp", [](VehicleParams& p) { p.torque_per_amp = 0.0; },
       "torque_per_amp must be positive [N m/A]"},
      {"efficiency 0", [](VehicleParams& p) { p.drive_efficiency = 0.0; },
       "drive_efficiency must be in (0, 1] [-]"},
      {"efficiency 1", [](VehicleParams& p) { p.drive_efficiency = 1.0; }, nullptr},
      {"efficiency >1", [](VehicleParams& p) { p.drive_efficiency = 1.0000001; },
       "drive_efficiency must be in (0, 1] [-]"},
      {"current_max", [](VehicleParams& p) { p.current_max = 0.0; },
       "current_max must be positive [A]"},
      {"regen", [](VehicleParams& p) { p.regen_current_max = -1.0; },
       "regen_current_max must not be negative [A]"},
      {"regen 0", [](VehicleParams& p) { p.regen_current_max = 0.0; }, nullptr},
      {"pack_nominal_v", [](VehicleParams& p) { p.pack_nominal_v = 0.0; },
       "pack_nominal_v must be positive [V]"},
      {"capacity", [](VehicleParams& p) { p.pack_capacity_ah = 0.0; },
       "pack_capacity_ah must be positive [A h]"},
      {"resistance", [](VehicleParams& p) { p.pack_internal_resistance = -0.01; },
       "pack_internal_resistance must not be negative [ohm]"},
      {"v_empty", [](VehicleParams& p) { p.pack_v_empty = 0.0; },
       "pack_v_empty must be positive [V]"},
      {"nominal above full", [](VehicleParams& p) { p.pack_nominal_v = 13.0; },
       "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]"},
      {"empty above nominal", [](VehicleParams& p) { p.pack_v_empty = 11.5; },
       "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]"},
      {"full NaN", [](VehicleParams& p) { p.pack_v_full = kNaN; },
       "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]"},
      {"steer_max", [](VehicleParams& p) { p.steer_max = 0.0; },
       "steer_max must be positive; it is a symmetric magnitude [rad]"},
      {"steer_max degrees", [](VehicleParams& p) { p.steer_max = 23.0; },
       "steer_max must be below pi/2 [rad]; degrees are not SI"},
      {"steer_max pi/2", [](VehicleParams& p) { p.steer_max = 1.5707963267948966; },
       "steer_max must be below pi/2 [rad]; degrees are not SI"},
      {"steer_rate_max", [](VehicleParams& p) { p.steer_rate_max = 0.0; },
       "steer_rate_max must be positive [rad/s]"},
      {"steer_bandwidth", [](VehicleParams& p) { p.steer_bandwidth = 0.0; },
       "steer_bandwidth must be positive [rad/s]"},
      {"steer_damping", [](VehicleParams& p) { p.steer_damping = 0.0; },
       "steer_damping must be positive [-]"},
      {"drag_coeff", [](VehicleParams& p) { p.drag_coeff = -0.1; },
       "drag_coeff must not be negative [kg/m]"},
      {"roll_resist", [](VehicleParams& p) { p.roll_resist = kNaN; },
       "roll_resist must not be negative [-]"},
      {"v_eps", [](VehicleParams& p) { p.v_eps = 0.0; }, "v_eps must be positive [m/s]"},
  };
  for (const Rule& rule : rules) {
    // A fresh set for each row keeps one row's damage from reaching the next, where an earlier
    // rule would hide the one under test.
    VehicleParams p;
    rule.spoil(p);
    // A mismatch is reported with the row's label and the loop goes on, so one run shows every
    // rule that changed.
    EXPECT_EQ(reason_of(p), rule.message != nullptr ? rule.message : "(accepted)") << rule.what;
  }
}

// The last rule: infinity is refused wherever it cannot describe a car, and
// kept where it plainly means "no limit". One row per field an infinity can
// reach (the bounded ones fail their range rules first).
TEST(Validate, InfiniteValues) {
  // An infinite mass is positive and passes its own rule, so only the final check for finite
  // values can refuse it. An infinite pack_v_full likewise keeps the voltages in order. For
  // curvature_e the row uses minus infinity, because plus infinity would already fail the rule
  // that it must not exceed 1. The rows that expect nullptr guard the other side: they fail if the
  // finite check is extended to a field where infinity means no limit.
  const std::vector<Rule> rules = {
      {"mass", [](VehicleParams& p) { p.mass = kInf; }, "mass must be finite"},
      {"izz", [](VehicleParams& p) { p.izz = kInf; }, "izz must be finite"},
      {"ixx", [](VehicleParams& p) { p.ixx = kInf; }, "ixx must be finite"},
      {"iyy", [](VehicleParams& p) { p.iyy = kInf; }, "iyy must be finite"},
      {"lf", [](VehicleParams& p) { p.lf = kInf; }, "lf must be finite"},
      {"lr", [](VehicleParams& p) { p.lr = kInf; }, "lr must be finite"},
      {"track_front", [](VehicleParams& p) { p.track_front = kInf; }, "track_front must be finite"},
      {"track_rear", [](VehicleParams& p) { p.track_rear = kInf; }, "track_rear must be finite"},
      {"wheel_radius", [](VehicleParams& p) { p.wheel_radius = kInf; },
       "wheel_radius must be finite"},
      {"c_alpha_f", [](VehicleParams& p) { p.c_alpha_f = kInf; }, "c_alpha_f must be finite"},
      {"c_alpha_r", [](VehicleParams& p) { p.c_alpha_r = kInf; }, "c_alpha_r must be finite"},
      {"c_kappa", [](VehicleParams& p) { p.c_kappa = kInf; }, "c_kappa must be finite"},
      {"torque_per_amp", [](VehicleParams& p) { p.torque_per_amp = kInf; },
       "torque_per_amp must be finite"},
      {"pack_v_full", [](VehicleParams& p) { p.pack_v_full = kInf; }, "pack_v_full must be finite"},
      {"pack_internal_resistance", [](VehicleParams& p) { p.pack_internal_resistance = kInf; },
       "pack_internal_resistance must be finite"},
      {"steer_bandwidth", [](VehicleParams& p) { p.steer_bandwidth = kInf; },
       "steer_bandwidth must be finite"},
      {"steer_damping", [](VehicleParams& p) { p.steer_damping = kInf; },
       "steer_damping must be finite"},
      {"drag_coeff", [](VehicleParams& p) { p.drag_coeff = kInf; }, "drag_coeff must be finite"},
      {"roll_resist", [](VehicleParams& p) { p.roll_resist = kInf; }, "roll_resist must be finite"},
      {"v_eps", [](VehicleParams& p) { p.v_eps = kInf; }, "v_eps must be finite"},
      {"front mu_y0", [](VehicleParams& p) { p.tyre_front.mu_y0 = kInf; },
       "tyre mu_y0 must be finite"},
      {"rear mu_x0", [](VehicleParams& p) { p.tyre_rear.mu_x0 = kInf; },
       "tyre mu_x0 must be finite"},
      {"front k_mu", [](VehicleParams& p) { p.tyre_front.k_mu = kInf; },
       "tyre k_mu must be finite"},
      {"rear relax_length", [](VehicleParams& p) { p.tyre_rear.relax_length = kInf; },
       "tyre relax_length must be finite"},
      {"rear shape_c", [](VehicleParams& p) { p.tyre_rear.shape_c = kInf; },
       "tyre shape_c must be finite"},
      {"front curvature_e", [](VehicleParams& p) { p.tyre_front.curvature_e = -kInf; },
       "tyre curvature_e must be finite"},
      // Earlier rules still come first.
      {"mass inf, izz 0",
       [](VehicleParams& p) {
         // The infinite mass passes the positivity rule and is left for the last check, so the
         // zero izz is met first. Testing finiteness together with each field's own rule would
         // change this answer to "mass must be finite".
         p.mass = kInf;
         p.izz = 0.0;
       },
       "izz must be positive [kg m^2]"},
      // No limit.
      {"mu_clip", [](VehicleParams& p) { p.mu_clip = kInf; }, nullptr},
      {"accel_max", [](VehicleParams& p) { p.accel_max = kInf; }, nullptr},
      {"decel_max", [](VehicleParams& p) { p.decel_max = kInf; }, nullptr},
      {"v_max", [](VehicleParams& p) { p.v_max = kInf; }, nullptr},
      {"lsd_preload", [](VehicleParams& p) { p.lsd_preload = kInf; }, nullptr},
      {"torque_stall", [](VehicleParams& p) { p.torque_stall = kInf; }, nullptr},
      {"omega_free", [](VehicleParams& p) { p.omega_free = kInf; }, nullptr},
      {"current_max", [](VehicleParams& p) { p.current_max = kInf; }, nullptr},
      {"regen_current_max", [](VehicleParams& p) { p.regen_current_max = kInf; }, nullptr},
      {"pack_capacity_ah", [](VehicleParams& p) { p.pack_capacity_ah = kInf; }, nullptr},
      {"steer_rate_max", [](VehicleParams& p) { p.steer_rate_max = kInf; }, nullptr},
  };
  // The labels repeat those of the earlier table where the field is the same, so the test's name
  // is needed to tell which table a failure belongs to.
  for (const Rule& rule : rules) {
    VehicleParams p;
    rule.spoil(p);
    EXPECT_EQ(reason_of(p), rule.message != nullptr ? rule.message : "(accepted)") << rule.what;
  }
}

TEST(Validate, FirstFailingRuleWins) {
  VehicleParams p;
  // Both values break a rule of the same kind, and only the mass is reported because its rule is
  // tried before that of izz. Callers see one reason at a time, and the second appears once the
  // first is mended.
  p.mass = 0.0;
  p.izz = -1.0;
  EXPECT_EQ(reason_of(p), "mass must be positive [kg]");
}

// A number's docstring states its unit, and its plausible range is a range,
// lower end below, upper end above, with the default inside it.
template <class Owner>
bool expect_unit_and_range(const NumberField<Owner>& row, const Owner& defaults) {
  // The unit must stand in the doc text in square brackets, exactly as the row spells it: a unit
  // of "kg" needs "[kg]" somewhere in the text.
  EXPECT_NE(std::string(row.doc).find(std::string("[") + row.unit + "]"), std::string::npos)
      << row.name;
  // A bound is a comparison together with a value. Checking the direction first catches swapped or
  // one-sided ranges, which the default alone might still satisfy.
  const Range& range = row.range;
  EXPECT_TRUE(range.lower.comparison == Comparison::kAbove ||
              range.lower.comparison == Comparison::kAtLeast)
      << row.name;
  EXPECT_TRUE(range.upper.comparison == Comparison::kBelow ||
              range.upper.comparison == Comparison::kAtMost)
      << row.name;
  // The row stores a pointer to member, so the same code reads a field of VehicleParams or of a
  // tyre's coefficients, depending on Owner.
  const double value = defaults.*row.member;
  // The value goes in before the limit, so the comparison reads "value is above lower". Whether a
  // default may sit exactly on a bound depends on that bound's comparison.
  EXPECT_TRUE(holds(range.lower.comparison, value, range.lower.value)) << row.name;
  EXPECT_TRUE(holds(range.upper.comparison, value, range.upper.value)) << row.name;
  // True means that the row was recognised as a number, not that its checks passed. Failed
  // expectations are recorded by the test framework on their own.
  return true;
}
// The fallback for rows that are not a NumberField of this owner. Overload resolution prefers the
// template above whenever it fits, as it is the more specialised, so this one takes only what is
// left.
template <class Row, class Owner>
bool expect_unit_and_range(const Row&, const Owner&) {
  // Adds nothing to the caller's count of checked rows.
  return false;
}

// Numeric rows are counted in two independent ways, by their type and by the overload they reach.
// The two totals must agree.
TEST(ParamsTable, EveryNumberStatesItsUnitAndARangeAroundItsDefault) {
  const VehicleParams defaults;
  std::size_t numbers = 0;
  std::size_t checked = 0;
  for_each_params_field([&](const auto& row) {
    // The row arrives as a const reference, so its type is decayed before the comparison. The bool
    // then adds 1 for a number and 0 for any other kind of field.
    numbers += std::is_same_v<std::decay_t<decltype(row)>, NumberField<VehicleParams>>;
    checked += expect_unit_and_range(row, defaults);
  });
  // Guards against a silent pass: if numeric rows slipped into the fallback overload, their units
  // and ranges would go unchecked and checked would fall short of numbers.
  EXPECT_EQ(checked, numbers);
  // The tyre coefficients have a table of their own with a different owner type. Each row there
  // must be a number, so the returned flag is asserted directly and no count is needed.
  for (const auto& row : kTyreCoefficientFields) {
    EXPECT_TRUE(expect_unit_and_range(row, defaults.tyre_front));
  }
}

TEST(Validate, WheelbaseIsTheSumOfTheArms) {
  VehicleParams p;
  p.lf = 0.1;
  p.lr = 0.15;
  // Exact equality is sound here because the expected value is the same double addition of the
  // same two operands, not the literal 0.25.
  EXPECT_EQ(p.wheelbase(), 0.1 + 0.15);
}

}  // namespace
}  // namespace velqo
