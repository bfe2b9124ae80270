// Wheel and axle numbering shared by every per-wheel and per-axle array of the
// core, and gravity.
// ISO 8855 axes: x forward, y left, z up; yaw positive counter-clockwise.
#pragma once

#include <cstddef>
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

// Used directly as the index of every per-axle array.
enum AxleIndex : std::uint32_t {
  kFrontAxle = 0,
  kRearAxle = 1,
  kAxleCount = 2,  // array length
};

// The axle a wheel belongs to, the wheels of an axle, and the side of a wheel.
constexpr AxleIndex axle_of(std::size_t wheel) {
  return wheel < kRearLeft ? kFrontAxle : kRearAxle;
}
constexpr WheelIndex left_wheel(AxleIndex axle) {
  return axle == kFrontAxle ? kFrontLeft : kRearLeft;
}
constexpr WheelIndex right_wheel(AxleIndex axle) {
  return axle == kFrontAxle ? kFrontRight : kRearRight;
}
constexpr bool is_left(std::size_t wheel) { return wheel == kFrontLeft || wheel == kRearLeft; }

}  // namespace velqo
