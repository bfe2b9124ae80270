// MF-lite: a reduced Magic Formula tyre with load sensitivity and a friction
// ellipse for combined slip. Inline, allocation-free, side-effect-free; every
// formula is evaluated in the written order (the trajectory hash depends on it).
// Each function that calls a maths routine is a template on the maths policy
// (velqo/maths.hpp) in velqo::kernels; the function of the same name in velqo
// computes with the C library. mf_shape and friction_ellipse are also
// templates over the value type (double, lanes of velqo/portable/lanes.hpp, or
// a type carrying derivatives): a branch is a select, so every lane gives the
// double's bits.
#pragma once

#include <cmath>

#include "velqo/maths.hpp"
#include "velqo/portable/lanes.hpp"
#include "velqo/tyre_coefficients.hpp"

namespace velqo {

// A built tyre; a default one has B = 0 and produces no lateral force.
// P: the parameters' number type (velqo/params.hpp).
template <class P>
struct BasicMfLite {
  P b{0.0};       // [-] stiffness factor, derived from cornering stiffness
  P c{1.68};      // [-] shape factor
  P e{0.42};      // [-] curvature factor
  P mu_y0{1.1};   // [-] peak lateral friction at fz_nom
  P mu_x0{1.2};   // [-] peak longitudinal friction at fz_nom
  P k_mu{0.15};   // [-] load-sensitivity exponent
  P fz_nom{1.0};  // [N] static per-tyre load the coefficients are stated at
};

using MfLite = BasicMfLite<double>;

// A force pair after the friction budget has been spent, of any value type.
template <class T>
struct BasicCombinedForce {
  T fx{};  // [N] longitudinal, positive forward
  T fy{};  // [N] lateral, positive left (ISO 8855)
  // Demand exceeded the ellipse and was scaled back.
  portable::detail::Mask<T> saturated{};
};

using CombinedForce = BasicCombinedForce<double>;

// What a tier keeps of a built tyre to evaluate it at any load: the peaks
// are scale * fz^exponent, with the nominal load's term folded into scale.
template <class P>
struct BasicMfLiteLoadScales {
  P exponent;    // [-] 1 - k_mu
  P long_scale;  // mu_x0 * fz_nom^k_mu
  P lat_scale;   // mu_y0 * fz_nom^k_mu
};

using MfLiteLoadScales = BasicMfLiteLoadScales<double>;

// One tyre's peak forces at a load.
template <class T>
struct MfLitePeaks {
  T fx_max;  // [N] longitudinal
  T fy_max;  // [N] lateral
};

// c_alpha: cornering stiffness of ONE tyre at fz_nom [N/rad]; fz_nom: static
// load on that tyre [N]. B makes B*C*D equal c_alpha at the nominal load.
template <class P>
BasicMfLite<P> make_mf_lite(const BasicTyreCoefficients<P>& t, P c_alpha, P fz_nom) {
  BasicMfLite<P> tyre;
  tyre.b = c_alpha / ((t.mu_y0 * t.shape_c) * fz_nom);
  tyre.c = t.shape_c;
  tyre.e = t.curvature_e;
  tyre.mu_y0 = t.mu_y0;
  tyre.mu_x0 = t.mu_x0;
  tyre.k_mu = t.k_mu;
  tyre.fz_nom = fz_nom;
  return tyre;
}

namespace kernels {

// The angle under the Magic Formula's sine, C atan(Bx - E (Bx - atan Bx))
// [rad]: the tyre is at its peak where it reaches pi/2 and past it beyond.
template <class M, class T>
VELQO_PORTABLE_ALWAYS_INLINE T mf_phase(T b, T c, T e, T slip) {
  const T bx = b * slip;
  const T atan_bx = M::atan(bx);
  return c * M::atan(bx - e * (bx - atan_bx));
}

// Magic Formula shape value in [-1, 1]: sin(C atan(Bx - E (Bx - atan Bx))),
// the force over its peak. Its slope at x = 0 is B C (make_mf_lite derives B
// from it), it peaks at 1 where C atan(...) = pi/2, and for E < 1 it falls
// towards sin(C pi/2) at large slip, the sliding branch.
template <class M, class T>
VELQO_PORTABLE_ALWAYS_INLINE T mf_shape(T b, T c, T e, T slip) {
  return M::sin(mf_phase<M>(b, c, e, slip));
}

template <class M, class P>
BasicMfLiteLoadScales<P> mf_lite_load_scales(const BasicMfLite<P>& t) {
  const P nom_term = M::pow(t.fz_nom, t.k_mu);
  return {1.0 - t.k_mu, t.mu_x0 * nom_term, t.mu_y0 * nom_term};
}

// (load fz [N], the tyre's load scales) => its peaks, which share one power of
// the load. A load at or below zero has no peak, and its lane's power takes a
// base of 1, off the routine's rare paths; a NaN load gives NaN peaks. Equal
// to mu fz at the nominal load and short of it above (load sensitivity, for
// a positive k_mu).
template <class M, class T>
VELQO_PORTABLE_ALWAYS_INLINE MfLitePeaks<T> mf_lite_peaks(T fz, T exponent, T long_scale,
                                                          T lat_scale) {
  using portable::detail::Mask;
  using portable::detail::select;
  using portable::detail::splat;
  const Mask<T> no_load = fz <= 0.0;
  const T load_term = M::pow(select(no_load, splat<T>(1.0), fz), exponent);
  return {select(no_load, T{}, long_scale * load_term),
          select(no_load, T{}, lat_scale * load_term)};
}

// Pure-slip lateral force [N] from the peak and the shape value; a positive
// slip angle gives a negative force (ISO 8855).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T pure_lateral_force(T fy_max, T shape) {
  return -fy_max * shape;
}

// The public functions below, through the same formulas the tiers evaluate.
template <class M, class P>
MfLitePeaks<P> peaks_at_load(const BasicMfLite<P>& t, P fz) {
  const BasicMfLiteLoadScales<P> s = mf_lite_load_scales<M>(t);
  return mf_lite_peaks<M, P>(fz, s.exponent, s.long_scale, s.lat_scale);
}

// Peak lateral force magnitude [N]; 0 for a load at or below zero.
template <class M, class P>
P peak_lateral_force(const BasicMfLite<P>& t, P fz) {
  return peaks_at_load<M>(t, fz).fy_max;
}

// Peak longitudinal force magnitude [N]; 0 for a load at or below zero.
template <class M>
inline double peak_longitudinal_force(const MfLite& t, double fz) {
  return peaks_at_load<M>(t, fz).fx_max;
}

// Pure-slip lateral force [N]; a positive slip angle gives a negative force.
template <class M>
inline double mf_lite_fy(const MfLite& t, double alpha, double fz) {
  return pure_lateral_force(peak_lateral_force<M>(t, fz), mf_shape<M>(t.b, t.c, t.e, alpha));
}

// Cornering stiffness [N/rad], positive: the slope of -Fy against alpha at 0.
template <class M>
inline double cornering_stiffness_at_load(const MfLite& t, double fz) {
  return (t.b * t.c) * peak_lateral_force<M>(t, fz);
}

// Spends one contact patch's budget on two demands [N]. An over-budget pair
// keeps its direction and lands on the ellipse. Without a budget (a peak at or
// below zero) nothing is delivered, and the hypot's arguments are kept off its
// rare paths.
template <class M, class T>
VELQO_PORTABLE_ALWAYS_INLINE BasicCombinedForce<T> friction_ellipse(T fx, T fy, T fx_max,
                                                                    T fy_max) {
  using portable::detail::Mask;
  using portable::detail::mask_not;
  using portable::detail::select;
  using portable::detail::splat;
  // Comparisons first, then their masks combined: a comparison may be a
  // function call (a type carrying derivatives).
  const Mask<T> no_fx_budget = fx_max <= 0.0;
  const Mask<T> no_fy_budget = fy_max <= 0.0;
  const Mask<T> no_budget = no_fx_budget | no_fy_budget;
  const T nx = fx / fx_max;
  const T ny = fy / fy_max;
  const T demand = M::hypot(select(no_budget, splat<T>(1.0), nx), select(no_budget, T{}, ny));
  // A NaN demand is outside, and counts as non-zero.
  const Mask<T> within = demand <= 1.0;
  const T scale = 1.0 / demand;
  BasicCombinedForce<T> out;
  out.fx = select(no_budget, T{}, select(within, fx, fx * scale));
  out.fy = select(no_budget, T{}, select(within, fy, fy * scale));
  const Mask<T> fx_demand = fx != 0.0;
  const Mask<T> fy_demand = fy != 0.0;
  const Mask<T> any_demand = fx_demand | fy_demand;
  out.saturated = select(no_budget, any_demand, mask_not(within));
  return out;
}

}  // namespace kernels

// The kernels above with the C library.

inline double mf_shape(double b, double c, double e, double slip) {
  return kernels::mf_shape<CLibraryMaths, double>(b, c, e, slip);
}

inline double peak_lateral_force(const MfLite& t, double fz) {
  return kernels::peak_lateral_force<CLibraryMaths>(t, fz);
}

inline double peak_longitudinal_force(const MfLite& t, double fz) {
  return kernels::peak_longitudinal_force<CLibraryMaths>(t, fz);
}

inline double mf_lite_fy(const MfLite& t, double alpha, double fz) {
  return kernels::mf_lite_fy<CLibraryMaths>(t, alpha, fz);
}

inline double cornering_stiffness_at_load(const MfLite& t, double fz) {
  return kernels::cornering_stiffness_at_load<CLibraryMaths>(t, fz);
}

inline CombinedForce friction_ellipse(double fx, double fy, double fx_max, double fy_max) {
  return kernels::friction_ellipse<CLibraryMaths, double>(fx, fy, fx_max, fy_max);
}

}  // namespace velqo
