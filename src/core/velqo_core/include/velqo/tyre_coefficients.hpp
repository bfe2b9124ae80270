// The MF-lite coefficients a parameter set states for each axle's tyres
// (velqo/tyre.hpp builds the tyre from them).
#pragma once

namespace velqo {

// MF-lite coefficients of one axle's tyres as a parameter set states them.
// There is no stiffness factor B: it is derived from the cornering stiffness.
// T as for BasicVehicleParams.
template <class T>
struct BasicTyreCoefficients {
  T mu_y0{1.1};          // [-] peak lateral friction at the nominal load
  T mu_x0{1.2};          // [-] peak longitudinal friction at the nominal load
  T k_mu{0.15};          // [-] load-sensitivity exponent
  T relax_length{0.08};  // [m] relaxation length
  T shape_c{1.68};       // [-] shape factor C, above 1
  T curvature_e{0.42};   // [-] curvature factor E, at most 1
};

using TyreCoefficients = BasicTyreCoefficients<double>;

}  // namespace velqo
