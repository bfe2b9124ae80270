// The double-track tier (l2_double_track_step.hpp) in portable maths for a
// block of cars at a time: the block's fields are gathered into lanes, the
// step's formulas run on the lanes (each car's wheels one after another), and
// the results are scattered back. The formulas are the scalar step's own,
// instantiated with lanes, so each car's bits are those of the scalar step.
#include "l2_double_track_rows.hpp"

#include <cstddef>

#include "instruction_set.hpp"
#include "l2_double_track_step.hpp"
#include "l2_row_lanes.hpp"

namespace velqo::internal {

#if defined(VELQO_AVX2_KERNELS)
namespace l2 {
// The derivative of the four-lane kernel, compiled for AVX2 as the kernel is.
template <>
VELQO_TARGET_AVX2 VELQO_PORTABLE_NOINLINE State<portable::Lanes<4>::D>
derivative_outlined<PortableMaths, WheelLayout::kOneByOne, portable::Lanes<4>::D>(
    const VehicleParams& p, const Constants& k, const StepInputs<portable::Lanes<4>::D>& in,
    const State<portable::Lanes<4>::D>& q, Forces<portable::Lanes<4>::D>* f) {
  return derivative<PortableMaths, WheelLayout::kOneByOne>(p, k, in, q, f);
}

// The same with each car's own parameters.
template <>
VELQO_TARGET_AVX2 VELQO_PORTABLE_NOINLINE State<portable::Lanes<4>::D> derivative_outlined<
    PortableMaths, WheelLayout::kOneByOne, portable::Lanes<4>::D, portable::Lanes<4>::D>(
    const BasicVehicleParams<portable::Lanes<4>::D>& p,
    const BasicConstants<portable::Lanes<4>::D>& k, const StepInputs<portable::Lanes<4>::D>& in,
    const State<portable::Lanes<4>::D>& q, Forces<portable::Lanes<4>::D>* f) {
  return derivative<PortableMaths, WheelLayout::kOneByOne>(p, k, in, q, f);
}
}  // namespace l2
#endif

namespace {

using namespace l2;

// One block: cars first .. first + width - 1, one per lane. T: lanes, or
// double where the compiler has no vector extensions. P: double for the
// parameters of all the cars, T for each car's own.
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE void step_block(const BasicVehicleParams<P>& p,
                                             const BasicConstants<P>& k, Integrator scheme,
                                             VehicleState* states, const DriveInput* inputs,
                                             std::size_t first, double dt,
                                             StepDiagnostics* diagnostics) {
  using portable::detail::gather;
  constexpr std::size_t kWidth = portable::detail::kWidth<T>;
  auto car = [&](std::size_t lane) -> const VehicleState& { return states[first + lane]; };
  auto input = [&](std::size_t lane) -> const DriveInput& { return inputs[first + lane]; };
  State<T> y;
  y[kVx] = gather<T>([&](std::size_t i) { return car(i).vel_body.x; });
  y[kVy] = gather<T>([&](std::size_t i) { return car(i).vel_body.y; });
  y[kR] = gather<T>([&](std::size_t i) { return car(i).rates.z; });
  PerWheel<T> omega_w;
  for (std::size_t w = 0; w < kWheelCount; ++w) {
    y[kLag0 + w] = gather<T>([&](std::size_t i) { return car(i).alpha_lag[w]; });
    omega_w[w] = gather<T>([&](std::size_t i) { return car(i).omega_w[w]; });
  }
  y[kSteerRate] = gather<T>([&](std::size_t i) { return car(i).steer_rate; });
  y[kSoc] = gather<T>([&](std::size_t i) { return car(i).soc; });
  y[kX] = gather<T>([&](std::size_t i) { return car(i).pos.x; });
  y[kY] = gather<T>([&](std::size_t i) { return car(i).pos.y; });
  y[kYaw] = gather<T>([&](std::size_t i) { return car(i).yaw; });
  y[kSteer] = gather<T>([&](std::size_t i) { return car(i).steer; });
  const T steer_cmd = gather<T>([&](std::size_t i) { return input(i).steer_cmd; });
  const T accel_cmd = gather<T>([&](std::size_t i) { return input(i).accel_cmd; });

  constexpr WheelLayout kLayout = WheelLayout::kOneByOne;
  const StepStart<T> start =
      integrate_step<PortableMaths, kLayout>(p, k, scheme, omega_w, steer_cmd, accel_cmd, y, dt);
  const StepEnd<T> end = end_of_step<PortableMaths, kLayout>(p, k, start.inputs, y);
  const T yaw = kernels::wrap_to_pi<PortableMaths>(y[kYaw]);
  const PerWheel<T> omega_end = wheel_speeds(p, end.forces);
  for (std::size_t i = 0; i < kWidth; ++i) {
    write_state(y, yaw, omega_end, end.forces, start.budget.v_pack, i, states[first + i]);
  }
  if (diagnostics != nullptr) {
    for (std::size_t i = 0; i < kWidth; ++i) {
      write_diagnostics(start, y, end, i, diagnostics[first + i]);
    }
  }
}

// Whole blocks as lanes; the cars of a short last block one at a time, as
// the model's own step takes them (its wheels as lanes): a block costs the
// same however few of its lanes are used, more than a car stepped alone.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE void step_blocks(const VehicleParams& p, const Constants& k,
                                              Integrator scheme, VehicleState* states,
                                              const DriveInput* inputs, std::size_t count,
                                              double dt, StepDiagnostics* diagnostics) {
  constexpr std::size_t kWidth = portable::detail::kWidth<T>;
  std::size_t first = 0;
  for (; count - first >= kWidth; first += kWidth) {
    step_block<T>(p, k, scheme, states, inputs, first, dt, diagnostics);
  }
  for (; first < count; ++first) {
    step_one_car<PortableMaths, WheelLayout::kLanes>(
        p, k, scheme, states[first], inputs[first], dt,
        diagnostics != nullptr ? &diagnostics[first] : nullptr);
  }
}

// Each car with its own parameters and constants: whole blocks gathered into
// lanes and stepped by the same formulas as lanes of parameters, the cars of
// a short last block one at a time as their own models step them.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE void step_row_blocks(const VehicleParams* params,
                                                  const Constants* constants, Integrator scheme,
                                                  VehicleState* states, const DriveInput* inputs,
                                                  std::size_t count, double dt,
                                                  StepDiagnostics* diagnostics) {
  constexpr std::size_t kWidth = portable::detail::kWidth<T>;
  std::size_t first = 0;
  for (; count - first >= kWidth; first += kWidth) {
    const auto car = [first](std::size_t lane) { return first + lane; };
    const BasicVehicleParams<T> p = gather_params<T>(params, car);
    const BasicConstants<T> k = gather_constants<T>(constants, car);
    step_block<T>(p, k, scheme, states, inputs, first, dt, diagnostics);
  }
  for (; first < count; ++first) {
    step_one_car<PortableMaths, WheelLayout::kLanes>(
        params[first], constants[first], scheme, states[first], inputs[first], dt,
        diagnostics != nullptr ? &diagnostics[first] : nullptr);
  }
}

using BaselineLanes = portable::LaneType<portable::kBaselineLanes>;

void step_row_blocks_baseline(const VehicleParams* params, const Constants* constants,
                              Integrator scheme, VehicleState* states, const DriveInput* inputs,
                              std::size_t count, double dt, StepDiagnostics* diagnostics) {
  step_row_blocks<BaselineLanes>(params, constants, scheme, states, inputs, count, dt, diagnostics);
}

#if defined(VELQO_AVX2_KERNELS)
VELQO_TARGET_AVX2 void step_row_blocks_avx2(const VehicleParams* params, const Constants* constants,
                                            Integrator scheme, VehicleState* states,
                                            const DriveInput* inputs, std::size_t count, double dt,
                                            StepDiagnostics* diagnostics) {
  step_row_blocks<portable::Lanes<4>::D>(params, constants, scheme, states, inputs, count, dt,
                                         diagnostics);
}
#endif

void step_blocks_baseline(const VehicleParams& p, const Constants& k, Integrator scheme,
                          VehicleState* states, const DriveInput* inputs, std::size_t count,
                          double dt, StepDiagnostics* diagnostics) {
  step_blocks<BaselineLanes>(p, k, scheme, states, inputs, count, dt, diagnostics);
}

#if defined(VELQO_AVX2_KERNELS)
VELQO_TARGET_AVX2 void step_blocks_avx2(const VehicleParams& p, const Constants& k,
                                        Integrator scheme, VehicleState* states,
                                        const DriveInput* inputs, std::size_t count, double dt,
                                        StepDiagnostics* diagnostics) {
  step_blocks<portable::Lanes<4>::D>(p, k, scheme, states, inputs, count, dt, diagnostics);
}
#endif

}  // namespace

void step_l2_portable_rows(const VehicleParams& p, const Constants& k, Integrator integrator,
                           VehicleState* states, const DriveInput* inputs, std::size_t count,
                           double dt, StepDiagnostics* diagnostics) {
#if defined(VELQO_AVX2_KERNELS)
  if (processor_has_avx2()) {
    step_blocks_avx2(p, k, integrator, states, inputs, count, dt, diagnostics);
    return;
  }
#endif
  step_blocks_baseline(p, k, integrator, states, inputs, count, dt, diagnostics);
}

void step_l2_portable_rows_two_lanes(const VehicleParams& p, const Constants& k,
                                     Integrator integrator, VehicleState* states,
                                     const DriveInput* inputs, std::size_t count, double dt,
                                     StepDiagnostics* diagnostics) {
  step_blocks_baseline(p, k, integrator, states, inputs, count, dt, diagnostics);
}

void step_l2_portable_row_blocks(const VehicleParams* params, const Constants* constants,
                                 Integrator integrator, VehicleState* states,
                                 const DriveInput* inputs, std::size_t count, double dt,
                                 StepDiagnostics* diagnostics) {
#if defined(VELQO_AVX2_KERNELS)
  if (processor_has_avx2()) {
    step_row_blocks_avx2(params, constants, integrator, states, inputs, count, dt, diagnostics);
    return;
  }
#endif
  step_row_blocks_baseline(params, constants, integrator, states, inputs, count, dt, diagnostics);
}

void step_l2_portable_row_blocks_two_lanes(const VehicleParams* params, const Constants* constants,
                                           Integrator integrator, VehicleState* states,
                                           const DriveInput* inputs, std::size_t count, double dt,
                                           StepDiagnostics* diagnostics) {
  step_row_blocks_baseline(params, constants, integrator, states, inputs, count, dt, diagnostics);
}

}  // namespace velqo::internal
