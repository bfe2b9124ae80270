// Tier factories for the model factory, and the diagnostics reset every tier
// calls before it fills a record. Private to the core.
#pragma once

#include <memory>

#include "velqo/vehicle_model.hpp"

namespace velqo::internal {

// Each builds its tier holding a copy of p; none validates (the factory does).
std::unique_ptr<VehicleModel> make_l0(const VehicleParams& p, Integrator integ);
std::unique_ptr<VehicleModel> make_l1(const VehicleParams& p, Integrator integ);
std::unique_ptr<VehicleModel> make_l2(const VehicleParams& p, Integrator integ);

// Every double that a tier may leave unwritten becomes quiet NaN, every flag
// false, and tier its numeric value.
void reset_diagnostics(StepDiagnostics& d, Tier tier);

}  // namespace velqo::internal
