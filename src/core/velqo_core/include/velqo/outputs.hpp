// The diagnostics whose Jacobians VehicleModel::linearize_outputs_many gives
// beside A and B (docs/derivatives.md): each a few rows, read from the
// step's end as its diagnostics report them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velqo {

enum class Output {
  kAx,             // [m/s^2] longitudinal specific force (StepDiagnostics::ax)
  kAy,             // [m/s^2] lateral specific force
  kBeta,           // [rad] sideslip angle of the end state, atan2(vel_body.y, vel_body.x)
  kSlipAngles,     // [rad] L1: front, rear axle; L2: per wheel (FL, FR, RL, RR)
  kLateralForces,  // [N] as the slip angles
  kFrictionUse,    // [-] L1: |fy| / fy_max of the front, then the rear axle
  kWheelSpeeds,    // [rad/s] L2: the omega_w the step writes, per wheel
};

// The names the bindings take, in the order of Output.
inline constexpr std::array<const char*, 7> kOutputNames = {
    "ax", "ay", "beta", "slip_angles", "lateral_forces", "friction_use", "wheel_speeds"};

enum class Tier : std::int32_t;

// The rows output gives for tier; 0 when the tier has no such output.
std::size_t output_width(Tier tier, Output output);

// The outputs asked for, in order, and where their rows go: c holds rows x
// n, d rows x 2, rows the sum of their widths.
struct OutputRows {
  const Output* outputs = nullptr;
  std::size_t count = 0;
  double* c = nullptr;
  double* d = nullptr;
};

}  // namespace velqo
