// Rollouts from Python: VehicleModel.rollout (many cars, each under its own
// sequence of inputs), rollout_jvp and rollout_vjp (its forward and backward
// derivative products), without the interpreter lock, over threads, Ctrl-C
// answered between rounds of cars.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/sim/rollout.hpp"
#include "velqo/state_fields.hpp"
#include "velqo/vehicle_model.hpp"

namespace py = pybind11;
using namespace velqo;

namespace {

// One array argument: its name and the shape it must have, -1 for an extent
// that any value may take (the first one seen sets N, T).
struct ArrayArgument {
  const char* name;
  const char* shape_text;  // as "(N, T, 2)"
  // The list does not own its extents: their backing array lives only until the end of the full
  // expression that built the ArrayArgument, so one must be passed straight to checked_array and
  // not stored.
  std::initializer_list<py::ssize_t> shape;
};

// Writes the shape as Python prints a tuple: (3, 28) for two dimensions, () for none, and (5,) for
// one, where the tuple needs its comma.
std::string shape_of(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < array.ndim(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(array.shape(d));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

bool has_shape(const py::array& array, std::initializer_list<py::ssize_t> shape) {
  // The dimension count comes first, since shape(d) below must not be asked for a dimension the
  // array lacks. Against {-1, 28}, (5, 28) and (0, 28) pass while (28,) fails here.
  if (array.ndim() != static_cast<py::ssize_t>(shape.size())) return false;
  py::ssize_t d = 0;
  for (const py::ssize_t extent : shape) {
    // Only a negative extent is a wildcard. 0 is an exact extent, so with no rows in states0 the
    // other arrays must have no rows either.
    if (extent >= 0 && array.shape(d) != extent) return false;
    ++d;
  }
  return true;
}

// value as a float64 array of the argument's shape, never a conversion of
// another dtype (float32 would lose what the derivatives resolve). Anything
// else is a one-line ValueError naming function and the argument.
py::array checked_array(const char* function, const py::handle& value, const ArrayArgument& arg) {
  const std::string expected = std::string(function) + ": " + arg.name +
                               " must be a float64 numpy array of shape " + arg.shape_text;
  if (!py::isinstance<py::array>(value)) {
    throw py::value_error(expected + ", not " +
                          py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  }
  const auto array = py::reinterpret_borrow<py::array>(value);
  // The array_t<double> test compares the dtype and ignores the layout, so a transposed or strided
  // float64 array passes and is left for laid_out to arrange.
  if (!py::isinstance<py::array_t<double>>(array) || !has_shape(array, arg.shape)) {
    throw py::value_error(expected + "; got " + py::str(array.dtype()).cast<std::string>() +
                          " of shape " + shape_of(array));
  }
  return array;
}

// array as the native calls read it: C-contiguous and aligned, a copy when it
// is laid out otherwise. Made after the arrays are marked in use, so that no
// other call writes what is copied.
py::array_t<double> laid_out(const py::array& array) {
  // The flags ask for layout only, as checked_array has settled the dtype. An array that already
  // meets them comes back sharing the caller's memory, which is why the marks on the caller's
  // arrays must last as long as the native loop reads.
  constexpr int kLayout = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  return py::array_t<double, kLayout>::ensure(array);
}

// The arguments every call takes, checked in their order.
struct Rollout {
  // References to the caller's arrays as given, not yet laid out; they keep the memory alive while
  // the loops run without the interpreter lock.
  py::array states0;
  py::array inputs;
  sim::RolloutShape shape;
  std::size_t threads;
};

Rollout checked_rollout(const char* function, const py::handle& states0, const py::handle& inputs,
                        const bindings::DtArgument& dt, const bindings::SubstepsArgument& substeps,
                        const bindings::ThreadsArgument& threads) {
  Rollout r;
  // states0 goes first because it sets N, which inputs is then held to. With states0 (3, 28) and
  // inputs (3, 100, 2) the shape is 3 cars and 100 steps; inputs (4, 100, 2) is refused.
  r.states0 = checked_array(
      function, states0, {"states0", "(N, 28)", {-1, static_cast<py::ssize_t>(kStateFieldCount)}});
  const py::ssize_t cars = r.states0.shape(0);
  r.inputs = checked_array(function, inputs,
                           {"inputs",
                            "(N, T, 2), N the rows of states0",
                            {cars, -1, static_cast<py::ssize_t>(kInputFieldCount)}});
  const double dt_value = bindings::checked_batch_dt(function, dt);
  r.shape = {static_cast<std::size_t>(cars), static_cast<std::size_t>(r.inputs.shape(1)), dt_value,
             bindings::checked_substeps(function, substeps)};
  r.threads = bindings::checked_batch_threads(function, threads);
  return r;
}

// Numpy extents are signed and the native counts unsigned; a braced list of py::ssize_t, as in
// ArrayArgument, does not take the narrowing without a cast.
py::ssize_t extent(std::size_t n) { return static_cast<py::ssize_t>(n); }

// One row more than there are steps, because row 0 holds the start: T = 0 still gives (N, 1, 28).
// The memory comes unset, so the native call must fill every row. 1000 cars over 1000 steps take
// 1000 * 1001 * 28 * 8 bytes, about 224 MB.
py::array_t<double> new_trajectory(const sim::RolloutShape& shape) {
  return py::array_t<double>(
      {extent(shape.cars), extent(shape.steps + 1), extent(kStateFieldCount)});
}

// Runs work(pool, interrupt) without the interpreter lock on the pool of
// the batch calls.
template <class Work>
void run_batch(std::size_t threads, const Work& work) {
  // Made while the lock is still held, then called from the loop without it; the check takes the
  // lock for itself each time.
  const sim::InterruptCheck interrupt = bindings::python_signal_check();
  // Everything inside runs without the lock, so work may use raw pointers and native objects but
  // must not create, release or call a Python object.
  bindings::without_interpreter_lock([&] {
    bindings::with_batch_pool(threads, [&](sim::WorkerPool* pool) { work(pool, interrupt); });
  });
}

// A null refusal means the derivative pass went through; otherwise its text becomes a
// NotImplementedError. Setting a Python error needs the interpreter lock, so this is called after
// run_batch and never from inside work.
void raise_refusal(const char* refusal) {
  if (refusal == nullptr) return;
  PyErr_SetString(PyExc_NotImplementedError, refusal);
  throw py::error_already_set();
}

// The order matters: check everything, mark the arrays, lay them out, allocate the result, then
// run. Arrays are made before run_batch because allocating one needs the interpreter lock.
py::array_t<double> rollout(const VehicleModel& model, const py::handle& states0,
                            const py::handle& inputs, const bindings::DtArgument& dt,
                            const bindings::SubstepsArgument& substeps,
                            const bindings::ThreadsArgument& threads) {
  constexpr const char* kFunction = "rollout()";
  const Rollout r = checked_rollout(kFunction, states0, inputs, dt, substeps, threads);
  // Stays in scope until the return, so it covers both the copies below and the native loop. The
  // result needs no entry, since no other thread has seen it yet.
  const bindings::ArraysInUse in_use(kFunction,
                                     {{"states0", r.states0, false}, {"inputs", r.inputs, false}});
  const py::array_t<double> initial = laid_out(r.states0);
  const py::array_t<double> commands = laid_out(r.inputs);
  py::array_t<double> trajectory = new_trajectory(r.shape);
  run_batch(r.threads, [&](sim::WorkerPool* pool, const sim::InterruptCheck& interrupt) {
    sim::rollout_rows(model, initial.data(), commands.data(), r.shape, trajectory.mutable_data(),
                      pool, interrupt);
  });
  return trajectory;
}

// Works in two passes inside one run_batch: the plain rollout first, then the tangents carried
// along the stored trajectory. The trajectory is dropped at the end and only the tangents are
// returned.
py::array_t<double> rollout_jvp(const VehicleModel& model, const py::handle& states0,
                                const py::handle& inputs, const bindings::DtArgument& dt,
                                const py::handle& tangent_states0, const py::handle& tangent_inputs,
                                const bindings::SubstepsArgument& substeps,
                                const bindings::ThreadsArgument& threads) {
  constexpr const char* kFunction = "rollout_jvp()";
  const Rollout r = checked_rollout(kFunction, states0, inputs, dt, substeps, threads);
  // N and T are known by now, so the tangents get exact extents with no wildcard: a tangent for
  // one car is not broadcast over all.
  const auto cars = extent(r.shape.cars);
  const py::array d_states0 =
      checked_array(kFunction, tangent_states0,
                    {"tangent_states0", "(N, 28) as states0", {cars, extent(kStateFieldCount)}});
  const py::array d_inputs =
      checked_array(kFunction, tangent_inputs,
                    {"tangent_inputs",
                     "(N, T, 2) as inputs",
                     {cars, extent(r.shape.steps), extent(kInputFieldCount)}});
  const bindings::ArraysInUse in_use(kFunction, {{"states0", r.states0, false},
                                                 {"inputs", r.inputs, false},
                                                 {"tangent_states0", d_states0, false},
                                                 {"tangent_inputs", d_inputs, false}});
  const py::array_t<double> initial = laid_out(r.states0);
  const py::array_t<double> commands = laid_out(r.inputs);
  const py::array_t<double> initial_tangent = laid_out(d_states0);
  const py::array_t<double> input_tangent = laid_out(d_inputs);
  py::array_t<double> trajectory = new_trajectory(r.shape);
  py::array_t<double> tangent = new_trajectory(r.shape);
  const char* refusal = nullptr;
  run_batch(r.threads, [&](sim::WorkerPool* pool, const sim::InterruptCheck& interrupt) {
    sim::rollout_rows(model, initial.data(), commands.data(), r.shape, trajectory.mutable_data(),
                      pool, interrupt);
    refusal = sim::rollout_jvp_rows(model, trajectory.data(), commands.data(), r.shape,
                                    initial_tangent.data(), input_tangent.data(),
                                    tangent.mutable_data(), pool, interrupt);
  });
  // Must come before the return: tangent was allocated unset, and a refused call must not hand it
  // out as a result.
  raise_refusal(refusal);
  return tangent;
}

// params= of rollout_vjp: the numbers named, and their cotangents (N, k).
struct ParamCotangents {
  std::vector<std::size_t> numbers;
  py::array_t<double> rows;
  // Tells params=None from a list that was given, so the form of the result follows from the
  // argument and not from how many names it holds.
  bool asked = false;
};

ParamCotangents checked_params(const char* function, const VehicleModel& model,
                               const py::handle& params, std::size_t cars) {
  ParamCotangents p;
  // Without params the model is not asked whether its parameters can be differentiated, so the
  // state and input gradients do not depend on that answer.
  if (params.is_none()) return p;
  p.numbers = bindings::checked_param_names(function, params);
  bindings::check_param_differentiable(model);
  p.rows = py::array_t<double>({extent(cars), extent(p.numbers.size())});
  p.asked = true;
  return p;
}

// Runs the rollout forward and keeps each row, then goes back over it with the cotangents. For N =
// 2, T = 5 and three parameters the results are (2, 28), (2, 5, 2) and (2, 3).
py::tuple rollout_vjp(const VehicleModel& model, const py::handle& states0,
                      const py::handle& inputs, const bindings::DtArgument& dt,
                      const py::handle& cotangent_states, const py::handle& params,
                      const bindings::SubstepsArgument& substeps,
                      const bindings::ThreadsArgument& threads) {
  constexpr const char* kFunction = "rollout_vjp()";
  const Rollout r = checked_rollout(kFunction, states0, inputs, dt, substeps, threads);
  const py::array given_cotangent =
      checked_array(kFunction, cotangent_states,
                    {"cotangent_states",
                     "(N, T + 1, 28) as the rollout",
                     {extent(r.shape.cars), extent(r.shape.steps + 1), extent(kStateFieldCount)}});
  ParamCotangents param_cotangents = checked_params(kFunction, model, params, r.shape.cars);
  const bindings::ArraysInUse in_use(kFunction, {{"states0", r.states0, false},
                                                 {"inputs", r.inputs, false},
                                                 {"cotangent_states", given_cotangent, false}});
  const py::array_t<double> initial = laid_out(r.states0);
  const py::array_t<double> commands = laid_out(r.inputs);
  const py::array_t<double> cotangent = laid_out(given_cotangent);
  py::array_t<double> trajectory = new_trajectory(r.shape);
  py::array_t<double> initial_cotangent({extent(r.shape.cars), extent(kStateFieldCount)});
  py::array_t<double> input_cotangent(
      {extent(r.shape.cars), extent(r.shape.steps), extent(kInputFieldCount)});
  // Holds bare pointers into param_cotangents, which therefore must stay unmoved and unresized
  // until run_batch returns. The rows pointer is null when params was None.
  const sim::RolloutParamCotangents wanted{
      param_cotangents.numbers.data(), param_cotangents.numbers.size(),
      param_cotangents.asked ? param_cotangents.rows.mutable_data() : nullptr};
  const char* refusal = nullptr;
  run_batch(r.threads, [&](sim::WorkerPool* pool, const sim::InterruptCheck& interrupt) {
    sim::rollout_rows(model, initial.data(), commands.data(), r.shape, trajectory.mutable_data(),
                      pool, interrupt);
    refusal = sim::rollout_vjp_rows(model, trajectory.data(), commands.data(), r.shape,
                                    cotangent.data(), initial_cotangent.mutable_data(),
                                    input_cotangent.mutable_data(), wanted, pool, interrupt);
  });
  raise_refusal(refusal);
  // Two arrays without params, three with them: a caller that unpacks the tuple relies on this.
  if (!param_cotangents.asked) return py::make_tuple(initial_cotangent, input_cotangent);
  return py::make_tuple(initial_cotangent, input_cotangent, param_cotangents.rows);
}

// Appended to the docstrings below, hence the leading space. The limits it quotes are enforced by
// the checked_ functions, so a change there needs a change here.
constexpr const char* kArguments =
    " states0 is a float64 array of shape (N, 28), columns as STATE_FIELDS, inputs one of "
    "shape (N, T, 2) [steer_cmd, accel_cmd], row t of car i applied over step t; an array "
    "that is not C-contiguous and aligned is copied, any other dtype (float32 too) or shape raises "
    "ValueError naming the argument, before anything is computed. dt [s] must be finite, "
    "above 0 and at most 60 s, substeps a positive integer (k equal substeps of dt / k per step, "
    "as "
    "step_many(substeps=k)). The same for every thread count; threads: 0 means one per "
    "available core. Runs without the interpreter lock; arrays that another call (in another "
    "thread) is writing raise RuntimeError. A long call answers Ctrl-C within a fraction of a "
    "second; what it computed is dropped.";

constexpr const char* kDerivativeConvention =
    " The derivatives are those of linearize_many, over the tier's state_columns: row 0 is "
    "states0 itself, so each of its columns passes its derivative through unchanged; in the "
    "later rows the columns that are not state columns (written by the step from the state "
    "columns, or held) carry none: their tangents are 0 and their cotangents reach nothing.";

}  // namespace

namespace velqo::bindings {

// Adds methods to a class that is already registered: VehicleModel must be in m by now, or the
// attribute lookup raises.
void def_rollout(py::module_& m) {
  auto model = py::reinterpret_borrow<py::class_<VehicleModel>>(m.attr("VehicleModel"));
  // The free functions take the model first, so it becomes self. Each docstring is a temporary
  // string that ends with this statement; pybind11 keeps its own copy of the text. The py::arg
  // names attach by position and must follow the parameter order of the functions.
  model
      .def("rollout", &rollout, py::arg("states0"), py::arg("inputs"), py::arg("dt"), py::kw_only(),
           py::arg("substeps") = 1, py::arg("threads") = 1,
           (std::string("Roll N cars out over T steps: a new float64 array of shape (N, T + 1, "
                        "28), row 0 of car i its row of states0, row t + 1 row t stepped by dt "
                        "under inputs[i, t], bit-identical to step_many called T times.") +
            kArguments)
               .c_str())
      .def("rollout_jvp", &rollout_jvp, py::arg("states0"), py::arg("inputs"), py::arg("dt"),
           py::arg("tangent_states0"), py::arg("tangent_inputs"), py::kw_only(),
           py::arg("substeps") = 1, py::arg("threads") = 1,
           (std::string("The derivative of rollout in the direction (tangent_states0 (N, 28), "
                        "tangent_inputs (N, T, 2)): a new float64 array of shape (N, T + 1, 28), "
                        "tau_0 = tangent_states0 and tau_{t+1} = A_t tau_t + B_t du_t, with the "
                        "exact Jacobians (A_t, B_t) of each step along the trajectory.") +
            kDerivativeConvention + kArguments)
               .c_str())
      .def("rollout_vjp", &rollout_vjp, py::arg("states0"), py::arg("inputs"), py::arg("dt"),
           py::arg("cotangent_states"), py::kw_only(), py::arg("params") = py::none(),
           py::arg("substeps") = 1, py::arg("threads") = 1,
           (std::string(
                "The gradient through rollout: given cotangent_states (N, T + 1, 28), the "
                "gradient of a scalar with respect to every row of the rollout, returns "
                "(cotangent of states0 (N, 28), cotangent of inputs (N, T, 2)) as new float64 "
                "arrays, by the adjoint recursion over the stored trajectory: lambda_T = "
                "c_T, d inputs[:, t] = B_t^T lambda_{t+1}, lambda_t = c_t + A_t^T "
                "lambda_{t+1}, with the exact Jacobians (A_t, B_t) of each step. Costs about "
                "a rollout and a linearize_many of every step, with memory for one trajectory. "
                "params, a list of distinct names of numeric fields of the model's parameters "
                "(as linearize_many's params=, \"tyre_front.mu_y0\" for a tyre's), adds a third "
                "array, the cotangents of those parameters (N, k) in the order named, each car's "
                "summed over its steps: d theta = sum_t P_t^T lambda_{t+1}, P_t the parameter "
                "Jacobian of step t, from the same backward pass.") +
            kDerivativeConvention + kArguments)
               .c_str());
}

}  // namespace velqo::bindings
