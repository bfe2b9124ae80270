// What a model tells about its arrays: consistent start states as rows or one
// record (VehicleModel.initial_states, initial_state), the range of commands
// it acts on (input_bounds) and the state columns its tier integrates
// (state_columns, state_names).
#include <string>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/initial_state.hpp"
#include "velqo/input_bounds.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"
#include "velqo/vehicle_model.hpp"

namespace py = pybind11;
using namespace velqo;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// One argument of initial_states: a real number or a 1-D array of them,
// converted to float64 (float32 and integers convert exactly).
struct StartArgument {
  // Owns the converted array, or shares the caller's if it was already contiguous float64. The
  // pointer in column points into this buffer, so the two must stay together for as long as column
  // is read.
  Doubles values;
  // A data pointer and a step between rows: step 1 walks through an array, step 0 reads the same
  // number for every row.
  StartColumn column;
  py::ssize_t length;  // -1 for a scalar, which every row shares
};

StartArgument start_argument(const py::handle& value, const char* name) {
  const std::string expected = std::string("initial_states(): ") + name +
                               " must be a real number or a 1-D array of shape (N,)";
  // Text is refused before the conversion, because numpy would parse a string such as "1.5" into a
  // number and let it through.
  if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) {
    throw py::value_error(expected);
  }
  // ensure gives a null handle instead of throwing when the value cannot become a float64 array.
  // The error indicator is cleared so that only the ValueError with the argument's name reaches
  // Python.
  Doubles values = Doubles::ensure(value);
  if (!values) {
    PyErr_Clear();
    throw py::value_error(expected);
  }
  // A plain number arrives as a 0-d array. Its step of 0 makes row i read data[0] for any i, and
  // the length -1 keeps it out of the length check in initial_states.
  if (values.ndim() == 0) return {values, {values.data(), 0}, -1};
  if (values.ndim() != 1) {
    throw py::value_error(expected + "; got an array of " + std::to_string(values.ndim()) +
                          " dimensions");
  }
  return {values, {values.data(), 1}, values.shape(0)};
}

py::array_t<double> initial_states(const VehicleModel& model, const py::handle& x,
                                   const py::handle& y, const py::handle& yaw,
                                   const py::handle& speed) {
  // Braced initialisers are evaluated left to right, so with several bad arguments the first in
  // the order x, y, yaw, speed is the one reported. The array also keeps the four buffers alive
  // until the rows are written.
  const StartArgument args[] = {start_argument(x, "x"), start_argument(y, "y"),
                                start_argument(yaw, "yaw"), start_argument(speed, "speed")};
  // Here -1 means that no array has been seen yet. A length of 0 is a real length, which is why
  // the test below is n >= 0.
  py::ssize_t n = -1;
  for (const StartArgument& arg : args) {
    if (arg.length < 0) continue;
    // Arrays must agree exactly; only scalars are stretched. Lengths 3 and 3 with two scalars give
    // n = 3, while lengths 3 and 1 raise an error, as a one-element array is not treated as a
    // scalar.
    if (n >= 0 && arg.length != n) {
      throw py::value_error(
          "initial_states(): x, y, yaw and speed must be scalars or arrays of one shape (N,); "
          "got lengths " +
          std::to_string(n) + " and " + std::to_string(arg.length));
    }
    n = arg.length;
  }
  // All scalars leave n at -1 and give one row; empty arrays give n = 0 and a result with no rows.
  const py::ssize_t rows = n < 0 ? 1 : n;
  // The new array's memory is not initialised, so its contents rest entirely on write_initial_rows
  // filling the rows it is told about.
  py::array_t<double> out({rows, static_cast<py::ssize_t>(kStateFieldCount)});
  write_initial_rows(model, args[0].column, args[1].column, args[2].column, args[3].column,
                     static_cast<std::size_t>(rows), out.mutable_data());
  return out;
}

py::typing::Tuple<py::array_t<double>, py::array_t<double>> bounds_of(const VehicleModel& model) {
  // The limits are derived from the model's parameters at each call and written to new arrays, so
  // a caller who edits them does not affect the model.
  const InputBounds bounds = input_bounds(model.params());
  py::array_t<double> low(static_cast<py::ssize_t>(kInputFieldCount));
  py::array_t<double> high(static_cast<py::ssize_t>(kInputFieldCount));
  write_input_row(bounds.low, low.mutable_data());
  write_input_row(bounds.high, high.mutable_data());
  return py::make_tuple(low, high);
}

py::typing::Tuple<int, py::ellipsis> columns_of(const VehicleModel& model) {
  const StateColumns columns = state_columns(model.tier());
  // The length depends on the tier, so the tuple is sized from columns.count and only that many
  // entries of index are read.
  py::tuple out(columns.count);
  for (std::size_t i = 0; i < columns.count; ++i) out[i] = py::int_(columns.index[i]);
  return out;
}

py::typing::Tuple<py::str, py::ellipsis> names_of(const VehicleModel& model) {
  const StateColumns columns = state_columns(model.tier());
  py::tuple out(columns.count);
  for (std::size_t i = 0; i < columns.count; ++i) {
    // Looks names up through the same index list that columns_of returns, so entry i of
    // state_names always belongs to entry i of state_columns.
    out[i] = py::str(kStateFieldNames[columns.index[i]]);
  }
  return out;
}

}  // namespace

namespace velqo::bindings {

void def_model_layout(py::module_& m) {
  // VehicleModel is already registered by the time this runs. The existing type is borrowed and
  // extended, because registering the same C++ class a second time would fail; if the attribute
  // were absent, the import would stop here.
  auto model = py::reinterpret_borrow<py::class_<VehicleModel>>(m.attr("VehicleModel"));
  model
      .def("initial_states", &initial_states, py::arg("x"), py::arg("y"), py::arg("yaw"),
           py::arg("speed"),
           "Consistent rolling start states as a new float64 array of shape (N, 28), columns as "
           "STATE_FIELDS: car i at (x[i], y[i]) [m] heading yaw[i] [rad], rolling straight at "
           "speed[i] [m/s], with a full pack (soc 1, pack_v = pack_v_full), every wheel rolling "
           "at speed / wheel_radius, static wheel loads, zero lags and steer 0. Each argument is "
           "a real number (shared by every row) or an array of shape (N,); all scalars give one "
           "row. Stepped with steer 0 and the command that holds the speed, the state stays "
           "steady from the first step.")
      .def(
          "initial_state",
          [](const VehicleModel& self, double x, double y, double yaw, double speed) {
            return initial_state(self, x, y, yaw, speed);
          },
          py::arg("x") = 0.0, py::arg("y") = 0.0, py::arg("yaw") = 0.0, py::arg("speed") = 0.0,
          "One consistent rolling start state as a VehicleState; see initial_states.")
      .def("input_bounds", &bounds_of,
           "(low, high): two float64 arrays of shape (2,) in the order of INPUT_FIELDS, "
           "(-steer_max, -decel_max) and (steer_max, accel_max). Commands outside them are "
           "clipped by the step.")
      .def_property_readonly("state_columns", &columns_of,
                             "The columns of STATE_FIELDS the tier integrates, in the tier's own "
                             "order (velocity-like states first, then positions); as many as "
                             "state_dimension. L0's speed is read from vel_body.")
      .def_property_readonly("state_names", &names_of,
                             "The names in STATE_FIELDS of state_columns, in the same order.");
}

}  // namespace velqo::bindings
