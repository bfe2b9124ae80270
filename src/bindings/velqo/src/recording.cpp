// Recording: the column names of recorded arrays, and Simulation.record,
// stop_recording and recording, which hand a run over as numpy arrays.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/sim/recording.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/state_fields.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::sim;

namespace {

template <std::size_t N>
py::tuple names(const std::array<const char*, N>& names) {
  py::tuple out(N);
  for (std::size_t i = 0; i < N; ++i) out[i] = py::str(names[i]);
  return out;
}

// A new array of the given shape holding a copy of values, whose length is the
// product of the shape.
template <class T>
py::array_t<T> array_of(const std::vector<T>& values, std::vector<py::ssize_t> shape) {
  py::array_t<T> array(std::move(shape));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(T));
  return array;
}

// An array of the given shape over values, which it takes over: no copy. The
// vector lives in a capsule that the array keeps as its base.
template <class T>
py::array_t<T> array_taking(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  // With no elements there may be no buffer to hand over, so numpy allocates the empty array
  // itself and keeps the requested shape, such as (0, 3, 28).
  if (values.empty()) return array_of(values, std::move(shape));
  // Moving the vector to the heap keeps its buffer where it is. The capsule deletes the vector
  // when the last array or view using it is gone. Passing the capsule as the base is also what
  // stops pybind11 from copying the data.
  auto* owned = new std::vector<T>(std::move(values));
  const py::capsule owner(owned,
                          [](void* pointer) { delete static_cast<std::vector<T>*>(pointer); });
  return py::array_t<T>(std::move(shape), owned->data(), owner);
}

py::dict taken_arrays(Simulation& sim) {
  const auto agents = static_cast<py::ssize_t>(sim.recording()->agent_count());
  Recording::Rows taken = sim.take_recording();
  // The row count must be read before the first array_taking call, which moves taken.time away and
  // would leave its size at 0.
  const auto rows = static_cast<py::ssize_t>(taken.time.size());
  py::dict out;
  out["time"] = array_taking(std::move(taken.time), {rows});
  out["step"] = array_taking(std::move(taken.steps), {rows});
  // The flat values run by row, then agent, then column. With 3 agents and 28 columns, row 2,
  // agent 1, column 5 is element (2 * 3 + 1) * 28 + 5 = 201.
  out["states"] = array_taking(std::move(taken.states),
                               {rows, agents, static_cast<py::ssize_t>(kStateFieldCount)});
  out["inputs"] = array_taking(std::move(taken.inputs),
                               {rows, agents, static_cast<py::ssize_t>(kInputFieldCount)});
  out["diagnostics"] =
      array_taking(std::move(taken.diagnostics),
                   {rows, agents, static_cast<py::ssize_t>(kDiagnosticFieldCount)});
  return out;
}

py::dict recording_arrays(Simulation& sim, bool take) {
  // The check comes before the first access to the simulation, so the recording is not read while
  // another thread is using it.
  velqo::bindings::refuse_concurrent_use(sim);
  const Recording* recording = sim.recording();
  if (recording == nullptr) {
    throw py::value_error("recording(): not recording; call record() before the run");
  }
  // Branches off only after the null check, because taken_arrays dereferences sim.recording()
  // without testing it.
  if (take) return taken_arrays(sim);
  const auto rows = static_cast<py::ssize_t>(recording->rows());
  const auto agents = static_cast<py::ssize_t>(recording->agent_count());
  py::dict out;
  // These copies leave the recorder's vectors untouched. Keys and shapes have to match those in
  // taken_arrays, so that callers see the same dict whichever way take is set.
  out["time"] = array_of(recording->time(), {rows});
  out["step"] = array_of(recording->steps(), {rows});
  out["states"] =
      array_of(recording->states(), {rows, agents, static_cast<py::ssize_t>(kStateFieldCount)});
  out["inputs"] =
      array_of(recording->inputs(), {rows, agents, static_cast<py::ssize_t>(kInputFieldCount)});
  out["diagnostics"] = array_of(recording->diagnostics(),
                                {rows, agents, static_cast<py::ssize_t>(kDiagnosticFieldCount)});
  return out;
}

}  // namespace

namespace velqo::bindings {

void def_field_names(py::module_& m) {
  // Made from the same field lists that define the columns, as tuples that Python cannot alter in
  // place. A name's position in the tuple is its index on the last axis of the recorded arrays.
  m.attr("STATE_FIELDS") = names(kStateFieldNames);
  m.attr("INPUT_FIELDS") = names(kInputFieldNames);
  m.attr("DIAGNOSTIC_FIELDS") = names(kDiagnosticFieldNames);
}

void def_recording_methods(py::class_<Simulation>& simulation) {
  simulation
      .def(
          "record",
          [](Simulation& sim, std::uint64_t every) {
            velqo::bindings::refuse_concurrent_use(sim);
            // With every = 10, rows are kept after steps 10, 20, 30 and so on. The parameter is
            // unsigned, so a negative number from Python is rejected before this body runs.
            sim.record(every);
          },
          py::arg("every") = 1,
          "Record from the next step on, natively: after every step whose count is a multiple "
          "of EVERY, each agent's state, input and diagnostics. Starts a new, empty recording; "
          "reset() empties it, and add_agent is refused until stop_recording(). Changes no "
          "result.")
      .def(
          "stop_recording",
          [](Simulation& sim) {
            velqo::bindings::refuse_concurrent_use(sim);
            // The rows are gone after this, so a caller who wants them has to fetch them with
            // recording() first.
            sim.stop_recording();
          },
          "Stop recording and drop the rows.")
      .def("recording", &recording_arrays, py::arg("take") = false,
           "The recording so far as a dict of new arrays: time (T,) [s], step (T,), "
           "states (T, N, 28) in the columns of STATE_FIELDS, inputs (T, N, 2) in those of "
           "INPUT_FIELDS, diagnostics (T, N, k) in those of DIAGNOSTIC_FIELDS. Row r holds the "
           "state after step step[r], and the input and diagnostics of that step. The arrays "
           "are copies, so the recording goes on whole; with take=True they are the recorded "
           "memory itself, handed over without a copy (half the peak memory), and the "
           "recording goes on from no rows. Raises ValueError when not recording.");
}

}  // namespace velqo::bindings
