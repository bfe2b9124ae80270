// The maths a model computes with, chosen once when it is created, and the two
// policies every tier and kernel is instantiated with. A policy is a set of
// static inline functions named like their C counterparts: choosing one costs
// nothing per call, there is no branch and no indirect call.
//   - CLibraryMaths calls the C library, as velqo always has: the default,
//     whose results are the published reference values. They follow the
//     library and the processor (the GNU C library picks some routines by
//     processor features, e.g. FMA).
//   - PortableMaths calls velqo's own routines (velqo/portable_maths.hpp): the
//     same bits on every 64-bit IEEE-754 platform, library and compiler.
// Header-only, allocation-free, thread-safe.
#pragma once

#include <cmath>
#include <cstdint>

#include "velqo/portable_maths.hpp"
#include "velqo/sin_cos.hpp"

namespace velqo {

enum class Maths : std::int32_t {
  kCLibrary = 0,  // the C library's routines; the default
  kPortable = 1,  // velqo's own routines; the same bits everywhere
};

// "c_library", "portable", or "unknown" for any other value.
inline const char* to_string(Maths maths) {
  switch (maths) {
    case Maths::kCLibrary: return "c_library";
    case Maths::kPortable: return "portable";
  }
  return "unknown";
}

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

// Each routine a template over the value type: double, and the lanes of
// velqo/portable/lanes.hpp for the block kernels, the same bits per lane.
struct PortableMaths {
  static constexpr Maths kMode = Maths::kPortable;

  static double sin(double x) { return portable::sin(x); }
  // Lanes: the sine of one sincos, lane by lane the same bits as sin(x).
  template <class T>
  VELQO_PORTABLE_ALWAYS_INLINE static T sin(T x) {
    return portable::sincos(x).sin;
  }
  static double cos(double x) { return portable::cos(x); }
  // One range reduction for both; each bit-identical to sin(x) and cos(x).
  template <class T>
  VELQO_PORTABLE_ALWAYS_INLINE static SinCos<T> sincos(T x) {
    return portable::sincos(x);
  }
  static double tan(double x) { return portable::tan(x); }
  template <class T>
  VELQO_PORTABLE_ALWAYS_INLINE static T atan(T x) {
    return portable::atan(x);
  }
  template <class T>
  VELQO_PORTABLE_ALWAYS_INLINE static T atan2(T y, T x) {
    return portable::atan2(y, x);
  }
  template <class T>
  VELQO_PORTABLE_ALWAYS_INLINE static T hypot(T x, T y) {
    return portable::hypot(x, y);
  }
  template <class T>
  VELQO_PORTABLE_ALWAYS_INLINE static T pow(T x, T y) {
    return portable::pow(x, y);
  }
  template <class T>
  VELQO_PORTABLE_ALWAYS_INLINE static T tanh(T x) {
    return portable::tanh(x);
  }
  static double log(double x) { return portable::log(x); }
};

}  // namespace velqo
