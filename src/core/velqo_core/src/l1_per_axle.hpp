// The portable single-track tier in its per-axle form: every maths routine
// called one axle at a time, as the formulas are written. The model's own
// portable step computes the two axles' slip angles side by side in lanes;
// this form is what it is tested against, bit for bit. Private to the core.
#pragma once

#include <memory>

#include "velqo/integrator.hpp"
#include "velqo/params.hpp"
#include "velqo/revision.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::internal {

std::unique_ptr<VehicleModel> make_l1_portable_per_axle(const VehicleParams& p, Integrator integ,
                                                        Revision revision = Revision::kR1,
                                                        Tyres tyres = Tyres::kLinear);

}  // namespace velqo::internal
