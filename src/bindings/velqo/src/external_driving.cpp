// Driving a simulation from outside: Simulation.set_inputs, set_states and
// state_log, and the state log that replay() takes beside the input log.
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/state_array.hpp"
#include "velqo/state_fields.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::sim;

namespace {

using Doubles = py::array_t<double, py::array::c_style>;
using Indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// A float64 array of exactly this shape (-1: any length), else ValueError.
Doubles exact_doubles(const py::handle& value, const char* where, const char* name,
                      py::ssize_t rows, py::ssize_t columns) {
  // The text is built first because the type test and the shape test both raise it. For three
  // agents it reads "set_inputs(): inputs must be a float64 numpy array of shape (3, 2)"; an open
  // row count is shown as K.
  const std::string expected =
      std::string(where) + ": " + name + " must be a float64 numpy array of shape (" +
      (rows < 0 ? std::string("K") : std::to_string(rows)) + ", " + std::to_string(columns) + ")";
  // This tests the dtype without converting, so a list or a float32 array is refused instead of
  // being cast silently.
  if (!py::isinstance<py::array_t<double>>(value)) throw py::value_error(expected);
  const auto array = py::reinterpret_borrow<py::array>(value);
  // The number of dimensions is tested first, since asking a 1-D array for shape(1) would raise a
  // different error.
  if (array.ndim() != 2 || (rows >= 0 && array.shape(0) != rows) || array.shape(1) != columns) {
    throw py::value_error(expected);
  }
  // A C-contiguous array comes back as it is; a transposed or strided one becomes a contiguous
  // copy. Callers rely on that when they find row k at data() + k * columns.
  return Doubles::ensure(array);
}

// Agent indices as a 1-D integer array, each below the agent count.
std::vector<std::size_t> agent_indices(const Simulation& sim, const py::handle& value,
                                       const char* where) {
  const std::string expected = std::string(where) +
                               ": agents must be a 1-D array of integer agent indices below " +
                               std::to_string(sim.agent_count());
  // Anything numpy can turn into an array is taken, so a plain list of indices works as well.
  const auto array = py::array::ensure(value);
  // The dtype counts only when there are elements: numpy makes a float64 array of an empty list,
  // and that must still mean "no agents". Floats and bools are refused here, because the cast to
  // int64 below would accept them.
  if (!array || array.ndim() != 1 ||
      (array.size() > 0 && array.dtype().kind() != 'i' && array.dtype().kind() != 'u')) {
    PyErr_Clear();
    throw py::value_error(expected);
  }
  // Every integer width becomes int64. A uint64 value too large for it wraps to a negative number
  // and is refused in the loop.
  const auto values = Indices::ensure(array);
  std::vector<std::size_t> out(static_cast<std::size_t>(values.size()));
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::int64_t v = values.data()[k];
    // Negative indices do not count from the end as in Python. With 4 agents 0 to 3 pass, while -1
    // and 4 raise an error that ends in the value found.
    if (v < 0 || static_cast<std::size_t>(v) >= sim.agent_count()) {
      throw py::value_error(expected + "; got " + std::to_string(v));
    }
    out[k] = static_cast<std::size_t>(v);
  }
  return out;
}

void set_inputs(Simulation& sim, const py::handle& inputs) {
  // This comes before anything is read from the simulation, even the agent count, because a loop
  // in another thread runs without the interpreter lock and may be changing it.
  velqo::bindings::refuse_concurrent_use(sim);
  const auto n = static_cast<py::ssize_t>(sim.agent_count());
  const Doubles rows = exact_doubles(inputs, "set_inputs()", "inputs", n, kInputFieldCount);
  sim.set_inputs(inputs_in_rows(rows.data()), sim.agent_count());
}

void set_states(Simulation& sim, const py::handle& agents, const py::handle& states) {
  velqo::bindings::refuse_concurrent_use(sim);
  // The indices come first because their number is the row count demanded of states. All checks
  // precede the call into the simulation, so a refused argument leaves it untouched.
  const std::vector<std::size_t> indices = agent_indices(sim, agents, "set_states()");
  const Doubles rows = exact_doubles(states, "set_states()", "states",
                                     static_cast<py::ssize_t>(indices.size()), kStateFieldCount);
  std::vector<VehicleState> copies(indices.size());
  for (std::size_t k = 0; k < indices.size(); ++k) {
    // Row k begins k * kStateFieldCount doubles into the array and belongs to agent indices[k], in
    // the order the caller gave.
    read_state_row(rows.data() + k * kStateFieldCount, copies[k]);
  }
  sim.set_states(indices.data(), copies.data(), indices.size());
}

py::tuple state_log(const Simulation& sim) {
  // Reading needs the check too: a running loop in another thread could be adding to the log while
  // it is copied.
  velqo::bindings::refuse_concurrent_use(sim);
  const auto& log = sim.state_log();
  const auto k = static_cast<py::ssize_t>(log.size());
  py::array_t<std::int64_t> steps(k);
  py::array_t<std::int64_t> agents(k);
  py::array_t<double> states({k, static_cast<py::ssize_t>(kStateFieldCount)});
  // Entry i fills element i of steps and agents and row i of states. These are copies, so later
  // steps or a reset do not change what the caller holds.
  for (std::size_t i = 0; i < log.size(); ++i) {
    steps.mutable_data()[i] = static_cast<std::int64_t>(log[i].step);
    agents.mutable_data()[i] = static_cast<std::int64_t>(log[i].agent);
    write_state_row(log[i].state, states.mutable_data() + i * kStateFieldCount);
  }
  return py::make_tuple(steps, agents, states);
}

}  // namespace

namespace velqo::bindings {

std::vector<Simulation::StateOverride> state_log_from_python(const Simulation& sim,
                                                             const py::object& log) {
  std::vector<Simulation::StateOverride> out;
  // None means no replacements, the same as an empty log.
  if (log.is_none()) return out;
  const char* where = "replay()";
  const std::string expected =
      "replay(): state_log must be (steps, agents, states) as Simulation.state_log() returns";
  // The type is tested before the length, since len() of an object without one would raise its own
  // error in place of this text.
  if (!py::isinstance<py::tuple>(log) || py::len(log) != 3) throw py::value_error(expected);
  const auto parts = log.cast<py::tuple>();
  // The agents are converted ahead of the steps, although they stand second in the tuple, because
  // their number fixes the length of the other two parts.
  const std::vector<std::size_t> agents = agent_indices(sim, parts[1], where);
  const auto steps = Indices::ensure(parts[0]);
  if (!steps || steps.ndim() != 1 || static_cast<std::size_t>(steps.size()) != agents.size()) {
    PyErr_Clear();
    throw py::value_error(expected);
  }
  const Doubles rows = exact_doubles(parts[2], where, "state_log states",
                                     static_cast<py::ssize_t>(agents.size()), kStateFieldCount);
  out.resize(agents.size());
  for (std::size_t k = 0; k < agents.size(); ++k) {
    // The sign must be tested before the cast: as an unsigned number, step -1 would become 2^64 -
    // 1.
    if (steps.data()[k] < 0) throw py::value_error(expected);
    out[k].step = static_cast<std::uint64_t>(steps.data()[k]);
    out[k].agent = agents[k];
    read_state_row(rows.data() + k * kStateFieldCount, out[k].state);
  }
  return out;
}

void def_external_driving(py::module_& m) {
  // Simulation must already be registered in m, as the methods are added to the existing class.
  auto simulation = py::reinterpret_borrow<py::class_<Simulation>>(m.attr("Simulation"));
  simulation
      .def("set_inputs", &set_inputs, py::arg("inputs"),
           "Inputs for the agents added with policy=None: a float64 array of shape "
           "(agent_count, 2) [steer_cmd, accel_cmd], used by every advance() until set again "
           "(zero at first and after reset()). Rows of agents with a policy are ignored; a NaN or "
           "infinite value of another agent raises ValueError naming the agent and the field, "
           "and changes nothing. Logged "
           "in the input log like any input, so replay() gives the same run.")
      .def("set_states", &set_states, py::arg("agents"), py::arg("states"),
           "Replace the states of the given agents ((K,) integer indices) by the rows of states "
           "((K, 28) float64, columns as STATE_FIELDS) before the next step: per-agent resets. "
           "While input logging is on each replacement is kept in state_log(), which replay() "
           "applies again. Wrong shapes, dtypes or indices raise ValueError and change nothing.")
      .def("state_log", &state_log,
           "The logged state replacements as (steps (K,) int64, agents (K,) int64, states "
           "(K, 28) float64): replacement k came before step steps[k]. Pass it to replay().");
}

}  // namespace velqo::bindings
