// The MF-lite coefficients a parameter set states for each axle's tyres
// (velqo/tyre.hpp builds the tyre from them).
#pragma once

namespace velqo {

// MF-lite coefficients of one axle's tyres as a parameter set states them.
// There is no stiffness factor B: it is derived from the cornering stiffness.
struct TyreCoefficients {
  double mu_y0 = 1.1;          // [-] peak lateral friction at the nominal load
  double mu_x0 = 1.2;          // [-] peak longitudinal friction at the nominal load
  double k_mu = 0.15;          // [-] load-sensitivity exponent
  double relax_length = 0.08;  // [m] relaxation length
  double shape_c = 1.68;       // [-] shape factor C, above 1
  double curvature_e = 0.42;   // [-] curvature factor E, at most 1
};

}  // namespace velqo
