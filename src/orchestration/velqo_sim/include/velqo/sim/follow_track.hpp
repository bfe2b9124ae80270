// A manoeuvre that drives round a closed track: pure pursuit of a point on the
// centre line (shifted sideways by a chosen offset) a look-ahead distance past
// the sample nearest the car, at a held speed. A pure function of state and
// time, like the rest of the manoeuvre library: it searches every sample for
// the nearest each call, so it keeps no memory between steps. Its angles go
// through the maths policy of the spec's mode, so portable maths drives alike
// on every processor.
#pragma once

#include "velqo/maths.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/sim/track_following.hpp"

namespace velqo::sim {

struct FollowTrackSpec {
  double target_speed = 3.0;    // [m/s] speed to hold
  double lateral_offset = 0.0;  // [m] of the followed line from the centre line, positive left
  double lookahead = 1.0;       // [m] > 0, along the centre line past the nearest sample
  double wheelbase = 0.32;      // [m] > 0, of the pursuit geometry (the default car's lf + lr)
  double speed_gain = 4.0;      // [1/s] proportional gain of the speed hold
  Maths maths = Maths::kCLibrary;
};

// Throws std::invalid_argument for a track of fewer than 3 samples or a spec
// out of range. The policy keeps its own copy of the centre line.
Policy follow_track(const TrackTable& track, const FollowTrackSpec& spec = FollowTrackSpec{});

}  // namespace velqo::sim
