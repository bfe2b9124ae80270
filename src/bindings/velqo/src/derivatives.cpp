// The continuous-time model from Python: VehicleModel.derivative, the rates
// f(x, u) of the state columns, and linearize_continuous, their Jacobians,
// over rows without the interpreter lock and over threads.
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

// Where the rows of one call go; a and b are null for derivative.
struct RateRows {
  // Rates of row i start at rates + i * n, n being the tier's state dimension; both callers pass a
  // real buffer here.
  double* rates;
  // A row takes n * n doubles, one block per row with no gap, so that slices of rows can be
  // written independently.
  double* a;
  // A row takes n * 2 doubles, the two columns being the commands of DriveInput. It is null or set
  // together with a.
  double* b;
};

// A row costs about as much as this many steps (one derivative evaluation
// on dual numbers).
constexpr std::size_t kStepsPerRateRow = 2;

// The rows in rounds of about kRoundCarSteps steps per thread, each round
// over the pool's threads; Ctrl-C is answered between two.
void rate_rows(const VehicleModel& model, const VehicleState* states, const DriveInput* inputs,
               std::size_t count, RateRows out, sim::WorkerPool* pool) {
  const std::size_t n = model.state_dimension();
  const std::size_t threads = pool != nullptr ? pool->thread_count() : 1;
  // The budget in steps is turned into rows by dividing by the cost of a row: 4 threads give
  // kRoundCarSteps * 4 / 2 rows. The lower bound of 1 keeps a round from being empty, which would
  // make no progress.
  const std::size_t rows_per_round =
      std::max<std::size_t>(sim::kRoundCarSteps * threads / kStepsPerRateRow, 1);
  // Each slice writes only its own rows, so slices on different threads share no output. With n =
  // 6 a slice that begins at row 10 writes from rates + 60, a + 360 and b + 120. A null a or b
  // must stay null: with an offset added it would no longer read as null and the model would take
  // it for a buffer.
  const auto slice = [&](std::size_t begin, std::size_t end) {
    model.linearize_continuous_many(states + begin, inputs + begin, end - begin,
                                    out.rates + begin * n,
                                    out.a != nullptr ? out.a + begin * n * n : nullptr,
                                    out.b != nullptr ? out.b + begin * n * 2 : nullptr);
  };
  bindings::rows_in_rounds(count, rows_per_round, pool, slice);
}

// The checked arguments of one call.
struct CheckedRows {
  py::array states;
  py::array inputs;
  std::size_t threads;
};

// Every refusal of arguments or tier is raised here, with the interpreter lock held and before a
// result array is allocated. The arrays returned in CheckedRows hold references, which keep the
// memory alive while compute runs without the lock.
CheckedRows checked_arguments(const VehicleModel& model, const char* function,
                              const py::handle& states, const py::handle& inputs,
                              const bindings::ThreadsArgument& threads) {
  CheckedRows rows;
  rows.threads = bindings::checked_batch_threads(function, threads);
  // The -1 leaves the number of rows open; the count found here is then required of inputs, so
  // that one count serves both arrays later.
  rows.states = bindings::checked_rows(states, {function, "states", kStateFieldCount, false}, -1);
  rows.inputs = bindings::checked_rows(inputs, {function, "inputs", kInputFieldCount, false},
                                       rows.states.shape(0));
  // A call with zero rows and null pointers computes nothing and only returns the reason for a
  // refusal, or null. As it is asked here, rate_rows does not look at the return value again.
  if (const char* refusal =
          model.linearize_continuous_many(nullptr, nullptr, 0, nullptr, nullptr, nullptr)) {
    PyErr_SetString(PyExc_NotImplementedError, refusal);
    // The exception picks up the Python error set on the line before, so the two lines must stay
    // together and need the interpreter lock.
    throw py::error_already_set();
  }
  return rows;
}

void compute(const VehicleModel& model, const char* function, const CheckedRows& rows,
             RateRows out) {
  // The marks last until this function returns or throws, which covers the whole part without the
  // lock; they are set and removed with the lock held. The result arrays need no mark, since no
  // other Python code has a reference to them yet.
  const bindings::ArraysInUse in_use(
      function, {{"states", rows.states, false}, {"inputs", rows.inputs, false}});
  // The pointers are taken while the lock is still held, so that the lambda below works on plain
  // memory and touches no Python object.
  const VehicleState* state_data = states_in_rows(static_cast<const double*>(rows.states.data()));
  const DriveInput* input_data = inputs_in_rows(static_cast<const double*>(rows.inputs.data()));
  const auto count = static_cast<std::size_t>(rows.states.shape(0));
  bindings::without_interpreter_lock([&] {
    bindings::with_batch_pool(rows.threads, [&](sim::WorkerPool* pool) {
      rate_rows(model, state_data, input_data, count, out, pool);
    });
  });
}

py::array_t<double> derivative(const VehicleModel& model, const py::handle& states,
                               const py::handle& inputs, const bindings::ThreadsArgument& threads) {
  constexpr const char* kFunction = "derivative()";
  const CheckedRows rows = checked_arguments(model, kFunction, states, inputs, threads);
  const auto n = static_cast<py::ssize_t>(model.state_dimension());
  py::array_t<double> rates({rows.states.shape(0), n});
  // Null a and b ask for the rates alone; rate_rows passes the nulls on for every slice.
  compute(model, kFunction, rows, {rates.mutable_data(), nullptr, nullptr});
  return rates;
}

py::typing::Tuple<py::array_t<double>, py::array_t<double>> linearize_continuous(
    const VehicleModel& model, const py::handle& states, const py::handle& inputs,
    const bindings::ThreadsArgument& threads) {
  constexpr const char* kFunction = "linearize_continuous()";
  const CheckedRows rows = checked_arguments(model, kFunction, states, inputs, threads);
  const py::ssize_t count = rows.states.shape(0);
  const auto n = static_cast<py::ssize_t>(model.state_dimension());
  // The rates are a by-product here: they get a buffer because rate_rows offsets that pointer
  // without a null test, and only a and b are returned.
  py::array_t<double> rates({count, n});
  py::array_t<double> a({count, n, n});
  py::array_t<double> b({count, n, py::ssize_t{2}});
  compute(model, kFunction, rows, {rates.mutable_data(), a.mutable_data(), b.mutable_data()});
  return py::make_tuple(a, b);
}

}  // namespace

namespace velqo::bindings {

void def_derivatives(py::module_& m) {
  // The methods are added to a class that is already registered, so VehicleModel must be defined
  // in m before this runs; otherwise the attribute lookup raises.
  auto model = py::reinterpret_borrow<py::class_<VehicleModel>>(m.attr("VehicleModel"));
  model
      .def("derivative", &derivative, py::arg("states"), py::arg("inputs"), py::arg("threads") = 1,
           "f(x, u) for every row: a new float64 array of shape (N, n), row i the time "
           "derivatives [per s] of the tier's state_columns at row i of states (a C-contiguous "
           "float64 array of shape (N, 28), columns as STATE_FIELDS) under row i of inputs "
           "(N, 2) [steer_cmd, accel_cmd], the commands limited as a step from that state "
           "limits them: the derivative the integrator of step evaluates (docs: derivatives). "
           "Non-finite rows give NaN rows. The same for every thread count; threads: 0 means "
           "one per available core. Runs without the interpreter lock; arguments are checked as "
           "linearize_many checks them.")
      .def("linearize_continuous", &linearize_continuous, py::arg("states"), py::arg("inputs"),
           py::arg("threads") = 1,
           "(A_c, B_c) for every row: the exact Jacobians of derivative(states, inputs), "
           "A_c = df/dx of shape (N, n, n) and B_c = df/du of shape (N, n, 2), by the same "
           "forward-mode differentiation as linearize_many and with its conventions at the "
           "kinks. Non-finite rows give NaN rows. Arguments, threads and Ctrl-C as "
           "linearize_many.");
}

}  // namespace velqo::bindings
