// Core types: module attributes, Vec3, the enumerations, the parameter set,
// the state, input and diagnostics records, and the model interface, with
// their reprs.
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "bindings.hpp"
#include "velqo/math.hpp"
#include "velqo/maths.hpp"
#include "velqo/params.hpp"
#include "velqo/params_table.hpp"
#include "velqo/state.hpp"
#include "velqo/vehicle_model.hpp"
#include "velqo/version.hpp"

namespace py = pybind11;
using namespace velqo;

namespace {

// Numbers in reprs: %g-style, 6 significant digits, always with a decimal
// point, whatever locale the process runs under.
std::string fmt(double value) {
  // The stream keeps its default format and precision, which is what gives the %g style. A value
  // of 0.30000000000000004 prints as 0.3 and 1234567.0 as 1.23457e+06, so a repr is for reading
  // and cannot restore the exact double.
  std::ostringstream out;
  // A new stream takes the process's global locale, which may write 1.5 as 1,5 or group digits.
  // Setting the classic locale before the first write keeps the commas in a repr as separators
  // between components only.
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

// Every component passes through fmt, as in the other reprs, so Vec3(1.5, 0, 0) rounds and prints
// by the same rules as a state or an input.
std::string repr_vec3(const Vec3& v) {
  return "Vec3(" + fmt(v.x) + ", " + fmt(v.y) + ", " + fmt(v.z) + ")";
}

// Only the planar part of the state is printed. Pitch, roll, the wheel quantities and the battery
// fields are left out, so two states that differ only in those have the same repr. The yaw rate is
// read straight from rates.z.
std::string repr_state(const VehicleState& s) {
  return "VehicleState(pos=(" + fmt(s.pos.x) + ", " + fmt(s.pos.y) + "), yaw=" + fmt(s.yaw) +
         ", vel_body=(" + fmt(s.vel_body.x) + ", " + fmt(s.vel_body.y) +
         "), yaw_rate=" + fmt(s.rates.z) + ", steer=" + fmt(s.steer) + ")";
}

std::string repr_input(const DriveInput& u) {
  return "DriveInput(steer_cmd=" + fmt(u.steer_cmd) + ", accel_cmd=" + fmt(u.accel_cmd) + ")";
}

// The wheelbase is summed here from the two axle distances: lf = 0.16 and lr = 0.17 print as
// wheelbase=0.33. The other parameters are not shown, so equal reprs do not mean equal parameter
// sets.
std::string repr_params(const VehicleParams& p) {
  return "VehicleParams(mass=" + fmt(p.mass) + ", wheelbase=" + fmt(p.lf + p.lr) +
         ", izz=" + fmt(p.izz) + ")";
}

// The maths mode, the revision and the tyres show only when they are not the
// default, so the repr of a C-library R1 model reads as it always has.
std::string repr_model(const VehicleModel& model) {
  // Each option carries its own leading comma and space, so the parts can be appended in any
  // combination, and an empty string leaves nothing between the integrator and the closing
  // bracket.
  std::string options;
  if (model.maths() != Maths::kCLibrary) {
    options += std::string(", maths=") + to_string(model.maths());
  }
  if (model.revision() != Revision::kR1) {
    options += std::string(", revision=") + to_string(model.revision());
  }
  // The default tyres depend on the tier, so the comparison goes through standard_tyres, the same
  // function create uses when tyres is None. A model created with its tier's standard tyres named
  // explicitly therefore prints like one created with None.
  if (model.tyres() != standard_tyres(model.tier())) {
    options += std::string(", tyres=") + to_string(model.tyres());
  }
  // The tier and the integrator are printed even at their defaults. The leading std::string makes
  // the first + a string concatenation, whatever character type to_string returns.
  return std::string("VehicleModel(tier=") + to_string(model.tier()) +
         ", integrator=" + to_string(model.integrator()) + options + ")";
}

// Both version attributes are read from the one constant, so they cannot disagree with each other.
void bind_module_attributes(py::module_& m) {
  m.doc() =
      "Bindings for velqo_core and velqo_sim.\n\nImport the `velqo` package rather than this "
      "module directly; this is the extension it is built on.";
  m.attr("__version__") = kVersion;
  m.attr("core_version") = kVersion;
}

void bind_vec3(py::module_& m) {
  // The lambda constructor fills the members by position, so it relies on x, y, z being declared
  // in that order. Only z has a default: Vec3(1, 2) gives z = 0, while Vec3(1) matches no
  // constructor and raises TypeError. With __len__ and __iter__ together, Python code can unpack a
  // vector as x, y, z = v or pass it to tuple().
  py::class_<Vec3>(m, "Vec3", "Three doubles. ISO 8855: x forward, y left, z up.")
      .def(py::init<>())
      .def(py::init([](double x, double y, double z) { return Vec3{x, y, z}; }), py::arg("x"),
           py::arg("y"), py::arg("z") = 0.0)
      .def_readwrite("x", &Vec3::x)
      .def_readwrite("y", &Vec3::y)
      .def_readwrite("z", &Vec3::z)
      .def("norm", &Vec3::norm)
      .def("__len__", [](const Vec3&) { return 3; })
      // A snapshot taken now: later changes to the vector do not reach it.
      .def("__iter__", [](const Vec3& v) { return py::iter(py::make_tuple(v.x, v.y, v.z)); })
      .def("__repr__", &repr_vec3);
}

// These registrations have to come before any binding that uses an enumerator as a default
// argument, because pybind11 converts defaults to Python objects while the function is being
// defined. None of the enumerations exports its values into the module, so Python reaches them
// through the type, as in Tier.L1_Bicycle.
void bind_enums(py::module_& m) {
  // L3_Extended is registered although it cannot be built, so that asking for it reaches
  // VehicleModel.create and gets its error instead of failing earlier as an unknown name.
  py::enum_<Tier>(m, "Tier",
                  "Fidelity level, selected at construction. Not the roadmap phases P0-P5.")
      .value("L0_Kinematic", Tier::L0_Kinematic,
             "4 states. Ackermann geometry only. Mass, CoG, tyres and drivetrain have no effect on "
             "the trajectory, by design.")
      .value("L1_Bicycle", Tier::L1_Bicycle,
             "6 states. Sideslip, yaw dynamics, linear tyres clipped at the friction limit. No "
             "saturation shape, so no spin.")
      .value("L2_DoubleTrack", Tier::L2_DoubleTrack,
             "13 states. Double-track: four contact patches with per-corner vertical loads, "
             "MF-lite tyres with a real peak and falling branch, combined slip, tyre relaxation, "
             "quasi-static load transfer, and the drivetrain: open/spool/LSD differential with 2WD "
             "or 4WD, ESC torque-speed curve with current and regen limits, battery sag and state "
             "of charge, and a slew-limited second-order steering servo. Braking is motor braking "
             "through the driven axle only. Still absent, deliberately: wheel rotational dynamics "
             "(no lockup or wheelspin events), a low-voltage cutoff, Ackermann geometry (parallel "
             "steer), and suspension.")
      .value("L3_Extended", Tier::L3_Extended,
             "Not implemented. Requesting it raises rather than silently substituting a lower "
             "tier.");

  // The Python names set here and the text in the model's repr come from separate places, since
  // repr_model prints what to_string returns. Renaming a value here does not change the repr.
  py::enum_<Integrator>(m, "Integrator")
      .value("RK4", Integrator::kRK4, "Fourth order, four evaluations. Default.")
      .value("SemiImplicitEuler", Integrator::kSemiImplicitEuler,
             "Symplectic, one evaluation. Cheaper; first order.");

  py::enum_<Maths>(m, "Maths",
                   "Which maths routines a model and its random stream compute with, chosen at "
                   "creation.")
      .value("CLibrary", Maths::kCLibrary,
             "The C library's routines. Default. Bit-identical for the same binary on the same C "
             "library and processor; the GNU C library picks some routines by processor "
             "features, so results can differ between processors.")
      .value("Portable", Maths::kPortable,
             "velqo's own routines, built only from IEEE-754 basic operations: the same bits on "
             "every 64-bit IEEE-754 platform, whatever the C library, processor or compiler.");

  py::enum_<Revision>(m, "Revision",
                      "Which formulas a model steps with, chosen at creation beside the maths "
                      "mode. A revision never changes once published.")
      .value("R1", Revision::kR1,
             "The published formulas. Default; their reference hashes never change. Unsound at "
             "and near standstill and in reverse, and L1's drive force has no friction limit.")
      .value("R2", Revision::kR2,
             "R1 made sound where episodes and controllers start: a car at rest with zero "
             "command stays at rest; below a speed band (0.6 to 2 v_eps, 0.3 to 1.0 m/s for "
             "the default car) L1 and L2 blend smoothly into the kinematic single-track model; "
             "slip angles are measured from the direction of travel, so reversing turns the "
             "right way; L2's tyre lags decay at rest; L1's drive force stays within the "
             "friction circle. Above the band and within the friction limit it steps R1's "
             "formulas bit for bit. L0 is kinematic in both.");

  py::enum_<Provenance>(m, "Provenance", "How a parameter set was obtained (NFR-08).")
      .value("Provisional", Provenance::kProvisional,
             "Literature- or plausibility-derived. Not measured.")
      .value("Identified", Provenance::kIdentified, "Fitted from vehicle data, with residuals.")
      .value("Measured", Provenance::kMeasured, "Directly measured.");

  py::enum_<DriveLayout>(m, "DriveLayout",
                         "Which axles the motor drives. Modelled from L2; a 4WD centre is locked "
                         "50/50, because a typical 1/10-scale 4WD is a belt with no centre diff.")
      .value("RearWheelDrive", DriveLayout::kRearWheelDrive,
             "schema \"2WD_rear\"; the common competition layout")
      .value("FrontWheelDrive", DriveLayout::kFrontWheelDrive, "schema \"2WD_front\"")
      .value("AllWheelDrive", DriveLayout::kAllWheelDrive, "schema \"4WD\", locked centre, 50/50");

  py::enum_<Differential>(m, "Differential",
                          "How the driven axle splits torque between its wheels. Modelled from L2.")
      .value("Open", Differential::kOpen, "equal torque; the weaker wheel caps both")
      .value("Spool", Differential::kSpool, "locked axle: one shared wheel speed")
      .value("Lsd", Differential::kLsd, "preloaded limited-slip; set lsd_preload");
}

void bind_vehicle_params(py::module_& m) {
  using P = VehicleParams;
  // The class object is kept in a named variable instead of one long chain, because the table loop
  // below has to add its properties to it one row at a time.
  py::class_<P> params(
      m, "VehicleParams",
      "The plain struct through which every parameter enters the core.\n\nSI units, ISO 8855 "
      "signs. Fields a given tier cannot represent have no effect on it, which is the specified "
      "behaviour and not an omission: at L0 and L1, changing h_cog changes nothing.\n\nUse "
      "velqo.load_car() to build one from a car directory.");
  params.def(py::init<>());
  // One property per row of the parameter table, in its order. Struct fields
  // (the tyre sets) read as views into the parameter set; assignment copies in.
  for_each_params_field(
      [&params](const auto& row) { params.def_readwrite(row.name, row.member, row.doc); });
  // The wheelbase comes from a method and has no setter, so assigning it from Python raises
  // AttributeError. To change it, set the axle distances it is made from.
  params.def_property_readonly("wheelbase", &P::wheelbase, "[m]")
      .def(
          "validate",
          [](const P& p) -> py::object {
            // The core's validate returns a null pointer for acceptable parameters and a text
            // otherwise. The null case has to be handled first, since a Python string cannot be
            // built from a null pointer. A rejected set is reported as a return value, not an
            // exception, so the caller has to look at the result.
            const char* reason = validate(p);
            if (reason == nullptr) return py::none();
            return py::str(reason);
          },
          "None if the parameters describe a possible object, otherwise the reason. This is a "
          "physical sanity check, not schema validation: competition legality is velqo_schema's "
          "job.")
      // A shallow copy is a full one: the struct holds no references. Deep
      // copies and pickles go through pickling.cpp.
      .def("__copy__", [](const P& p) { return P(p); })
      .def("__repr__", &repr_params);
}

// A number's plausible range in the words of JSON Schema, so that the car
// schema and the table compare like with like.
template <class Owner>
py::dict number_entry(const std::string& name, const NumberField<Owner>& row) {
  // The name is a separate argument because a tyre coefficient's own row holds only its short
  // name, and the caller has to put the path in front. The Owner parameter lets one function serve
  // rows of the parameter set and rows of a tyre set.
  py::dict entry;
  entry["name"] = name;
  entry["unit"] = row.unit;
  entry["doc"] = row.doc;
  const Range& range = row.range;
  // The comparison picks the key, so an entry has exactly one key for its lower bound and one for
  // its upper. A range above 0 and up to and including 2 becomes exclusiveMinimum 0 and maximum 2.
  // Any lower comparison other than kAbove counts as inclusive, and likewise any upper one other
  // than kBelow.
  entry[range.lower.comparison == Comparison::kAbove ? "exclusiveMinimum" : "minimum"] =
      range.lower.value;
  entry[range.upper.comparison == Comparison::kBelow ? "exclusiveMaximum" : "maximum"] =
      range.upper.value;
  return entry;
}

// The append_entries overloads are chosen at compile time from the row's type, as params_table
// walks the table. A new kind of row needs its own overload here, or the walk does not compile.
void append_entries(py::list& entries, const NumberField<VehicleParams>& row) {
  entries.append(number_entry(row.name, row));
}
template <class Enum>
void append_entries(py::list& entries, const EnumField<Enum>& row) {
  // An enumeration has neither a unit nor a numeric range, so those keys are absent rather than
  // None. Readers of the table should test for a key before using it.
  py::dict entry;
  entry["name"] = row.name;
  entry["doc"] = row.doc;
  entries.append(entry);
}
void append_entries(py::list& entries, const TyreSetField& row) {
  // One tyre set row expands into one entry per coefficient, in the order of the coefficient
  // table, so the list is longer than the table has rows. The row name tyre_front and the
  // coefficient mu_y0 join into tyre_front.mu_y0, which keeps the coefficients of different tyre
  // sets apart.
  for (const auto& coefficient : kTyreCoefficientFields) {
    entries.append(number_entry(std::string(row.name) + "." + coefficient.name, coefficient));
  }
}

void bind_params_table(py::module_& m) {
  // The typed return only enriches the signature that Python shows; the value is an ordinary list
  // of dicts. Since it is built afresh from the table, a caller may edit its copy without
  // affecting later calls.
  m.def(
      "params_table",
      []() -> py::typing::List<py::typing::Dict<py::str, py::object>> {
        py::list entries;
        // The lambda is generic because the rows have different types. It passes the list by
        // reference, so the entries come out in the table's own order.
        for_each_params_field([&entries](const auto& row) { append_entries(entries, row); });
        return entries;
      },
      "The parameter table: one dict per field of VehicleParams, in the order the parameter "
      "digest covers them, a tyre coefficient under its path (\"tyre_front.mu_y0\"). Each has "
      "\"name\" and \"doc\"; a number also its \"unit\" and the range a car file may give it, in "
      "the words of JSON Schema (\"minimum\" or \"exclusiveMinimum\", \"maximum\" or "
      "\"exclusiveMaximum\"). A new list on every call.");
}

void bind_vehicle_state(py::module_& m) {
  using S = VehicleState;
  // The model's step changes a state in place, and assigning a state to another Python name only
  // shares the same object. Code that records a trajectory therefore needs copy() at each step, or
  // every record shows the latest state. The properties yaw_rate, vx and vy are read-only; write
  // the stored fields instead.
  py::class_<S>(m, "VehicleState",
                "One state for every tier, so a controller moves between tiers unchanged. "
                "Trivially copyable.")
      .def(py::init<>())
      .def_readwrite("pos", &S::pos, "world position of the CoG [m]")
      .def_readwrite("yaw", &S::yaw, "heading, positive counter-clockwise [rad]")
      .def_readwrite("pitch", &S::pitch, "L3 only [rad]")
      .def_readwrite("roll", &S::roll, "L3 only [rad]")
      .def_readwrite("vel_body", &S::vel_body, "body-frame velocity: x forward, y left [m/s]")
      .def_readwrite("rates", &S::rates, "body roll, pitch and yaw rate [rad/s]")
      .def_readwrite("steer", &S::steer, "ACHIEVED road wheel angle [rad]")
      .def_readwrite("steer_rate", &S::steer_rate, "L2 on [rad/s]")
      .def_readwrite("soc", &S::soc, "fraction in [0, 1]")
      .def_readwrite("pack_v", &S::pack_v, "[V]")
      .def_readwrite("omega_w", &S::omega_w, "wheel speeds, L2 on")
      .def_readwrite("Fz", &S::Fz, "vertical tyre loads, L2 on [N]")
      .def_readwrite("alpha_lag", &S::alpha_lag, "lagged slip angle per wheel, L2 on [rad]")
      .def_property_readonly(
          "yaw_rate", [](const S& s) { return s.yaw_rate(); }, "[rad/s]")
      .def_property_readonly("vx", &S::vx, "[m/s]")
      .def_property_readonly("vy", &S::vy, "[m/s]")
      .def("speed", &S::speed, "[m/s]")
      .def("sideslip", &S::sideslip,
           "body slip angle, positive when the velocity is to the left [rad]")
      .def(
          "copy", [](const S& s) { return S(s); },
          "A snapshot. The type is trivially copyable, so this is a memcpy.")
      .def("__copy__", [](const S& s) { return S(s); })
      .def("__repr__", &repr_state);
}

void bind_drive_input(py::module_& m) {
  // The two commands are filled by position, so the lambda relies on steer_cmd being declared
  // before accel_cmd. Either may be left out: DriveInput(accel_cmd=2.0) steers 0, and
  // DriveInput(0.1) asks for no acceleration. Both are doubles, so swapped positional arguments
  // raise no error.
  py::class_<DriveInput>(m, "DriveInput",
                         "Commanded, pre-actuator. What was asked for, not what the car achieved.")
      .def(py::init<>())
      .def(py::init(
               [](double steer_cmd, double accel_cmd) { return DriveInput{steer_cmd, accel_cmd}; }),
           py::arg("steer_cmd") = 0.0, py::arg("accel_cmd") = 0.0)
      .def_readwrite("steer_cmd", &DriveInput::steer_cmd, "road wheel angle, positive left [rad]")
      .def_readwrite("accel_cmd", &DriveInput::accel_cmd,
                     "longitudinal acceleration demand [m/s^2]")
      .def("__repr__", &repr_input);
}

void bind_step_diagnostics(py::module_& m) {
  using D = StepDiagnostics;
  // Python creates an empty record and hands it to step, which writes into that same object; the
  // fields are read-only from Python. To keep the values of several steps, pass a separate record
  // each time or read them out before the next call. The tier is cast on reading, so Python
  // receives a Tier member and can compare it directly.
  py::class_<D>(m, "StepDiagnostics",
                "Optional per-step diagnostics (CORE-12): why the car did what it did.\n\n"
                "Quantities a tier cannot represent are NaN, never zero. A plot of L0 slip angles "
                "is empty, which is the correct answer to the question.")
      .def(py::init<>())
      .def_readonly("alpha", &D::alpha, "per-wheel slip angle [rad]")
      .def_readonly("kappa", &D::kappa, "per-wheel slip ratio [-]")
      .def_readonly("fx", &D::fx, "[N]")
      .def_readonly("fy", &D::fy, "[N]")
      .def_readonly("fz", &D::fz, "[N]")
      .def_readonly("tyre_saturated", &D::tyre_saturated)
      .def_readonly("alpha_front", &D::alpha_front, "[rad]")
      .def_readonly("alpha_rear", &D::alpha_rear, "[rad]")
      .def_readonly("fy_front", &D::fy_front, "[N]")
      .def_readonly("fy_rear", &D::fy_rear, "[N]")
      .def_readonly("fz_front", &D::fz_front, "[N]")
      .def_readonly("fz_rear", &D::fz_rear, "[N]")
      .def_readonly("ax", &D::ax, "specific force [m/s^2]")
      .def_readonly("ay", &D::ay, "specific force [m/s^2]")
      .def_readonly("load_transfer_long", &D::load_transfer_long,
                    "[N]. NaN below L2, which cannot transfer load.")
      .def_readonly("load_transfer_lat", &D::load_transfer_lat, "[N]. NaN below L2.")
      .def_readonly("drive_torque", &D::drive_torque,
                    "total wheel torque the ESC delivered, after the curve, current and regen "
                    "limits [N m]. Negative when braking. NaN below L2, which has no ESC.")
      .def_readonly("pack_current", &D::pack_current,
                    "battery terminal current [A], positive discharging, negative charging under "
                    "regen. NaN below L2.")
      .def_readonly("steer_saturated", &D::steer_saturated)
      .def_readonly("accel_saturated", &D::accel_saturated)
      .def_readonly("speed_saturated", &D::speed_saturated)
      .def_readonly("esc_saturated", &D::esc_saturated,
                    "torque demand clipped by the ESC curve, current limit or regen limit. Always "
                    "False below L2.")
      .def_property_readonly(
          "tier", [](const D& d) { return static_cast<Tier>(d.tier); },
          "which tier produced these numbers, so a plot cannot be mislabelled");
}

void bind_vehicle_model(py::module_& m) {
  // No constructor is bound, so calling VehicleModel() from Python raises TypeError and create is
  // the way to build one. The properties have no setters either: a different integrator, revision
  // or tyre model means creating a new model.
  py::class_<VehicleModel>(m, "VehicleModel",
                           "One interface for every tier. step is const and allocates nothing.")
      .def_static(
          "create",
          [](Tier tier, const VehicleParams& params, Integrator integrator, Maths maths,
             const velqo::bindings::RevisionArgument& revision, const std::optional<Tyres>& tyres) {
            // Omitted tyres are resolved here, so the core receives a definite tyre model. The
            // argument of value_or is evaluated even when tyres is given, so standard_tyres is
            // called for every requested tier, L3 included, before create can refuse it. It must
            // therefore return normally for all of them.
            return VehicleModel::create(
                tier, params, integrator, maths,
                velqo::bindings::checked_revision("VehicleModel.create()", revision),
                tyres.value_or(standard_tyres(tier)));
          },
          py::arg("tier"), py::arg("params"), py::arg("integrator") = Integrator::kRK4,
          py::arg("maths") = Maths::kCLibrary, py::arg("revision") = Revision::kR1,
          py::arg("tyres") = py::none(),
          "Raises ValueError if the tier is not implemented, the maths mode or the revision is "
          "unknown or the parameters are physically impossible. An unimplemented tier is never "
          "silently substituted. tyres: None for the tier's own (Linear for L0 and L1, MfLite "
          "for L2); L1 takes either, L0 refuses MfLite and L2 refuses Linear.")
      .def(
          "step",
          // Optional rather than a pointer argument: pybind11 resolves None for a
          // pointer slowly, and None is the cheap path this call promises.
          [](const VehicleModel& model, VehicleState& state, const DriveInput& input, double dt,
             const py::typing::Optional<StepDiagnostics>& diagnostics,
             const velqo::bindings::SubstepsArgument& substeps) {
            // A null record is how the core is told that no diagnostics are wanted, and it stays
            // null when the caller passes None.
            StepDiagnostics* record = nullptr;
            py::detail::make_caster<StepDiagnostics> caster;
            if (!diagnostics.is_none()) {
              // Conversion is switched off so that only a real StepDiagnostics is accepted. An
              // implicitly converted argument would be a temporary, and the results written to it
              // would be lost to the caller. A rejected argument throws before the model runs, so
              // the state is still unchanged.
              if (!caster.load(diagnostics, /*convert=*/false)) {
                throw py::type_error("step(): diagnostics must be a StepDiagnostics or None");
              }
              // The pointer refers to the object inside the caller's Python instance, not to a
              // copy, which is how the results get back. The diagnostics argument holds a
              // reference to that instance for the length of the call.
              record = &py::detail::cast_op<StepDiagnostics&>(caster);
            }
            // The count is checked before the model runs, so a bad value raises with the state
            // untouched. For example, dt = 0.02 with substeps = 4 advances the state by four steps
            // of 0.005.
            const std::size_t substep_count = velqo::bindings::checked_substeps("step()", substeps);
            // The core takes the substep count before the record, while the Python signature has
            // diagnostics before substeps, so keep the two orders apart when editing. The binding
            // does not release the interpreter lock around this call.
            model.step(state, input, dt, substep_count, record);
          },
          py::arg("state"), py::arg("input"), py::arg("dt"), py::arg("diagnostics") = py::none(),
          py::arg("substeps") = 1,
          "Advance state in place by dt. Passing diagnostics=None is the cheap path and does not "
          "change the trajectory. substeps: k equal substeps of dt / k, each a whole step (k = 1, "
          "the default, is one step of dt, bit for bit); a positive integer, else ValueError. "
          "diagnostics then describe the last substep.")
      .def_property_readonly("tier", &VehicleModel::tier)
      .def_property_readonly("integrator", &VehicleModel::integrator)
      .def_property_readonly("maths", &VehicleModel::maths)
      .def_property_readonly("revision", &VehicleModel::revision)
      .def_property_readonly("tyres", &VehicleModel::tyres,
                             "the tyre model of the model's forces (Tyres), fixed at creation")
      .def_property_readonly(
          "params",
          [](const VehicleModel& model) {
            // A plain writable copy would accept assignments that never reach the model and give
            // no sign of it. Returning the fixed form makes such an attempt fail visibly.
            return velqo::bindings::fixed_params_of(model.params());
          },
          "A copy of the model's parameters that cannot be assigned: they are fixed at creation.")
      .def_property_readonly("state_dimension", &VehicleModel::state_dimension)
      .def("__repr__", &repr_model);
}

}  // namespace

namespace velqo::bindings {

// This has to run before def_core_types. The create binding there uses Integrator, Maths and
// Revision values as defaults, and defining it while those enumerations are unregistered would
// make the import fail.
void def_core_basics(py::module_& m) {
  bind_module_attributes(m);
  bind_vec3(m);
  bind_enums(m);
}

// The parameter, state, input and diagnostics types are registered ahead of the model that uses
// them, so the signatures pybind11 writes into the docstrings of create and step show their Python
// names instead of raw C++ ones. Keep bind_vehicle_model last when adding a type that its methods
// take or return.
void def_core_types(py::module_& m) {
  bind_vehicle_params(m);
  bind_params_table(m);
  def_fixed_params(m);
  bind_vehicle_state(m);
  bind_drive_input(m);
  bind_step_diagnostics(m);
  bind_vehicle_model(m);
}

}  // namespace velqo::bindings
