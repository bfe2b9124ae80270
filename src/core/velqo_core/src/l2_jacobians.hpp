// L2's Jacobians (VehicleModel::linearize): the step's own templated formulas
// instantiated with dual numbers and the maths policy DualMaths<M>, one unit
// per maths policy (l2_jacobians_body.hpp). Private to the core.
#pragma once

#include <cstddef>

#include "velqo/integrator.hpp"
#include "velqo/outputs.hpp"
#include "velqo/params.hpp"
#include "velqo/revision.hpp"
#include "velqo/state.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::internal {

namespace l2 {
template <class P>
struct BasicConstants;
using Constants = BasicConstants<double>;
}  // namespace l2

// a: 13 x 13 over kL2StateColumns, b: 13 x 2; state and input finite,
// substeps at least 1.
template <class M>
void linearize_l2(const VehicleParams& p, const l2::Constants& k, Integrator integrator,
                  const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                  const OutputRows& out, double* a, double* b);

// The rows of batch, with the derivatives with respect to its parameters
// (VehicleModel::linearize_params_many), for a model of p with constants k.
template <class M>
void linearize_params_l2(const VehicleParams& p, const l2::Constants& k, Integrator integrator,
                         const ParamJacobianRows& batch);

// Continuous time: rates (13), a = d rates / d x (13 x 13), b (13 x 2).
// The Hessians of the step (VehicleModel::hessian_many): h holds n blocks of
// (n + 2) x (n + 2) over (state columns, steer_cmd, accel_cmd); state and
// input finite, substeps at least 1.
template <class M>
void hessian_l2(const VehicleParams& p, const l2::Constants& k, Integrator integrator,
                const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                double* h);

template <class M>
void linearize_continuous_l2(const VehicleParams& p, const l2::Constants& k, const VehicleState& s,
                             const DriveInput& u, double* rates, double* a, double* b);

}  // namespace velqo::internal
