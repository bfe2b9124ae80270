// Tyres: the MF-lite coefficients, the built tyre, the combined-slip result
// and the free functions that evaluate them, and the choice of a model's
// tyre model.
#include "bindings.hpp"
#include "velqo/params_table.hpp"
#include "velqo/tyre.hpp"
#include "velqo/vehicle_model.hpp"

namespace py = pybind11;
using namespace velqo;

namespace {

// The property list comes from the table, so a row added there reaches Python with no edit here,
// whereas the MfLite and Tyres bindings below are written out by hand and need a line for each new
// field or value.
void bind_tyre_coefficients(py::module_& m) {
  // Held in a named variable because the loop below keeps adding properties to it.
  py::class_<TyreCoefficients> coefficients(m, "TyreCoefficients");
  coefficients.def(py::init<>());
  // One property per row of the tyre's parameter table, in its order.
  for (const auto& row : kTyreCoefficientFields) {
    // row.member is a pointer to member, so the property reads and writes the C++ field directly,
    // with no check on the value assigned.
    coefficients.def_readwrite(row.name, row.member, row.doc);
  }
  // Hook for Python's copy.copy: the lambda returns by value, so the caller gets a separate object
  // and edits to it leave the original alone.
  coefficients.def("__copy__", [](const TyreCoefficients& t) { return TyreCoefficients(t); });
}

void bind_tyre_model(py::module_& m) {
  // The properties are plain field access: writing c, mu_y0 or fz_nom after the build leaves b at
  // its earlier value, so call make_mf_lite again for a tyre whose b matches.
  py::class_<MfLite>(m, "MfLite",
                     "A built MF-lite tyre: the coefficients with the stiffness factor B derived "
                     "and the reference load fixed.\n\nBuild one with velqo.make_mf_lite(); B is "
                     "never taken from a file.")
      .def(py::init<>())
      .def_readwrite("b", &MfLite::b, "stiffness factor, derived from cornering stiffness [-]")
      .def_readwrite("c", &MfLite::c, "shape factor [-]")
      .def_readwrite("e", &MfLite::e, "curvature factor [-]")
      .def_readwrite("mu_y0", &MfLite::mu_y0, "peak lateral friction at fz_nom [-]")
      .def_readwrite("mu_x0", &MfLite::mu_x0, "peak longitudinal friction at fz_nom [-]")
      .def_readwrite("k_mu", &MfLite::k_mu, "load sensitivity exponent [-]")
      .def_readwrite("fz_nom", &MfLite::fz_nom,
                     "the static per-tyre load the coefficients are stated at [N]");

  // Only returned by friction_ellipse, so it has no constructor.
  py::class_<CombinedForce>(m, "CombinedForce",
                            "A tyre force pair after the friction budget has been spent.")
      .def_readonly("fx", &CombinedForce::fx, "longitudinal, positive forward [N]")
      .def_readonly("fy", &CombinedForce::fy, "lateral, positive left, ISO 8855 [N]")
      .def_readonly("saturated", &CombinedForce::saturated,
                    "the demand exceeded the ellipse and was scaled back");

  // A template has no single address to bind, hence the explicit double instantiation. For an axle
  // stiffness of 120000 N/rad pass c_alpha = 60000.
  m.def("make_mf_lite", &make_mf_lite<double>, py::arg("coefficients"), py::arg("c_alpha"),
        py::arg("fz_nom"),
        "Build a tyre. c_alpha is the cornering stiffness of ONE tyre at fz_nom [N/rad]; a "
        "VehicleParams axle value is twice this. fz_nom is the static vertical load on that one "
        "tyre [N].\n\nThe stiffness factor B is derived here and is never read from a parameter "
        "set, so MF-lite reproduces the linear tyre exactly at small slip.");
  // With c_alpha = 60000 N/rad, alpha = 0.01 at fz_nom gives roughly -600 N.
  m.def("mf_lite_fy", &mf_lite_fy, py::arg("tyre"), py::arg("alpha"), py::arg("fz"),
        "Pure-slip lateral force [N] at slip angle alpha [rad] and vertical load fz [N]. ISO "
        "8855: a positive slip angle gives a negative lateral force.");
  m.def("peak_lateral_force", &peak_lateral_force, py::arg("tyre"), py::arg("fz"),
        "Peak lateral force magnitude [N] at a vertical load [N]. Falls short of mu_y0 * fz above "
        "the nominal load, which is load sensitivity.");
  m.def("peak_longitudinal_force", &peak_longitudinal_force, py::arg("tyre"), py::arg("fz"),
        "Peak longitudinal force magnitude [N] at a vertical load [N].");
  m.def("cornering_stiffness_at_load", &cornering_stiffness_at_load, py::arg("tyre"), py::arg("fz"),
        "Cornering stiffness [N/rad] at a vertical load [N], positive: the slope of -Fy against "
        "alpha at the origin. The quantity a skidpad measures.");
  // With both limits at 4000 N, a demand of (3000, 4000) uses 0.5625 + 1 = 1.5625 of the budget,
  // so it is scaled back and saturated is set; (2000, 2000) uses 0.5 and passes unchanged.
  m.def("friction_ellipse", &friction_ellipse, py::arg("fx"), py::arg("fy"), py::arg("fx_max"),
        py::arg("fy_max"),
        "Spend one contact patch's budget on two demands. Returns the pair scaled back onto the "
        "ellipse when the demand exceeds it, and unchanged when it does not.");
}

// The tyre model a VehicleModel is created with.
void bind_tyre_choice(py::module_& m) {
  // export_values() is left out, so the values are reached as Tyres.Linear and Tyres.MfLite;
  // exporting them would put the enumerator MfLite over the class of that name in the module.
  py::enum_<Tyres>(m, "Tyres",
                   "Which tyre model a model's forces come from, chosen at creation. Each tier "
                   "has its own; L1 has a choice.")
      .value("Linear", Tyres::kLinear,
             "A linear cornering stiffness clipped at mu_clip times the axle load: L1's own. L0 "
             "has no tyres and reports this.")
      .value("MfLite", Tyres::kMfLite,
             "MF-lite, a Magic Formula with a peak and a sliding branch (velqo.mf_lite_fy): L2's "
             "own. L1 with it is the dynamic single-track model with Magic Formula tyres, one "
             "per axle at its static load, with the axle's cornering stiffness at small slip.");
}

}  // namespace

namespace velqo::bindings {

void def_tyres(py::module_& m) {
  // Runs before bind_tyre_model because pybind11 writes a function's signature text when it is
  // defined, and make_mf_lite takes a TyreCoefficients.
  bind_tyre_coefficients(m);
  bind_tyre_model(m);
  // A binding with a Tyres default argument has to be defined after this call, since pybind11
  // converts defaults to Python objects at definition.
  bind_tyre_choice(m);
}

}  // namespace velqo::bindings
