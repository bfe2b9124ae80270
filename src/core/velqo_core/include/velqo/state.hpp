// The state, input and diagnostics records shared by every fidelity tier.
// Plain, trivially copyable structs: copying a state is a memory copy.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "velqo/conventions.hpp"
#include "velqo/vectors.hpp"

namespace velqo {

// One state for every tier, so a controller moves between tiers unchanged.
struct VehicleState {
  Vec3 pos;                                   // [m] world position of the CoG
  double yaw = 0.0;                           // [rad] heading, CCW positive
  double pitch = 0.0;                         // [rad] no current tier writes it
  double roll = 0.0;                          // [rad] no current tier writes it
  Vec3 vel_body;                              // [m/s] body frame: x forward, y left, z up
  Vec3 rates;                                 // [rad/s] body roll (x), pitch (y), yaw (z) rate
  std::array<double, kWheelCount> omega_w{};  // [rad/s] wheel speeds; written by L2 and above
  double steer = 0.0;                         // [rad] achieved road-wheel angle, positive left
  double steer_rate = 0.0;  // [rad/s] achieved-angle rate; set by L2 and above, 0 below
  double soc = 1.0;         // [-] state of charge in [0, 1]
  double pack_v = 11.1;     // [V] pack terminal voltage
  std::array<double, kWheelCount> Fz{};         // [N] vertical tyre loads; written by L2 and above
  std::array<double, kWheelCount> alpha_lag{};  // [rad] lagged slip angles; written by L2 and above

  double yaw_rate() const { return rates.z; }
  double& yaw_rate() { return rates.z; }
  double vx() const { return vel_body.x; }
  double vy() const { return vel_body.y; }
  // Planar speed [m/s]; ignores vel_body.z.
  double speed() const { return vel_body.xy().norm(); }
  // Body slip angle [rad], positive when the velocity points left of the
  // heading. No low-speed guard: 0 at rest, near +-pi when reversing.
  double sideslip() const { return std::atan2(vel_body.y, vel_body.x); }
};

// A state is this many doubles and nothing else, in declaration order: the
// trajectory hash folds it as that array. A field of another type, or a new
// double, changes this count and every reference hash.
inline constexpr std::size_t kStateDoubleCount = 28;
static_assert(std::is_standard_layout_v<VehicleState> &&
                  sizeof(VehicleState) == kStateDoubleCount * sizeof(double),
              "VehicleState must stay kStateDoubleCount doubles without padding");

// The command of one step, as asked for, before any actuator or limit.
struct DriveInput {
  double steer_cmd = 0.0;  // [rad] commanded road-wheel angle, positive left
  double accel_cmd = 0.0;  // [m/s^2] longitudinal demand; negative brakes
};

// Optional per-step record of why the car did what it did. Tiers reset it to
// NaN first, so a quantity a tier cannot represent reads NaN, never zero.
struct StepDiagnostics {
  std::array<double, kWheelCount> alpha{};         // [rad] per-wheel slip angle
  std::array<double, kWheelCount> kappa{};         // [-] per-wheel slip ratio
  std::array<double, kWheelCount> fx{};            // [N] per-wheel longitudinal force
  std::array<double, kWheelCount> fy{};            // [N] per-wheel lateral force
  std::array<double, kWheelCount> fz{};            // [N] per-wheel vertical load
  std::array<bool, kWheelCount> tyre_saturated{};  // demand cut back to the friction limit
  double alpha_front = 0.0;                        // [rad] front axle slip angle
  double alpha_rear = 0.0;                         // [rad] rear axle slip angle
  double fy_front = 0.0;                           // [N] front axle lateral force
  double fy_rear = 0.0;                            // [N] rear axle lateral force
  double fz_front = 0.0;                           // [N] front axle vertical load
  double fz_rear = 0.0;                            // [N] rear axle vertical load
  double ax = 0.0;                                 // [m/s^2] longitudinal specific force
  double ay = 0.0;                                 // [m/s^2] lateral specific force
  double load_transfer_long = 0.0;                 // [N]
  double load_transfer_lat = 0.0;                  // [N]
  double drive_torque = 0.0;                       // [N m] delivered by the ESC; negative braking
  double pack_current = 0.0;                       // [A] positive discharging
  bool steer_saturated = false;                    // steer command clipped to +-steer_max
  bool accel_saturated = false;  // accel command clipped to [-decel_max, accel_max]
  bool speed_saturated = false;  // the speed limit cut the acceleration
  bool esc_saturated = false;    // ESC curve, current or regen limit clipped the torque
  std::int32_t tier = 0;         // numeric Tier of the producing model
};

}  // namespace velqo
