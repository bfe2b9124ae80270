// The symbolic functions of each tier that has one (functions.hpp dispatches).
// Private to the symbolic layer.
#pragma once

#include <casadi/core/function.hpp>
#include <cstddef>

#include "velqo/vehicle_model.hpp"

namespace velqo::symbolic {

casadi::Function l1_step_function(const VehicleModel& model, double dt, std::size_t substeps,
                                  bool wrap_yaw);
casadi::Function l1_dynamics_function(const VehicleModel& model);

// (x, u, omega_w) => (x_next, omega_w_next), and (x, u, omega_w) => x_dot.
casadi::Function l2_step_function(const VehicleModel& model, double dt, std::size_t substeps,
                                  bool wrap_yaw);
casadi::Function l2_dynamics_function(const VehicleModel& model);

}  // namespace velqo::symbolic
