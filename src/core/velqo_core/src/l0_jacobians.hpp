// L0's Jacobians (VehicleModel::linearize): the step's own templated formulas
// instantiated with dual numbers and the maths policy DualMaths<M>, for both
// maths policies. Private to the core.
#pragma once

#include <cstddef>

#include "velqo/integrator.hpp"
#include "velqo/params.hpp"
#include "velqo/state.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::internal {

// a: 4 x 4 over kL0StateColumns, b: 4 x 2; state and input finite, substeps
// at least 1.
template <class M>
void linearize_l0(const VehicleParams& p, Integrator integrator, const VehicleState& s,
                  const DriveInput& u, double dt, std::size_t substeps, double* a, double* b);

// The rows of batch, with the derivatives with respect to its parameters
// (VehicleModel::linearize_params_many; L0 has no outputs).
template <class M>
void linearize_params_l0(const VehicleParams& p, Integrator integrator,
                         const ParamJacobianRows& batch);

// Continuous time: rates (4), a = d rates / d x (4 x 4), b (4 x 2).
// The Hessians of the step (VehicleModel::hessian_many): h holds n blocks of
// (n + 2) x (n + 2) over (state columns, steer_cmd, accel_cmd); state and
// input finite, substeps at least 1.
template <class M>
void hessian_l0(const VehicleParams& p, Integrator integrator, const VehicleState& s,
                const DriveInput& u, double dt, std::size_t substeps, double* h);

template <class M>
void linearize_continuous_l0(const VehicleParams& p, const VehicleState& s, const DriveInput& u,
                             double* rates, double* a, double* b);

}  // namespace velqo::internal
