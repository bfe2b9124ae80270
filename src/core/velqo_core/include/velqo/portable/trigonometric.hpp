// Portable sine, cosine, tangent, arctangent and hypot.
// PLACEHOLDER: forwards to the C library until the portable routines land.
#pragma once

#include <cmath>

#include "velqo/portable/double_double.hpp"

namespace velqo::portable {

inline double sin(double x) { return std::sin(x); }
inline double cos(double x) { return std::cos(x); }
inline void sincos(double x, double* s, double* c) { *s = std::sin(x); *c = std::cos(x); }
inline double tan(double x) { return std::tan(x); }
inline double atan(double x) { return std::atan(x); }
inline double atan2(double y, double x) { return std::atan2(y, x); }
inline double hypot(double x, double y) { return std::hypot(x, y); }

}  // namespace velqo::portable
