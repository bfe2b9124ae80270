// Vertical loads on the four contact patches: at rest, and redistributed
// quasi-statically for given body accelerations (no suspension, no roll or
// pitch motion). Inline, pure, allocation-free; every formula keeps its written
// order, each operation rounded on its own, because the trajectory hash sees it.
#pragma once

#include <array>

#include "velqo/conventions.hpp"
#include "velqo/params.hpp"

namespace velqo {

struct WheelLoads {
  std::array<double, kWheelCount> fz{};  // [N] per tyre; never negative when built here
  double fz_front = 0.0;                 // [N] front axle load, after the axle clamp
  double fz_rear = 0.0;                  // [N] rear axle load, after the axle clamp
  double transfer_long = 0.0;            // [N] static front minus fz_front; positive rearwards
  double transfer_lat = 0.0;  // [N] half the sum of right minus left; positive rightwards
  bool wheel_lifted = false;  // a load clamp engaged; informational, nothing reads it
};

// Loads of the car at rest: each axle's share split evenly between its tyres.
inline WheelLoads static_loads(const VehicleParams& p) {
  const double weight = p.mass * kGravity;
  const double inv_wheelbase = 1.0 / (p.lf + p.lr);
  WheelLoads out;
  out.fz_front = weight * p.lr * inv_wheelbase;
  out.fz_rear = weight * p.lf * inv_wheelbase;
  out.fz[kFrontLeft] = 0.5 * out.fz_front;
  out.fz[kFrontRight] = 0.5 * out.fz_front;
  out.fz[kRearLeft] = 0.5 * out.fz_rear;
  out.fz[kRearRight] = 0.5 * out.fz_rear;
  return out;
}

// ax, ay [m/s^2]: body-axis accelerations of the external forces (x forward,
// y left), without rotating-frame terms. Positive ax unloads the front axle;
// positive ay moves load onto the right-hand tyres. Clamps compare strictly
// below zero, so a NaN passes through unclamped.
inline WheelLoads quasi_static_loads(const VehicleParams& p, double ax, double ay) {
  const double weight = p.mass * kGravity;
  const double inv_wheelbase = 1.0 / (p.lf + p.lr);
  // Same expressions as static_loads, so zero accelerations reproduce it bit for bit.
  const double static_front = weight * p.lr * inv_wheelbase;
  const double static_rear = weight * p.lf * inv_wheelbase;
  const double dfz_long = p.mass * ax * p.h_cog * inv_wheelbase;

  WheelLoads out;
  double fz_front = static_front - dfz_long;
  double fz_rear = static_rear + dfz_long;
  // An axle in the air hands the whole weight, not the sum, to the other.
  if (fz_front < 0.0) {
    fz_front = 0.0;
    fz_rear = weight;
    out.wheel_lifted = true;
  } else if (fz_rear < 0.0) {
    fz_rear = 0.0;
    fz_front = weight;
    out.wheel_lifted = true;
  }

  // Lateral transfer follows each axle's static share of the mass.
  const double mass_front = p.mass * p.lr * inv_wheelbase;
  const double mass_rear = p.mass * p.lf * inv_wheelbase;
  const double dfz_lat_front = mass_front * ay * p.h_cog / p.track_front;
  const double dfz_lat_rear = mass_rear * ay * p.h_cog / p.track_rear;

  double fz_fl = 0.5 * fz_front - dfz_lat_front;
  double fz_fr = 0.5 * fz_front + dfz_lat_front;
  double fz_rl = 0.5 * fz_rear - dfz_lat_rear;
  double fz_rr = 0.5 * fz_rear + dfz_lat_rear;
  if (fz_fl < 0.0) {
    fz_fl = 0.0;
    fz_fr = fz_front;
    out.wheel_lifted = true;
  } else if (fz_fr < 0.0) {
    fz_fr = 0.0;
    fz_fl = fz_front;
    out.wheel_lifted = true;
  }
  if (fz_rl < 0.0) {
    fz_rl = 0.0;
    fz_rr = fz_rear;
    out.wheel_lifted = true;
  } else if (fz_rr < 0.0) {
    fz_rr = 0.0;
    fz_rl = fz_rear;
    out.wheel_lifted = true;
  }

  out.fz = {fz_fl, fz_fr, fz_rl, fz_rr};
  out.fz_front = fz_front;
  out.fz_rear = fz_rear;
  out.transfer_long = static_front - fz_front;
  out.transfer_lat = 0.5 * ((fz_fr - fz_fl) + (fz_rr - fz_rl));
  return out;
}

}  // namespace velqo
