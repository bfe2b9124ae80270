// linearize_many(params=[names]): the Jacobians with respect to named
// numeric fields of the model's parameters (velqo/param_numbers.hpp).
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "velqo/param_numbers.hpp"
#include "velqo/vehicle_model.hpp"

namespace py = pybind11;
using namespace velqo;

namespace velqo::bindings {

// Resolves each name through param_number and keeps the list's order, so entry i of the result
// belongs to names[i]; an empty list gives an empty vector.
std::vector<std::size_t> checked_param_names(const char* function, const py::handle& names) {
  const std::string prefix = std::string(function) + ": params ";
  // A str is itself a sequence, so without the first test "abc" would be read as the three names
  // "a", "b" and "c".
  if (py::isinstance<py::str>(names) || !py::isinstance<py::sequence>(names)) {
    throw py::value_error(prefix + "must be a list of parameter names, not " +
                          py::repr(names).cast<std::string>());
  }
  std::vector<std::size_t> numbers;
  for (const py::handle item : names) {
    if (!py::isinstance<py::str>(item)) {
      throw py::value_error(prefix + "must be names (str), not " +
                            py::repr(item).cast<std::string>());
    }
    const std::string name = item.cast<std::string>();
    const std::size_t number = param_number(name);
    if (number == kParamNumberCount) {
      throw py::value_error(prefix + "holds " + py::repr(item).cast<std::string>() +
                            ", which is no numeric field of VehicleParams (tyre coefficients as "
                            "tyre_front.mu_y0)");
    }
    // Compares numbers rather than spellings, so two names that resolve to the same number would
    // also count as a repeat.
    if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) {
      throw py::value_error(prefix + "names " + py::repr(item).cast<std::string>() + " twice");
    }
    numbers.push_back(number);
  }
  return numbers;
}

void check_param_differentiable(const VehicleModel& model) {
  // Probes with default-built rows: only the returned text matters, and null means the model
  // accepts.
  if (const char* refusal = model.linearize_params_many(ParamJacobianRows{})) {
    PyErr_SetString(PyExc_NotImplementedError, refusal);
    throw py::error_already_set();
  }
}

void linearize_param_rows(const VehicleModel& model, const ParamJacobianRows& all,
                          std::size_t rows_per_round, sim::WorkerPool* pool) {
  const std::size_t n = model.state_dimension();
  const std::size_t k = all.number_count;
  // m is the summed width of the requested outputs: widths 1 and 2 give m = 3.
  std::size_t m = 0;
  for (std::size_t i = 0; i < all.output_count; ++i)
    m += output_width(model.tier(), all.outputs[i]);
  const bool outputs = all.output_count != 0;
  rows_in_rounds(all.count, rows_per_round, pool, [&](std::size_t begin, std::size_t end) {
    ParamJacobianRows slice = all;
    slice.states = all.states + begin;
    slice.inputs = all.inputs + begin;
    slice.count = end - begin;
    // Offsets count doubles in whole per-row blocks: with n = 6 and begin = 10, a starts at 360
    // and b at 120.
    slice.a = all.a + begin * n * n;
    slice.b = all.b + begin * n * 2;
    // Without outputs, c, d and q stay null instead of being offset.
    slice.c = outputs ? all.c + begin * m * n : nullptr;
    slice.d = outputs ? all.d + begin * m * 2 : nullptr;
    slice.p = all.p + begin * n * k;
    slice.q = outputs ? all.q + begin * m * k : nullptr;
    // The returned refusal text is dropped here, so check_param_differentiable has to run
    // beforehand to report it.
    model.linearize_params_many(slice);
  });
}

}  // namespace velqo::bindings
