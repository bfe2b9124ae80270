// L1's Jacobians (VehicleModel::linearize): the step's own templated formulas
// instantiated with dual numbers and the maths policy DualMaths<M>, one unit
// per maths policy (l1_jacobians_body.hpp). Private to the core.
#pragma once

#include <cstddef>

#include "velqo/integrator.hpp"
#include "velqo/outputs.hpp"
#include "velqo/params.hpp"
#include "velqo/revision.hpp"
#include "velqo/state.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::internal {

namespace l1 {
template <class P>
struct BasicSharedConstants;
using SharedConstants = BasicSharedConstants<double>;
}  // namespace l1

// a: 6 x 6 over kL1StateColumns, b: 6 x 2; state and input finite, substeps
// at least 1.
template <class M>
void linearize_l1(const VehicleParams& p, const l1::SharedConstants& sc, Integrator integrator,
                  const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                  const OutputRows& out, double* a, double* b);

// The rows of batch, with the derivatives with respect to its parameters
// (VehicleModel::linearize_params_many), for a model of p.
template <class M>
void linearize_params_l1(const VehicleParams& p, Revision revision, Tyres tyres,
                         Integrator integrator, const ParamJacobianRows& batch);

// The Hessians of the step (VehicleModel::hessian_many): h holds n blocks of
// (n + 2) x (n + 2) over (state columns, steer_cmd, accel_cmd); state and
// input finite, substeps at least 1.
template <class M>
void hessian_l1(const VehicleParams& p, const l1::SharedConstants& sc, Integrator integrator,
                const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                double* h);

// Continuous time: rates (6), a = d rates / d x (6 x 6), b (6 x 2).
template <class M>
void linearize_continuous_l1(const VehicleParams& p, const l1::SharedConstants& sc,
                             const VehicleState& s, const DriveInput& u, double* rates, double* a,
                             double* b);

}  // namespace velqo::internal
