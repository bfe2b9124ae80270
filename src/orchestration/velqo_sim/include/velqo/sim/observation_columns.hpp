// The columns of a car's observation row on a track, defined once: each row
// of kObservationColumns names a column, gives its unit, the bound it is
// clipped to and how its value is read from the car. After them come the
// look-ahead columns, the centre line's curvature at each look-ahead distance.
// follow() writes the row from this table, the environments take their
// spaces' bounds and column names from it: adding a column is adding a row.
// Constant, header-only tables and pure functions; nothing allocates but the
// functions returning vectors.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "velqo/params.hpp"
#include "velqo/sim/floored_mod.hpp"
#include "velqo/state_columns.hpp"

namespace velqo::sim {

struct TrackTable;

// What a column is read from: the car's state and where follow() found it.
struct CarOnTrack {
  const double* state;    // the car's row of 28 doubles, columns as kStateFieldNames
  double lateral_offset;  // [m] from the centre line, positive left
  double centre_heading;  // [rad] the centre line's heading at the car's segment
};

// What the columns' bounds follow from.
struct ObservationScales {
  double v_max = 0.0;              // [m/s] the car's speed limit
  double steer_max = 0.0;          // [rad] its largest road-wheel angle
  double half_width_max = 0.0;     // [m] half the track's largest width
  double curvature_max = 0.0;      // [1/m] the track's largest curvature in magnitude
  double extent = 0.0;             // [m] the track's bounding box diagonal, its width included
  double dt = 0.0;                 // [s] of one substep
  double substeps_per_action = 1;  // control_period, as a double
};

struct ObservationColumn {
  const char* name;
  const char* unit;
  double (*bound)(const ObservationScales&);  // the column is clipped to [-bound, bound]
  double (*value)(const CarOnTrack&);
};

// [rad/s] beyond any yaw rate a tier reaches on a track.
inline constexpr double kYawRateBound = 20.0;
inline constexpr double kObservationPi = 3.141592653589793;

// Speeds are bounded by twice v_max: a car may overshoot its limit briefly.
// A car that left the track in an action is at most that far out: half the
// widest width plus two actions' worth of travel at twice v_max.
inline constexpr ObservationColumn kObservationColumns[] = {
    {"vx", "m/s", [](const ObservationScales& s) { return 2.0 * s.v_max; },
     [](const CarOnTrack& car) { return car.state[state_column::kVelBodyX]; }},
    {"vy", "m/s", [](const ObservationScales& s) { return 2.0 * s.v_max; },
     [](const CarOnTrack& car) { return car.state[state_column::kVelBodyY]; }},
    {"yaw_rate", "rad/s", [](const ObservationScales&) { return kYawRateBound; },
     [](const CarOnTrack& car) { return car.state[state_column::kYawRate]; }},
    {"steer", "rad", [](const ObservationScales& s) { return s.steer_max; },
     [](const CarOnTrack& car) { return car.state[state_column::kSteer]; }},
    {"lateral_offset", "m",
     [](const ObservationScales& s) {
       const double speed = 2.0 * s.v_max;
       return s.half_width_max + 2.0 * speed * s.dt * s.substeps_per_action;
     },
     [](const CarOnTrack& car) { return car.lateral_offset; }},
    // The heading minus the centre line's, in [-pi, pi).
    {"heading_error", "rad", [](const ObservationScales&) { return kObservationPi; },
     [](const CarOnTrack& car) {
       return floored_mod((car.state[state_column::kYaw] - car.centre_heading) + kObservationPi,
                          2.0 * kObservationPi) -
              kObservationPi;
     }},
};
inline constexpr std::size_t kObservationColumnCount =
    sizeof(kObservationColumns) / sizeof(kObservationColumns[0]);

// The look-ahead columns: "curvature_ahead_<d>" [1/m], the centre line's
// curvature d metres ahead of the car (positive left), one per distance.
inline constexpr const char* kLookaheadColumnPrefix = "curvature_ahead_";
inline constexpr const char* kLookaheadColumnUnit = "1/m";

// The opponent columns, per opponent j (the j-th nearest other car, by the
// distance between reference points): "opponent_<j>_<name>", its position
// and velocity relative to the observing car in the observing car's frame
// (x forward, y left), and whether it exists; all zero where fewer cars
// race. Written by CarTrackBatch, which alone sees every car.
struct OpponentSeen {
  double dx = 0.0, dy = 0.0;    // [m]
  double dvx = 0.0, dvy = 0.0;  // [m/s]
  double present = 0.0;         // 1 for a car, 0 for none
};
struct OpponentColumn {
  const char* name;
  const char* unit;
  double (*bound)(const ObservationScales&);  // clipped to [low, bound]
  bool non_negative;                          // low is 0, not -bound
  double (*value)(const OpponentSeen&);
};
// Two cars are at most the track's extent apart, and each is at most twice
// v_max fast.
inline constexpr OpponentColumn kOpponentColumns[] = {
    {"dx", "m", [](const ObservationScales& s) { return s.extent; }, false,
     [](const OpponentSeen& o) { return o.dx; }},
    {"dy", "m", [](const ObservationScales& s) { return s.extent; }, false,
     [](const OpponentSeen& o) { return o.dy; }},
    {"dvx", "m/s", [](const ObservationScales& s) { return 4.0 * s.v_max; }, false,
     [](const OpponentSeen& o) { return o.dvx; }},
    {"dvy", "m/s", [](const ObservationScales& s) { return 4.0 * s.v_max; }, false,
     [](const OpponentSeen& o) { return o.dvy; }},
    {"present", "-", [](const ObservationScales&) { return 1.0; }, true,
     [](const OpponentSeen& o) { return o.present; }},
};
inline constexpr std::size_t kOpponentColumnCount =
    sizeof(kOpponentColumns) / sizeof(kOpponentColumns[0]);
inline constexpr const char* kOpponentColumnPrefix = "opponent_";

// The scales of a car of params on track, acting every substeps_per_action
// substeps of dt.
ObservationScales observation_scales(const VehicleParams& params, const TrackTable& track,
                                     double dt, std::size_t substeps_per_action);

// The columns' bounds, the table's then one per look-ahead distance, then the
// opponent table's per opponent: high is each bound, low its negative (0 for
// a non-negative column).
struct ObservationBounds {
  std::vector<double> low, high;
};
ObservationBounds observation_bounds(const ObservationScales& scales, std::size_t lookaheads,
                                     std::size_t opponents = 0);

// The names of the columns, the table's then "curvature_ahead_<d>" for each
// look-ahead distance d [m], written as printf's %g writes it (in any locale),
// then "opponent_<j>_<name>" for each opponent j from 0.
std::vector<std::string> observation_field_names(const std::vector<double>& lookahead,
                                                 std::size_t opponents = 0);

}  // namespace velqo::sim
