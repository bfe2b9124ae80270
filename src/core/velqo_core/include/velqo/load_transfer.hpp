// Vertical loads on the four contact patches: at rest, and redistributed
// quasi-statically for given body accelerations (no suspension, no roll or
// pitch motion). Inline, pure, allocation-free; every formula keeps its written
// order, each operation rounded on its own, because the trajectory hash sees it.
#pragma once

#include <array>

#include "velqo/conventions.hpp"
#include "velqo/params.hpp"
#include "velqo/portable/lanes.hpp"

namespace velqo {

// Of any value type T of the tier formulas; WheelLoads for one car.
template <class T>
struct BasicWheelLoads {
  std::array<T, kWheelCount> fz{};  // [N] per tyre; never negative when built here
  T fz_front{};                     // [N] front axle load, after the axle clamp
  T fz_rear{};                      // [N] rear axle load, after the axle clamp
  T transfer_long{};                // [N] static front minus fz_front; positive rearwards
  T transfer_lat{};                 // [N] half the sum of right minus left; positive rightwards
  // A load clamp engaged; informational, nothing reads it.
  portable::detail::Mask<T> wheel_lifted{};
};

using WheelLoads = BasicWheelLoads<double>;

// Loads of the car at rest: each axle's share split evenly between its tyres.
// P: the parameters' number type (velqo/params.hpp).
template <class P>
BasicWheelLoads<P> static_loads(const BasicVehicleParams<P>& p) {
  const P weight = p.mass * kGravity;
  const P inv_wheelbase = 1.0 / (p.lf + p.lr);
  BasicWheelLoads<P> out;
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
// below zero, so a NaN passes through unclamped. T: double, lanes of
// velqo/portable/lanes.hpp, or a type carrying derivatives; a clamp is a
// select, so every lane gives the double's bits.
namespace kernels {

template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE BasicWheelLoads<T> quasi_static_loads(const BasicVehicleParams<P>& p,
                                                                   T ax, T ay) {
  using portable::detail::Mask;
  using portable::detail::mask_not;
  using portable::detail::select;
  using portable::detail::splat;
  using portable::detail::splat_param;
  const P weight = p.mass * kGravity;
  const P inv_wheelbase = 1.0 / (p.lf + p.lr);
  // Same expressions as static_loads, so zero accelerations reproduce it bit for bit.
  const P static_front = weight * p.lr * inv_wheelbase;
  const P static_rear = weight * p.lf * inv_wheelbase;
  const T dfz_long = p.mass * ax * p.h_cog * inv_wheelbase;

  // An axle (a tyre) in the air hands the whole weight (the axle's load), not
  // the sum, to the other. The first of a pair is checked first.
  const auto lift = [](T first, T second, T total, T* first_out, T* second_out) {
    const Mask<T> first_off = first < 0.0;
    const Mask<T> second_below = second < 0.0;
    const Mask<T> second_off = mask_not(first_off) & second_below;
    *first_out = select(first_off, splat<T>(0.0), select(second_off, total, first));
    *second_out = select(first_off, total, select(second_off, splat<T>(0.0), second));
    return first_off | second_off;
  };

  BasicWheelLoads<T> out;
  T fz_front;
  T fz_rear;
  const Mask<T> axle_lifted = lift(static_front - dfz_long, static_rear + dfz_long,
                                   splat_param<T>(weight), &fz_front, &fz_rear);

  // Lateral transfer follows each axle's static share of the mass.
  const P mass_front = p.mass * p.lr * inv_wheelbase;
  const P mass_rear = p.mass * p.lf * inv_wheelbase;
  const T dfz_lat_front = mass_front * ay * p.h_cog / p.track_front;
  const T dfz_lat_rear = mass_rear * ay * p.h_cog / p.track_rear;

  T fz_fl;
  T fz_fr;
  T fz_rl;
  T fz_rr;
  const Mask<T> front_lifted = lift(0.5 * fz_front - dfz_lat_front, 0.5 * fz_front + dfz_lat_front,
                                    fz_front, &fz_fl, &fz_fr);
  const Mask<T> rear_lifted =
      lift(0.5 * fz_rear - dfz_lat_rear, 0.5 * fz_rear + dfz_lat_rear, fz_rear, &fz_rl, &fz_rr);

  out.fz = {fz_fl, fz_fr, fz_rl, fz_rr};
  out.fz_front = fz_front;
  out.fz_rear = fz_rear;
  out.transfer_long = static_front - fz_front;
  out.transfer_lat = 0.5 * ((fz_fr - fz_fl) + (fz_rr - fz_rl));
  out.wheel_lifted = axle_lifted | front_lifted | rear_lifted;
  return out;
}

}  // namespace kernels

inline WheelLoads quasi_static_loads(const VehicleParams& p, double ax, double ay) {
  return kernels::quasi_static_loads<double>(p, ax, ay);
}

}  // namespace velqo
