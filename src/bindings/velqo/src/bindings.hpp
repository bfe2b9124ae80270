// The areas of the _velqo extension module, one source file each, and the
// order the module registers them in (module.cpp). Each area binds its types
// and functions with their Python names, keywords, defaults and docstrings and
// adds no behaviour beyond constructors, reprs, copies, views and the
// translation of native failures into Python exceptions.
//
// Deliberately left unbound: they are building blocks of the tiers, reached
// from Python through what they compute, or templates with nothing to bind.
//   - Vec2, clamp, wrap_to_pi (velqo/math.hpp): Python has its own arithmetic.
//   - WheelLoads, static_loads, quasi_static_loads (velqo/load_transfer.hpp):
//     L2's load split, visible as StepDiagnostics.fz and load_transfer_*.
//   - relaxation_rate (velqo/relaxation.hpp): L2's slip-angle lag, visible as
//     VehicleState.alpha_lag.
//   - mf_shape (velqo/tyre.hpp): the shape function under mf_lite_fy.
//   - StateVec and integrate_* (velqo/integrator.hpp): chosen through Integrator.
//   - VehicleModel.try_create: create raises with the same reason.
//   - TrajectoryHash.update_u64, libc_identity, maths_fingerprint,
//     RunManifest.capture_build_info and capture_maths: reached through update,
//     RunManifest.libc_id and maths_fingerprint, and Simulation.manifest.
//   - CLibraryMaths, PortableMaths and velqo::kernels (velqo/maths.hpp): chosen
//     through Maths; the tyre functions bound here compute with the C library.
//   - kGravity and WheelIndex (velqo/conventions.hpp): wheel arrays read in
//     the order front left, front right, rear left, rear right.
//   - write_state_row and the other row functions (velqo/state_fields.hpp):
//     reached through Simulation.recording, whose arrays they fill, and the
//     array conversions.
//   - Recording (velqo/sim/recording.hpp): handed over as the arrays of
//     Simulation.recording. brake_to_rest, kTwoPi (velqo/sim/manoeuvres.hpp):
//     parts of the manoeuvres.
//   - WorkerPool, sim::step_many, sim::step_many_rows and states_in_rows
//     (velqo/sim/worker_pool.hpp, velqo/sim/batch_step.hpp,
//     velqo/state_array.hpp): reached through
//     VehicleModel.step_many(threads=...), linearize_many(threads=...) and
//     SimulationConfig.threads.
//   - Dual, DualMaths (velqo/dual.hpp, velqo/dual_maths.hpp): reached
//     through VehicleModel.linearize and linearize_many.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Every area sees the same type casters: a C++ type converted differently in
// two translation units would break the one-definition rule.
#include "pybind11_headers.hpp"
#include "velqo/param_array.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/occupancy_grid.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/sim/worker_pool.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::bindings {

namespace py = pybind11;

// A type must be registered before a signature that mentions it is generated,
// or its docstring shows the C++ name: the module calls these in this order.

// core_types.cpp: module attributes, Vec3 and the enumerations.
void def_core_basics(py::module_& m);
// tyres.cpp: TyreCoefficients, MfLite, CombinedForce and the tyre functions.
void def_tyres(py::module_& m);
// core_types.cpp: VehicleParams, VehicleState, DriveInput, StepDiagnostics,
// VehicleModel.
void def_core_types(py::module_& m);
// fixed_params.cpp: FrozenVehicleParams and FrozenTyreCoefficients, what
// VehicleModel.params returns; called by def_core_types before VehicleModel.
void def_fixed_params(py::module_& m);
// fixed_params.cpp: a model's parameters as a new FrozenVehicleParams.
py::object fixed_params_of(const VehicleParams& params);
// A native policy as Python holds it. AgentSpec.policy stores the policy
// inside as it is, so an agent under it runs without the interpreter.
struct NativePolicy {
  sim::Policy policy;
};
// simulation.cpp: Rng, the manifests, SimulationConfig, AgentSpec, Simulation.
void def_simulation(py::module_& m);
// python_policies.cpp: NativePolicy, callable from Python. After
// def_simulation, so that its signature names the bound Rng.
void def_native_policy(py::module_& m);
// recording.cpp: STATE_FIELDS, INPUT_FIELDS and DIAGNOSTIC_FIELDS, the
// column names of recorded arrays.
void def_field_names(py::module_& m);
// recording.cpp: Simulation.record, stop_recording and recording; called by
// def_simulation while Simulation is being bound.
void def_recording_methods(py::class_<sim::Simulation>& simulation);
// python_policies.cpp: AgentSpec.policy, which wraps a Python callable as a
// native policy; called by def_simulation while AgentSpec is being bound.
void def_policy_property(py::class_<sim::AgentSpec>& agent_spec);
// python_policies.cpp: the Python callable behind a policy set from Python
// (borrowed), or null for a native or empty policy. What the cycle collector
// visits in the objects that hold policies.
PyObject* python_callable_of(const sim::Policy& policy);
// simulation.cpp: a check that raises the pending Python exception of a
// signal handler (KeyboardInterrupt on Ctrl-C) between two whole steps.
sim::InterruptCheck python_signal_check();
// exclusive_use.cpp: a simulation serves one thread at a time. Its native
// loops run without the interpreter lock, so another Python thread could
// reach it meanwhile: every bound method that reads or changes a simulation
// calls refuse_concurrent_use first, which raises RuntimeError while a loop of
// it runs on another thread. Calls from the loop's own thread (its Python
// policies, a signal handler) pass on to the simulation's own checks.
void refuse_concurrent_use(const sim::Simulation& sim);
// Marks sim as inside a loop on this thread, for its lifetime, after the
// check above. Made and destroyed with the interpreter lock held; the loop
// itself runs without it.
class LoopInProgress {
 public:
  explicit LoopInProgress(const sim::Simulation& sim);
  ~LoopInProgress();
  LoopInProgress(const LoopInProgress&) = delete;
  LoopInProgress& operator=(const LoopInProgress&) = delete;
  // False for a loop asked for from inside the running one (a policy), which
  // the simulation refuses on its own.
  bool outermost() const { return marked_; }

 private:
  const sim::Simulation& sim_;
  bool marked_ = false;
};
// exclusive_use.cpp: an array serves one batch call at a time while either
// writes it. The batch calls run without the interpreter lock, so another
// Python thread could step the rows one is stepping (a silent mix of the two
// results) or read them half stepped. A batch call marks the memory of its
// arrays for its lifetime, after refusing, with RuntimeError naming function
// and the argument, memory that a call under way has marked where either
// call writes. Made and destroyed with the interpreter lock held.
struct ArrayUse {
  const char* name;
  py::array array;  // an empty array marks nothing
  bool writes;
};
class ArraysInUse {
 public:
  ArraysInUse(const char* function, std::initializer_list<ArrayUse> uses);
  ~ArraysInUse();
  ArraysInUse(const ArraysInUse&) = delete;
  ArraysInUse& operator=(const ArraysInUse&) = delete;
};
// param_array.cpp: ParamArray, per-car parameters; before def_state_arrays,
// whose step_many takes one.
void def_param_array(py::module_& m);
// param_array.cpp: the models of params (a ParamArray of rows rows, else
// TypeError or ValueError naming function and params) for model's
// configuration, built on first use without the interpreter lock.
std::shared_ptr<const RowModels> row_models_for(const char* function, const VehicleModel& model,
                                                const py::handle& params, py::ssize_t rows);
// param_array.cpp: the doubles a ParamArray column name sets in p (mass,
// mu_y0 on both axles, tyre_front.mu_y0); empty for any other name.
std::vector<double*> params_fields_named(VehicleParams& p, const std::string& name);
// state_arrays.cpp: states_to_array, array_to_states, VehicleModel.step_many
// and Simulation.states; after def_simulation, whose classes it adds to.
void def_state_arrays(py::module_& m);
// The longest dt [s] a batch call takes: far beyond any step a car model is
// meant for, and short enough that the Jacobians of a finite state stay
// finite (products of dt's powers overflow long before 1e100).
inline constexpr double kMaxBatchDt = 60.0;
// state_arrays.cpp: raises ValueError, naming function, unless dt is finite,
// above 0 and at most kMaxBatchDt: the batch steps refuse what a single step
// would let through as a frozen or a NaN state for every row.
void check_batch_dt(const char* function, double dt);
// state_arrays.cpp: the same for dt as given (a real number, not bool or
// text), so that a wrong type is the same one-line ValueError.
double checked_batch_dt(const char* function, const py::handle& dt);
// state_arrays.cpp: threads as a pool size (0: one per available core);
// raises ValueError, naming function, for anything but an integer from 0 to
// kMaxSimulationThreads.
std::size_t checked_batch_threads(const char* function, const py::handle& threads);
inline std::size_t checked_batch_threads(const char* function, long long threads) {
  return checked_batch_threads(function, py::int_(threads));
}
// state_arrays.cpp: value as a long long when it is an integer (numpy's too,
// not bool) that fits one; empty otherwise.
std::optional<long long> integer_value(const py::handle& value);
// state_arrays.cpp: repr(value) on one line, cut short after a few dozen
// characters: what a refusal quotes of an argument.
std::string short_repr(const py::handle& value);
// state_arrays.cpp: runs work(context, pool) with the pool of thread_count
// threads that every batch step from Python shares (null for one thread,
// which runs on the caller alone). Batches from several threads take turns.
// Called without the interpreter lock.
void run_with_batch_pool(std::size_t thread_count,
                         void (*work)(void* context, sim::WorkerPool* pool), void* context);
template <class Work>
void with_batch_pool(std::size_t thread_count, Work&& work) {
  using Callable = std::remove_reference_t<Work>;
  run_with_batch_pool(
      thread_count,
      [](void* context, sim::WorkerPool* pool) { (*static_cast<Callable*>(context))(pool); },
      const_cast<void*>(static_cast<const void*>(&work)));
}
// state_arrays.cpp: an argument of a batch call over rows: a 2-D float64
// numpy array with the given number of columns and, when rows is not
// negative, rows; C-contiguous, aligned, and writable when the call writes
// it. Anything else is a ValueError naming the function, the argument and
// the expected shape.
struct RowsArgument {
  const char* function;  // as "step_many()"
  const char* name;
  std::size_t columns;
  bool writes;
};
py::array checked_rows(const py::handle& value, const RowsArgument& arg, py::ssize_t rows);
// The most substeps a call takes: a step of a million substeps is a mistake
// rather than a plan.
inline constexpr std::size_t kMaxSubsteps = 1000000;
// The substeps argument as the functions take it: any object, so that
// checked_substeps refuses what is not a positive integer with ValueError
// rather than pybind11 with TypeError; an integer in the signatures.
inline bool any_object(PyObject*) { return true; }
class SubstepsArgument : public py::object {
 public:
  PYBIND11_OBJECT_DEFAULT(SubstepsArgument, py::object, any_object)
};
// The same for threads, an integer in the signatures, and for dt, a real number.
class ThreadsArgument : public py::object {
 public:
  PYBIND11_OBJECT_DEFAULT(ThreadsArgument, py::object, any_object)
};
class DtArgument : public py::object {
 public:
  PYBIND11_OBJECT_DEFAULT(DtArgument, py::object, any_object)
};
// simulation.cpp: a revision as given: a Revision, or a plain integer
// (numpy's too, not bool) equal to one's number, as manifests and scenario
// files write it (revision 2 is R2). Anything else raises TypeError, an
// unknown number ValueError, naming where (as "VehicleModel.create()") and
// the revisions there are.
Revision checked_revision(const char* where, const py::handle& value);
class RevisionArgument : public py::object {
 public:
  PYBIND11_OBJECT_DEFAULT(RevisionArgument, py::object, any_object)
};
// state_arrays.cpp: a positive integer count of substeps (an int or numpy
// integer, not bool), or a ValueError naming function.
std::size_t checked_substeps(const char* function, const py::handle& substeps);
// linearization.cpp: VehicleModel.linearize, linearize_many and
// max_stable_dt; after def_state_arrays.
void def_linearization(py::module_& m);
// rollout.cpp: VehicleModel.rollout, rollout_jvp and rollout_vjp; after
// def_linearization.
void def_rollout(py::module_& m);
// step_check.cpp: SimulationConfig.step_check and StepSizeWarning; after
// def_simulation. install_step_size_warning makes a simulation's step-size
// findings Python warnings; every Simulation made from Python has it.
void def_step_check(py::module_& m);
void install_step_size_warning(sim::Simulation& sim);
// Each finding as a StepSizeWarning; error_already_set where a warning filter
// makes it an error (the findings after it are not warned).
void warn_step_sizes(const std::vector<sim::StepSizeFinding>& findings);
// "warn", "error" or "off"; ValueError "<setting> must be ..." otherwise.
sim::StepCheck step_check_from_text(const py::handle& value, const char* setting);
// Rows [0, count) of a batch call in rounds of rows_per_round, each round
// over the pool's threads in chunks (on this thread without a pool), so
// that Ctrl-C is answered between two: slice(begin, end) computes rows
// [begin, end).
template <class Slice>
void rows_in_rounds(std::size_t count, std::size_t rows_per_round, sim::WorkerPool* pool,
                    const Slice& slice) {
  sim::for_each_round(
      count, rows_per_round, python_signal_check(), [&](std::size_t first, std::size_t end) {
        if (pool == nullptr) {
          slice(first, end);
          return;
        }
        pool->for_each_slice(
            end - first, sim::kBatchRowsPerChunk,
            [&](std::size_t begin, std::size_t stop) { slice(first + begin, first + stop); });
      });
}
// param_jacobians.cpp: the numbers of linearize_many's params= (a list of
// distinct names of numeric fields, "tyre_front.mu_y0" for a tyre's), or a
// ValueError naming params; NotImplementedError for a model whose parameters
// cannot be differentiated; all's rows (checked) in rounds over the pool.
std::vector<std::size_t> checked_param_names(const char* function, const py::handle& names);
void check_param_differentiable(const VehicleModel& model);
void linearize_param_rows(const VehicleModel& model, const ParamJacobianRows& all,
                          std::size_t rows_per_round, sim::WorkerPool* pool);
// derivatives.cpp: VehicleModel.derivative and linearize_continuous; after
// def_state_arrays.
void def_derivatives(py::module_& m);
// hessians.cpp: VehicleModel.hessian_many; after def_state_arrays.
void def_hessians(py::module_& m);
// model_layout.cpp: VehicleModel.initial_states, initial_state, input_bounds,
// state_columns and state_names; after def_state_arrays.
void def_model_layout(py::module_& m);
// contact.cpp: the closed boundaries of a track-like object as walls, the
// left boundary's then the right's; and a map (velqo.load_map) as a range
// finder walks it, framed by blocked cells, with the pose of its origin.
std::vector<sim::Segment> track_walls(const py::object& track);
struct MapGrid {
  sim::OccupancyGrid grid;
  double x0, y0, yaw;  // [m, m, rad] the pose of the image's lower-left corner
};
MapGrid map_grid_of(const py::object& map, const char* function);
// track_following.cpp: CarTrackBatch (car_track_batch.hpp), the native
// engine of the environments in velqo.envs.
void def_track_following(py::module_& m);
// race_dicts.cpp: RaceDicts, the per-agent dicts of velqo.envs.RaceEnv.
void def_race_dicts(py::module_& m);
// external_driving.cpp: Simulation.set_inputs, set_states and state_log;
// after def_simulation.
void def_external_driving(py::module_& m);
// external_driving.cpp: the state log replay() takes, from Python; empty for None.
std::vector<sim::Simulation::StateOverride> state_log_from_python(const sim::Simulation& sim,
                                                                  const py::object& log);
// contact.cpp: Contact, the contact settings and bodies, walls, obstacles,
// contacts, Lidar and Simulation.scan; after def_simulation.
void def_contact(py::module_& m);
// follow_track.cpp: the track-following manoeuvre; after def_manoeuvres.
void def_follow_track(py::module_& m);
// manoeuvres.cpp: the manoeuvre library with its specs, logged_inputs,
// hold_speed and the conformance run.
void def_manoeuvres(py::module_& m);
// simulation.cpp: TrajectoryHash and hash_text.
void def_trajectory_hash(py::module_& m);
// interpreter_lock.cpp: the interpreter lock around native loops. A thread
// that asks for the lock while the interpreter finalises (a daemon thread at
// exit) is ended by the interpreter with pthread_exit; unwound through a
// destructor that aborts the process. Here such a thread is parked instead,
// and the process exits around it, as newer interpreters do themselves; the
// lock is taken again outside any destructor, so that even a thread ended in
// the moment between the check and the lock unwinds cleanly.
void park_if_interpreter_finalizing();
PyThreadState* release_interpreter_lock();
void restore_interpreter_lock(PyThreadState* state);
// Runs work() without the interpreter lock; work may throw.
template <class Work>
void without_interpreter_lock(Work&& work) {
  PyThreadState* state = release_interpreter_lock();
  try {
    work();
  } catch (...) {
    restore_interpreter_lock(state);
    throw;
  }
  restore_interpreter_lock(state);
}
// Parks the constructing thread at interpreter exit; a base, so that it runs
// before the members of the class it heads.
struct ParkedAtInterpreterExit {
  ParkedAtInterpreterExit() { park_if_interpreter_finalizing(); }
};
// The interpreter lock for a scope, taken by a thread running native work
// (a Python policy, the signal check, a callable's reference count).
class WithInterpreterLock : ParkedAtInterpreterExit {
  py::gil_scoped_acquire gil_;
};
// pickling.cpp: pickling and deep copies of the value types, VehicleModel,
// SimulationConfig and AgentSpec (bit for bit); Simulation refuses. After
// every class it concerns.
void def_pickling(py::module_& m);
// errors.cpp: native exceptions as ValueError and IndexError. Last, so that
// it is tried first.
void def_errors();
// construction_guard.cpp: makes every class bound above refuse X.__new__(X)
// on its own, which would give an object whose constructor never ran. Last,
// once every class exists.
void def_construction_guard(py::module_& m);

}  // namespace velqo::bindings

template <>
struct pybind11::detail::handle_type_name<velqo::bindings::SubstepsArgument> {
  static constexpr auto name = const_name("typing.SupportsIndex");
};
template <>
struct pybind11::detail::handle_type_name<velqo::bindings::ThreadsArgument> {
  static constexpr auto name = const_name("typing.SupportsIndex");
};
template <>
struct pybind11::detail::handle_type_name<velqo::bindings::RevisionArgument> {
  static constexpr auto name = const_name("Revision | int");
};
template <>
struct pybind11::detail::handle_type_name<velqo::bindings::DtArgument> {
  static constexpr auto name = const_name("typing.SupportsFloat | typing.SupportsIndex");
};
