// Simulation: random streams, run manifests, the lockstep simulation with its
// configuration and agent specs, and trajectory hashes.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/sim/hash.hpp"
#include "velqo/sim/manifest.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/state.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::sim;

namespace {

// Text fields take str only: bytes are not text and could make a manifest
// that is not valid UTF-8.
template <class T>
auto text_property(std::string T::* field, const char* what) {
  // Returns the setter that def_property installs. It takes a plain handle because pybind11's own
  // conversion to std::string would let bytes through. what is kept as a bare pointer, so it must
  // be a literal or live as long as the module.
  return [field, what](T& self, const py::handle& value) {
    if (!py::isinstance<py::str>(value)) {
      throw py::type_error(std::string(what) + " must be str, not " +
                           py::str(py::type::of(value).attr("__name__")).cast<std::string>());
    }
    self.*field = value.cast<std::string>();
  };
}

// str or os.PathLike, as the file functions of the standard library take.
std::string path_text(const py::object& path) {
  // fspath accepts str, bytes and PathLike and raises TypeError for the rest, an integer file
  // descriptor included; fsdecode then turns bytes into str by the file system encoding.
  const py::object os = py::module_::import("os");
  return os.attr("fsdecode")(os.attr("fspath")(path)).cast<std::string>();
}

// Raises the OSError subclass of errno (FileNotFoundError, IsADirectoryError,
// ...) with the path as its filename, as open() would.
[[noreturn]] void raise_os_error(const std::system_error& failure, const py::object& path) {
  // PyErr_SetFromErrnoWithFilenameObject reads the global errno, so nothing that could change
  // errno may come between these two lines.
  errno = failure.code().value();
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

// Installs the Python signal check for one long native loop, and removes it
// on every way out, so a simulation never keeps a check that needs Python.
class SignalCheckScope {
 public:
  explicit SignalCheckScope(Simulation& sim) : sim_(sim) {
    sim_.set_interrupt_check(velqo::bindings::python_signal_check());
  }
  // Clears the check outright and restores no earlier one. Two scopes on one simulation would
  // leave the outer loop without its check, which is why run_without_gil makes one for the
  // outermost loop only.
  ~SignalCheckScope() { sim_.set_interrupt_check(nullptr); }
  SignalCheckScope(const SignalCheckScope&) = delete;
  SignalCheckScope& operator=(const SignalCheckScope&) = delete;

 private:
  Simulation& sim_;
};

// A method of Simulation bound so that it first refuses a second thread.
template <class R, class... A>
auto exclusive(R (Simulation::*method)(A...)) {
  // The explicit -> R keeps a reference a reference. Without it the lambda would return a copy,
  // and the views that def_simulation_queries hands out with reference_internal would not point
  // into the simulation.
  return [method](Simulation& sim, A... args) -> R {
    velqo::bindings::refuse_concurrent_use(sim);
    return (sim.*method)(std::forward<A>(args)...);
  };
}
template <class R, class... A>
auto exclusive(R (Simulation::*method)(A...) const) {
  return [method](const Simulation& sim, A... args) -> R {
    velqo::bindings::refuse_concurrent_use(sim);
    return (sim.*method)(std::forward<A>(args)...);
  };
}

// Runs a native loop of sim without the interpreter lock, so that other
// Python threads (another simulation, say) run meanwhile; Python policies take
// the lock for their own calls. A long loop answers Ctrl-C between two whole
// steps: the steps done stay done, and the run can continue.
template <class Loop>
void run_without_gil(Simulation& sim, bool long_loop, Loop&& loop) {
  // Declared before the signal check, so it is destroyed after it: the check is gone before the
  // simulation stops counting as in a loop.
  velqo::bindings::LoopInProgress in_loop(sim);
  // A nested call is made by a policy, which already holds the interpreter lock. It gets neither a
  // release of the lock nor a signal check, whose removal would strip the outer loop of its own.
  if (!in_loop.outermost()) {
    loop();  // from inside one of its policies: the simulation refuses it
    return;
  }
  // A single step is short, so Ctrl-C waits: Python handles the signal itself once the call has
  // returned.
  if (!long_loop) {
    velqo::bindings::without_interpreter_lock(loop);
    return;
  }
  SignalCheckScope signal_check(sim);
  velqo::bindings::without_interpreter_lock(loop);
}

// An (S, N, 2) float64 array of [steer_cmd, accel_cmd], step-major, as
// input_log_array returns it, flattened into the log replay takes.
std::vector<DriveInput> log_from_array(const Simulation& sim, const py::array& array) {
  // The step count is free and the agent count is not: with 2 agents (100, 2, 2) is accepted and
  // (100, 3, 2) refused.
  const std::size_t n = sim.agent_count();
  if (!py::isinstance<py::array_t<double>>(array) || array.ndim() != 3 ||
      static_cast<std::size_t>(array.shape(1)) != n || array.shape(2) != 2) {
    throw py::value_error("replay(): log must be a float64 array of shape (steps, " +
                          std::to_string(n) + ", 2), as input_log_array() returns");
  }
  // Forces row order, so that a transposed or sliced array reads in step order through the bare
  // pointer; an array already laid out that way is not copied.
  const auto values = py::array_t<double, py::array::c_style>::ensure(array);
  const double* data = values.data();
  // Two doubles make one entry. 3 steps of 2 agents are 12 values and 6 entries; step 2 of agent 1
  // is entry 2 * 2 + 1 = 5, read from data[10] and data[11].
  std::vector<DriveInput> log(static_cast<std::size_t>(values.size() / 2));
  for (std::size_t k = 0; k < log.size(); ++k) log[k] = DriveInput{data[2 * k], data[2 * k + 1]};
  return log;
}

// The log as an (S, N, 2) float64 array: 16 bytes per agent-step, as stored.
py::array_t<double> input_log_array(const Simulation& sim) {
  // Borrowed from the simulation, not copied, so nothing may step it until the loop below is done.
  const std::vector<DriveInput>& log = sim.input_log();
  const std::size_t n = sim.agent_count();
  // The test keeps a simulation without agents from dividing by zero; it gets an array of shape
  // (0, 0, 2).
  const std::size_t steps = n == 0 ? 0 : log.size() / n;
  py::array_t<double> array({steps, n, static_cast<std::size_t>(2)});
  double* out = array.mutable_data();
  for (std::size_t k = 0; k < steps * n; ++k) {
    out[2 * k] = log[k].steer_cmd;
    out[2 * k + 1] = log[k].accel_cmd;
  }
  return array;
}

// The Python callables a simulation or an agent spec holds are invisible to
// the cycle collector unless the type visits them: a policy that refers to its
// own simulation would otherwise keep both alive forever.
template <class T, class Visit, class Clear>
void collect_cycles(PyHeapTypeObject* heap_type) {
  // pybind11 calls this through custom_type_setup while it builds the type, before the type is
  // made ready; the flag and both slots must be in place by then.
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  // The slots are plain C function pointers, so these lambdas can capture nothing. That is why
  // Visit and Clear arrive as types and are built on the spot.
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
    // Each instance of a heap type owns a reference to its type, and the collector's counts only
    // come out right if it is reported.
    Py_VISIT(Py_TYPE(self));
    // The collector can meet an object whose __init__ has not finished or has failed. There is no
    // C++ object to look into yet, so it reports only its type.
    if (!py::detail::is_holder_constructed(self)) return 0;
    return Visit{}(py::cast<T&>(py::handle(self)), visit, arg);
  };
  type->tp_clear = [](PyObject* self) -> int {
    // Dropping the callables breaks the cycle; the C++ object itself is destroyed later, when its
    // last reference goes.
    if (py::detail::is_holder_constructed(self)) Clear{}(py::cast<T&>(py::handle(self)));
    return 0;
  };
}

struct VisitSimulationPolicies {
  // Py_VISIT uses the names visit and arg from the surrounding function and returns from it when
  // visit gives a nonzero result, so the parameters must keep these names. It skips a null
  // pointer. Traversal must not change reference counts.
  int operator()(const Simulation& sim, visitproc visit, void* arg) const {
    for (std::size_t i = 0; i < sim.agent_count(); ++i) {
      Py_VISIT(velqo::bindings::python_callable_of(sim.policy(i)));
    }
    return 0;
  }
};
struct ClearSimulationPolicies {
  void operator()(Simulation& sim) const {
    for (std::size_t i = 0; i < sim.agent_count(); ++i) sim.set_policy(i, nullptr);
  }
};
struct VisitSpecPolicy {
  int operator()(const AgentSpec& spec, visitproc visit, void* arg) const {
    Py_VISIT(velqo::bindings::python_callable_of(spec.policy));
    return 0;
  }
};
struct ClearSpecPolicy {
  // Must drop what VisitSpecPolicy reports: a reference that is visited but not cleared could keep
  // the cycle alive.
  void operator()(AgentSpec& spec) const { spec.policy = nullptr; }
};

// The default of maths is converted to a Python object as this runs, so Maths must be registered
// before. overload_cast picks among the C++ overloads of uniform and normal, which Python sees as
// one name each.
void bind_rng(py::module_& m) {
  py::class_<Rng>(m, "Rng",
                  "SplitMix64. Written out rather than taken from <random> because the standard "
                  "library's distributions are not specified to agree across implementations, "
                  "which would break the determinism claim.")
      .def(py::init<std::uint64_t, Maths>(), py::arg("seed") = 0,
           py::arg("maths") = Maths::kCLibrary,
           "maths picks the logarithm of the Gaussian draws; the stream is the same in both.")
      .def("next_u64", &Rng::next_u64)
      .def("uniform", py::overload_cast<>(&Rng::uniform), "[0, 1)")
      .def("uniform", py::overload_cast<double, double>(&Rng::uniform), py::arg("lo"),
           py::arg("hi"))
      .def_property_readonly("maths", &Rng::maths)
      .def("normal", py::overload_cast<>(&Rng::normal))
      .def("normal", py::overload_cast<double, double>(&Rng::normal), py::arg("mean"),
           py::arg("stddev"));

  m.def("derive_seed", &derive_seed, py::arg("master_seed"), py::arg("stream_index"),
        "One agent's stream seed. Mixed rather than added, so adjacent agents do not get "
        "correlated streams.");
}

void bind_agent_manifest(py::module_& m) {
  using A = AgentManifest;
  // name, tier and params_digest are all strings, so two of them swapped by position would pass
  // unnoticed; keyword-only arguments rule that out. The fields are read-only once made.
  py::class_<A>(m, "AgentManifest")
      .def(py::init([](std::string name, std::string tier, std::string params_digest,
                       std::uint64_t seed, double body_length, double body_width) {
             return A{std::move(name), std::move(tier), std::move(params_digest), seed,
                      body_length,     body_width};
           }),
           py::kw_only(), py::arg("name"), py::arg("tier"), py::arg("params_digest"),
           py::arg("seed"), py::arg("body_length") = 0.45, py::arg("body_width") = 0.22)
      .def_readonly("name", &A::name)
      .def_readonly("tier", &A::tier)
      .def_readonly("params_digest", &A::params_digest)
      .def_readonly("seed", &A::seed)
      .def_readonly("body_length", &A::body_length, "[m]; recorded only in runs with contact")
      .def_readonly("body_width", &A::body_width, "[m]; recorded only in runs with contact");
}

// A RunManifest from the configuration fields of a stored one, so that its
// digest can be recomputed; the build and maths fields are as given.
RunManifest run_manifest_from_fields(
    std::string velqo_core_version, std::string schema_version, double dt, std::string integrator,
    std::uint64_t master_seed, std::vector<AgentManifest> agents, std::string compiler_id,
    std::string compiler_version, std::string cxx_flags, std::string build_type,
    std::string system_name, std::string system_processor, std::string git_sha, std::string libc_id,
    std::string libc_version, std::string maths, std::string maths_fingerprint,
    std::int32_t model_revision, std::string contact, double restitution, double contact_friction) {
  // Filled by name, so that the fields with no argument, steps and the trajectory hashes, keep
  // their defaults. The parameter order must match the py::arg list in bind_run_manifest: names
  // attach by position, and with so many neighbouring strings a swap would still compile.
  RunManifest r;
  r.velqo_core_version = std::move(velqo_core_version);
  r.schema_version = std::move(schema_version);
  r.dt = dt;
  r.integrator = std::move(integrator);
  r.master_seed = master_seed;
  r.agents = std::move(agents);
  r.compiler_id = std::move(compiler_id);
  r.compiler_version = std::move(compiler_version);
  r.cxx_flags = std::move(cxx_flags);
  r.build_type = std::move(build_type);
  r.system_name = std::move(system_name);
  r.system_processor = std::move(system_processor);
  r.git_sha = std::move(git_sha);
  r.libc_id = std::move(libc_id);
  r.libc_version = std::move(libc_version);
  r.maths = std::move(maths);
  r.maths_fingerprint = std::move(maths_fingerprint);
  r.model_revision = model_revision;
  r.contact = std::move(contact);
  r.restitution = restitution;
  r.contact_friction = contact_friction;
  return r;
}

void bind_run_manifest(py::module_& m) {
  using R = RunManifest;
  // The fields have no setters, so a different configuration means building another manifest.
  // write answers a failed write with False and save with an exception; both take their path
  // through path_text.
  py::class_<R>(m, "RunManifest",
                "What was simulated and what it was simulated with. Its hash is what two "
                "parties compare when they disagree about a result.")
      // The configuration fields of a stored manifest, so that its digest can be recomputed
      // here; the build and maths fields are as given, not this build's.
      .def(py::init(&run_manifest_from_fields), py::kw_only(), py::arg("velqo_core_version"),
           py::arg("schema_version"), py::arg("dt"), py::arg("integrator"), py::arg("master_seed"),
           py::arg("agents"), py::arg("compiler_id"), py::arg("compiler_version"),
           py::arg("cxx_flags"), py::arg("build_type"), py::arg("system_name"),
           py::arg("system_processor"), py::arg("git_sha"), py::arg("libc_id"),
           py::arg("libc_version"), py::arg("maths"), py::arg("maths_fingerprint"),
           py::arg("model_revision") = 1, py::arg("contact") = "off", py::arg("restitution") = 0.2,
           py::arg("contact_friction") = 0.5,
           "The configuration of a stored manifest, for its configuration_digest(); steps and "
           "hashes are left empty.")
      .def_readonly("velqo_core_version", &R::velqo_core_version)
      .def_readonly("schema_version", &R::schema_version)
      .def_readonly("dt", &R::dt)
      .def_readonly("steps", &R::steps)
      .def_readonly("integrator", &R::integrator)
      .def_readonly("master_seed", &R::master_seed)
      // A new list of views into the manifest's own entries; they keep it alive.
      .def_readonly("agents", &R::agents)
      .def_readonly("compiler_id", &R::compiler_id)
      .def_readonly("compiler_version", &R::compiler_version)
      .def_readonly("cxx_flags", &R::cxx_flags)
      .def_readonly("build_type", &R::build_type)
      .def_readonly("system_name", &R::system_name)
      .def_readonly("system_processor", &R::system_processor)
      .def_readonly("git_sha", &R::git_sha)
      .def_readonly("libc_id", &R::libc_id,
                    "The C library the run executed against, read at run time. The trajectory "
                    "hash tracks libm, so a run that differs here was never entitled to agree.")
      .def_readonly("libc_version", &R::libc_version,
                    "Version as the library reports it, e.g. '2.39'. Empty on platforms that "
                    "offer no runtime version.")
      .def_readonly("maths", &R::maths, "'c_library' or 'portable': the run's maths mode.")
      .def_readonly("model_revision", &R::model_revision,
                    "1 or 2: the Revision the run's models stepped with.")
      .def_readonly("contact", &R::contact, "'off', 'end' or 'bounce': the run's Contact.")
      .def_readonly("restitution", &R::restitution, "[-] of a run with contact")
      .def_readonly("contact_friction", &R::contact_friction, "[-] of a run with contact")
      .def_readonly("maths_fingerprint", &R::maths_fingerprint,
                    "16 hex digits over what the mode's maths routines return on a fixed set of "
                    "probe arguments, in the process that took the manifest. The same C library "
                    "can give different bits on another processor; this field shows it.")
      .def_readonly("trajectory_hash", &R::trajectory_hash)
      .def_readonly("agent_trajectory_hashes", &R::agent_trajectory_hashes)
      .def("configuration_digest", &R::configuration_digest,
           "Digest of the setup, excluding the result. Two runs whose digests agree should "
           "produce the same trajectory hash.")
      .def("to_json", &R::to_json)
      .def(
          "write", [](const R& r, const py::object& path) { return r.write(path_text(path)); },
          py::arg("path"),
          "False if the file could not be written; does not raise, so a run that finished "
          "still reports its result.")
      .def(
          "save",
          [](const R& r, const py::object& path) {
            // Outside the try, so that an error in the path argument itself reaches the caller as
            // it is.
            const std::string text = path_text(path);
            try {
              r.save(text);
            } catch (const std::system_error& failure) {
              raise_os_error(failure, py::str(text));
            }
          },
          py::arg("path"),
          "Write the document to path. A regular file is replaced whole (never left "
          "truncated), keeping its permission bits and any symbolic link to it; a device, "
          "FIFO or /dev/stdout is written in place. Raises OSError with the errno and the path.");
}

void bind_manifest(py::module_& m) {
  bind_agent_manifest(m);
  bind_run_manifest(m);
}

void bind_config_and_agent_spec(py::module_& m) {
  // Plain fields use def_readwrite; revision, threads and schema_version have their own setters,
  // which check the value before they store it, so a refused assignment leaves the configuration
  // as it was.
  py::class_<SimulationConfig>(m, "SimulationConfig")
      .def(py::init<>())
      .def_readwrite("dt", &SimulationConfig::dt, "fixed step [s], default 1 kHz")
      .def_readwrite("integrator", &SimulationConfig::integrator)
      .def_readwrite("maths", &SimulationConfig::maths, "every agent's model and stream use it")
      .def_property(
          "revision", [](const SimulationConfig& c) { return c.revision; },
          [](SimulationConfig& c, const velqo::bindings::RevisionArgument& revision) {
            c.revision = velqo::bindings::checked_revision("SimulationConfig.revision", revision);
          },
          "the formulas every agent's model steps with (Revision, or its number 1 or 2); R1 by "
          "default")
      .def_readwrite("master_seed", &SimulationConfig::master_seed)
      .def_readwrite("hash_stride", &SimulationConfig::hash_stride)
      .def_property(
          "threads", [](const SimulationConfig& c) { return c.threads; },
          [](SimulationConfig& c, const velqo::bindings::ThreadsArgument& threads) {
            // TypeError as for any value that is no count; the simulation
            // refuses a count above its limit when made.
            const std::optional<long long> count = velqo::bindings::integer_value(threads);
            // Anything that is no integer and any negative number end in the same TypeError. The
            // sign has to be tested before the cast below, where -1 would become the largest
            // std::size_t.
            if (!count || *count < 0) {
              throw py::type_error(
                  "SimulationConfig.threads must be an integer from 0 (0 means one per available "
                  "core), not " +
                  velqo::bindings::short_repr(threads));
            }
            c.threads = static_cast<std::size_t>(*count);
          },
          "threads that step the models, the caller's included; 0 means one per "
          "available core. Changes the speed, never a result.")
      .def_readwrite("keep_diagnostics", &SimulationConfig::keep_diagnostics,
                     "fill every agent's diagnostics record on every step (default True). "
                     "False skips the evaluation that fills them, with the same states and "
                     "hashes; diagnostics(i) then raises RuntimeError, and a recording still "
                     "gets the diagnostics of the steps it records.")
      .def_property(
          "schema_version", [](const SimulationConfig& c) { return c.schema_version; },
          text_property(&SimulationConfig::schema_version, "SimulationConfig.schema_version"));

  // The collector hooks have to be given when the class is made. They matter because a spec's
  // policy may be a callable that leads back to the spec.
  py::class_<AgentSpec> agent_spec(
      m, "AgentSpec",
      py::custom_type_setup(collect_cycles<AgentSpec, VisitSpecPolicy, ClearSpecPolicy>));
  agent_spec.def(py::init<>())
      .def_property(
          "name", [](const AgentSpec& spec) { return spec.name; },
          text_property(&AgentSpec::name, "AgentSpec.name"))
      .def_readwrite("tier", &AgentSpec::tier)
      .def_readwrite("params", &AgentSpec::params)
      .def_readwrite("initial_state", &AgentSpec::initial_state);
  velqo::bindings::def_policy_property(agent_spec);
}

// Building, stepping and replaying: the native loops run without the
// interpreter lock.
void def_simulation_loops(py::class_<Simulation>& simulation) {
  simulation
      .def(py::init([](SimulationConfig config) {
             // config arrives as a copy and is moved in, so later changes to the Python object do
             // not reach this simulation. The unique_ptr frees it if the next line throws.
             auto sim = std::make_unique<Simulation>(std::move(config));
             // Before Python gets hold of the object, so the warning is in place for the first
             // step.
             velqo::bindings::install_step_size_warning(*sim);
             return sim;
           }),
           py::arg("config") = SimulationConfig())
      .def("add_agent", exclusive(&Simulation::add_agent), py::arg("spec"),
           "Returns the agent's index. No upper bound on the count.")
      .def(
          "advance",
          [](Simulation& sim) { run_without_gil(sim, false, [&sim] { sim.advance(); }); },
          "One step for every agent.")
      .def(
          "run",
          [](Simulation& sim, std::uint64_t steps) {
            run_without_gil(sim, true, [&sim, steps] { sim.run(steps); });
          },
          py::arg("steps"))
      .def(
          "run_for",
          [](Simulation& sim, double duration) {
            run_without_gil(sim, true, [&sim, duration] { sim.run_for(duration); });
          },
          py::arg("duration"), "Rounds to whole steps: a partial step would be a second step size.")
      .def("reset", exclusive(&Simulation::reset),
           "Back to the initial states, clock, hashes and random streams. Does not rebuild the "
           "models, so a reset run is the same run.")
      .def(
          "replay",
          [](Simulation& sim, const py::object& log, const py::object& state_log) {
            // Comes before the conversions, because they already read the simulation, for instance
            // its agent count.
            velqo::bindings::refuse_concurrent_use(sim);
            // Both logs become native vectors while the lock is held, so the loop itself does not
            // read the Python logs. state_log goes first, so when both are wrong its error is the
            // one reported.
            const std::vector<Simulation::StateOverride> overrides =
                velqo::bindings::state_log_from_python(sim, state_log);
            std::vector<DriveInput> inputs;
            // Any numpy array takes this branch, even one of the wrong dtype, and gets
            // log_from_array's message; it is never read as a sequence.
            if (py::isinstance<py::array>(log)) {
              inputs = log_from_array(sim, log.cast<py::array>());
            } else {
              // pybind11 would show a cast_error as a RuntimeError; a log of the wrong kind is a
              // TypeError.
              try {
                inputs = log.cast<std::vector<DriveInput>>();
              } catch (const py::cast_error&) {
                throw py::type_error(
                    "replay(): log must be a sequence of DriveInput or an input_log_array()");
              }
            }
            run_without_gil(sim, true,
                            [&sim, &inputs, &overrides] { sim.replay(inputs, overrides); });
          },
          py::arg("log"), py::arg("state_log") = py::none(),
          "Re-run from a recorded input sequence, ignoring the policies. What a leaderboard "
          "appeal does when the policies are gone. Takes input_log() or input_log_array(), and "
          "state_log(), the state replacements of set_states, if any.");
}

// What a simulation is and holds: clock, agents, hashes, manifest and input log.
// Views returned here keep the simulation alive (reference_internal); agent
// records never move, so they stay valid across add_agent.
void def_simulation_queries(py::class_<Simulation>& simulation) {
  // Even the cheap queries refuse a second thread, as they read what a running loop writes.
  // overload_cast without const_ picks the non-const state. input_log uses the copy policy, so
  // editing an entry of the list does not alter the log in the simulation.
  simulation.def_property_readonly("agent_count", exclusive(&Simulation::agent_count))
      .def_property_readonly("time", exclusive(&Simulation::time),
                             "steps * dt, never an accumulated sum [s]")
      .def_property_readonly("step_count", exclusive(&Simulation::step_count))
      .def_property_readonly("dt", exclusive(&Simulation::dt))
      .def("state", exclusive(py::overload_cast<std::size_t>(&Simulation::state)), py::arg("index"),
           py::return_value_policy::reference_internal)
      .def("diagnostics", exclusive(&Simulation::diagnostics), py::arg("index"),
           py::return_value_policy::reference_internal)
      .def("model", exclusive(&Simulation::model), py::arg("index"),
           py::return_value_policy::reference_internal)
      .def("rng", exclusive(&Simulation::rng), py::arg("index"),
           py::return_value_policy::reference_internal)
      .def("trajectory_hash", exclusive(&Simulation::trajectory_hash))
      .def("agent_trajectory_hash", exclusive(&Simulation::agent_trajectory_hash), py::arg("index"))
      .def("manifest", exclusive(&Simulation::manifest))
      .def("set_input_logging", exclusive(&Simulation::set_input_logging), py::arg("enabled"))
      .def_property_readonly("input_logging", exclusive(&Simulation::input_logging))
      .def("input_log", exclusive(&Simulation::input_log), py::return_value_policy::copy,
           "Flat, step-major: entry (step * agent_count + agent).")
      .def(
          "input_log_array",
          [](const Simulation& sim) {
            // input_log_array is a free function, which exclusive cannot wrap, so the refusal is
            // written out here.
            velqo::bindings::refuse_concurrent_use(sim);
            return input_log_array(sim);
          },
          "The input log as a new float64 array of shape (steps, agent_count, 2) holding "
          "[steer_cmd, accel_cmd]: the 16 bytes per agent-step the log takes natively. "
          "Logging is off unless set_input_logging(True); input_log() costs far more per "
          "entry as Python objects.");
}

void bind_simulation(py::module_& m) {
  // Must come first: the constructor's default, SimulationConfig(), is converted to Python as
  // def_simulation_loops runs, and that fails while the class is unregistered.
  bind_config_and_agent_spec(m);
  py::class_<Simulation> simulation(
      m, "Simulation",
      "N agents, one fixed step, in lockstep. Every policy sees the world as "
      "it was at the start of the step, so a result cannot depend on the "
      "order agents were added in.",
      py::custom_type_setup(
          collect_cycles<Simulation, VisitSimulationPolicies, ClearSimulationPolicies>));
  def_simulation_loops(simulation);
  def_simulation_queries(simulation);
  velqo::bindings::def_recording_methods(simulation);
}

void bind_hash(py::module_& m) {
  // update is overloaded in C++ for a number, a state and a text. Python gets a name for each, so
  // the caller says what is hashed and no conversion decides it. The object carries the running
  // value, so the order of updates counts.
  py::class_<TrajectoryHash>(m, "TrajectoryHash",
                             "FNV-1a 64 over the bit patterns of the state doubles. Chosen for "
                             "being trivial to reimplement correctly elsewhere, since every "
                             "binding must agree with it digit for digit. Not cryptographic and "
                             "not used as such: it detects divergence, it does not resist "
                             "forgery.")
      .def(py::init<>())
      .def(
          "update", [](TrajectoryHash& h, double value) { h.update(value); }, py::arg("value"))
      .def(
          "update_state", [](TrajectoryHash& h, const VehicleState& state) { h.update(state); },
          py::arg("state"))
      .def(
          "update_text", [](TrajectoryHash& h, const std::string& text) { h.update(text); },
          py::arg("text"))
      .def("value", &TrajectoryHash::value)
      .def("hex", &TrajectoryHash::hex);

  m.def("hash_text", &hash_text, py::arg("text"));
}

}  // namespace

namespace velqo::bindings {

sim::InterruptCheck python_signal_check() {
  return [] {
    // The loops run without the lock, and both the signal handlers and the exception below need
    // it. It is held until the exception has been built.
    WithInterpreterLock gil;
    // Runs the pending Python signal handlers; for Ctrl-C the default one raises
    // KeyboardInterrupt, which leaves this check as a C++ exception. Python runs handlers on its
    // main thread only, so on another thread this does nothing and returns 0.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
}

Revision checked_revision(const char* where, const py::handle& value) {
  // Gets the Python class by converting one value, so Revision must be registered by the time this
  // is called.
  const py::object revision_type = py::type::of(py::cast(Revision::kR1));
  if (py::isinstance(value, revision_type)) return value.cast<Revision>();
  // The revisions there are, as "R1 (1), R2 (2)", read from the enumeration.
  std::string known;
  bool found = false;
  const std::optional<long long> number = integer_value(value);
  // Goes through all members even after a match, since the same loop writes the list for the
  // message. With R1 and R2 as members, 2 matches and is returned, while 3 matches none and ends
  // in a ValueError listing "R1 (1), R2 (2)".
  for (const auto item : py::reinterpret_borrow<py::dict>(revision_type.attr("__members__"))) {
    const auto member_number = static_cast<long long>(item.second.cast<Revision>());
    if (number && *number == member_number) found = true;
    known += (known.empty() ? "" : ", ") + item.first.cast<std::string>() + " (" +
             std::to_string(member_number) + ")";
  }
  if (found) return static_cast<Revision>(*number);
  const std::string text = std::string(where) + ": revision must be a velqo.Revision or its " +
                           "number: " + known + "; not " + short_repr(value);
  // An integer that is no revision's number, however large, is a wrong value.
  const bool integer = !py::isinstance<py::bool_>(value) && PyIndex_Check(value.ptr()) != 0;
  // The test above asks the object itself and not number, which has no room for an integer beyond
  // long long. bool is a kind of int in Python and is left out, so a bool that gets this far is a
  // TypeError.
  if (integer) throw py::value_error(text);
  throw py::type_error(text);
}

void def_simulation(py::module_& m) {
  // Rng and the manifests go before Simulation, whose rng() and manifest() return them, so that
  // its signatures show the Python names.
  bind_rng(m);
  bind_manifest(m);
  bind_simulation(m);
}

void def_trajectory_hash(py::module_& m) { bind_hash(m); }

}  // namespace velqo::bindings
