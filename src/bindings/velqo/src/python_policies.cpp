// Policies: the adapter that lets a Python callable drive an agent, the
// NativePolicy that hands a native one to Python and back, and the
// AgentSpec.policy property that installs and returns either.
#include <cstdint>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/state.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::sim;

namespace {

// A Python callable held by a native policy. Copies and destruction of the
// policy touch the callable's reference count, so they take the interpreter lock.
class PythonPolicy {
 public:
  explicit PythonPolicy(py::object callable)
      : callable_(std::move(callable)), takes_agent_(accepts_agent_keyword(callable_)) {}
  PythonPolicy(const PythonPolicy& other) : takes_agent_(other.takes_agent_) {
    velqo::bindings::WithInterpreterLock gil;
    callable_ = other.callable_;
  }
  PythonPolicy& operator=(const PythonPolicy&) = delete;
  ~PythonPolicy() {
    velqo::bindings::WithInterpreterLock gil;
    callable_ = py::object();
  }

  // The callable gets a copy of the state and a copy of the stream, so it can
  // change neither; its result is converted by value.
  DriveInput operator()(const VehicleState& state, double time, Rng& rng) const {
    velqo::bindings::WithInterpreterLock gil;
    // A callable with an `agent` keyword learns the index of the agent it
    // decides for; callable(state, time, rng) keeps working as it is.
    py::object result =
        takes_agent_ ? callable_(VehicleState(state), time, Rng(rng),
                                 py::arg("agent") = static_cast<std::int64_t>(deciding_agent()))
                     : callable_(VehicleState(state), time, Rng(rng));
    py::detail::make_caster<DriveInput> input;
    if (result.is_none() || !input.load(result, /*convert=*/false)) {
      throw py::cast_error("a policy must return a DriveInput, not " +
                           std::string(py::str(py::type::of(result).attr("__name__"))));
    }
    return py::detail::cast_op<const DriveInput&>(input);
  }

  const py::object& callable() const { return callable_; }

 private:
  static bool accepts_agent_keyword(const py::object& callable) {
    try {
      const py::object inspect = py::module_::import("inspect");
      const py::object parameters = inspect.attr("signature")(callable).attr("parameters");
      if (parameters.contains("agent")) return true;
      const py::object var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");
      for (const py::handle p : parameters.attr("values")()) {
        if (py::object(p.attr("kind")).equal(var_keyword)) return true;
      }
    } catch (const py::error_already_set&) {
      // No signature to read (some builtins): called the classic way.
    }
    return false;
  }

  py::object callable_;
  bool takes_agent_ = false;
};

using velqo::bindings::NativePolicy;

py::object policy_to_python(const AgentSpec& spec) {
  if (!spec.policy) return py::none();
  // A new callable forwarding to the stored one; a native policy stays native
  // when it is assigned again.
  if (spec.policy.target<PythonPolicy>() != nullptr) return py::cpp_function(spec.policy);
  return py::cast(NativePolicy{spec.policy});
}

void policy_from_python(AgentSpec& spec, const py::object& callable) {
  if (callable.is_none()) {
    spec.policy = nullptr;
  } else if (py::isinstance<NativePolicy>(callable)) {
    spec.policy = callable.cast<const NativePolicy&>().policy;
  } else if (PyCallable_Check(callable.ptr()) != 0) {
    spec.policy = PythonPolicy(callable);
  } else {
    throw py::type_error(
        "policy must be a callable(state, time, rng) -> DriveInput (optionally taking the "
        "agent index as keyword agent), or None");
  }
}

}  // namespace

namespace velqo::bindings {

PyObject* python_callable_of(const Policy& policy) {
  const PythonPolicy* python = policy.target<PythonPolicy>();
  return python != nullptr ? python->callable().ptr() : nullptr;
}

void def_native_policy(py::module_& m) {
  py::class_<NativePolicy>(m, "NativePolicy",
                           "A policy that runs in native code, as the manoeuvre library makes "
                           "them: an agent whose AgentSpec.policy is one never calls into Python. "
                           "Callable as policy(state, time, rng) -> DriveInput.")
      .def(
          "__call__",
          [](const NativePolicy& self, const VehicleState& state, double time, Rng& rng) {
            return self.policy(state, time, rng);
          },
          py::arg("state"), py::arg("time"), py::arg("rng"));
}

void def_policy_property(py::class_<AgentSpec>& agent_spec) {
  agent_spec.def_property("policy", &policy_to_python, &policy_from_python,
                          "callable(state, time, rng) -> DriveInput. Must be a pure function of "
                          "those three if the run is to replay. A NativePolicy (the manoeuvre "
                          "library's) runs without calling into Python.");
}

}  // namespace velqo::bindings
