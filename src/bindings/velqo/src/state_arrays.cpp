// States as arrays: conversions between states and (N, 28) arrays (the
// column names are recording.cpp's), Simulation.states, and
// VehicleModel.step_many, which steps the rows of caller's arrays in place
// without the interpreter lock and without a Python object per row.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/sim/worker_pool.hpp"
#include "velqo/state.hpp"
#include "velqo/state_array.hpp"
#include "velqo/state_fields.hpp"
#include "velqo/vehicle_model.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::sim;

namespace {

std::string shape_text(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < array.ndim(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(array.shape(d));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

using velqo::bindings::RowsArgument;

// The start of every refusal of an argument: what it must be.
std::string expected_rows(const RowsArgument& arg, py::ssize_t rows) {
  return std::string(arg.function) + ": " + arg.name + " must be a C-contiguous" +
         (arg.writes ? ", writable" : "") + " float64 numpy array of shape (" +
         (rows < 0 ? std::string("N") : std::to_string(rows)) + ", " + std::to_string(arg.columns) +
         ")";
}

// One pool for every batch step from Python that asks for threads: started at
// the first such call, restarted only when a call asks for another count.
// Calls from several Python threads take turns. Never destroyed, so that a
// daemon thread still stepping at exit finds it. A child process made by
// fork() starts its own: the parent's lock may have been held at the fork by
// a thread the child does not have.
struct SharedPool {
  explicit SharedPool(std::uint64_t generation) : fork_generation(generation) {}
  const std::uint64_t fork_generation;
  std::mutex mutex;
  std::unique_ptr<WorkerPool> pool;
};

SharedPool& shared_pool() {
  static std::atomic<SharedPool*> shared{nullptr};
  const std::uint64_t generation = fork_generation();
  SharedPool* current = shared.load(std::memory_order_acquire);
  while (current == nullptr || current->fork_generation != generation) {
    auto* fresh = new SharedPool(generation);
    // The one it replaces is left as it is, its lock perhaps held for ever.
    if (shared.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread installed one first; check that one
  }
  return *current;
}

bool overlap(const py::array& a, const py::array& b) {
  const auto* a0 = static_cast<const char*>(a.data());
  const auto* b0 = static_cast<const char*>(b.data());
  const auto a_bytes = static_cast<std::size_t>(a.nbytes());
  const auto b_bytes = static_cast<std::size_t>(b.nbytes());
  if (a_bytes == 0 || b_bytes == 0) return false;
  return a0 < b0 + b_bytes && b0 < a0 + a_bytes;
}

// A null array, which marks nothing; a default py::array would be a new
// empty array.
py::array no_array() { return py::reinterpret_steal<py::array>(py::handle()); }

void step_array_rows(const VehicleModel& model, const py::handle& states, const py::handle& inputs,
                     const velqo::bindings::DtArgument& dt_argument, const py::handle& diagnostics,
                     const velqo::bindings::ThreadsArgument& threads,
                     const velqo::bindings::SubstepsArgument& substeps, const py::handle& params) {
  using velqo::bindings::checked_rows;
  constexpr const char* kFunction = "step_many()";
  const double dt = velqo::bindings::checked_batch_dt(kFunction, dt_argument);
  const std::size_t thread_count = velqo::bindings::checked_batch_threads(kFunction, threads);
  const std::size_t substep_count = velqo::bindings::checked_substeps(kFunction, substeps);
  py::array state_rows = checked_rows(states, {kFunction, "states", kStateFieldCount, true}, -1);
  const py::ssize_t n = state_rows.shape(0);
  const py::array input_rows =
      checked_rows(inputs, {kFunction, "inputs", kInputFieldCount, false}, n);
  // Empty unless asked for: a default py::array would be a new array per call.
  std::optional<py::array> diagnostic_rows;
  if (!diagnostics.is_none()) {
    diagnostic_rows =
        checked_rows(diagnostics, {kFunction, "diagnostics", kDiagnosticFieldCount, true}, n);
  }
  if (overlap(state_rows, input_rows) ||
      (diagnostic_rows &&
       (overlap(*diagnostic_rows, state_rows) || overlap(*diagnostic_rows, input_rows)))) {
    throw py::value_error("step_many(): states, inputs and diagnostics must not share memory");
  }
  // Per-car parameters: checked before anything is stepped.
  std::shared_ptr<const RowModels> row_models;
  if (!params.is_none()) row_models = velqo::bindings::row_models_for(kFunction, model, params, n);
  const velqo::bindings::ArraysInUse in_use(
      kFunction, {{"states", state_rows, true},
                  {"inputs", input_rows, false},
                  {"diagnostics", diagnostic_rows ? *diagnostic_rows : no_array(), true}});

  auto* state_data = static_cast<double*>(state_rows.mutable_data());
  const auto* input_data = static_cast<const double*>(input_rows.data());
  double* diagnostic_data =
      diagnostic_rows ? static_cast<double*>(diagnostic_rows->mutable_data()) : nullptr;
  const auto count = static_cast<std::size_t>(n);

  // A long call answers Ctrl-C between two rounds of whole substeps; the
  // rows are then as step_many_rows leaves an interrupted call.
  const InterruptCheck interrupt = velqo::bindings::python_signal_check();
  velqo::bindings::without_interpreter_lock([&] {
    velqo::bindings::with_batch_pool(thread_count, [&](WorkerPool* pool) {
      if (row_models) {
        step_many_rows(*row_models, state_data, input_data, count, dt, substep_count,
                       diagnostic_data, pool, interrupt);
        return;
      }
      step_many_rows(model, state_data, input_data, count, dt, substep_count, diagnostic_data, pool,
                     interrupt);
    });
  });
}

py::array_t<double> states_to_array(const py::typing::Iterable<VehicleState>& states) {
  std::vector<VehicleState> copies;
  std::size_t index = 0;
  for (const py::handle item : states) {
    py::detail::make_caster<VehicleState> state;
    if (!state.load(item, /*convert=*/false)) {
      throw py::type_error("states_to_array(): item " + std::to_string(index) +
                           " is not a VehicleState but " +
                           py::str(py::type::of(item).attr("__name__")).cast<std::string>());
    }
    copies.push_back(py::detail::cast_op<const VehicleState&>(state));
    ++index;
  }
  py::array_t<double> out({copies.size(), kStateFieldCount});
  double* rows = out.mutable_data();
  for (std::size_t i = 0; i < copies.size(); ++i) {
    write_state_row(copies[i], rows + i * kStateFieldCount);
  }
  return out;
}

py::typing::List<VehicleState> array_to_states(const py::handle& array) {
  const auto rows = py::array_t < double,
             py::array::c_style | py::array::forcecast > ::ensure(array);
  if (!rows || rows.ndim() != 2 || rows.shape(1) != static_cast<py::ssize_t>(kStateFieldCount)) {
    throw py::value_error(
        "array_to_states(): array must be an array of real numbers of shape "
        "(N, 28), one state per row in the order of STATE_FIELDS");
  }
  py::typing::List<VehicleState> out;
  const double* data = rows.data();
  for (py::ssize_t i = 0; i < rows.shape(0); ++i) {
    VehicleState s;
    read_state_row(data + static_cast<std::size_t>(i) * kStateFieldCount, s);
    out.append(py::cast(s));
  }
  return out;
}

py::array_t<double> simulation_states(const Simulation& sim) {
  velqo::bindings::refuse_concurrent_use(sim);
  py::array_t<double> out({sim.agent_count(), kStateFieldCount});
  double* rows = out.mutable_data();
  for (std::size_t i = 0; i < sim.agent_count(); ++i) {
    write_state_row(sim.state(i), rows + i * kStateFieldCount);
  }
  return out;
}

}  // namespace

namespace velqo::bindings {

// The texts are built only on refusal: a call with good arrays costs a few
// comparisons, which matters for small batches.
py::array checked_rows(const py::handle& value, const RowsArgument& arg, py::ssize_t rows) {
  if (!py::isinstance<py::array>(value)) {
    throw py::value_error(expected_rows(arg, rows) + ", not " +
                          py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  }
  const auto array = py::reinterpret_borrow<py::array>(value);
  const bool shape_ok = array.ndim() == 2 &&
                        array.shape(1) == static_cast<py::ssize_t>(arg.columns) &&
                        (rows < 0 || array.shape(0) == rows);
  if (!shape_ok || !py::isinstance<py::array_t<double>>(array)) {
    throw py::value_error(expected_rows(arg, rows) + "; got " +
                          py::str(array.dtype()).cast<std::string>() + " of shape " +
                          shape_text(array));
  }
  const int flags = array.flags();
  if ((flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) == 0 ||
      (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0) {
    throw py::value_error(expected_rows(arg, rows) +
                          "; got a non-contiguous or unaligned array (use "
                          "numpy.ascontiguousarray)");
  }
  if (arg.writes && (flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) == 0) {
    throw py::value_error(expected_rows(arg, rows) + "; got a read-only array");
  }
  return array;
}

std::size_t checked_batch_threads(const char* function, const py::handle& threads) {
  const std::optional<long long> value = integer_value(threads);
  if (!value || *value < 0 || *value > static_cast<long long>(kMaxSimulationThreads)) {
    throw py::value_error(std::string(function) + ": threads must be an integer between 0 and " +
                          std::to_string(kMaxSimulationThreads) +
                          " (0 means one per available core), not " + short_repr(threads));
  }
  return resolve_thread_count(static_cast<std::size_t>(*value));
}

void run_with_batch_pool(std::size_t thread_count, void (*work)(void* context, WorkerPool* pool),
                         void* context) {
  // A batch asked for while this thread holds the pool (by a signal handler
  // that the interrupt check runs) steps on this thread alone, which gives
  // the same rows, rather than wait for the pool for ever.
  thread_local bool holding_pool = false;
  if (thread_count == 1 || holding_pool) {
    work(context, nullptr);
    return;
  }
  SharedPool& shared = shared_pool();
  std::lock_guard<std::mutex> one_batch_at_a_time(shared.mutex);
  struct Holding {
    Holding() { holding_pool = true; }
    ~Holding() { holding_pool = false; }
  } holding;
  if (!shared.pool || shared.pool->thread_count() != thread_count) {
    shared.pool.reset();
    shared.pool = std::make_unique<WorkerPool>(thread_count);
  }
  work(context, shared.pool.get());
}

std::optional<long long> integer_value(const py::handle& value) {
  // Integers only (numpy's too), not bool: 2.0 or True are refused rather
  // than read as a count.
  if (py::isinstance<py::bool_>(value) || PyIndex_Check(value.ptr()) == 0) return std::nullopt;
  const py::int_ integer = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!integer) throw py::error_already_set();
  const long long result = PyLong_AsLongLong(integer.ptr());
  if (result == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();  // beyond long long: out of every range asked for
    return std::nullopt;
  }
  return result;
}

std::string short_repr(const py::handle& value) {
  // A refused argument may be a whole array or an integer of many digits.
  constexpr std::size_t kLongest = 60;
  std::string text = py::repr(value).cast<std::string>();
  if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

std::size_t checked_substeps(const char* function, const py::handle& substeps) {
  const std::optional<long long> value = integer_value(substeps);
  if (value && *value >= 1 && *value <= static_cast<long long>(kMaxSubsteps)) {
    return static_cast<std::size_t>(*value);
  }
  throw py::value_error(std::string(function) + ": substeps must be a positive integer (at most " +
                        std::to_string(kMaxSubsteps) + "), not " + short_repr(substeps));
}

namespace {

[[noreturn]] void refuse_dt(const char* function, const std::string& given) {
  throw py::value_error(std::string(function) + ": dt must be a finite time step above 0 and at " +
                        "most " + py::repr(py::float_(kMaxBatchDt)).cast<std::string>() +
                        " [s], not " + given);
}

}  // namespace

void check_batch_dt(const char* function, double dt) {
  if (std::isfinite(dt) && dt > 0.0 && dt <= kMaxBatchDt) return;
  refuse_dt(function, py::repr(py::float_(dt)).cast<std::string>());
}

double checked_batch_dt(const char* function, const py::handle& dt) {
  // A real number: float, int or numpy's; not bool, and not text, which
  // float() would parse.
  const bool real = !py::isinstance<py::bool_>(dt) && !py::isinstance<py::str>(dt) &&
                    !py::isinstance<py::bytes>(dt) &&
                    (PyFloat_Check(dt.ptr()) != 0 || PyIndex_Check(dt.ptr()) != 0 ||
                     py::hasattr(dt, "__float__"));
  if (!real) refuse_dt(function, short_repr(dt));
  const double value = PyFloat_AsDouble(dt.ptr());
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();  // an integer beyond every double
    refuse_dt(function, short_repr(dt));
  }
  check_batch_dt(function, value);
  return value;
}

void def_state_arrays(py::module_& m) {
  // pybind11 looks numpy's interface up on first use, releasing the
  // interpreter lock meanwhile; done here, at import, so that the first use
  // cannot fall on a daemon thread as the interpreter exits.
  py::detail::npy_api::get();
  m.def("states_to_array", &states_to_array, py::arg("states"),
        "A new float64 array of shape (N, 28): one row per state, columns in the order of "
        "STATE_FIELDS (the order the trajectory hash folds them in).");
  m.def("array_to_states", &array_to_states, py::arg("array"),
        "New VehicleState objects, one per row of an (N, 28) array in the order of "
        "STATE_FIELDS; values pass through bit for bit.");

  auto model = py::reinterpret_borrow<py::class_<VehicleModel>>(m.attr("VehicleModel"));
  model.def(
      "step_many", &step_array_rows, py::arg("states"), py::arg("inputs"), py::arg("dt"),
      py::arg("diagnostics") = py::none(), py::arg("threads") = 1, py::arg("substeps") = 1,
      py::kw_only(), py::arg("params") = py::none(),
      "Step N cars in place by dt: each row of states (a C-contiguous float64 array of "
      "shape (N, 28), columns as STATE_FIELDS) ends bit-identical to step on the same "
      "state, under the row of inputs (N, 2) [steer_cmd, accel_cmd], for every thread "
      "count. substeps: k equal substeps of dt / k per row, as step(substeps=k); k = 1 is one "
      "step, bit for bit. diagnostics, if given, is an (N, 41) float64 array overwritten with each "
      "row's StepDiagnostics (the last substep's), columns as DIAGNOSTIC_FIELDS (flags 0.0 or "
      "1.0). threads: "
      "0 means one per available core. dt must be finite, above 0 and at most 60 s. Runs without "
      "the "
      "interpreter lock and creates no "
      "Python object per row. An argument of the wrong shape, dtype or layout raises "
      "ValueError before anything is stepped; an array that another call (in another "
      "thread) is stepping, or reading while this one writes it, raises RuntimeError. A long "
      "call answers Ctrl-C within a fraction of a second, between two rounds of whole "
      "substeps over contiguous rows: KeyboardInterrupt then leaves states partly stepped "
      "(rows up to some row by dt, with their diagnostics; the next ones by the same whole "
      "number of substeps; the rest unchanged), so keep a copy to start again from. params: "
      "a ParamArray of N rows steps row i exactly as a model created with row i's parameters "
      "(and this model's tier, integrator, maths, revision and tyres) would, bit for bit; this "
      "model's own parameters are then not read. A ParamArray of another length raises "
      "ValueError naming params, anything else TypeError, before anything is stepped.");

  auto simulation = py::reinterpret_borrow<py::class_<Simulation>>(m.attr("Simulation"));
  simulation.def("states", &simulation_states,
                 "Every agent's state as a new float64 array of shape (agent_count, 28), "
                 "columns as STATE_FIELDS.");
}

}  // namespace velqo::bindings
