// The portable double-track tier in its per-wheel form: every maths routine
// called one wheel at a time, as the formulas are written. The model's own
// portable step computes the wheels of an axle side by side in lanes; this
// form is what it is tested against, bit for bit. Private to the core.
#pragma once

#include <memory>

#include "velqo/integrator.hpp"
#include "velqo/params.hpp"
#include "velqo/revision.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::internal {

std::unique_ptr<VehicleModel> make_l2_portable_per_wheel(const VehicleParams& p, Integrator integ,
                                                         Revision revision = Revision::kR1);

// The portable model with the two-lane wheel kernels every processor has
// (the model itself takes the widest the processor runs).
std::unique_ptr<VehicleModel> make_l2_portable_two_lanes(const VehicleParams& p, Integrator integ,
                                                         Revision revision = Revision::kR1);

}  // namespace velqo::internal
