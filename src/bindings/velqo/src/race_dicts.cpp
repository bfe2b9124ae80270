// RaceDicts: the per-agent dicts of RaceEnv's reset and step, built from the
// arrays of its CarTrackBatch in C++. PettingZoo asks for five dicts keyed by
// agent per step (observations, rewards, terminations, truncations, infos,
// each info a dict of its own); at a few dozen agents building them in
// Python cost twice the step of the cars. Every dict is new on each call, so a
// caller that keeps or changes one (SuperSuit writes into infos) changes
// nothing here: each car's info is copied from a private dict that is rebuilt
// only when its values change, and each outer dict from one of the agents'
// names.
//
// Which cars race (the agents) is derived from the batch once (cars placed
// and not held) and kept here from step to step; a RaceDicts built between
// steps from a batch restored from a pickle therefore starts where the
// original stood.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings.hpp"

namespace py = pybind11;

namespace {

// An engine array's view and its data, kept alive together.
template <typename T>
struct EngineArray {
  py::array view;
  T* data = nullptr;
  EngineArray() = default;
  EngineArray(const py::object& engine, const char* name)
      : view(engine.attr(name).cast<py::array>()), data(static_cast<T*>(view.mutable_data())) {}
};

// A car's info as last built, and the values it holds.
struct InfoOf {
  py::object dict;
  std::int64_t lap = -1, position = -1;
  bool collided = false;
  PyObject* lap_times = nullptr;  // the tuple it holds (compared by identity)
};

class RaceDicts {
 public:
  RaceDicts(const py::object& engine, const py::list& names);

  // The (N, 2) commands of actions when it is a dict with a float64 array of
  // shape (2,) for each agent, in the order of agents, zero for the other
  // cars; otherwise None (the caller's own checks then build them and name
  // what is wrong). Remembers the positions before the step either way.
  py::object commands(const py::object& actions);
  // The five dicts of the step just taken, for the agents before it; the
  // agents whose episode ended leave (agents() then is a new list). Appends a
  // newly completed lap's time to its car's tuple in lap_times. rank_bonus
  // None: the reward is the batch's; else the reward plus rank_bonus [m]
  // times the places gained.
  py::tuple results(const py::list& lap_times, const py::object& rank_bonus);
  // After a reset of every car: all race; (observations, infos).
  py::tuple reset_results(const py::list& lap_times);

  const py::list& agents() const { return agents_; }

 private:
  // The name of agent k (agents_ is the caller's to change).
  PyObject* name_of(std::size_t k) const {
    return names_[static_cast<std::size_t>(live_[k])].ptr();
  }
  void find_agents();
  void set_agents(std::vector<std::int64_t> rows);
  py::dict keyed() const;
  py::dict observations_of() const;
  py::dict ended_flags(const bool* flags, bool some) const;
  py::dict infos_of(const py::list& lap_times);
  py::object info_of(std::int64_t car, PyObject* times);
  void record_laps(const py::list& lap_times);

  std::size_t cars_ = 0, columns_ = 0;
  std::vector<py::object> names_;
  EngineArray<double> observations_, rewards_, last_lap_time_;
  EngineArray<bool> terminated_, truncated_, collided_, awaiting_reset_;
  EngineArray<std::int8_t> held_;
  EngineArray<std::int64_t> laps_, position_;
  std::vector<std::int64_t> live_;  // the agents' rows
  py::list agents_;                 // their names
  py::dict agent_keys_;             // {name: None} of the agents, copied per dict
  py::dict none_ended_;             // {name: False} of the agents
  std::vector<std::int64_t> positions_before_;
  std::vector<InfoOf> infos_;
  py::object double_type_;  // numpy's float64 descriptor
  py::str lap_key_, lap_time_key_, lap_times_key_, position_key_, collided_key_;
};

RaceDicts::RaceDicts(const py::object& engine, const py::list& names)
    : observations_(engine, "observations"),
      rewards_(engine, "rewards"),
      last_lap_time_(engine, "last_lap_time"),
      terminated_(engine, "terminated"),
      truncated_(engine, "truncated"),
      collided_(engine, "collided"),
      awaiting_reset_(engine, "awaiting_reset"),
      held_(engine, "held"),
      laps_(engine, "laps"),
      position_(engine, "position"),
      double_type_(py::dtype::of<double>()),
      lap_key_("lap"),
      lap_time_key_("lap_time"),
      lap_times_key_("lap_times"),
      position_key_("position"),
      collided_key_("collided") {
  cars_ = static_cast<std::size_t>(observations_.view.shape(0));
  columns_ = static_cast<std::size_t>(observations_.view.shape(1));
  if (py::len(names) != cars_) throw py::value_error("RaceDicts: one name per car");
  // The names' own objects: keys looked up by them match on identity.
  for (const py::handle name : names) names_.push_back(py::reinterpret_borrow<py::object>(name));
  positions_before_.assign(cars_, 0);
  infos_.resize(cars_);
  find_agents();
}

void RaceDicts::find_agents() {
  std::vector<std::int64_t> rows;
  for (std::size_t car = 0; car < cars_; ++car) {
    if (held_.data[car] == 0 && !awaiting_reset_.data[car]) {
      rows.push_back(static_cast<std::int64_t>(car));
    }
  }
  set_agents(std::move(rows));
}

void RaceDicts::set_agents(std::vector<std::int64_t> rows) {
  live_ = std::move(rows);
  agents_ = py::list(live_.size());
  agent_keys_ = py::dict();
  none_ended_ = py::dict();
  for (std::size_t k = 0; k < live_.size(); ++k) {
    const py::object& name = names_[static_cast<std::size_t>(live_[k])];
    agents_[k] = name;
    agent_keys_[name] = py::none();
    none_ended_[name] = py::bool_(false);
  }
}

// A new dict with the agents' names as keys (values None, to be replaced):
// a copy of one dict, with no growing as the keys go in.
py::dict RaceDicts::keyed() const {
  return py::reinterpret_steal<py::dict>(PyDict_Copy(agent_keys_.ptr()));
}

// Sets key's value in d, stealing the reference to value.
void set_stolen(PyObject* d, PyObject* key, PyObject* value) {
  if (value == nullptr) throw py::error_already_set();
  const int failed = PyDict_SetItem(d, key, value);
  Py_DECREF(value);
  if (failed != 0) throw py::error_already_set();
}

py::object RaceDicts::commands(const py::object& actions) {
  std::memcpy(positions_before_.data(), position_.data, cars_ * sizeof(std::int64_t));
  const std::size_t n = live_.size();
  if (!PyDict_CheckExact(actions.ptr())) return py::none();
  if (static_cast<std::size_t>(PyDict_Size(actions.ptr())) != n) return py::none();
  auto& api = py::detail::npy_api::get();
  py::array_t<double> commands({static_cast<py::ssize_t>(cars_), py::ssize_t{2}});
  double* out = commands.mutable_data();
  std::fill(out, out + 2 * cars_, 0.0);
  Py_ssize_t at = 0;
  PyObject *key = nullptr, *value = nullptr;
  for (std::size_t k = 0; k < n; ++k) {
    PyDict_Next(actions.ptr(), &at, &key, &value);
    PyObject* name = names_[static_cast<std::size_t>(live_[k])].ptr();
    if (key != name && !(PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0)) {
      PyErr_Clear();
      return py::none();
    }
    if (!api.PyArray_Check_(value)) return py::none();
    const auto* array = py::detail::array_proxy(value);
    // numpy's float64 descriptor is one object; an equivalent other one is rare.
    if (array->nd != 1 || array->dimensions[0] != 2 ||
        (array->descr != double_type_.ptr() &&
         !api.PyArray_EquivTypes_(array->descr, double_type_.ptr()))) {
      return py::none();
    }
    double* row = out + 2 * static_cast<std::size_t>(live_[k]);
    std::memcpy(&row[0], array->data, sizeof(double));
    std::memcpy(&row[1], array->data + array->strides[0], sizeof(double));
  }
  return std::move(commands);
}

py::dict RaceDicts::observations_of() const {
  const std::size_t n = live_.size();
  py::array_t<double> rows({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(columns_)});
  double* out = rows.mutable_data();
  for (std::size_t k = 0; k < n; ++k) {
    std::memcpy(out + k * columns_, observations_.data + live_[k] * columns_,
                columns_ * sizeof(double));
  }
  py::dict result = keyed();
  for (std::size_t k = 0; k < n; ++k) {
    // Row k of the new array, a view of it, as numpy's own indexing gives.
    set_stolen(result.ptr(), name_of(k),
               PySequence_GetItem(rows.ptr(), static_cast<Py_ssize_t>(k)));
  }
  return result;
}

py::object RaceDicts::info_of(std::int64_t car, PyObject* times) {
  InfoOf& held = infos_[static_cast<std::size_t>(car)];
  const std::int64_t lap = laps_.data[car], position = position_.data[car];
  const bool collided = collided_.data[car];
  if (!held.dict || held.lap != lap || held.position != position || held.collided != collided ||
      held.lap_times != times) {
    const Py_ssize_t count = PyTuple_Size(times);
    if (count < 0) throw py::error_already_set();
    py::dict info;
    set_stolen(info.ptr(), lap_key_.ptr(), PyLong_FromLongLong(lap));
    PyObject* last = count > 0 ? PyTuple_GET_ITEM(times, count - 1) : Py_None;
    Py_INCREF(last);
    set_stolen(info.ptr(), lap_time_key_.ptr(), last);
    Py_INCREF(times);
    set_stolen(info.ptr(), lap_times_key_.ptr(), times);
    set_stolen(info.ptr(), position_key_.ptr(), PyLong_FromLongLong(position));
    set_stolen(info.ptr(), collided_key_.ptr(), PyBool_FromLong(collided ? 1 : 0));
    held = InfoOf{std::move(info), lap, position, collided, times};
  }
  return py::reinterpret_steal<py::object>(PyDict_Copy(held.dict.ptr()));
}

py::dict RaceDicts::infos_of(const py::list& lap_times) {
  py::dict result = keyed();
  for (std::size_t k = 0; k < live_.size(); ++k) {
    const std::int64_t car = live_[k];
    PyObject* times = PyList_GetItem(lap_times.ptr(), static_cast<Py_ssize_t>(car));
    if (times == nullptr || !PyTuple_Check(times)) {
      PyErr_Clear();
      throw py::type_error("RaceDicts: lap_times must hold a tuple per car");
    }
    set_stolen(result.ptr(), name_of(k), info_of(car, times).release().ptr());
  }
  return result;
}

// A car's laps change only while it races; each newly completed lap adds its
// time to the car's tuple (one per lap: a lap takes many steps).
void RaceDicts::record_laps(const py::list& lap_times) {
  if (static_cast<std::size_t>(py::len(lap_times)) != cars_) {
    throw py::value_error("RaceDicts: lap_times must hold a tuple per car");
  }
  for (const std::int64_t car : live_) {
    PyObject* times = PyList_GET_ITEM(lap_times.ptr(), car);
    const Py_ssize_t count = PyTuple_Check(times) ? PyTuple_GET_SIZE(times) : -1;
    if (count < 0) throw py::type_error("RaceDicts: lap_times must hold a tuple per car");
    if (count == laps_.data[car]) continue;
    py::tuple longer(count + 1);
    for (Py_ssize_t i = 0; i < count; ++i) longer[i] = PyTuple_GET_ITEM(times, i);
    longer[count] = py::float_(last_lap_time_.data[car]);
    lap_times[static_cast<std::size_t>(car)] = longer;
  }
}

py::dict RaceDicts::ended_flags(const bool* flags, bool some) const {
  auto result = py::reinterpret_steal<py::dict>(PyDict_Copy(none_ended_.ptr()));
  if (!some) return result;
  for (std::size_t k = 0; k < live_.size(); ++k) {
    if (flags[live_[k]]) set_stolen(result.ptr(), name_of(k), PyBool_FromLong(1));
  }
  return result;
}

py::tuple RaceDicts::results(const py::list& lap_times, const py::object& rank_bonus) {
  const std::size_t n = live_.size();
  const bool rank = !rank_bonus.is_none();
  const double bonus = rank ? rank_bonus.cast<double>() : 0.0;
  py::dict observations = observations_of();
  py::dict rewards = keyed();
  bool some_terminated = false, some_truncated = false;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t car = live_[k];
    double reward = rewards_.data[car];
    if (rank) {
      // As numpy evaluates it: the places gained as a float, times the bonus, added.
      reward = reward + bonus * static_cast<double>(positions_before_[car] - position_.data[car]);
    }
    set_stolen(rewards.ptr(), name_of(k), PyFloat_FromDouble(reward));
    some_terminated = some_terminated || terminated_.data[car];
    some_truncated = some_truncated || truncated_.data[car];
  }
  // Most steps end no episode: the flags are then a copy of all False.
  py::dict terminations = ended_flags(terminated_.data, some_terminated);
  py::dict truncations = ended_flags(truncated_.data, some_truncated);
  const bool some_ended = some_terminated || some_truncated;
  record_laps(lap_times);
  py::dict infos = infos_of(lap_times);
  if (some_ended) {
    std::vector<std::int64_t> still;
    for (const std::int64_t car : live_) {
      if (!(terminated_.data[car] || truncated_.data[car])) still.push_back(car);
    }
    set_agents(std::move(still));
  }
  return py::make_tuple(observations, rewards, terminations, truncations, infos);
}

py::tuple RaceDicts::reset_results(const py::list& lap_times) {
  find_agents();
  return py::make_tuple(observations_of(), infos_of(lap_times));
}

}  // namespace

namespace velqo::bindings {

void def_race_dicts(py::module_& m) {
  py::class_<RaceDicts>(
      m, "RaceDicts",
      "The per-agent dicts of velqo.envs.RaceEnv, built natively from its CarTrackBatch's "
      "arrays (engine) for the cars named names; every dict is new on each call.")
      .def(py::init<const py::object&, const py::list&>(), py::arg("engine"), py::arg("names"))
      .def("commands", &RaceDicts::commands, py::arg("actions"),
           "The (N, 2) commands of actions, a dict of float64 arrays of shape (2,) in the "
           "order of agents (zero for the other cars), or None for any other actions; "
           "remembers the positions before the step.")
      .def("results", &RaceDicts::results, py::arg("lap_times"), py::arg("rank_bonus"),
           "(observations, rewards, terminations, truncations, infos) of the step just taken "
           "for the agents before it; the agents that ended leave.")
      .def("reset_results", &RaceDicts::reset_results, py::arg("lap_times"),
           "(observations, infos) after a reset of every car, all of which then race.")
      .def_property_readonly("agents", &RaceDicts::agents,
                             "The names of the cars racing, in order (a new list when it "
                             "changes).");
}

}  // namespace velqo::bindings
