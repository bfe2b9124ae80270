// Start states that are consistent for a model: what the model's own step
// would write for a car rolling straight at a given speed, so the first step
// does not jump. Allocation-free, no exceptions, deterministic (only
// multiplications and divisions of the inputs and parameters).
#pragma once

#include <cstddef>

#include "velqo/state.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {

// A car at (x, y) [m] heading yaw [rad] (used as given, not wrapped), rolling
// straight ahead at speed [m/s] (negative rolls backwards): body velocity
// (speed, 0, 0), no yaw rate, steer 0 and at rest in its servo, full pack
// (soc 1, pack_v = pack_v_full, the open-circuit voltage at soc 1), every
// wheel rolling without slip (omega = speed / wheel_radius), static wheel
// loads, zero relaxation lags. Fields a tier does not write are set alike for
// every tier, so a state moves between tiers unchanged.
VehicleState initial_state(const VehicleModel& model, double x, double y, double yaw, double speed);

// rows[i * kStateFieldCount, ...) = initial_state of (x[i], y[i], yaw[i],
// speed[i]) for i below count; a stride of 0 repeats element 0 (a scalar).
struct StartColumn {
  const double* values = nullptr;
  std::size_t stride = 1;  // in doubles; 0 for one value shared by every row
};
void write_initial_rows(const VehicleModel& model, StartColumn x, StartColumn y, StartColumn yaw,
                        StartColumn speed, std::size_t count, double* rows);

}  // namespace velqo
