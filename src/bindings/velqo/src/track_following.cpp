// TrackFollower: the per-car bookkeeping of cars following a closed track
// (velqo/sim/track_following.hpp) with its per-car arrays, which Python reads
// and writes as numpy views. The environments of velqo.envs call it once per
// action after the array step.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/sim/track_following.hpp"
#include "velqo/state_fields.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::sim;

namespace {

class TrackFollower {
 public:
  TrackFollower(std::size_t cars, TrackTable table, FollowRules rules)
      : table_(std::move(table)),
        rules_(std::move(rules)),
        segment_(cars),
        arc_length_(cars),
        last_progress_(cars),
        episode_steps_(cars),
        observations_(cars * observation_size(rules_)),
        rewards_(cars),
        terminated_(new bool[cars]()),
        truncated_(new bool[cars]()),
        cars_(cars) {}

  std::size_t cars() const { return cars_; }
  std::size_t columns() const { return observation_size(rules_); }

  void follow_rows(const double* states) {
    follow(table_, rules_, states, cars_,
           {segment_.data(), arc_length_.data(), last_progress_.data(), episode_steps_.data(),
            observations_.data(), rewards_.data(), terminated_.get(), truncated_.get()});
  }

  std::int64_t* segment() { return segment_.data(); }
  double* arc_length() { return arc_length_.data(); }
  double* last_progress() { return last_progress_.data(); }
  std::int64_t* episode_steps() { return episode_steps_.data(); }
  double* observations() { return observations_.data(); }
  double* rewards() { return rewards_.data(); }
  bool* terminated() { return terminated_.get(); }
  bool* truncated() { return truncated_.get(); }

 private:
  TrackTable table_;
  FollowRules rules_;
  std::vector<std::int64_t> segment_;
  std::vector<double> arc_length_;
  std::vector<double> last_progress_;
  std::vector<std::int64_t> episode_steps_;
  std::vector<double> observations_;
  std::vector<double> rewards_;
  std::unique_ptr<bool[]> terminated_;
  std::unique_ptr<bool[]> truncated_;
  std::size_t cars_;
};

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::vector<double> doubles(const Doubles& values, const char* name, py::ssize_t length) {
  if (values.ndim() != 1 || (length >= 0 && values.shape(0) != length)) {
    throw py::value_error(std::string("TrackFollower(): ") + name +
                          " must be a 1-D array of shape (" +
                          (length >= 0 ? std::to_string(length) : std::string("M")) + ",)");
  }
  return std::vector<double>(values.data(), values.data() + values.shape(0));
}

std::unique_ptr<TrackFollower> make_follower(
    std::size_t cars, const Doubles& x, const Doubles& y, const Doubles& heading,
    const Doubles& curvature, const Doubles& width, const Doubles& seg_dx, const Doubles& seg_dy,
    const Doubles& seg_len2, const Doubles& s_start, double length, double spacing,
    const Doubles& lookahead, const Doubles& obs_low, const Doubles& obs_high, int window,
    double off_track_penalty, std::int64_t max_episode_steps) {
  TrackTable t;
  t.x = doubles(x, "x", -1);
  const auto m = static_cast<py::ssize_t>(t.x.size());
  if (m < 2) throw py::value_error("TrackFollower(): a track needs at least 2 samples");
  t.y = doubles(y, "y", m);
  t.heading = doubles(heading, "heading", m);
  t.curvature = doubles(curvature, "curvature", m);
  t.width = doubles(width, "width", m);
  t.seg_dx = doubles(seg_dx, "seg_dx", m);
  t.seg_dy = doubles(seg_dy, "seg_dy", m);
  t.seg_len2 = doubles(seg_len2, "seg_len2", m);
  t.s_start = doubles(s_start, "s_start", m);
  if (!(length > 0.0 && spacing > 0.0)) {
    throw py::value_error("TrackFollower(): length and spacing must be positive");
  }
  t.length = length;
  t.spacing = spacing;
  t.derive_reciprocals();
  FollowRules r;
  r.lookahead = doubles(lookahead, "lookahead", -1);
  const auto columns = static_cast<py::ssize_t>(6 + r.lookahead.size());
  r.obs_low = doubles(obs_low, "obs_low", columns);
  r.obs_high = doubles(obs_high, "obs_high", columns);
  if (window < 0 || window >= m) {
    throw py::value_error("TrackFollower(): window must be between 0 and the samples");
  }
  r.window = window;
  r.off_track_penalty = off_track_penalty;
  r.max_episode_steps = max_episode_steps;
  return std::make_unique<TrackFollower>(cars, std::move(t), std::move(r));
}

// A view of one of the follower's arrays; the follower stays alive while the
// view does (its base).
template <typename T>
py::array view(py::handle owner, T* data, std::vector<py::ssize_t> shape) {
  return py::array_t<T>(shape, data, owner);
}

}  // namespace

namespace velqo::bindings {

void def_track_following(py::module_& m) {
  py::class_<TrackFollower>(
      m, "TrackFollower",
      "The per-car bookkeeping of cars following a closed track, one call per action: "
      "projection onto the centre line near the predicted segment, progress, leaving the "
      "track, truncation and the observation row. Its per-car arrays are numpy views that "
      "Python reads and writes (reset rows write them). Built by velqo.envs from a "
      "velqo.Track.")
      .def(py::init(&make_follower), py::arg("cars"), py::arg("x"), py::arg("y"),
           py::arg("heading"), py::arg("curvature"), py::arg("width"), py::arg("seg_dx"),
           py::arg("seg_dy"), py::arg("seg_len2"), py::arg("s_start"), py::arg("length"),
           py::arg("spacing"), py::arg("lookahead"), py::arg("obs_low"), py::arg("obs_high"),
           py::arg("window"), py::arg("off_track_penalty"), py::arg("max_episode_steps"))
      .def(
          "follow",
          [](TrackFollower& self, const py::handle& states) {
            const auto rows = py::array_t<double>::ensure(states);
            const int flags = rows ? rows.flags() : 0;
            if (!rows || rows.ndim() != 2 ||
                rows.shape(0) != static_cast<py::ssize_t>(self.cars()) ||
                rows.shape(1) != static_cast<py::ssize_t>(kStateFieldCount) ||
                (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) == 0 ||
                !py::isinstance<py::array_t<double>>(states)) {
              throw py::value_error(
                  "follow(): states must be a C-contiguous float64 array of "
                  "shape (" +
                  std::to_string(self.cars()) + ", 28)");
            }
            const double* data = rows.data();
            py::gil_scoped_release no_gil;
            self.follow_rows(data);
          },
          py::arg("states"),
          "Bookkeeping of one action for every car, from the rows of states just stepped.")
      .def_property_readonly(
          "segment",
          [](py::object self) {
            auto& f = self.cast<TrackFollower&>();
            return view(self, f.segment(), {static_cast<py::ssize_t>(f.cars())});
          },
          "(N,) int64: the segment each car was last found on")
      .def_property_readonly(
          "arc_length",
          [](py::object self) {
            auto& f = self.cast<TrackFollower&>();
            return view(self, f.arc_length(), {static_cast<py::ssize_t>(f.cars())});
          },
          "(N,) float64 [m]: each car's arc length along the centre line")
      .def_property_readonly(
          "last_progress",
          [](py::object self) {
            auto& f = self.cast<TrackFollower&>();
            return view(self, f.last_progress(), {static_cast<py::ssize_t>(f.cars())});
          },
          "(N,) float64 [m]: each car's progress in its last action")
      .def_property_readonly(
          "episode_steps",
          [](py::object self) {
            auto& f = self.cast<TrackFollower&>();
            return view(self, f.episode_steps(), {static_cast<py::ssize_t>(f.cars())});
          },
          "(N,) int64: actions taken in each car's episode")
      .def_property_readonly(
          "observations",
          [](py::object self) {
            auto& f = self.cast<TrackFollower&>();
            return view(
                self, f.observations(),
                {static_cast<py::ssize_t>(f.cars()), static_cast<py::ssize_t>(f.columns())});
          },
          "(N, D) float64: each car's observation row")
      .def_property_readonly(
          "rewards",
          [](py::object self) {
            auto& f = self.cast<TrackFollower&>();
            return view(self, f.rewards(), {static_cast<py::ssize_t>(f.cars())});
          },
          "(N,) float64: each car's reward for its last action")
      .def_property_readonly(
          "terminated",
          [](py::object self) {
            auto& f = self.cast<TrackFollower&>();
            return view(self, f.terminated(), {static_cast<py::ssize_t>(f.cars())});
          },
          "(N,) bool: the car left the track in its last action")
      .def_property_readonly(
          "truncated",
          [](py::object self) {
            auto& f = self.cast<TrackFollower&>();
            return view(self, f.truncated(), {static_cast<py::ssize_t>(f.cars())});
          },
          "(N,) bool: the car's episode reached its length on the track");
}

}  // namespace velqo::bindings
