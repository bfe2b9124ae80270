// First-order lag of a tyre's slip angle over its relaxation length. Inline,
// pure, allocation-free; the formula keeps its written order.
#pragma once

#include "velqo/portable/lanes.hpp"

namespace velqo {

namespace kernels {

// Rate of the lagged slip angle [rad/s]: alpha [rad] is the kinematic target,
// alpha_lag [rad] the current lag, vx [m/s] the wheel centre's longitudinal
// speed of either sign, sigma [m] the relaxation length (positive). Zero at
// standstill, so the lag holds its value when the car stops. T: double,
// lanes, or a type carrying derivatives.
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE T relaxation_rate(T alpha, T alpha_lag, T vx, P sigma) {
  using portable::detail::magnitude;
  return (magnitude(vx) / sigma) * (alpha - alpha_lag);
}

}  // namespace kernels

inline double relaxation_rate(double alpha, double alpha_lag, double vx, double sigma) {
  return kernels::relaxation_rate<double>(alpha, alpha_lag, vx, sigma);
}

}  // namespace velqo
