// _velqo_casadi: velqo::symbolic's functions, each returned as the text of
// casadi::Function::serialize, which velqo.casadi turns back into a
// casadi.Function. The models are _velqo's objects: pybind11 shares the
// type between the two modules once _velqo is imported.
#include <pybind11/pybind11.h>

#include <casadi/config.h>
#include <cstddef>
#include <string>

#include "velqo/symbolic/functions.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_velqo_casadi, m) {
  m.doc() = "The symbolic step and dynamics of velqo's tiers, serialised for velqo.casadi";
  py::module_::import("_velqo");
  m.attr("casadi_version") = CASADI_VERSION_STRING;
  m.def(
      "step_function",
      [](const velqo::VehicleModel& model, double dt, std::size_t substeps, bool wrap_yaw) {
        return velqo::symbolic::step_function(model, dt, substeps, wrap_yaw).serialize();
      },
      py::arg("model"), py::arg("dt"), py::arg("substeps") = 1, py::arg("wrap_yaw") = true,
      "x_next = F(x, u) over the model's state columns, serialised");
  m.def(
      "dynamics_function",
      [](const velqo::VehicleModel& model) {
        return velqo::symbolic::dynamics_function(model).serialize();
      },
      py::arg("model"), "x_dot = f(x, u) over the model's state columns, serialised");
}
