// The Jacobians of the L0, L1 and L2 steps (VehicleModel::linearize), each the
// tier's own templated formulas instantiated with dual numbers and the maths
// policy DualMaths<M>. Instantiated for both maths policies. Private to the
// core.
#pragma once

#include <cstddef>

#include "l1_bicycle_step.hpp"
#include "l2_double_track_step.hpp"
#include "velqo/integrator.hpp"
#include "velqo/params.hpp"
#include "velqo/state.hpp"

namespace velqo::internal {

// a: 4 x 4 over kL0StateColumns, b: 4 x 2; state and input finite, substeps
// at least 1.
template <class M>
void linearize_l0(const VehicleParams& p, Integrator integrator, const VehicleState& s,
                  const DriveInput& u, double dt, std::size_t substeps, double* a, double* b);

// a: 6 x 6 over kL1StateColumns, b: 6 x 2; the same preconditions.
template <class M>
void linearize_l1(const VehicleParams& p, const l1::SharedConstants& sc, Integrator integrator,
                  const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                  double* a, double* b);

// a: 13 x 13 over kL2StateColumns, b: 13 x 2; the same preconditions.
template <class M>
void linearize_l2(const VehicleParams& p, const l2::Constants& k, Integrator integrator,
                  const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                  double* a, double* b);

}  // namespace velqo::internal
