// Pickling and deep copies of the value types, the model, the simulation
// configuration and agent specs, bit for bit: doubles travel as their bytes,
// so -0.0 and NaN payloads come back as they were. Each object reduces to
// (restore_pickled, (its class, its state)); unpickling calls the class's own
// constructor, never a bare allocation. A Simulation refuses with TypeError.
// Pickles are trusted data only: pickle itself runs what a pickle names.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "velqo/params.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/state.hpp"
#include "velqo/tyre.hpp"
#include "velqo/vehicle_model.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::sim;

namespace {

using Restore = std::function<py::object(const py::object& state)>;

// Maps a Python type to the function that rebuilds its objects. It is filled by make_picklable
// during import and searched by restore_pickled. The table is never deleted, so no static
// destructor runs on it at exit.
std::vector<std::pair<PyTypeObject*, Restore>>& restorers() {
  static auto* table = new std::vector<std::pair<PyTypeObject*, Restore>>();
  return *table;
}

template <typename T>
py::bytes bytes_of(const T& value) {
  // Only a trivially copyable type can be rebuilt from its raw bytes. A type holding a string or a
  // callable fails to compile here and has to be split into parts, as SimulationConfig and
  // AgentSpec are.
  static_assert(std::is_trivially_copyable_v<T>, "pickled as its bytes");
  return py::bytes(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <typename T>
T from_bytes(const py::handle& data, const char* type_name) {
  static_assert(std::is_trivially_copyable_v<T>, "pickled as its bytes");
  const std::string raw = py::reinterpret_borrow<py::bytes>(data);
  // The bytes must have exactly the size of T, so a pickle from a build where the struct has
  // another size is refused instead of being read with shifted fields.
  if (!py::isinstance<py::bytes>(data) || raw.size() != sizeof(T)) {
    throw py::value_error(std::string("restore_pickled(): not a pickled ") + type_name);
  }
  T value;
  // Copied rather than read through a cast pointer, since the string's buffer carries no alignment
  // promise for T.
  std::memcpy(&value, raw.data(), sizeof(T));
  return value;
}

// Gives class cls a __reduce__ to (restore_pickled, (cls, state_of(self))),
// and registers how restore_pickled rebuilds it.
template <typename T, typename StateOf>
void make_picklable(py::module_& m, const char* name, StateOf state_of, Restore restore) {
  // The class must already be in the module, which is why def_pickling runs after the functions
  // that bind the types.
  py::object cls = m.attr(name);
  restorers().emplace_back(reinterpret_cast<PyTypeObject*>(cls.ptr()), std::move(restore));
  py::setattr(
      cls, "__reduce__",
      py::cpp_function(
          [state_of](const py::object& self) {
            // The function is looked up at each call, so the lambda holds no Python reference of
            // its own. pickle stores it by module and name, so renaming restore_pickled would make
            // existing pickles unreadable.
            const py::object restore_fn = py::module_::import("_velqo").attr("restore_pickled");
            return py::make_tuple(
                restore_fn, py::make_tuple(py::type::of(self), state_of(self.cast<const T&>())));
          },
          py::is_method(cls)));
}

template <typename T>
void plain_data(py::module_& m, const char* name) {
  // The restore lambda keeps name as a bare pointer and uses it long after this call, so callers
  // must pass a string literal.
  make_picklable<T>(
      m, name, [](const T& v) -> py::object { return bytes_of(v); },
      [name](const py::object& state) { return py::cast(from_bytes<T>(state, name)); });
}

py::object restore_pickled(const py::type& cls, const py::object& state) {
  for (const auto& entry : restorers()) {
    // Types are compared by identity, so a Python subclass does not match its base's entry and
    // ends at the TypeError below.
    if (entry.first == reinterpret_cast<PyTypeObject*>(cls.ptr())) return entry.second(state);
  }
  throw py::type_error("restore_pickled(): " + std::string(py::str(cls)) +
                       " is not a class velqo pickles");
}

// The value types travel as their bytes.
void pickle_plain_data(py::module_& m) {
  plain_data<VehicleParams>(m, "VehicleParams");
  plain_data<TyreCoefficients>(m, "TyreCoefficients");
  plain_data<VehicleState>(m, "VehicleState");
  plain_data<DriveInput>(m, "DriveInput");
  plain_data<StepDiagnostics>(m, "StepDiagnostics");
}

// A model travels as what creates it, and is created anew: create checks the
// parameters, so a crafted pickle is refused as the constructor refuses it.
void pickle_vehicle_model(py::module_& m) {
  struct ModelState {
    Tier tier;
    Integrator integrator;
    Maths maths;
    VehicleParams params;
    Revision revision;
  };
  make_picklable<VehicleModel>(
      m, "VehicleModel",
      [](const VehicleModel& model) -> py::object {
        const py::bytes numbers = bytes_of(ModelState{
            model.tier(), model.integrator(), model.maths(), model.params(), model.revision()});
        // A model with its tier's own tyres pickles as it always has.
        if (model.tyres() == standard_tyres(model.tier())) return numbers;
        return py::make_tuple(numbers, static_cast<std::int32_t>(model.tyres()));
      },
      [](const py::object& state) {
        const bool with_tyres = py::isinstance<py::tuple>(state);
        const py::object numbers = with_tyres ? state.cast<py::tuple>()[0] : state;
        const auto s = from_bytes<ModelState>(numbers, "VehicleModel");
        const Tyres tyres =
            with_tyres ? static_cast<Tyres>(state.cast<py::tuple>()[1].cast<std::int32_t>())
                       : standard_tyres(s.tier);
        return py::cast(
            VehicleModel::create(s.tier, s.params, s.integrator, s.maths, s.revision, tyres));
      });
}

void pickle_simulation_config(py::module_& m) {
  struct ConfigNumbers {
    double dt;
    Integrator integrator;
    Maths maths;
    std::uint64_t master_seed;
    std::uint64_t hash_stride;
    std::size_t threads;
    Revision revision;
  };
  make_picklable<SimulationConfig>(
      m, "SimulationConfig",
      [](const SimulationConfig& c) -> py::object {
        return py::make_tuple(
            bytes_of(ConfigNumbers{c.dt, c.integrator, c.maths, c.master_seed, c.hash_stride,
                                   c.threads, c.revision}),
            py::bytes(c.schema_version), c.keep_diagnostics,
            py::make_tuple(static_cast<std::int32_t>(c.contact), c.restitution, c.contact_friction),
            static_cast<std::int32_t>(c.step_check));
      },
      [](const py::object& state) {
        // Pickles from before keep_diagnostics existed have two parts, and
        // kept them.
        const auto parts = state.cast<py::tuple>();
        const auto n = from_bytes<ConfigNumbers>(parts[0], "SimulationConfig");
        SimulationConfig c;
        c.dt = n.dt;
        c.integrator = n.integrator;
        c.maths = n.maths;
        c.master_seed = n.master_seed;
        c.hash_stride = n.hash_stride;
        c.threads = n.threads;
        c.revision = n.revision;
        c.schema_version = parts[1].cast<std::string>();
        if (parts.size() > 2) c.keep_diagnostics = parts[2].cast<bool>();
        // Pickles from before contact existed have three parts: contact off.
        // Pickles from before the step-size guard have four parts: "warn".
        if (parts.size() > 4) {
          c.step_check = static_cast<sim::StepCheck>(parts[4].cast<std::int32_t>());
          if (!sim::is_step_check(c.step_check)) {
            throw py::value_error("SimulationConfig: unknown step_check in the pickle");
          }
        }
        py::object config = py::cast(c);
        if (parts.size() > 3) {
          const auto contact = parts[3].cast<py::tuple>();
          config.attr("contact") = py::module_::import("_velqo").attr("Contact")(contact[0]);
          config.attr("restitution") = contact[1];
          config.attr("contact_friction") = contact[2];
        }
        return config;
      });
}

// An agent's policy travels as the Python callable it is (pickled by pickle
// itself); a native policy has no Python form and refuses.
void pickle_agent_spec(py::module_& m) {
  make_picklable<AgentSpec>(
      m, "AgentSpec",
      [](const AgentSpec& spec) -> py::object {
        py::object policy = py::none();
        if (spec.policy) {
          PyObject* callable = velqo::bindings::python_callable_of(spec.policy);
          if (callable == nullptr) {
            throw py::type_error("AgentSpec with a native policy cannot be pickled");
          }
          policy = py::reinterpret_borrow<py::object>(callable);
        }
        return py::make_tuple(py::bytes(spec.name), bytes_of(spec.tier), bytes_of(spec.params),
                              bytes_of(spec.initial_state), policy,
                              py::make_tuple(spec.body_length, spec.body_width));
      },
      [](const py::object& state) {
        const auto parts = state.cast<py::tuple>();
        py::object spec = py::module_::import("_velqo").attr("AgentSpec")();
        spec.attr("name") = py::str(parts[0].cast<std::string>());
        spec.attr("tier") = from_bytes<Tier>(parts[1], "AgentSpec");
        spec.attr("params") = from_bytes<VehicleParams>(parts[2], "AgentSpec");
        spec.attr("initial_state") = from_bytes<VehicleState>(parts[3], "AgentSpec");
        spec.attr("policy") = parts[4];
        // Pickles from before bodies existed have five parts: the default body.
        if (parts.size() > 5) {
          const auto body = parts[5].cast<py::tuple>();
          spec.attr("body_length") = body[0];
          spec.attr("body_width") = body[1];
        }
        return spec;
      });
}

void refuse_pickling_simulations(py::module_& m) {
  py::object simulation = m.attr("Simulation");
  py::setattr(simulation, "__reduce_ex__",
              py::cpp_function(
                  [](const py::object&, int) -> py::object {
                    throw py::type_error(
                        "Simulation cannot be pickled or deep-copied: its agents' models, "
                        "streams and logs live in native memory. Rebuild it from its "
                        "SimulationConfig and AgentSpecs (both pickle), or replay its "
                        "input_log_array() and state_log().");
                  },
                  py::is_method(simulation)));
}

}  // namespace

namespace velqo::bindings {

void def_pickling(py::module_& m) {
  m.def("restore_pickled", &restore_pickled, py::arg("cls"), py::arg("state"),
        "What pickle and copy.deepcopy call to rebuild a velqo object from its state, bit for "
        "bit; not meant to be called directly. Pickles are trusted data only: unpickling runs "
        "what a pickle names, so never unpickle data from a source you do not trust.");
  pickle_plain_data(m);
  pickle_vehicle_model(m);
  pickle_simulation_config(m);
  pickle_agent_spec(m);
  refuse_pickling_simulations(m);
}

}  // namespace velqo::bindings
