// Wheel numbering shared by every per-wheel array of the core, and gravity.
// ISO 8855 axes: x forward, y left, z up; yaw positive counter-clockwise.
#pragma once

#include <cstdint>

namespace velqo {

// [m/s^2] standard gravity: the one gravity constant of every tier.
inline constexpr double kGravity = 9.80665;

// Used directly as the index of every per-wheel array.
enum WheelIndex : std::uint32_t {
  kFrontLeft = 0,
  kFrontRight = 1,
  kRearLeft = 2,
  kRearRight = 3,
  kWheelCount = 4,  // array length
};

}  // namespace velqo
