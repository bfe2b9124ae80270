// L2's Jacobians in velqo's own maths (PortableMaths).
#include "l2_jacobians_body.hpp"

namespace velqo::internal {

// Callers that include only l2_jacobians.hpp see a declaration, so they link against the body
// emitted here; the parameter lists must stay matched.
template void linearize_l2<PortableMaths>(const VehicleParams&, const l2::Constants&, Integrator,
                                          const VehicleState&, const DriveInput&, double,
                                          std::size_t, const OutputRows&, double*, double*);
// Takes no integrator or dt: it evaluates the derivative once, with the wheel speeds held
// constant.
template void linearize_continuous_l2<PortableMaths>(const VehicleParams&, const l2::Constants&,
                                                     const VehicleState&, const DriveInput&,
                                                     double*, double*, double*);

// Runs linearize_l2 under the same policy for A and B, only when a chunk's first is 0.
template void linearize_params_l2<PortableMaths>(const VehicleParams&, const l2::Constants&,
                                                 Integrator, const ParamJacobianRows&);

template void hessian_l2<PortableMaths>(const VehicleParams&, const l2::Constants&, Integrator,
                                        const VehicleState&, const DriveInput&, double, std::size_t,
                                        double*);

}  // namespace velqo::internal
