// The single-track tier's tyre models: each axle is one tyre at its static
// load, whose lateral force is a function of its slip angle alone. A model
// is a type whose lateral() is written once over the value type T (double,
// lanes of cars, dual numbers) and the maths policy M, reading the axle's
// row of the table built once per model; the tier's formulas take the type
// as a template parameter. Private to the core.
#pragma once

#include <array>

#include "tier_values.hpp"
#include "velqo/params.hpp"
#include "velqo/tyre.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::internal::l1 {

// One axle's tyre constants, read by every model. P: the parameters' number
// type (velqo/params.hpp).
template <class P>
struct BasicAxleTyre {
  // [N/rad] the axle's cornering stiffness, negated: Fy = -c_alpha alpha.
  P minus_c_alpha;
  // [N] the most lateral force the axle gives: the linear force's clip
  // (mu_clip times the load), or MF-lite's peak at the static load.
  P fy_max;
  // -fy_max, stored: the block kernels keep it in a register.
  P minus_fy_max;
  BasicMfLite<P> mf_lite;  // the whole axle as one MF-lite tyre at its static load
};

using AxleTyre = BasicAxleTyre<double>;

// Front, rear.
template <class P>
using BasicAxleTyres = std::array<BasicAxleTyre<P>, 2>;
using AxleTyres = BasicAxleTyres<double>;

// (model, parameters of the axle, its static load fz [N]) => its row.
template <class M, class P>
BasicAxleTyre<P> axle_tyre(Tyres tyres, const BasicTyreCoefficients<P>& coefficients, P c_alpha,
                           P mu_clip, P fz) {
  BasicAxleTyre<P> t;
  t.mf_lite = make_mf_lite(coefficients, c_alpha, fz);
  t.fy_max =
      (tyres == Tyres::kMfLite) ? kernels::peak_lateral_force<M>(t.mf_lite, fz) : fz * mu_clip;
  t.minus_c_alpha = -c_alpha;
  t.minus_fy_max = -t.fy_max;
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
  template <class M, class T, class P>
  VELQO_PORTABLE_ALWAYS_INLINE static AxleForce<T> lateral(Tyres, const BasicAxleTyre<P>& t,
                                                           T alpha) {
    const T fy_linear = t.minus_c_alpha * alpha;
    const T fy = clamp_value(fy_linear, t.minus_fy_max, t.fy_max);
    return {fy, fy_linear != fy};
  }
};

// MF-lite (velqo/tyre.hpp), pure slip: the Magic Formula at the static load,
// with a real peak and a falling branch, so the single-track model can spin.
// Its slope at zero slip is c_alpha, the linear model's. Saturated past the
// peak, where the Magic Formula's phase exceeds pi/2.
struct MfLiteAxleTyre {
  template <class M, class T, class P>
  VELQO_PORTABLE_ALWAYS_INLINE static AxleForce<T> lateral(Tyres, const BasicAxleTyre<P>& t,
                                                           T alpha) {
    constexpr double kHalfPi = 1.5707963267948966;
    const T phase = kernels::mf_phase<M>(splat_param<T>(t.mf_lite.b), splat_param<T>(t.mf_lite.c),
                                         splat_param<T>(t.mf_lite.e), alpha);
    return {kernels::pure_lateral_force(splat_param<T>(t.fy_max), M::sin(phase)),
            magnitude(phase) > kHalfPi};
  }
};

// The model's own tyres, read from its constants at run time (the scalar
// step, the Jacobians); a block kernel picks its type once per call.
struct ChosenAxleTyre {
  template <class M, class T, class P>
  VELQO_PORTABLE_ALWAYS_INLINE static AxleForce<T> lateral(Tyres tyres, const BasicAxleTyre<P>& t,
                                                           T alpha) {
    if (tyres == Tyres::kMfLite) return MfLiteAxleTyre::lateral<M>(tyres, t, alpha);
    return LinearAxleTyre::lateral<M>(tyres, t, alpha);
  }
};

}  // namespace velqo::internal::l1
