// Simulation: random streams, run manifests, the lockstep simulation with its
// configuration and agent specs, and trajectory hashes.
#include <string>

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

void bind_rng(py::module_& m) {
  py::class_<Rng>(m, "Rng",
                  "SplitMix64. Written out rather than taken from <random> because the standard "
                  "library's distributions are not specified to agree across implementations, "
                  "which would break the determinism claim.")
      .def(py::init<std::uint64_t>(), py::arg("seed") = 0)
      .def("next_u64", &Rng::next_u64)
      .def("uniform", py::overload_cast<>(&Rng::uniform), "[0, 1)")
      .def("uniform", py::overload_cast<double, double>(&Rng::uniform), py::arg("lo"),
           py::arg("hi"))
      .def("normal", py::overload_cast<>(&Rng::normal))
      .def("normal", py::overload_cast<double, double>(&Rng::normal), py::arg("mean"),
           py::arg("stddev"));

  m.def("derive_seed", &derive_seed, py::arg("master_seed"), py::arg("stream_index"),
        "One agent's stream seed. Mixed rather than added, so adjacent agents do not get "
        "correlated streams.");
}

void bind_manifest(py::module_& m) {
  using A = AgentManifest;
  py::class_<A>(m, "AgentManifest")
      .def_readonly("name", &A::name)
      .def_readonly("tier", &A::tier)
      .def_readonly("params_digest", &A::params_digest)
      .def_readonly("seed", &A::seed);

  using R = RunManifest;
  py::class_<R>(m, "RunManifest",
                "SIM-06. What was simulated and what it was simulated with. Its hash is what two "
                "parties compare when they disagree about a result.")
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
      .def_readonly("trajectory_hash", &R::trajectory_hash)
      .def_readonly("agent_trajectory_hashes", &R::agent_trajectory_hashes)
      .def("configuration_digest", &R::configuration_digest,
           "Digest of the setup, excluding the result. Two runs whose digests agree should "
           "produce the same trajectory hash.")
      .def("to_json", &R::to_json)
      .def("write", &R::write, py::arg("path"),
           "False if the file could not be written; does not raise, so a run that finished "
           "still reports its result.");
}

void bind_simulation(py::module_& m) {
  py::class_<SimulationConfig>(m, "SimulationConfig")
      .def(py::init<>())
      .def_readwrite("dt", &SimulationConfig::dt, "fixed step [s], default 1 kHz")
      .def_readwrite("integrator", &SimulationConfig::integrator)
      .def_readwrite("master_seed", &SimulationConfig::master_seed)
      .def_readwrite("hash_stride", &SimulationConfig::hash_stride)
      .def_readwrite("schema_version", &SimulationConfig::schema_version);

  py::class_<AgentSpec> agent_spec(m, "AgentSpec");
  agent_spec.def(py::init<>())
      .def_readwrite("name", &AgentSpec::name)
      .def_readwrite("tier", &AgentSpec::tier)
      .def_readwrite("params", &AgentSpec::params)
      .def_readwrite("initial_state", &AgentSpec::initial_state);
  velqo::bindings::def_policy_property(agent_spec);

  // Views returned below keep the simulation alive (reference_internal); agent
  // records never move, so they stay valid across add_agent.
  py::class_<Simulation>(m, "Simulation",
                         "N agents, one fixed step, in lockstep. Every policy sees the world as "
                         "it was at the start of the step, so a result cannot depend on the "
                         "order agents were added in.")
      .def(py::init<SimulationConfig>(), py::arg("config") = SimulationConfig())
      .def("add_agent", &Simulation::add_agent, py::arg("spec"),
           "Returns the agent's index. No upper bound on the count.")
      .def("advance", &Simulation::advance, "One step for every agent.")
      .def("run", &Simulation::run, py::arg("steps"))
      .def("run_for", &Simulation::run_for, py::arg("duration"),
           "Rounds to whole steps: a partial step would be a second step size.")
      .def("reset", &Simulation::reset,
           "Back to the initial states, clock, hashes and random streams. Does not rebuild the "
           "models, so a reset run is the same run.")
      .def("replay", &Simulation::replay, py::arg("log"),
           "Re-run from a recorded input sequence, ignoring the policies. What a leaderboard "
           "appeal does when the policies are gone.")
      .def_property_readonly("agent_count", &Simulation::agent_count)
      .def_property_readonly("time", &Simulation::time,
                             "steps * dt, never an accumulated sum [s]")
      .def_property_readonly("step_count", &Simulation::step_count)
      .def_property_readonly("dt", &Simulation::dt)
      .def("state", py::overload_cast<std::size_t>(&Simulation::state), py::arg("index"),
           py::return_value_policy::reference_internal)
      .def("diagnostics", &Simulation::diagnostics, py::arg("index"),
           py::return_value_policy::reference_internal)
      .def("model", &Simulation::model, py::arg("index"),
           py::return_value_policy::reference_internal)
      .def("rng", &Simulation::rng, py::arg("index"), py::return_value_policy::reference_internal)
      .def("trajectory_hash", &Simulation::trajectory_hash)
      .def("agent_trajectory_hash", &Simulation::agent_trajectory_hash, py::arg("index"))
      .def("manifest", &Simulation::manifest)
      .def("set_input_logging", &Simulation::set_input_logging, py::arg("enabled"))
      .def_property_readonly("input_logging", &Simulation::input_logging)
      .def("input_log", &Simulation::input_log, py::return_value_policy::copy,
           "Flat, step-major: entry (step * agent_count + agent).");
}

void bind_hash(py::module_& m) {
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

void def_simulation(py::module_& m) {
  bind_rng(m);
  bind_manifest(m);
  bind_simulation(m);
}

void def_trajectory_hash(py::module_& m) { bind_hash(m); }

}  // namespace velqo::bindings
