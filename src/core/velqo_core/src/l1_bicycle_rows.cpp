// The single-track tier (l1_bicycle_step.hpp) in portable maths for a block
// of cars at a time: the block's fields are gathered into lanes, the step's
// formulas run on the lanes, and the results are scattered back. The formulas
// are the scalar step's own, instantiated with lanes, so each car's bits are
// those of the scalar step.
#include "l1_bicycle_rows.hpp"

#include <cstddef>

#include "instruction_set.hpp"
#include "l1_bicycle_step.hpp"
#include "l1_row_lanes.hpp"

namespace velqo::internal {

#if defined(VELQO_AVX2_KERNELS)
namespace l1 {
// The MF-lite derivative of the four-lane kernel, compiled for AVX2 as the
// kernel is.
template <>
VELQO_TARGET_AVX2 VELQO_PORTABLE_NOINLINE State<portable::Lanes<4>::D>
derivative_outlined<PortableMaths, AxleLayout::kOneByOne, MfLiteAxleTyre, portable::Lanes<4>::D>(
    const VehicleParams& p, const SharedConstants& sc, const Commands<portable::Lanes<4>::D>& c,
    const State<portable::Lanes<4>::D>& q) {
  return derivative<PortableMaths, AxleLayout::kOneByOne, MfLiteAxleTyre>(
      p, sc, c, q, static_cast<Forces<portable::Lanes<4>::D>*>(nullptr));
}

// The same with each car's own parameters.
template <>
VELQO_TARGET_AVX2 VELQO_PORTABLE_NOINLINE State<portable::Lanes<4>::D>
derivative_outlined<PortableMaths, AxleLayout::kOneByOne, MfLiteAxleTyre, portable::Lanes<4>::D,
                    portable::Lanes<4>::D>(const BasicVehicleParams<portable::Lanes<4>::D>& p,
                                           const BasicSharedConstants<portable::Lanes<4>::D>& sc,
                                           const Commands<portable::Lanes<4>::D>& c,
                                           const State<portable::Lanes<4>::D>& q) {
  return derivative<PortableMaths, AxleLayout::kOneByOne, MfLiteAxleTyre>(
      p, sc, c, q, static_cast<Forces<portable::Lanes<4>::D>*>(nullptr));
}
}  // namespace l1
#endif

namespace {

using namespace l1;

// The car of a lane of the block of cars first .. first + used - 1.
VELQO_PORTABLE_ALWAYS_INLINE std::size_t block_car(std::size_t first, std::size_t used,
                                                   std::size_t lane) {
  return first + (lane < used ? lane : 0);
}

// One block: cars first .. first + used - 1; the spare lanes of a short last
// block repeat its first car and are never written back. T: lanes, or double
// where the compiler has no vector extensions.
// P: double for the parameters of all the cars, T for each car's own.
template <class T, class Tyre, class P>
VELQO_PORTABLE_ALWAYS_INLINE void step_block(const BasicVehicleParams<P>& p,
                                             const BasicSharedConstants<P>& sc, Integrator scheme,
                                             VehicleState* states, const DriveInput* inputs,
                                             std::size_t first, std::size_t used, double dt,
                                             StepDiagnostics* diagnostics) {
  using portable::detail::gather;
  auto car = [&](std::size_t lane) { return block_car(first, used, lane); };
  State<T> y;
  y[kVx] = gather<T>([&](std::size_t i) { return states[car(i)].vel_body.x; });
  y[kVy] = gather<T>([&](std::size_t i) { return states[car(i)].vel_body.y; });
  y[kR] = gather<T>([&](std::size_t i) { return states[car(i)].rates.z; });
  y[kX] = gather<T>([&](std::size_t i) { return states[car(i)].pos.x; });
  y[kY] = gather<T>([&](std::size_t i) { return states[car(i)].pos.y; });
  y[kYaw] = gather<T>([&](std::size_t i) { return states[car(i)].yaw; });
  const T steer_cmd = gather<T>([&](std::size_t i) { return inputs[car(i)].steer_cmd; });
  const T accel_cmd = gather<T>([&](std::size_t i) { return inputs[car(i)].accel_cmd; });

  const Commands<T> c = limit_commands<PortableMaths>(p, sc, steer_cmd, accel_cmd, y[kVx]);
  integrate_step<PortableMaths, AxleLayout::kOneByOne, Tyre>(p, sc, c, scheme, y, dt);
  const T yaw = kernels::wrap_to_pi<PortableMaths>(y[kYaw]);

  for (std::size_t i = 0; i < used; ++i) {
    VehicleState& s = states[first + i];
    s.vel_body = {lane(y[kVx], i), lane(y[kVy], i), 0.0};
    s.rates = {0.0, 0.0, lane(y[kR], i)};
    s.pos.x = lane(y[kX], i);
    s.pos.y = lane(y[kY], i);
    s.yaw = lane(yaw, i);
    s.steer = lane(c.delta, i);
    s.steer_rate = 0.0;
  }

  if (diagnostics != nullptr) {
    const Report<T> r = report<PortableMaths, AxleLayout::kOneByOne, Tyre>(p, sc, c, y);
    for (std::size_t i = 0; i < used; ++i) write_diagnostics(sc, c, r, i, diagnostics[first + i]);
  }
}

template <class T>
VELQO_PORTABLE_ALWAYS_INLINE void step_blocks(const VehicleParams& p, const SharedConstants& sc,
                                              Integrator scheme, VehicleState* states,
                                              const DriveInput* inputs, std::size_t count,
                                              double dt, StepDiagnostics* diagnostics) {
  constexpr std::size_t kWidth = portable::detail::kWidth<T>;
  // A copy of the constants that no write to a state can alias, so the
  // compiler keeps them in registers across the blocks.
  const SharedConstants local = sc;
  // The tyre model chosen once for all the blocks.
  const auto run = [&](auto tyre) VELQO_PORTABLE_LAMBDA_INLINE {
    using Tyre = decltype(tyre);
    for (std::size_t first = 0; first < count; first += kWidth) {
      const std::size_t used = count - first < kWidth ? count - first : kWidth;
      step_block<T, Tyre>(p, local, scheme, states, inputs, first, used, dt, diagnostics);
    }
  };
  if (local.tyres == Tyres::kMfLite) {
    run(MfLiteAxleTyre{});
  } else {
    run(LinearAxleTyre{});
  }
}

// Each car with its own parameters and constants: gathered into lanes block
// by block, and stepped by the same formulas as lanes of parameters.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE void step_row_blocks(const VehicleParams* params,
                                                  const SharedConstants* constants,
                                                  Integrator scheme, VehicleState* states,
                                                  const DriveInput* inputs, std::size_t count,
                                                  double dt, StepDiagnostics* diagnostics) {
  constexpr std::size_t kWidth = portable::detail::kWidth<T>;
  const auto run = [&](auto tyre) VELQO_PORTABLE_LAMBDA_INLINE {
    using Tyre = decltype(tyre);
    for (std::size_t first = 0; first < count; first += kWidth) {
      const std::size_t used = count - first < kWidth ? count - first : kWidth;
      const auto car = [&](std::size_t lane) { return block_car(first, used, lane); };
      const BasicVehicleParams<T> p = gather_params<T>(params, car);
      const BasicSharedConstants<T> sc = gather_constants<T>(constants, car);
      step_block<T, Tyre>(p, sc, scheme, states, inputs, first, used, dt, diagnostics);
    }
  };
  if (constants[0].tyres == Tyres::kMfLite) {
    run(MfLiteAxleTyre{});
  } else {
    run(LinearAxleTyre{});
  }
}

// Two lanes: one SSE2 or NEON register. (Vectors wider than the registers
// measured slower: the compilers split them through memory.) One car at a
// time without vector extensions.
using BaselineLanes = portable::LaneType<portable::kBaselineLanes>;

void step_blocks_baseline(const VehicleParams& p, const SharedConstants& sc, Integrator scheme,
                          VehicleState* states, const DriveInput* inputs, std::size_t count,
                          double dt, StepDiagnostics* diagnostics) {
  step_blocks<BaselineLanes>(p, sc, scheme, states, inputs, count, dt, diagnostics);
}

void step_row_blocks_baseline(const VehicleParams* params, const SharedConstants* constants,
                              Integrator scheme, VehicleState* states, const DriveInput* inputs,
                              std::size_t count, double dt, StepDiagnostics* diagnostics) {
  step_row_blocks<BaselineLanes>(params, constants, scheme, states, inputs, count, dt, diagnostics);
}

#if defined(VELQO_AVX2_KERNELS)
VELQO_TARGET_AVX2 void step_row_blocks_avx2(const VehicleParams* params,
                                            const SharedConstants* constants, Integrator scheme,
                                            VehicleState* states, const DriveInput* inputs,
                                            std::size_t count, double dt,
                                            StepDiagnostics* diagnostics) {
  step_row_blocks<portable::Lanes<4>::D>(params, constants, scheme, states, inputs, count, dt,
                                         diagnostics);
}

// Four lanes in one AVX2 register where the processor has it.
VELQO_TARGET_AVX2 void step_blocks_avx2(const VehicleParams& p, const SharedConstants& sc,
                                        Integrator scheme, VehicleState* states,
                                        const DriveInput* inputs, std::size_t count, double dt,
                                        StepDiagnostics* diagnostics) {
  step_blocks<portable::Lanes<4>::D>(p, sc, scheme, states, inputs, count, dt, diagnostics);
}
#endif

}  // namespace

void step_l1_portable_blocks(const VehicleParams& p, const SharedConstants& sc,
                             Integrator integrator, VehicleState* states, const DriveInput* inputs,
                             std::size_t count, double dt, StepDiagnostics* diagnostics) {
#if defined(VELQO_AVX2_KERNELS)
  if (processor_has_avx2()) {
    step_blocks_avx2(p, sc, integrator, states, inputs, count, dt, diagnostics);
    return;
  }
#endif
  step_blocks_baseline(p, sc, integrator, states, inputs, count, dt, diagnostics);
}

void step_l1_portable_row_blocks(const VehicleParams* params, const SharedConstants* constants,
                                 Integrator integrator, VehicleState* states,
                                 const DriveInput* inputs, std::size_t count, double dt,
                                 StepDiagnostics* diagnostics) {
  if (count == 0) return;
#if defined(VELQO_AVX2_KERNELS)
  if (processor_has_avx2()) {
    step_row_blocks_avx2(params, constants, integrator, states, inputs, count, dt, diagnostics);
    return;
  }
#endif
  step_row_blocks_baseline(params, constants, integrator, states, inputs, count, dt, diagnostics);
}

void step_l1_portable_row_blocks_two_lanes(const VehicleParams* params,
                                           const SharedConstants* constants, Integrator integrator,
                                           VehicleState* states, const DriveInput* inputs,
                                           std::size_t count, double dt,
                                           StepDiagnostics* diagnostics) {
  if (count == 0) return;
  step_row_blocks_baseline(params, constants, integrator, states, inputs, count, dt, diagnostics);
}

void step_l1_portable_blocks_two_lanes(const VehicleParams& p, const SharedConstants& sc,
                                       Integrator integrator, VehicleState* states,
                                       const DriveInput* inputs, std::size_t count, double dt,
                                       StepDiagnostics* diagnostics) {
  step_blocks_baseline(p, sc, integrator, states, inputs, count, dt, diagnostics);
}

void step_l1_portable_rows(const VehicleParams& p, Integrator integrator, Revision revision,
                           VehicleState* states, const DriveInput* inputs, std::size_t count,
                           double dt, StepDiagnostics* diagnostics) {
  step_l1_portable_blocks(p, shared_constants<PortableMaths>(p, revision, Tyres::kLinear),
                          integrator, states, inputs, count, dt, diagnostics);
}

void step_l1_portable_rows_two_lanes(const VehicleParams& p, Integrator integrator,
                                     Revision revision, VehicleState* states,
                                     const DriveInput* inputs, std::size_t count, double dt,
                                     StepDiagnostics* diagnostics) {
  step_blocks_baseline(p, shared_constants<PortableMaths>(p, revision, Tyres::kLinear), integrator,
                       states, inputs, count, dt, diagnostics);
}

}  // namespace velqo::internal
