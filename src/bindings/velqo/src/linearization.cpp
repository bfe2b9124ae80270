// The derivative of the step from Python: VehicleModel.linearize (one state),
// linearize_many (rows, without the interpreter lock, over threads) and
// max_stable_dt, the largest step the linearised step does not amplify.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/step_stability.hpp"
#include "velqo/state_array.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"
#include "velqo/vehicle_model.hpp"

namespace py = pybind11;
using namespace velqo;

namespace {

using Jacobians = py::typing::Tuple<py::array_t<double>, py::array_t<double>>;

// A refusal of the model's (a tier not differentiated yet) as
// NotImplementedError; substeps were checked before.
void raise_refusal(const char* refusal) {
  // This does not return: it sets the Python error and throws the exception that carries it, which
  // needs the interpreter lock.
  PyErr_SetString(PyExc_NotImplementedError, refusal);
  throw py::error_already_set();
}

// The refusal of the model, found without writing anything.
void check_differentiable(const VehicleModel& model) {
  // A call with zero rows computes nothing and returns the reason for a refusal, or null. The dt
  // of 1.0 only has to be valid. The callers rely on this probe and do not look at the return
  // value of the real call.
  if (const char* refusal = model.linearize_many(nullptr, nullptr, 0, 1.0, nullptr, nullptr)) {
    raise_refusal(refusal);
  }
}

// One state is cheap, so this runs with the interpreter lock held and without a pool. It needs no
// mark on its arguments either, since no other Python thread runs in between.
Jacobians linearize(const VehicleModel& model, const VehicleState& state, const DriveInput& input,
                    const bindings::DtArgument& dt_argument,
                    const bindings::SubstepsArgument& substeps) {
  constexpr const char* kFunction = "linearize()";
  // The arguments are checked before the tier is asked, so a bad dt or substep count raises its
  // own error even for a tier that cannot be differentiated.
  const double dt = bindings::checked_batch_dt(kFunction, dt_argument);
  const std::size_t substep_count = bindings::checked_substeps(kFunction, substeps);
  check_differentiable(model);
  const auto n = static_cast<py::ssize_t>(model.state_dimension());
  // Both arrays are C-ordered: the derivative of column i by column j is a[i, j], at offset i * n
  // + j.
  py::array_t<double> a({n, n});
  py::array_t<double> b({n, py::ssize_t{2}});
  model.linearize(state, input, dt, a.mutable_data(), b.mutable_data(), substep_count);
  return py::make_tuple(a, b);
}

// Rows per thread in one round of linearize_many at one substep: a row costs
// about as much as this many steps (L2: 10 us against 2 us on one core).
constexpr std::size_t kStepsPerLinearizedRow = 8;

// The rows of C and D the outputs give.
std::size_t output_rows(const VehicleModel& model, const std::vector<Output>& outputs) {
  // The sum depends on the tier as well as on the names: slip_angles with lateral_forces gives 2 +
  // 2 = 4 rows for L1, one per axle, and 4 + 4 = 8 for L2, one per wheel. No outputs give 0.
  std::size_t rows = 0;
  for (const Output output : outputs) rows += output_width(model.tier(), output);
  return rows;
}

// The names of outputs= as Outputs: a sequence of distinct names the tier
// has; anything else raises ValueError naming the argument.
std::vector<Output> checked_outputs(const VehicleModel& model, const char* function,
                                    const py::handle& names) {
  std::vector<Output> outputs;
  // An empty vector stands for "no outputs" in all the code below, where it leaves C and D out of
  // the result.
  if (names.is_none()) return outputs;
  const std::string prefix = std::string(function) + ": outputs ";
  // A str is refused by name because it is a sequence too: "ax" would otherwise be read as the two
  // names "a" and "x".
  if (py::isinstance<py::str>(names) || !py::isinstance<py::sequence>(names)) {
    throw py::value_error(prefix + "must be a list of output names, not " +
                          py::repr(names).cast<std::string>());
  }
  std::string known;
  // The separator goes before every name but the first, which gives "ax, ay, beta" without a
  // trailing comma.
  for (const char* name : kOutputNames) known += (known.empty() ? "" : ", ") + std::string(name);
  for (const py::handle item : names) {
    if (!py::isinstance<py::str>(item)) {
      throw py::value_error(prefix + "must be names (str), not " +
                            py::repr(item).cast<std::string>());
    }
    const std::string name = item.cast<std::string>();
    const auto* found = std::find(kOutputNames.begin(), kOutputNames.end(), name);
    if (found == kOutputNames.end()) {
      throw py::value_error(prefix + "holds an unknown name " + py::repr(item).cast<std::string>() +
                            "; the outputs are " + known);
    }
    // The position in kOutputNames is taken as the enum value, so the table and the enum Output
    // must keep the same order; a name inserted in only one of them would select the wrong output.
    const auto output = static_cast<Output>(found - kOutputNames.begin());
    // A linear search is enough: since repeats are refused, the vector cannot grow longer than
    // kOutputNames.
    if (std::find(outputs.begin(), outputs.end(), output) != outputs.end()) {
      throw py::value_error(prefix + "names " + py::repr(item).cast<std::string>() + " twice");
    }
    // A width of 0 is how a tier says it lacks an output. If it were let through, the caller would
    // get C and D without the rows asked for.
    if (output_width(model.tier(), output) == 0) {
      throw py::value_error(prefix + "holds " + py::repr(item).cast<std::string>() +
                            ", which this tier does not have");
    }
    // The order of the request is kept, and it decides the order of the rows in C and D.
    outputs.push_back(output);
  }
  return outputs;
}

// VehicleModel::at_kink for every row, as a new bool array (N,); row i by
// row_models[i] when given.
py::array_t<bool> kinks(const VehicleModel& model, const RowModels* row_models,
                        const VehicleState* states, const DriveInput* inputs, std::size_t count) {
  // This runs as a plain loop on the calling thread with the interpreter lock held, after the
  // Jacobians are done.
  py::array_t<bool> flags(static_cast<py::ssize_t>(count));
  bool* out = flags.mutable_data();
  for (std::size_t i = 0; i < count; ++i) {
    // The row's own model has to be asked, because whether a row sits at a bound or at the speed
    // floor can depend on its parameters.
    const VehicleModel& row_model = row_models != nullptr ? (*row_models)[i] : model;
    out[i] = row_model.at_kink(states[i], inputs[i]);
  }
  return flags;
}

// Rows per round: about kRoundCarSteps steps per thread.
std::size_t rows_per_round(std::size_t substeps, sim::WorkerPool* pool) {
  const std::size_t threads = pool != nullptr ? pool->thread_count() : 1;
  // Substeps multiply the cost: 2 substeps make a row count as 16 steps, so 4 threads get
  // kRoundCarSteps * 4 / 16 rows in a round. When the cost exceeds the budget the division gives
  // 0, and the bound of 1 on the next line keeps the rounds moving.
  const std::size_t row_cost = kStepsPerLinearizedRow * substeps;
  return std::max<std::size_t>(sim::kRoundCarSteps * threads / row_cost, 1);
}

// Rows of linearize_many in rounds of about kRoundCarSteps steps per thread,
// each round over the pool's threads; Ctrl-C is answered between two. Row i
// by row_models[i] when given.
void linearize_rows(const VehicleModel& model, const RowModels* row_models,
                    const VehicleState* states, const DriveInput* inputs, std::size_t count,
                    double dt, std::size_t substeps, const std::vector<Output>& outputs, double* a,
                    double* b, double* c, double* d, sim::WorkerPool* pool) {
  const std::size_t n = model.state_dimension();
  // This is the height of one row's C and D blocks, needed for the offsets below; it is 0 without
  // outputs, and then c and d are not used.
  const std::size_t rows = output_rows(model, outputs);
  // A slice covers rows begin to end - 1 and writes only their blocks. With n = 6 and 4 output
  // rows, row 10 starts at a + 360, b + 120, c + 240 and d + 80. The four branches differ in whose
  // model is used and in whether C and D are computed.
  const auto slice = [&](std::size_t begin, std::size_t end) {
    if (row_models != nullptr) {
      if (outputs.empty()) {
        // The pointers are already moved to the slice, but the models are not: begin is passed as
        // well, so that the first row of the slice meets model begin and not model 0.
        row_models->linearize_many(begin, states + begin, inputs + begin, end - begin, dt,
                                   a + begin * n * n, b + begin * n * 2, substeps);
        return;
      }
      // As above, begin selects the models while the six pointers carry their own offsets.
      row_models->linearize_outputs_many(begin, states + begin, inputs + begin, end - begin, dt,
                                         outputs.data(), outputs.size(), a + begin * n * n,
                                         b + begin * n * 2, c + begin * rows * n,
                                         d + begin * rows * 2, substeps);
      return;
    }
    // From here on one model serves all rows, so no row number is needed, only the moved pointers.
    if (outputs.empty()) {
      model.linearize_many(states + begin, inputs + begin, end - begin, dt, a + begin * n * n,
                           b + begin * n * 2, substeps);
      return;
    }
    model.linearize_outputs_many(states + begin, inputs + begin, end - begin, dt, outputs.data(),
                                 outputs.size(), a + begin * n * n, b + begin * n * 2,
                                 c + begin * rows * n, d + begin * rows * 2, substeps);
  };
  // The rounds are sized once for the pool given.
  bindings::rows_in_rounds(count, rows_per_round(substeps, pool), pool, slice);
}

py::tuple linearize_many(const VehicleModel& model, const py::handle& states,
                         const py::handle& inputs, const bindings::DtArgument& dt_argument,
                         const bindings::ThreadsArgument& threads,
                         const bindings::SubstepsArgument& substeps, const py::handle& output_names,
                         bool with_kinks, const py::handle& params) {
  constexpr const char* kFunction = "linearize_many()";
  // All checks from here to the marking of the arrays run with the lock held and before any result
  // is allocated, so a refused call has computed nothing.
  const double dt = bindings::checked_batch_dt(kFunction, dt_argument);
  const std::size_t thread_count = bindings::checked_batch_threads(kFunction, threads);
  const std::size_t substep_count = bindings::checked_substeps(kFunction, substeps);
  // Any number of rows is accepted for states, and inputs must then have the same number.
  const py::array state_rows =
      bindings::checked_rows(states, {kFunction, "states", kStateFieldCount, false}, -1);
  const py::ssize_t rows = state_rows.shape(0);
  const py::array input_rows =
      bindings::checked_rows(inputs, {kFunction, "inputs", kInputFieldCount, false}, rows);
  check_differentiable(model);
  // This follows the check of the tier, as the widths that decide which names are valid are the
  // tier's.
  const std::vector<Output> outputs = checked_outputs(model, kFunction, output_names);
  // params: per-row values (a ParamArray), or the names of the parameters
  // the Jacobians are also taken in (a list; a text is refused as one).
  const bool with_params = py::isinstance<py::list>(params) || py::isinstance<py::tuple>(params) ||
                           py::isinstance<py::str>(params);
  // The shared pointer keeps the per-row models alive through the part without the lock and
  // through kinks at the end. It stays null for params=None and for a list of names.
  std::shared_ptr<const RowModels> row_models;
  if (!params.is_none() && !with_params) {
    // The row count is passed so that a ParamArray of another length is refused here; later code
    // indexes the models by row without a test.
    row_models = bindings::row_models_for(kFunction, model, params, rows);
  }
  const std::vector<std::size_t> numbers =
      with_params ? bindings::checked_param_names(kFunction, params) : std::vector<std::size_t>{};
  // Derivatives by parameters are a separate ability of the tier, so they are asked for separately
  // and only when names were given.
  if (with_params) bindings::check_param_differentiable(model);
  // The marks hold until the function ends, which includes kinks below, since it reads the same
  // rows again. Only the inputs are listed, because the results are new arrays no other thread can
  // reach.
  const bindings::ArraysInUse in_use(
      kFunction, {{"states", state_rows, false}, {"inputs", input_rows, false}});

  const std::size_t n = model.state_dimension();
  const auto n_index = static_cast<py::ssize_t>(n);
  py::array_t<double> a({rows, n_index, n_index});
  py::array_t<double> b({rows, n_index, py::ssize_t{2}});
  const VehicleState* state_data = states_in_rows(static_cast<const double*>(state_rows.data()));
  const DriveInput* input_data = inputs_in_rows(static_cast<const double*>(input_rows.data()));
  // The two sides agree by construction: the array shapes here and the offsets in linearize_rows
  // both come from output_rows.
  const auto m_index = static_cast<py::ssize_t>(output_rows(model, outputs));
  // Without outputs the arrays have 0 rows and take next to no memory; they exist only so that the
  // code below can treat all cases alike, and they are left out of the result.
  py::array_t<double> c({outputs.empty() ? 0 : rows, m_index, n_index});
  py::array_t<double> d({outputs.empty() ? 0 : rows, m_index, py::ssize_t{2}});
  // The pointers are fetched while the lock is held, because the lambda below must not touch the
  // Python objects behind them.
  double* a_data = a.mutable_data();
  double* b_data = b.mutable_data();
  double* c_data = c.mutable_data();
  double* d_data = d.mutable_data();
  const auto count = static_cast<std::size_t>(rows);
  const auto k_index = static_cast<py::ssize_t>(numbers.size());
  // P has one column for each name, in n rows per state row: 100 rows, n = 6 and 3 names give the
  // shape (100, 6, 3). Without names it has 0 rows.
  py::array_t<double> p({with_params ? rows : 0, n_index, k_index});
  // The outputs' derivatives by the parameters need both requests; if either is absent, the array
  // has 0 rows.
  py::array_t<double> q({with_params && !outputs.empty() ? rows : 0, m_index, k_index});
  // The members are set by position, so their order must follow the struct. It only borrows
  // memory: numbers, outputs and the arrays are locals of this function and outlive the
  // computation.
  const ParamJacobianRows param_rows{state_data,
                                     input_data,
                                     count,
                                     dt,
                                     substep_count,
                                     numbers.data(),
                                     numbers.size(),
                                     outputs.data(),
                                     outputs.size(),
                                     0,
                                     a_data,
                                     b_data,
                                     c_data,
                                     d_data,
                                     p.mutable_data(),
                                     outputs.empty() ? nullptr : q.mutable_data()};
  // The lock is released first and the pool is obtained inside, so other Python threads can run
  // for the whole time the workers are busy.
  bindings::without_interpreter_lock([&] {
    bindings::with_batch_pool(thread_count, [&](sim::WorkerPool* pool) {
      if (with_params) {
        // With names this call replaces linearize_rows altogether: it is handed the buffers of A
        // to D along with those of P and Q. Per-row models cannot occur here, because row_models
        // is filled only when params is not a list of names.
        bindings::linearize_param_rows(model, param_rows, rows_per_round(substep_count, pool),
                                       pool);
        return;
      }
      // The raw pointer is null when there are no per-row models, and linearize_rows then uses the
      // one model for all rows.
      linearize_rows(model, row_models.get(), state_data, input_data, count, dt, substep_count,
                     outputs, a_data, b_data, c_data, d_data, pool);
    });
  });
  // The length of the result depends on the request, always in the order A, B, C, D, P, Q, kinks.
  // Asking for nothing extra gives 2 items, names alone 3, and outputs, names and kinks together 2
  // + 2 + 1 + 1 + 1 = 7.
  py::list results;
  results.append(a);
  results.append(b);
  if (!outputs.empty()) {
    results.append(c);
    results.append(d);
  }
  if (with_params) results.append(p);
  if (with_params && !outputs.empty()) results.append(q);
  // The flags are computed with the same per-row models as the Jacobians, so that both speak of
  // the same branch of the step.
  if (with_kinks) results.append(kinks(model, row_models.get(), state_data, input_data, count));
  return py::tuple(results);
}

// The search itself is velqo_sim's (velqo/sim/step_stability.hpp). It runs
// without the interpreter lock: a million substeps per evaluation take a good
// part of a second, other threads run meanwhile, and Ctrl-C is answered after
// each evaluation.
double max_stable_dt(const VehicleModel& model, const VehicleState& state, const DriveInput& input,
                     const bindings::SubstepsArgument& substeps) {
  const std::size_t substep_count = bindings::checked_substeps("max_stable_dt()", substeps);
  // The tier is asked before the search starts, so a refusal arrives as NotImplementedError and
  // not from inside the part without the lock.
  check_differentiable(model);
  // The check is made while the lock is held and handed to the search, which has no other link to
  // Python.
  const sim::InterruptCheck interrupt = bindings::python_signal_check();
  double limit = 0.0;
  // The lambda writes its result through the reference to limit, a plain double, so nothing of
  // Python is needed until the lock is back.
  bindings::without_interpreter_lock(
      [&] { limit = sim::max_stable_dt(model, state, input, substep_count, interrupt); });
  return limit;
}

}  // namespace

namespace velqo::bindings {

void def_linearization(py::module_& m) {
  // The methods join the class registered earlier under this name in m, so this has to run after
  // VehicleModel is defined.
  auto model = py::reinterpret_borrow<py::class_<VehicleModel>>(m.attr("VehicleModel"));
  model
      .def("linearize", &linearize, py::arg("state"), py::arg("inputs"), py::arg("dt"),
           py::arg("substeps") = 1,
           "(A, B): the exact Jacobians of step(state, inputs, dt, substeps=substeps), "
           "A = d x_next / d x as a new float64 array of shape (n, n) and B = d x_next / d u of "
           "shape (n, 2) over (steer_cmd, accel_cmd), where x are the tier's state_columns in "
           "their order and n = state_dimension. Computed by forward-mode differentiation "
           "through the step's own formulas (the integrator, the clamps and the speed floor "
           "included), not by differences. At a kink the derivative is that of the branch the "
           "step takes: an active clamp or speed floor gives 0, a clamp exactly at its bound "
           "passes the command; the yaw wrap counts as 1, so A is that of the unwrapped angle; "
           "atan2 at (0, 0) gives 0 and hypot at (0, 0) the derivative of abs(x) (docs: "
           "derivatives). Every entry is finite for a finite state and input; a state or input "
           "with any value that is not finite gives NaN in every entry. dt must be finite, "
           "above 0 and at most 60 s, substeps a positive integer. L2_DoubleTrack reads its wheel "
           "speeds "
           "(omega_w), which are no column: A holds them at the state's values.")
      .def(
          "linearize_many", &linearize_many, py::arg("states"), py::arg("inputs"), py::arg("dt"),
          py::arg("threads") = 1, py::arg("substeps") = 1, py::kw_only(),
          py::arg("outputs") = py::none(), py::arg("kinks") = false, py::arg("params") = py::none(),
          "(A, B) for every row: A a new float64 array of shape (N, n, n) and B of shape "
          "(N, n, 2), row i the linearize of row i of states (a C-contiguous float64 array of "
          "shape (N, 28), columns as STATE_FIELDS) under row i of inputs (N, 2) [steer_cmd, "
          "accel_cmd]. Non-finite state or input rows give NaN rows in A and B for those rows "
          "only. The same for every thread count; threads: 0 means one per available core. "
          "Runs without the interpreter lock. An argument of the wrong shape, dtype or layout "
          "raises ValueError naming it and the expected shape before anything is computed; "
          "dt must be finite, above 0 and at most 60 s, substeps a positive integer. Rows that "
          "another call (in another thread) is stepping raise RuntimeError. A long call "
          "answers Ctrl-C within a fraction of a second; what it computed is dropped. With "
          "outputs (a list of distinct names: ax, ay, beta, slip_angles, lateral_forces, "
          "friction_use, wheel_speeds; those the tier has), (A, B, C, D): C of shape (N, m, n) and "
          "D of shape "
          "(N, m, 2), the Jacobians of the step's diagnostics (at its end, as step reports "
          "them) with respect to the same state and commands, m rows in the order asked "
          "(slip_angles and lateral_forces: front, rear for L1, FL, FR, RL, RR for L2; "
          "friction_use: abs(fy) / fy_max of each L1 axle; wheel_speeds: the omega_w an L2 step "
          "writes, FL, FR, RL, RR). An unknown, repeated or absent "
          "output raises ValueError naming outputs before anything is computed. With kinks=True, "
          "last a new bool array (N,): True for a row that sits where the step is not "
          "differentiable (a command exactly at a bound, the speed limit met exactly, R1's "
          "speed floor abs(vel_body.x) <= v_eps, L0 at vel_body.x = 0, L2's charge at 0 or 1 or "
          "its "
          "steer angle at its travel limit), where A and B are the one-sided slopes of the "
          "branch the step takes (docs: derivatives). params: a ParamArray of N rows gives row "
          "i the Jacobians (and kinks) of a model created with row i's parameters (and this "
          "model's tier, integrator, maths, revision and tyres), bit for bit; a ParamArray of "
          "another length raises ValueError naming params. params as a list of distinct names "
          "of numeric fields of VehicleParams (tyre coefficients as tyre_front.mu_y0): P of "
          "shape (N, n, k) = d x_next / d params after A, B (and C, D), and with outputs too, "
          "then the outputs' (N, m, k), exact, the parameters carried through the step as dual "
          "numbers (L0_Kinematic, L1_Bicycle, L2_DoubleTrack); an unknown, repeated or "
          "non-numeric name raises ValueError naming params before anything is computed. Per-row "
          "values and names at once are not supported yet.")
      .def("max_stable_dt", &max_stable_dt, py::arg("state"), py::arg("inputs"),
           py::arg("substeps") = 1,
           "The largest step dt [s] at which the linearised step (with substeps substeps) does "
           "not amplify a small disturbance at (state, inputs): the spectral radius of A over "
           "the states other than pos.x, pos.y and yaw (whose eigenvalues are exactly 1) and L2's "
           "soc (the pack's slow drift, its own eigenvalue) is at most 1 (to 1e-9). Found on a "
           "geometric grid of dt from 1 ns to 60 s, 16 points per doubling, then by bisecting "
           "the first grid interval where the radius exceeds 1 to about 1e-9 relative: the "
           "first crossing, so no smaller step is unstable at any grid point. A frozen-state "
           "limit: it holds at this state and input only, and moves with the speed, the slip "
           "and the command, so recompute it along a trajectory. A step above it lets the state "
           "settle wrongly or diverge with no other sign. inf when no step up to 60 s is "
           "unstable; 0.0 when the shortest, 1 ns, already is (the motion itself diverges); NaN "
           "for a state or input that is not finite.");
}

}  // namespace velqo::bindings
