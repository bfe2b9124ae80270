// The second derivatives of the step from Python: VehicleModel.hessian_many,
// over rows without the interpreter lock and over threads, in rounds as
// linearize_many's.
#include <algorithm>
#include <cstddef>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/state_array.hpp"
#include "velqo/state_fields.hpp"
#include "velqo/vehicle_model.hpp"

namespace py = pybind11;
using namespace velqo;

namespace {

// A row costs about as much as this many steps (a step on second-order
// duals; L2's dearest, 75 to 135 steps on one core, L1 9 to 19).
constexpr std::size_t kStepsPerHessianRow = 128;

void hessian_rows(const VehicleModel& model, const VehicleState* states, const DriveInput* inputs,
                  std::size_t count, double dt, std::size_t substeps, double* h,
                  sim::WorkerPool* pool) {
  const std::size_t n = model.state_dimension();
  // One row's block has n results, each with a square matrix over the n states and 2 commands. For
  // n = 6 that is 6 * 8 * 8 = 384 doubles.
  const std::size_t block = n * (n + 2) * (n + 2);
  const std::size_t threads = pool != nullptr ? pool->thread_count() : 1;
  // The cost of a row grows with the substeps: at 2 substeps a row counts as 256 steps. Large
  // substep counts bring the quotient down to 0, and the lower bound then gives rounds of one row.
  // The divisor is not 0, because substeps were checked to be positive.
  const std::size_t rows_per_round =
      std::max<std::size_t>(sim::kRoundCarSteps * threads / (kStepsPerHessianRow * substeps), 1);
  // Slices write disjoint blocks of h, so threads need no lock among themselves. With n = 6, row
  // 10 starts at h + 3840.
  const auto slice = [&](std::size_t begin, std::size_t end) {
    model.hessian_many(states + begin, inputs + begin, end - begin, dt, h + begin * block,
                       substeps);
  };
  bindings::rows_in_rounds(count, rows_per_round, pool, slice);
}

py::array_t<double> hessian_many(const VehicleModel& model, const py::handle& states,
                                 const py::handle& inputs, const bindings::DtArgument& dt_argument,
                                 const bindings::ThreadsArgument& threads,
                                 const bindings::SubstepsArgument& substeps) {
  constexpr const char* kFunction = "hessian_many()";
  const double dt = bindings::checked_batch_dt(kFunction, dt_argument);
  const std::size_t thread_count = bindings::checked_batch_threads(kFunction, threads);
  const std::size_t substep_count = bindings::checked_substeps(kFunction, substeps);
  // The row count is open for states and then binding for inputs.
  const py::array state_rows =
      bindings::checked_rows(states, {kFunction, "states", kStateFieldCount, false}, -1);
  const py::ssize_t rows = state_rows.shape(0);
  const py::array input_rows =
      bindings::checked_rows(inputs, {kFunction, "inputs", kInputFieldCount, false}, rows);
  // Zero rows with null pointers only ask whether the tier can be differentiated twice; the dt of
  // 1.0 is a valid placeholder that nothing is computed with. This must precede the real call,
  // whose return value is not looked at.
  if (const char* refusal = model.hessian_many(nullptr, nullptr, 0, 1.0, nullptr)) {
    PyErr_SetString(PyExc_NotImplementedError, refusal);
    throw py::error_already_set();
  }
  // The inputs stay marked as being read until the function ends, by return or by exception, so a
  // call in another thread that writes the same memory is refused meanwhile.
  const bindings::ArraysInUse in_use(
      kFunction, {{"states", state_rows, false}, {"inputs", input_rows, false}});
  const auto n = static_cast<py::ssize_t>(model.state_dimension());
  // The array is allocated after the last refusal, as it can be large: 1000 rows at n = 6 take
  // 384000 doubles, about 3 MB.
  py::array_t<double> h({rows, n, n + 2, n + 2});
  const VehicleState* state_data = states_in_rows(static_cast<const double*>(state_rows.data()));
  const DriveInput* input_data = inputs_in_rows(static_cast<const double*>(input_rows.data()));
  // The raw pointer is taken with the lock held; inside the lambda no Python object may be
  // touched.
  double* h_data = h.mutable_data();
  bindings::without_interpreter_lock([&] {
    bindings::with_batch_pool(thread_count, [&](sim::WorkerPool* pool) {
      hessian_rows(model, state_data, input_data, static_cast<std::size_t>(rows), dt, substep_count,
                   h_data, pool);
    });
  });
  return h;
}

}  // namespace

namespace velqo::bindings {

void def_hessians(py::module_& m) {
  // The class is looked up, not created, so VehicleModel has to be registered in m first.
  auto model = py::reinterpret_borrow<py::class_<VehicleModel>>(m.attr("VehicleModel"));
  model.def(
      "hessian_many", &hessian_many, py::arg("states"), py::arg("inputs"), py::arg("dt"),
      py::arg("threads") = 1, py::arg("substeps") = 1,
      "H, a new float64 array of shape (N, n, n + 2, n + 2): H[i, r, j, k] = d2 x_next[r] / "
      "d v_j d v_k for row i of states under row i of inputs, v = (the tier's state_columns in "
      "their order, steer_cmd, accel_cmd) and x_next the step's state columns, as linearize_many's "
      "A and B are over them; symmetric in (j, k). Exact, by second-order forward-mode "
      "differentiation through the step's own formulas, the kinks by linearize's conventions "
      "(docs: derivatives). Non-finite rows give NaN blocks for those rows only. Arguments, "
      "threads, Ctrl-C and the interpreter lock as linearize_many: a wrong shape, dtype or layout "
      "raises ValueError naming the argument before anything is computed; dt must be finite, "
      "above 0 and at most 60 s, substeps a positive integer; the same bits for every thread "
      "count.");
}

}  // namespace velqo::bindings
