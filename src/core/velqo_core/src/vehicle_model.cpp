#include "velqo/vehicle_model.hpp"

#include <limits>
#include <stdexcept>

#include "models_internal.hpp"

namespace velqo {
namespace {

// Null for a tier that can be built, otherwise the refusal text.
const char* tier_availability(Tier tier) {
  switch (tier) {
    case Tier::L0_Kinematic:
    case Tier::L1_Bicycle:
    case Tier::L2_DoubleTrack:
      return nullptr;
    case Tier::L3_Extended:
      return "Tier L3_Extended is not implemented yet (CORE-16, P4).";
  }
  return "Unknown tier.";
}

}  // namespace

std::unique_ptr<VehicleModel> VehicleModel::try_create(Tier tier, const VehicleParams& params,
                                                       Integrator integrator,
                                                       const char** reason) {
  if (reason != nullptr) *reason = nullptr;
  const char* refusal = tier_availability(tier);
  if (refusal == nullptr) refusal = validate(params);
  if (refusal != nullptr) {
    if (reason != nullptr) *reason = refusal;
    return nullptr;
  }
  switch (tier) {
    case Tier::L1_Bicycle: return internal::make_l1(params, integrator);
    case Tier::L2_DoubleTrack: return internal::make_l2(params, integrator);
    default: return internal::make_l0(params, integrator);
  }
}

std::unique_ptr<VehicleModel> VehicleModel::create(Tier tier, const VehicleParams& params,
                                                   Integrator integrator) {
  const char* reason = nullptr;
  std::unique_ptr<VehicleModel> model = try_create(tier, params, integrator, &reason);
  if (!model) {
    throw std::invalid_argument(reason != nullptr ? reason : "velqo: cannot create model");
  }
  return model;
}

namespace internal {

void reset_diagnostics(StepDiagnostics& d, Tier tier) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    d.alpha[i] = kNaN;
    d.kappa[i] = kNaN;
    d.fx[i] = kNaN;
    d.fy[i] = kNaN;
    d.fz[i] = kNaN;
    d.tyre_saturated[i] = false;
  }
  d.alpha_front = kNaN;
  d.alpha_rear = kNaN;
  d.fy_front = kNaN;
  d.fy_rear = kNaN;
  d.fz_front = kNaN;
  d.fz_rear = kNaN;
  d.ax = kNaN;
  d.ay = kNaN;
  d.load_transfer_long = kNaN;
  d.load_transfer_lat = kNaN;
  d.drive_torque = kNaN;
  d.pack_current = kNaN;
  d.steer_saturated = false;
  d.accel_saturated = false;
  d.speed_saturated = false;
  d.esc_saturated = false;
  d.tier = static_cast<std::int32_t>(tier);
}

}  // namespace internal
}  // namespace velqo
