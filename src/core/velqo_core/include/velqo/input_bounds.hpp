// The range of commands a model acts on: what a command outside it is clipped
// to. Header-only; read from the parameters, nothing computed.
#pragma once

#include "velqo/params.hpp"
#include "velqo/state.hpp"

namespace velqo {

struct InputBounds {
  DriveInput low;   // [rad, m/s^2] (-steer_max, -decel_max)
  DriveInput high;  // [rad, m/s^2] (steer_max, accel_max)
};

inline InputBounds input_bounds(const VehicleParams& p) {
  return {DriveInput{-p.steer_max, -p.decel_max}, DriveInput{p.steer_max, p.accel_max}};
}

}  // namespace velqo
