// velqo.follow_track: the track-following manoeuvre as a native policy.
#include <cstdint>
#include <string>

#include "bindings.hpp"
#include "velqo/sim/follow_track.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::sim;

namespace {

// The centre line of a track-like object (arrays x and y, at least 3
// samples) as a table of samples.
TrackTable centre_line(const py::object& track) {
  // Lists, integer arrays and strided arrays are converted to contiguous doubles, so the pointer
  // ranges below are valid for each of them. A track without the attribute raises Python's own
  // AttributeError.
  const auto column = [&](const char* name) {
    return py::array_t < double, py::array::c_style | py::array::forcecast > (track.attr(name));
  };
  const auto x = column("x"), y = column("y");
  if (x.ndim() != 1 || y.ndim() != 1 || x.size() != y.size() || x.size() < 3) {
    throw py::value_error("follow_track: track must have x and y arrays of one length, at least 3");
  }
  TrackTable table;
  // The samples are copied, so the policy does not depend on the Python arrays afterwards.
  table.x.assign(x.data(), x.data() + x.size());
  table.y.assign(y.data(), y.data() + y.size());
  // This works from x and y, so both columns must be filled before it.
  table.derive_segments();
  return table;
}

}  // namespace

namespace velqo::bindings {

void def_follow_track(py::module_& m) {
  m.def(
      "follow_track",
      [](const py::object& track, double target_speed, double lateral_offset, double lookahead,
         double wheelbase, double speed_gain, Maths maths) {
        // The members are set by position; a change in their order in FollowTrackSpec must be
        // repeated here.
        const FollowTrackSpec spec{target_speed, lateral_offset, lookahead,
                                   wheelbase,    speed_gain,     maths};
        try {
          // A py::value_error from centre_line is no std::invalid_argument, so it passes the
          // handler below unchanged.
          return NativePolicy{sim::follow_track(centre_line(track), spec)};
        } catch (const std::invalid_argument& error) {
          std::string message = error.what();
          const std::string prefix = "velqo_sim: ";
          // Only a prefix at the very start is cut: "velqo_sim: x" becomes "x", and a text that
          // holds it further on stays whole.
          if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
          throw py::value_error(message);
        }
      },
      py::arg("track"), py::arg("target_speed") = 3.0, py::arg("lateral_offset") = 0.0,
      py::arg("lookahead") = 1.0, py::arg("wheelbase") = 0.32, py::arg("speed_gain") = 4.0,
      py::arg("maths") = Maths::kCLibrary,
      "A native policy that drives round a closed track (velqo.load_track): pure pursuit of "
      "the point lookahead [m] along the centre line past the sample nearest the car, moved "
      "lateral_offset [m] to the left of it (negative: right), steering a bicycle of "
      "wheelbase [m], and a proportional speed hold at target_speed [m/s] with speed_gain "
      "[1/s]. Its angles are computed in the maths mode maths; it keeps no state between "
      "steps.");
}

}  // namespace velqo::bindings
