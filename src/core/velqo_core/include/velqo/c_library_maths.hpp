// The C library's maths routines as a maths policy (velqo/maths.hpp): the
// default, whose results are the published reference values. Header-only,
// allocation-free, thread-safe.
#pragma once

#include <cmath>

#include "velqo/maths_mode.hpp"
#include "velqo/sin_cos.hpp"

namespace velqo {

struct CLibraryMaths {
  static constexpr Maths kMode = Maths::kCLibrary;

  static double sin(double x) { return std::sin(x); }
  static double cos(double x) { return std::cos(x); }
  // Two calls with one argument, cosine first, as the tiers have always made
  // them; the compiler may merge them into one sincos call (same bits).
  static SinCos<> sincos(double x) {
    const double cos_x = std::cos(x);
    return {std::sin(x), cos_x};
  }
  static double tan(double x) { return std::tan(x); }
  static double atan(double x) { return std::atan(x); }
  static double atan2(double y, double x) { return std::atan2(y, x); }
  static double hypot(double x, double y) { return std::hypot(x, y); }
  static double pow(double x, double y) { return std::pow(x, y); }
  static double tanh(double x) { return std::tanh(x); }
  static double log(double x) { return std::log(x); }
};

}  // namespace velqo
