// The single-track tier's tyre models: each axle is one tyre at its static
// load, whose lateral force is a function of its slip angle alone. A model
// is a type whose lateral() is written once over the value type T (double,
// lanes of cars, dual numbers) and the maths policy M, reading the axle's
// row of the table built once per model. Private to the core.
#pragma once

#include <array>

#include "tier_values.hpp"
#include "velqo/params.hpp"
#include "velqo/tyre.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::internal::l1 {

// One axle's tyre constants, read by every model.
struct AxleTyre {
  double c_alpha;  // [N/rad] cornering stiffness of the axle
  // [N] the most lateral force the axle gives: the linear force's clip
  // (mu_clip times the load), or MF-lite's peak at the static load.
  double fy_max;
  MfLite mf_lite;  // the whole axle as one MF-lite tyre at its static load
};

// Front, rear.
using AxleTyres = std::array<AxleTyre, 2>;

// (model, parameters of the axle, its static load fz [N]) => its row.
template <class M>
AxleTyre axle_tyre(Tyres tyres, const TyreCoefficients& coefficients, double c_alpha,
                   double mu_clip, double fz) {
  AxleTyre t;
  t.c_alpha = c_alpha;
  t.mf_lite = make_mf_lite(coefficients, c_alpha, fz);
  t.fy_max =
      (tyres == Tyres::kMfLite) ? kernels::peak_lateral_force<M>(t.mf_lite, fz) : fz * mu_clip;
  return t;
}

// An axle's lateral force [N], and whether the tyre is saturated.
template <class T>
struct AxleForce {
  T fy;
  Mask<T> saturated;
};

// Linear: -c_alpha alpha, clipped at +-fy_max; saturated when the clip acted.
struct LinearAxleTyre {
  template <class M, class T>
  VELQO_PORTABLE_ALWAYS_INLINE static AxleForce<T> lateral(const AxleTyre& t, T alpha) {
    const T fy_linear = (-t.c_alpha) * alpha;
    const T fy = clamp_value(fy_linear, -t.fy_max, t.fy_max);
    return {fy, fy_linear != fy};
  }
};

// MF-lite (velqo/tyre.hpp), pure slip: the Magic Formula at the static load,
// with a real peak and a falling branch, so the single-track model can spin.
// Its slope at zero slip is c_alpha, the linear model's. Saturated past the
// peak, where the Magic Formula's phase exceeds pi/2.
struct MfLiteAxleTyre {
  template <class M, class T>
  VELQO_PORTABLE_ALWAYS_INLINE static AxleForce<T> lateral(const AxleTyre& t, T alpha) {
    constexpr double kHalfPi = 1.5707963267948966;
    const T phase = kernels::mf_phase<M>(splat<T>(t.mf_lite.b), splat<T>(t.mf_lite.c),
                                         splat<T>(t.mf_lite.e), alpha);
    return {kernels::pure_lateral_force(splat<T>(t.fy_max), M::sin(phase)),
            magnitude(phase) > kHalfPi};
  }
};

// The model's lateral force at one axle.
template <class M, class T>
VELQO_PORTABLE_ALWAYS_INLINE AxleForce<T> axle_force(Tyres tyres, const AxleTyre& t, T alpha) {
  if (tyres == Tyres::kMfLite) return MfLiteAxleTyre::lateral<M>(t, alpha);
  return LinearAxleTyre::lateral<M>(t, alpha);
}

}  // namespace velqo::internal::l1
