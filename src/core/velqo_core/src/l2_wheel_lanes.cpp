// The per-wheel maths of the portable double-track step as lanes
// (l2_wheel_lanes.hpp): the formulas of l2_wheel_formulas.hpp and
// velqo/tyre.hpp instantiated with lanes of wheels.
#include "l2_wheel_lanes.hpp"

#include <cstddef>
#include <cstring>

#include "instruction_set.hpp"
#include "l2_wheel_formulas.hpp"
#include "tier_values.hpp"
#include "velqo/maths.hpp"
#include "velqo/tyre.hpp"

namespace velqo::internal {
namespace {

// The width W is a template argument, so one body serves the one-lane, two-lane and four-lane
// instantiations below.
template <std::size_t W>
using Lane = portable::LaneType<W>;
using portable::detail::gather;
using portable::detail::lane;

// Lanes first .. first + W - 1 of a wheel array, and back.
template <std::size_t W>
VELQO_PORTABLE_ALWAYS_INLINE Lane<W> read_lanes(const WheelArray& a, std::size_t first) {
  // The copy takes as many bytes as the lane type holds, so first + W must not exceed 4. Copying
  // bytes also asks no vector alignment of the array, which as an array of doubles promises none.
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
  // W has to divide 4, or the last pass would run past the arrays: one lane takes four passes, two
  // lanes take two, four lanes take one.
  for (std::size_t first = 0; first < 4; first += W) {
    // The front wheels (0 and 1) turn by delta.
    const D wheel = gather<D>([first](std::size_t i) { return double(first + i); });
    // Comparing the wheel numbers with 1.5 makes the steered mask lane by lane. With two lanes the
    // passes hold {0, 1} and {2, 3}, so the mask is all true, then all false; with four lanes one
    // pass mixes true, true, false, false. The formula therefore selects per lane and cannot
    // branch on the axle.
    const WheelSlip<D> slip =
        wheel_slip<PortableMaths>(splat<D>(in.vx), splat<D>(in.vy), splat<D>(in.r),
                                  splat<D>(in.delta), wheel < 1.5, read_lanes<W>(k.offset_x, first),
                                  read_lanes<W>(k.offset_y, first), k.v_eps, k.revision, k.v_floor);
    // The lateral force follows the lagged slip angle.
    const D shape =
        kernels::mf_shape<PortableMaths>(read_lanes<W>(k.b, first), read_lanes<W>(k.c, first),
                                         read_lanes<W>(k.e, first), read_lanes<W>(in.lag, first));
    write_lanes<W>(out->vxw, first, slip.vxw);
    write_lanes<W>(out->vx_safe, first, slip.vx_safe);
    write_lanes<W>(out->alpha, first, slip.alpha);
    write_lanes<W>(out->shape, first, shape);
  }
}

template <std::size_t W>
VELQO_PORTABLE_ALWAYS_INLINE void tyre_load_terms_lanes(const WheelConstants& k,
                                                        const WheelArray& fz_in,
                                                        WheelLoadOut* out) {
  for (std::size_t first = 0; first < 4; first += W) {
    // Exponent, scales and nominal load are read per wheel because a four-lane pass spans both
    // axles, whose tyres may differ; c_kappa is one number for the whole car.
    const TyreLoadTerms<Lane<W>> terms = tyre_load_terms<PortableMaths>(
        read_lanes<W>(fz_in, first), read_lanes<W>(k.exponent, first),
        read_lanes<W>(k.long_scale, first), read_lanes<W>(k.lat_scale, first), k.c_kappa,
        read_lanes<W>(k.fz_nom, first));
    write_lanes<W>(out->fx_max, first, terms.fx_max);
    write_lanes<W>(out->fy_max, first, terms.fy_max);
    write_lanes<W>(out->c_kappa, first, terms.c_kappa);
  }
}

template <std::size_t W>
VELQO_PORTABLE_ALWAYS_INLINE void ellipse_lanes(const WheelEllipseIn& in, WheelEllipseOut* out) {
  for (std::size_t first = 0; first < 4; first += W) {
    const BasicCombinedForce<Lane<W>> delivered = kernels::friction_ellipse<PortableMaths>(
        read_lanes<W>(in.fx, first), read_lanes<W>(in.fy, first), read_lanes<W>(in.fx_max, first),
        read_lanes<W>(in.fy_max, first));
    write_lanes<W>(out->fx, first, delivered.fx);
    write_lanes<W>(out->fy, first, delivered.fy);
    // The mask is taken out lane by lane because its lanes are not laid out as the one-byte flags
    // of the output, so the byte copy used for the forces would not fit here.
    for (std::size_t i = 0; i < W; ++i) {
      out->saturated[first + i] = lane(delivered.saturated, i) != 0;
    }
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

// The initialisers follow the member order of WheelLaneKernels: slip, load, ellipse.
constexpr WheelLaneKernels kTwoLanes{&slip_two_lanes, &load_two_lanes, &ellipse_two_lanes};

#if defined(VELQO_AVX2_KERNELS)
// These wrappers cover the four wheels in a single pass. They may run only on a processor with
// AVX2, so they are reached through kAvx2 alone, after the check in wheel_lane_kernels.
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

// The reference is to a constant with static lifetime, so a caller may keep it and need not ask
// the processor again at each step. The choice changes the speed, not the bits.
const WheelLaneKernels& wheel_lane_kernels() {
#if defined(VELQO_AVX2_KERNELS)
  if (processor_has_avx2()) return kAvx2;
#endif
  return kTwoLanes;
}

// Skips the processor check, so the narrow kernels can also be run and compared on a machine where
// the function above would pick AVX2.
const WheelLaneKernels& wheel_lane_kernels_two_lanes() { return kTwoLanes; }

}  // namespace velqo::internal
