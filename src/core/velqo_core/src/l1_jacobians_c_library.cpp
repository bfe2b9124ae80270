// L1's Jacobians with the C library (CLibraryMaths).
#include "l1_jacobians_body.hpp"

namespace velqo::internal {

// Explicit instantiation emits the template's code for this policy here, so callers that see only
// a declaration can link; the signature must match the template's exactly.
template void linearize_l1<CLibraryMaths>(const VehicleParams&, const l1::SharedConstants&,
                                          Integrator, const VehicleState&, const DriveInput&,
                                          double, std::size_t, const OutputRows&, double*, double*);
// Takes no integrator, step length or substep count, because it differentiates the rates at one
// state, not a step.
template void linearize_continuous_l1<CLibraryMaths>(const VehicleParams&,
                                                     const l1::SharedConstants&,
                                                     const VehicleState&, const DriveInput&,
                                                     double*, double*, double*);
// Takes the revision and tyre model in place of SharedConstants, whose plain doubles carry no
// derivatives with respect to the parameters.
template void linearize_params_l1<CLibraryMaths>(const VehicleParams&, Revision, Tyres, Integrator,
                                                 const ParamJacobianRows&);

// Unlike linearize_l1, it accepts no OutputRows.
template void hessian_l1<CLibraryMaths>(const VehicleParams&, const l1::SharedConstants&,
                                        Integrator, const VehicleState&, const DriveInput&, double,
                                        std::size_t, double*);

}  // namespace velqo::internal
