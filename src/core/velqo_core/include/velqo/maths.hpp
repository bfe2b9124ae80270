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

#include "velqo/c_library_maths.hpp"
#include "velqo/maths_mode.hpp"
#include "velqo/portable_maths.hpp"
#include "velqo/sin_cos.hpp"

namespace velqo {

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
