// The per-wheel maths of the portable double-track step, the four wheels as
// lanes: four lanes in one AVX2 register where the processor has it, two
// SSE2 or NEON registers of two lanes elsewhere. Each lane performs the
// per-wheel formulas' operations in their order with the lane routines of
// velqo/maths.hpp instantiated with lanes, so every wheel's bits are those of
// the scalar step.
// Arrays are indexed by WheelIndex. Private to the core.
#pragma once

#include <array>

#include "velqo/revision.hpp"

namespace velqo::internal {

using WheelArray = std::array<double, 4>;

// The one table of what each wheel reads from the parameters alone, built
// once per model: the scalar step reads it wheel by wheel, the wheel lanes
// four at a time. P: the parameters' number type (velqo/params.hpp); the
// wheel lanes read doubles.
template <class P>
struct BasicWheelConstants {
  using Wheels = std::array<P, 4>;
  P v_eps;              // [m/s] the slip-angle speed floor, positive
  Revision revision;    // the slip angle's formula
  P v_floor;            // [m/s] R2's floor of the speed of travel
  Wheels offset_x;      // [m] contact patch from the CoG, body frame
  Wheels offset_y;      // [m]
  Wheels relax_length;  // [m] of the wheel's axle
  // The MF-lite tyre of the wheel's axle, built for the static load of one
  // tyre (velqo/tyre.hpp).
  Wheels b;
  Wheels c;
  Wheels e;
  Wheels exponent;    // [-] 1 - k_mu
  Wheels long_scale;  // mu_x0 * pow(fz_nom, k_mu)
  Wheels lat_scale;   // mu_y0 * pow(fz_nom, k_mu)
  Wheels fz_nom;      // [N]
  P c_kappa;          // [N per unit slip] at the nominal load
};

using WheelConstants = BasicWheelConstants<double>;

// The slip kinematics of one derivative evaluation.
struct WheelSlipIn {
  double vx;       // [m/s] body velocity
  double vy;       // [m/s]
  double r;        // [rad/s] yaw rate
  double delta;    // [rad] road-wheel angle, front wheels only
  WheelArray lag;  // [rad] lagged slip angles
};

struct WheelSlipOut {
  WheelArray vxw;      // [m/s] wheel centre, body x
  WheelArray vx_safe;  // [m/s] signed, magnitude at least v_eps
  WheelArray alpha;    // [rad] kinematic slip angle
  WheelArray shape;    // [-] MF shape value at the lagged slip angle
};

// One tyre's load terms per wheel, at the loads fz [N].
struct WheelLoadOut {
  WheelArray fx_max;
  WheelArray fy_max;
  WheelArray c_kappa;
};

// The friction ellipses of the four wheels (kernels::friction_ellipse).
struct WheelEllipseIn {
  WheelArray fx;      // [N] demands
  WheelArray fy;      // [N]
  WheelArray fx_max;  // [N] peaks
  WheelArray fy_max;  // [N]
};

struct WheelEllipseOut {
  WheelArray fx;  // [N] delivered
  WheelArray fy;  // [N]
  std::array<bool, 4> saturated;
};

// The kernels of one width.
struct WheelLaneKernels {
  void (*slip)(const WheelConstants& k, const WheelSlipIn& in, WheelSlipOut* out);
  void (*load)(const WheelConstants& k, const WheelArray& fz, WheelLoadOut* out);
  void (*ellipse)(const WheelEllipseIn& in, WheelEllipseOut* out);
};

// The widest kernels the processor runs, and the two-lane ones every
// processor has.
const WheelLaneKernels& wheel_lane_kernels();
const WheelLaneKernels& wheel_lane_kernels_two_lanes();

}  // namespace velqo::internal
