// ParamArray: per-car parameter sets for VehicleModel.step_many and
// linearize_many, made from a list of VehicleParams or from one car and
// columns of field values. Every row is checked here, once; the batch calls
// then check only that the array has as many rows as the states.
#include <cmath>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/param_array.hpp"
#include "velqo/params_table.hpp"

namespace py = pybind11;
using namespace velqo;

namespace {

// The tyre sets a column may name, as "tyre_front.mu_y0".
constexpr std::pair<const char*, TyreCoefficients VehicleParams::*> kTyreSets[] = {
    {"tyre_front", &VehicleParams::tyre_front},
    {"tyre_rear", &VehicleParams::tyre_rear},
};

// The doubles a column name sets in one parameter set: a number field of
// VehicleParams (mass), a tyre coefficient of one axle (tyre_front.mu_y0), or
// a tyre coefficient alone (mu_y0), which sets both axles' alike. Empty for
// any other name.
std::vector<double*> fields_named(VehicleParams& p, const std::string& name) {
  // The pointers lead into p itself, so they are valid only while p stays alive and in place.
  // Growing a vector that holds p would leave them dangling.
  std::vector<double*> found;
  for_each_params_field([&](const auto& row) {
    // The visited rows have different types. if constexpr drops the branch for the others at
    // compile time, since only a NumberField has a member that yields the double pushed here.
    if constexpr (std::is_same_v<std::decay_t<decltype(row)>, NumberField<VehicleParams>>) {
      if (name == row.name) found.push_back(&(p.*row.member));
    }
  });
  // Each coefficient is compared once per tyre set. "mu_y0" matches on both passes and gives two
  // pointers, while "tyre_rear.mu_y0" matches on the second alone and gives one.
  for (const auto& row : kTyreCoefficientFields) {
    for (const auto& [set, member] : kTyreSets) {
      if (name == row.name || name == std::string(set) + "." + row.name) {
        found.push_back(&((p.*member).*row.member));
      }
    }
  }
  return found;
}

// Built from the same tables that fields_named searches, so the names listed in the error message
// stay in step with the names accepted.
std::string known_columns() {
  std::string text;
  for_each_params_field([&](const auto& row) {
    if constexpr (std::is_same_v<std::decay_t<decltype(row)>, NumberField<VehicleParams>>) {
      text += std::string(text.empty() ? "" : ", ") + row.name;
    }
  });
  for (const auto& row : kTyreCoefficientFields) text += std::string(", ") + row.name;
  return text + " (both axles), or tyre_front.NAME / tyre_rear.NAME";
}

// Python's repr gives the shortest text that reads back as the same double. std::to_string would
// print six decimals and show 1e-9 as 0.000000.
std::string number_text(double value) { return py::repr(py::float_(value)).cast<std::string>(); }

// One column: a name and its values as float64, all of one length.
struct Column {
  std::string name;
  // Holds a reference to the converted array, so the data stays alive while the rows are filled,
  // even when the conversion made a temporary copy.
  py::array_t<double> values;
};

// Keeps the columns in keyword order and throws at the first fault. On return every name is known,
// every array is one-dimensional, all lengths agree and every value is finite, so the callers
// index without further checks.
std::vector<Column> checked_columns(const py::kwargs& columns) {
  std::vector<Column> checked;
  // Serves only to test whether a name matches; nothing is written through the pointers found in
  // it.
  VehicleParams probe;
  for (const auto& [key, value] : columns) {
    const std::string name = py::str(key).cast<std::string>();
    if (fields_named(probe, name).empty()) {
      throw py::value_error("ParamArray: unknown field '" + name + "'; a column is one of " +
                            known_columns());
    }
    // ensure returns a null array and clears the Python error when conversion fails, so the test
    // below can raise a message that names the column. The c_style flag makes data()[i] valid for
    // strided input too.
    const auto values = py::array_t < double,
               py::array::c_style | py::array::forcecast > ::ensure(value);
    if (!values || values.ndim() != 1) {
      throw py::value_error("ParamArray: " + name +
                            " must be a 1-D sequence of numbers, one per car");
    }
    // The first column sets the length. With mass of 2 values and then mu_y0 of 3, the message
    // says that mu_y0 has 3 values but mass has 2.
    if (!checked.empty() && values.shape(0) != checked.front().values.shape(0)) {
      throw py::value_error("ParamArray: " + name + " has " + std::to_string(values.shape(0)) +
                            " values but " + checked.front().name + " has " +
                            std::to_string(checked.front().values.shape(0)));
    }
    for (py::ssize_t i = 0; i < values.shape(0); ++i) {
      if (!std::isfinite(values.data()[i])) {
        throw py::value_error("ParamArray: " + name + " row " + std::to_string(i) + " is " +
                              number_text(values.data()[i]) + ", not a finite number");
      }
    }
    checked.push_back({name, values});
  }
  return checked;
}

// The rows of a base car with columns: row i is the base with each column's
// value i in its field(s).
std::vector<VehicleParams> rows_from_columns(const VehicleParams& base, const py::kwargs& kwargs) {
  const std::vector<Column> columns = checked_columns(kwargs);
  // This tests for missing columns, not for empty ones: mass=[] gets past it and gives a count of
  // 0 and no rows.
  if (columns.empty()) {
    throw py::value_error(
        "ParamArray: a base car needs at least one column of values, e.g. "
        "ParamArray(base, mass=[3.0, 3.5])");
  }
  const auto count = static_cast<std::size_t>(columns.front().values.shape(0));
  // Every row starts as a full copy of the base, so fields that no column names keep the base
  // car's values.
  std::vector<VehicleParams> rows(count, base);
  for (std::size_t i = 0; i < count; ++i) {
    for (const Column& column : columns) {
      // The fields are looked up again for each row because the pointers belong to one
      // VehicleParams. Columns apply in keyword order and later ones win: mu_y0=[1.0] followed by
      // tyre_front.mu_y0=[0.9] leaves 0.9 in front and 1.0 at the rear, while the reverse order
      // leaves 1.0 on both.
      for (double* field : fields_named(rows[i], column.name)) *field = column.values.data()[i];
    }
  }
  std::size_t row = 0;
  // Finite values can still make a row that is refused, so whole rows are checked after filling. A
  // null result means no refusal; otherwise row holds the index, and the message quotes that row's
  // column values, as in "mass=3.0, mu_y0=1.2".
  if (const char* reason = ParamArray::first_refusal(rows, &row)) {
    std::string values;
    for (const Column& column : columns) {
      values +=
          (values.empty() ? "" : ", ") + column.name + "=" + number_text(column.values.data()[row]);
    }
    throw py::value_error("ParamArray: row " + std::to_string(row) + " (" + values +
                          "): " + reason);
  }
  return rows;
}

std::vector<VehicleParams> rows_from_list(const py::handle& cars) {
  std::vector<VehicleParams> rows;
  std::size_t index = 0;
  for (const py::handle item : cars) {
    py::detail::make_caster<VehicleParams> car;
    // With convert false, only a real VehicleParams loads, with no implicit conversions. It also
    // makes the caster reject None, which would otherwise load as a null pointer and fail at the
    // reference cast below.
    if (!car.load(item, /*convert=*/false)) {
      throw py::type_error("ParamArray: item " + std::to_string(index) +
                           " is not a VehicleParams but " +
                           py::str(py::type::of(item).attr("__name__")).cast<std::string>());
    }
    // Copies the parameters, so later changes to the Python object do not reach the array.
    rows.push_back(py::detail::cast_op<const VehicleParams&>(car));
    ++index;
  }
  std::size_t row = 0;
  if (const char* reason = ParamArray::first_refusal(rows, &row)) {
    throw py::value_error("ParamArray: row " + std::to_string(row) + ": " + reason);
  }
  return rows;
}

ParamArray make_param_array(const py::handle& cars, const py::kwargs& columns) {
  py::detail::make_caster<VehicleParams> base;
  // A single VehicleParams is tried first, because only that form may carry columns. If it does
  // not load, cars is treated as a list and any column is an error.
  if (base.load(cars, /*convert=*/false)) {
    return ParamArray(rows_from_columns(py::detail::cast_op<const VehicleParams&>(base), columns));
  }
  if (!columns.empty()) {
    throw py::type_error("ParamArray: columns need one VehicleParams as the base car, not " +
                         py::str(py::type::of(cars).attr("__name__")).cast<std::string>());
  }
  // A Python str counts as a sequence, so it is excluded by name. Tuples pass as well as lists;
  // sets and generators do not.
  if (py::isinstance<py::str>(cars) || !py::isinstance<py::sequence>(cars)) {
    throw py::type_error(
        "ParamArray: cars must be a list of VehicleParams or one VehicleParams with columns, "
        "not " +
        py::str(py::type::of(cars).attr("__name__")).cast<std::string>());
  }
  return ParamArray(rows_from_list(cars));
}

}  // namespace

namespace velqo::bindings {

void def_param_array(py::module_& m) {
  py::class_<ParamArray>(
      m, "ParamArray",
      "Per-car parameters for VehicleModel.step_many and linearize_many: N parameter sets, "
      "row i stepping exactly as a model created with row i's parameters would (bit for bit, "
      "in the calling model's tier, integrator, maths, revision and tyres). "
      "ParamArray(cars) takes a list of VehicleParams; ``ParamArray(base, **columns)`` takes one "
      "VehicleParams and columns of values, one per car, by field name: mass=[3.0, 3.5], a "
      "tyre coefficient of one axle as ``**{'tyre_front.mu_y0': [...]}``, or a tyre coefficient "
      "alone (mu_y0=[...]) for both axles. Every row is validated here, once: an unknown "
      "field, a non-finite value or a row that VehicleModel.create would refuse raises "
      "ValueError naming the field and the row. The rows are copies: the array never "
      "changes. Each model configuration that steps it builds the rows' models once and "
      "keeps them; consecutive rows with the same bits share one.")
      .def(py::init(&make_param_array), py::arg("cars"))
      .def("__len__", &ParamArray::size)
      .def(
          "__getitem__",
          [](const ParamArray& array, py::ssize_t row) {
            // The size is made signed so that it can be negated and compared with a negative row.
            // For 3 cars, -1 gives row 2 and -3 gives row 0, while 3 and -4 raise. Python's plain
            // for loop also relies on this IndexError to stop, as no __iter__ is defined.
            const auto size = static_cast<py::ssize_t>(array.size());
            if (row < -size || row >= size) throw py::index_error("ParamArray index out of range");
            return array[static_cast<std::size_t>(row < 0 ? row + size : row)];
          },
          py::arg("row"), "A copy of row's VehicleParams.")
      .def("__repr__", [](const ParamArray& array) {
        return "ParamArray(" + std::to_string(array.size()) + " cars)";
      });
}

// The models of params for model's configuration, after checking that
// params is a ParamArray of rows rows; raises naming function otherwise.
std::shared_ptr<const RowModels> row_models_for(const char* function, const VehicleModel& model,
                                                const py::handle& params, py::ssize_t rows) {
  if (!py::isinstance<ParamArray>(params)) {
    throw py::type_error(std::string(function) + ": params must be a ParamArray, not " +
                         py::str(py::type::of(params).attr("__name__")).cast<std::string>());
  }
  const auto& array = params.cast<const ParamArray&>();
  // Only the count is compared here, as the rows' values were checked when the array was built.
  if (static_cast<py::ssize_t>(array.size()) != rows) {
    throw py::value_error(std::string(function) + ": params has " + std::to_string(array.size()) +
                          " rows but states has " + std::to_string(rows) +
                          "; a ParamArray gives one row per state");
  }
  std::shared_ptr<const RowModels> models;
  // The checks above use Python objects and so finish before the lock is released. models is
  // declared outside the lambda to carry the result out, and the caller must keep params alive
  // throughout, since array is a reference into it.
  without_interpreter_lock([&] { models = array.models_like(model); });
  return models;
}

// Gives other source files the lookup that is local to this one. The pointers follow the same
// lifetime rule: they point into p, and an unknown name gives an empty vector rather than an
// error.
std::vector<double*> params_fields_named(VehicleParams& p, const std::string& name) {
  return fields_named(p, name);
}

}  // namespace velqo::bindings
