// Portable exponential, logarithm, power and hyperbolic tangent.
// PLACEHOLDER: forwards to the C library until the portable routines land.
#pragma once

#include <cmath>

#include "velqo/portable/double_double.hpp"

namespace velqo::portable {

inline double exp(double x) { return std::exp(x); }
inline double expm1(double x) { return std::expm1(x); }
inline double log(double x) { return std::log(x); }
inline double pow(double x, double y) { return std::pow(x, y); }
inline double tanh(double x) { return std::tanh(x); }

}  // namespace velqo::portable
