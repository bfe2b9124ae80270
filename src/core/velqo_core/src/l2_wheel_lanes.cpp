// The per-wheel maths of the portable double-track step as lanes
// (l2_wheel_lanes.hpp). Each function repeats l2_double_track.cpp's per-wheel
// formulas, operation for operation.
#include "l2_wheel_lanes.hpp"

#include <cstddef>
#include <cstring>

#include "instruction_set.hpp"
#include "low_speed.hpp"
#include "tier_values.hpp"
#include "velqo/maths.hpp"

namespace velqo::internal {
namespace {

template <std::size_t W>
using Lane = portable::LaneType<W>;
using portable::detail::gather;
using portable::detail::lane;
using portable::detail::Mask;
using portable::detail::mask_not;

// Lanes first .. first + W - 1 of a wheel array, and back.
template <std::size_t W>
VELQO_PORTABLE_ALWAYS_INLINE Lane<W> read_lanes(const WheelArray& a, std::size_t first) {
  Lane<W> v;
  std::memcpy(&v, a.data() + first, sizeof v);
  return v;
}

template <std::size_t W>
VELQO_PORTABLE_ALWAYS_INLINE void write_lanes(WheelArray& a, std::size_t first, Lane<W> v) {
  std::memcpy(a.data() + first, &v, sizeof v);
}

// The kinematics' per-wheel loop.
template <std::size_t W>
VELQO_PORTABLE_ALWAYS_INLINE void slip_lanes(const WheelConstants& k, const WheelSlipIn& in,
                                             WheelSlipOut* out) {
  using D = Lane<W>;
  for (std::size_t first = 0; first < 4; first += W) {
    const D vxw = in.vx - read_lanes<W>(k.offset_y, first) * in.r;
    const D vyw = in.vy + read_lanes<W>(k.offset_x, first) * in.r;
    const D vx_safe = speed_floor(vxw, k.v_eps);
    // The front wheels (0 and 1) turn by delta.
    const D wheel = gather<D>([first](std::size_t i) { return double(first + i); });
    D alpha;
    if (k.revision == Revision::kR2) {
      const D angle = travel_angle<PortableMaths>(vyw, vxw, k.v_floor);
      alpha = select(wheel < 1.5, angle - steer_from_travel(vxw, splat<D>(in.delta)), angle);
    } else {
      const D angle = PortableMaths::atan2(vyw, vx_safe);
      alpha = select(wheel < 1.5, angle - in.delta, angle);
    }
    // kernels::mf_shape at the lagged slip angle.
    const D bx = read_lanes<W>(k.b, first) * read_lanes<W>(in.lag, first);
    const D atan_bx = PortableMaths::atan(bx);
    const D shape =
        PortableMaths::sincos(read_lanes<W>(k.c, first) *
                              PortableMaths::atan(bx - read_lanes<W>(k.e, first) * (bx - atan_bx)))
            .sin;
    write_lanes<W>(out->vxw, first, vxw);
    write_lanes<W>(out->vx_safe, first, vx_safe);
    write_lanes<W>(out->alpha, first, alpha);
    write_lanes<W>(out->shape, first, shape);
  }
}

// load_terms: a load at or below zero has no peak; its lane's power is not
// wanted, and a base of 1 keeps that lane off the scalar fallback.
template <std::size_t W>
VELQO_PORTABLE_ALWAYS_INLINE void tyre_load_terms_lanes(const WheelConstants& k,
                                                        const WheelArray& fz_in,
                                                        WheelLoadOut* out) {
  using D = Lane<W>;
  for (std::size_t first = 0; first < 4; first += W) {
    const D fz = read_lanes<W>(fz_in, first);
    const D exponent = read_lanes<W>(k.exponent, first);
    const Mask<D> no_load = fz <= 0.0;
    const D load_term = PortableMaths::pow(select(no_load, splat<D>(1.0), fz), exponent);
    write_lanes<W>(out->fx_max, first,
                   select(no_load, D{}, read_lanes<W>(k.long_scale, first) * load_term));
    write_lanes<W>(out->fy_max, first,
                   select(no_load, D{}, read_lanes<W>(k.lat_scale, first) * load_term));
    write_lanes<W>(out->c_kappa, first,
                   k.c_kappa * PortableMaths::pow(fz / read_lanes<W>(k.fz_nom, first), exponent));
  }
}

// kernels::friction_ellipse; a lane without budget gets the scalar kernel's
// zeros, and arguments of its hypot that keep it off the scalar fallback.
template <std::size_t W>
VELQO_PORTABLE_ALWAYS_INLINE void ellipse_lanes(const WheelEllipseIn& in, WheelEllipseOut* out) {
  using D = Lane<W>;
  for (std::size_t first = 0; first < 4; first += W) {
    const D fx = read_lanes<W>(in.fx, first);
    const D fy = read_lanes<W>(in.fy, first);
    const D fx_max = read_lanes<W>(in.fx_max, first);
    const D fy_max = read_lanes<W>(in.fy_max, first);
    const Mask<D> no_budget = (fx_max <= 0.0) | (fy_max <= 0.0);
    const D nx = fx / fx_max;
    const D ny = fy / fy_max;
    const D demand =
        PortableMaths::hypot(select(no_budget, splat<D>(1.0), nx), select(no_budget, D{}, ny));
    // A NaN demand is outside, and counts as non-zero.
    const Mask<D> within = demand <= 1.0;
    const D scale = 1.0 / demand;
    write_lanes<W>(out->fx, first, select(no_budget, D{}, select(within, fx, fx * scale)));
    write_lanes<W>(out->fy, first, select(no_budget, D{}, select(within, fy, fy * scale)));
    const Mask<D> any_demand = (fx != 0.0) | (fy != 0.0);
    const Mask<D> saturated = select(no_budget, any_demand, mask_not(within));
    for (std::size_t i = 0; i < W; ++i) out->saturated[first + i] = lane(saturated, i) != 0;
  }
}

// Two lanes where every processor of the architecture has them (one lane
// without vector extensions).
void slip_two_lanes(const WheelConstants& k, const WheelSlipIn& in, WheelSlipOut* out) {
  slip_lanes<portable::kBaselineLanes>(k, in, out);
}
void load_two_lanes(const WheelConstants& k, const WheelArray& fz, WheelLoadOut* out) {
  tyre_load_terms_lanes<portable::kBaselineLanes>(k, fz, out);
}
void ellipse_two_lanes(const WheelEllipseIn& in, WheelEllipseOut* out) {
  ellipse_lanes<portable::kBaselineLanes>(in, out);
}

constexpr WheelLaneKernels kTwoLanes{&slip_two_lanes, &load_two_lanes, &ellipse_two_lanes};

#if defined(VELQO_AVX2_KERNELS)
VELQO_TARGET_AVX2 void slip_avx2(const WheelConstants& k, const WheelSlipIn& in,
                                 WheelSlipOut* out) {
  slip_lanes<4>(k, in, out);
}
VELQO_TARGET_AVX2 void load_avx2(const WheelConstants& k, const WheelArray& fz, WheelLoadOut* out) {
  tyre_load_terms_lanes<4>(k, fz, out);
}
VELQO_TARGET_AVX2 void ellipse_avx2(const WheelEllipseIn& in, WheelEllipseOut* out) {
  ellipse_lanes<4>(in, out);
}

constexpr WheelLaneKernels kAvx2{&slip_avx2, &load_avx2, &ellipse_avx2};
#endif

}  // namespace

const WheelLaneKernels& wheel_lane_kernels() {
#if defined(VELQO_AVX2_KERNELS)
  if (processor_has_avx2()) return kAvx2;
#endif
  return kTwoLanes;
}

const WheelLaneKernels& wheel_lane_kernels_two_lanes() { return kTwoLanes; }

}  // namespace velqo::internal
