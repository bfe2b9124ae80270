// First-order lag of a tyre's slip angle over its relaxation length. Inline,
// pure, allocation-free; the formula keeps its written order.
#pragma once

#include <cmath>

namespace velqo {

// Rate of the lagged slip angle [rad/s]: alpha [rad] is the kinematic target,
// alpha_lag [rad] the current lag, vx [m/s] the wheel centre's longitudinal
// speed of either sign, sigma [m] the relaxation length (positive). Zero at
// standstill, so the lag holds its value when the car stops.
inline double relaxation_rate(double alpha, double alpha_lag, double vx, double sigma) {
  return (std::fabs(vx) / sigma) * (alpha - alpha_lag);
}

}  // namespace velqo
