// A tier's step and its continuous-time dynamics as CasADi functions,
// built from the tier's own templated formulas on a symbolic scalar (no
// formula written again): exact derivatives of every order by CasADi's
// rules, code generation (casadi::Function::generate) and CasADi's solvers.
// The graphs evaluate with the C library's routines, in the formulas'
// order (CasADi's reassociating simplifications are off while they are
// built), so they give the C library mode's values whatever the model's
// maths mode. Built only where
// CasADi's headers and library are found (the target velqo::symbolic).
// Each call builds a new graph; thread-safe for distinct calls.
#pragma once

#include <casadi/core/function.hpp>
#include <cstddef>

#include "velqo/vehicle_model.hpp"

namespace velqo::symbolic {

// x_next = F(x, u): x over the tier's state columns (L1: vel_body.x,
// vel_body.y, rates.z, pos.x, pos.y, yaw), u = (steer_cmd [rad],
// accel_cmd [m/s^2]); L2, whose ESC reads the wheel speeds (no column),
// takes them as a third input omega_w [rad/s] and gives the next ones as a
// second output: (x, u, omega_w) => (x_next, omega_w_next). `substeps`
// steps of dt / substeps [s] as step_many takes them, in the model's
// integrator, revision and tyres: in the C library mode, step_many's values
// bit for bit. Each substep wraps the yaw
// into [-pi, pi] as the step does (slope 1, but a jump of 2 pi at +-pi);
// wrap_yaw = false leaves it continuous for a solver whose headings cross
// +-pi, which moves it by a multiple of 2 pi and the positions by rounding.
// Throws std::invalid_argument for a tier without a symbolic form (L0 for
// now), a dt that is not finite and positive, or no substeps.
casadi::Function step_function(const VehicleModel& model, double dt, std::size_t substeps = 1,
                               bool wrap_yaw = true);

// x_dot = f(x, u): the time derivative every stage of the integrator
// evaluates, over the same columns, the commands limited from x's speed
// (L2: f(x, u, omega_w), the wheel speeds held).
casadi::Function dynamics_function(const VehicleModel& model);

}  // namespace velqo::symbolic
