// The single-track tier (l1_bicycle.cpp) in portable maths for a block of cars
// at a time: the block's fields are gathered into lanes, the integrator's
// stages run lane-wise, and the results are scattered back. Every lane
// performs the scalar step's IEEE operations in the scalar step's order, and
// the maths routines are the lane versions of the portable ones
// (portable_lanes.hpp), so each car's bits are those of the scalar step.
#include "l1_bicycle_rows.hpp"

#include <cstddef>

#include "models_internal.hpp"
#include "portable_lanes.hpp"
#include "velqo/conventions.hpp"

namespace velqo::internal {
namespace {

enum : std::size_t { kVx = 0, kVy = 1, kR = 2, kX = 3, kY = 4, kYaw = 5, kN = 6, kNVel = 3 };

// The same for every car of one parameter set; computed as the scalar step
// computes them.
struct SharedConstants {
  double fz_front;      // [N] static front axle load
  double fz_rear;       // [N] static rear axle load
  double fy_front_max;  // [N] front lateral force limit
  double fy_rear_max;   // [N] rear lateral force limit
  double roll_force;    // [N] rolling resistance at full tanh
};

SharedConstants shared_constants(const VehicleParams& p) {
  SharedConstants sc;
  const double weight = kGravity * p.mass;
  // A division, not static_loads(p): the scalar step's choice, kept bit for bit.
  sc.fz_front = (weight * p.lr) / (p.lf + p.lr);
  sc.fz_rear = (weight * p.lf) / (p.lf + p.lr);
  sc.fy_front_max = sc.fz_front * p.mu_clip;
  sc.fy_rear_max = sc.fz_rear * p.mu_clip;
  sc.roll_force = (p.roll_resist * p.mass) * kGravity;
  return sc;
}

template <class D>
using Mask = typename lanes::Lanes<sizeof(D) / sizeof(double)>::I;

// Per car, computed once per step.
template <class D>
struct StepConstants {
  D delta;  // [rad] clipped steer command
  D cos_delta;
  D sin_delta;
  D fx_drive;  // [N] mass times the limited acceleration
};

template <class D>
struct Forces {
  D alpha_f;  // [rad]
  D alpha_r;  // [rad]
  D fy_f;     // [N] clipped
  D fy_r;     // [N] clipped
  Mask<D> front_saturated;
  Mask<D> rear_saturated;
};

// lo where v < lo, else hi where hi < v, else v (NaN passes), as clamp().
template <class D>
VELQO_LANES_INLINE D clamp_lanes(D v, double lo, double hi) {
  return lanes::select(v < lo, lanes::splat<D>(lo), lanes::select(hi < v, lanes::splat<D>(hi), v));
}

// The scalar derivative, lane-wise; forces written only when asked.
template <bool kWithForces, class D>
VELQO_LANES_INLINE void derivative(const VehicleParams& p, const SharedConstants& sc,
                                   const StepConstants<D>& c, const D (&q)[kN], D (&d)[kN],
                                   Forces<D>* f) {
  const D vx = q[kVx];
  const D vy = q[kVy];
  const D r = q[kR];

  // fmax(vx, v_eps) where vx >= 0, else fmin(vx, -v_eps) (a NaN vx gives
  // -v_eps); v_eps is a validated positive number.
  const D vx_safe =
      lanes::select(vx >= 0.0, lanes::select(vx > p.v_eps, vx, lanes::splat<D>(p.v_eps)),
                    lanes::select(vx < -p.v_eps, vx, lanes::splat<D>(-p.v_eps)));

  const D alpha_f = lanes::atan2(vy + p.lf * r, vx_safe) - c.delta;
  const D alpha_r = lanes::atan2(vy - p.lr * r, vx_safe);

  const D fy_f_linear = (-p.c_alpha_f) * alpha_f;
  const D fy_r_linear = (-p.c_alpha_r) * alpha_r;
  const D fy_f = clamp_lanes(fy_f_linear, -sc.fy_front_max, sc.fy_front_max);
  const D fy_r = clamp_lanes(fy_r_linear, -sc.fy_rear_max, sc.fy_rear_max);

  const D f_drag = (p.drag_coeff * vx) * lanes::magnitude(vx);
  const D f_roll = sc.roll_force * lanes::tanh(vx / p.v_eps);
  const D f_resist = f_drag + f_roll;

  const lanes::SinCos<D> yaw_sin_cos = lanes::sincos(q[kYaw]);
  const D cos_yaw = yaw_sin_cos.cos;
  const D sin_yaw = yaw_sin_cos.sin;

  d[kVx] = ((c.fx_drive - c.sin_delta * fy_f) - f_resist) / p.mass + vy * r;
  d[kVy] = (c.cos_delta * fy_f + fy_r) / p.mass - vx * r;
  d[kR] = ((p.lf * fy_f) * c.cos_delta - p.lr * fy_r) / p.izz;
  d[kX] = vx * cos_yaw - vy * sin_yaw;
  d[kY] = vx * sin_yaw + vy * cos_yaw;
  d[kYaw] = r;

  if constexpr (kWithForces) {
    f->alpha_f = alpha_f;
    f->alpha_r = alpha_r;
    f->fy_f = fy_f;
    f->fy_r = fy_r;
    f->front_saturated = fy_f_linear != fy_f;
    f->rear_saturated = fy_r_linear != fy_r;
  }
}

// integrate_rk4 and integrate_semi_implicit (velqo/integrator.hpp), lane-wise.
template <class D>
VELQO_LANES_INLINE void integrate_lanes(const VehicleParams& p, const SharedConstants& sc,
                                        const StepConstants<D>& c, Integrator scheme, D (&y)[kN],
                                        double dt) {
  if (scheme == Integrator::kSemiImplicitEuler) {
    D k[kN];
    derivative<false>(p, sc, c, y, k, static_cast<Forces<D>*>(nullptr));
    for (std::size_t i = 0; i < kNVel; ++i) y[i] = y[i] + dt * k[i];
    D k2[kN];
    derivative<false>(p, sc, c, y, k2, static_cast<Forces<D>*>(nullptr));
    for (std::size_t i = kNVel; i < kN; ++i) y[i] = y[i] + dt * k2[i];
    return;
  }
  const double h = 0.5 * dt;
  D tmp[kN];
  D k1[kN];
  D k2[kN];
  D k3[kN];
  D k4[kN];
  derivative<false>(p, sc, c, y, k1, static_cast<Forces<D>*>(nullptr));
  for (std::size_t i = 0; i < kN; ++i) tmp[i] = y[i] + k1[i] * h;
  derivative<false>(p, sc, c, tmp, k2, static_cast<Forces<D>*>(nullptr));
  for (std::size_t i = 0; i < kN; ++i) tmp[i] = y[i] + k2[i] * h;
  derivative<false>(p, sc, c, tmp, k3, static_cast<Forces<D>*>(nullptr));
  for (std::size_t i = 0; i < kN; ++i) tmp[i] = y[i] + k3[i] * dt;
  derivative<false>(p, sc, c, tmp, k4, static_cast<Forces<D>*>(nullptr));
  const double sixth_dt = dt / 6.0;
  for (std::size_t i = 0; i < kN; ++i) {
    y[i] = y[i] + sixth_dt * (k1[i] + (k2[i] + k2[i]) + (k3[i] + k3[i]) + k4[i]);
  }
}

// One block: cars first .. first + used - 1; the spare lanes of a short last
// block repeat its first car and are never written back.
template <std::size_t W>
VELQO_LANES_INLINE void step_block(const VehicleParams& p, const SharedConstants& sc,
                                   Integrator scheme, VehicleState* states,
                                   const DriveInput* inputs, std::size_t first, std::size_t used,
                                   double dt, StepDiagnostics* diagnostics) {
  using D = typename lanes::Lanes<W>::D;
  using M = Mask<D>;

  // Gather.
  auto car = [&](std::size_t lane) { return first + (lane < used ? lane : 0); };
  D y[kN];
  y[kVx] = lanes::gather<D>([&](std::size_t i) { return states[car(i)].vel_body.x; });
  y[kVy] = lanes::gather<D>([&](std::size_t i) { return states[car(i)].vel_body.y; });
  y[kR] = lanes::gather<D>([&](std::size_t i) { return states[car(i)].rates.z; });
  y[kX] = lanes::gather<D>([&](std::size_t i) { return states[car(i)].pos.x; });
  y[kY] = lanes::gather<D>([&](std::size_t i) { return states[car(i)].pos.y; });
  y[kYaw] = lanes::gather<D>([&](std::size_t i) { return states[car(i)].yaw; });
  const D steer_cmd = lanes::gather<D>([&](std::size_t i) { return inputs[car(i)].steer_cmd; });
  const D accel_cmd = lanes::gather<D>([&](std::size_t i) { return inputs[car(i)].accel_cmd; });

  // Commands and their limits.
  const D delta = clamp_lanes(steer_cmd, -p.steer_max, p.steer_max);
  const M steer_sat = steer_cmd != delta;
  D a = clamp_lanes(accel_cmd, -p.decel_max, p.accel_max);
  const M accel_sat = accel_cmd != a;
  // Forward only, judged on the forward velocity component.
  const M speed_sat = (y[kVx] >= p.v_max) & (a > 0.0);
  a = lanes::select(speed_sat, D{}, a);

  StepConstants<D> c;
  c.delta = delta;
  const lanes::SinCos<D> delta_sin_cos = lanes::sincos(delta);
  c.cos_delta = delta_sin_cos.cos;
  c.sin_delta = delta_sin_cos.sin;
  c.fx_drive = p.mass * a;

  integrate_lanes(p, sc, c, scheme, y, dt);
  const D yaw = lanes::wrap_to_pi(y[kYaw]);

  // Scatter.
  for (std::size_t i = 0; i < used; ++i) {
    VehicleState& s = states[first + i];
    s.vel_body = {y[kVx][i], y[kVy][i], 0.0};
    s.rates = {0.0, 0.0, y[kR][i]};
    s.pos.x = y[kX][i];
    s.pos.y = y[kY][i];
    s.yaw = yaw[i];
    s.steer = delta[i];
    s.steer_rate = 0.0;
  }

  if (diagnostics != nullptr) {
    // One more evaluation at the integrated (unwrapped) end state.
    Forces<D> f;
    D d[kN];
    derivative<true>(p, sc, c, y, d, &f);
    const D ax = d[kVx] - y[kVy] * y[kR];
    const D ay = d[kVy] + y[kVx] * y[kR];
    for (std::size_t i = 0; i < used; ++i) {
      StepDiagnostics& out = diagnostics[first + i];
      reset_diagnostics(out, Tier::L1_Bicycle);
      out.alpha_front = f.alpha_f[i];
      out.alpha_rear = f.alpha_r[i];
      out.fy_front = f.fy_f[i];
      out.fy_rear = f.fy_r[i];
      out.fz_front = sc.fz_front;
      out.fz_rear = sc.fz_rear;
      out.ax = ax[i];
      out.ay = ay[i];
      const bool front = f.front_saturated[i] != 0;
      const bool rear = f.rear_saturated[i] != 0;
      out.tyre_saturated = {front, front, rear, rear};
      out.steer_saturated = steer_sat[i] != 0;
      out.accel_saturated = accel_sat[i] != 0;
      out.speed_saturated = speed_sat[i] != 0;
    }
  }
}

template <std::size_t W>
VELQO_LANES_INLINE void step_rows(const VehicleParams& p, Integrator scheme, VehicleState* states,
                                  const DriveInput* inputs, std::size_t count, double dt,
                                  StepDiagnostics* diagnostics) {
  const SharedConstants sc = shared_constants(p);
  for (std::size_t first = 0; first < count; first += W) {
    const std::size_t used = count - first < W ? count - first : W;
    step_block<W>(p, sc, scheme, states, inputs, first, used, dt, diagnostics);
  }
}

// Two lanes: one SSE2 or NEON register. (Vectors wider than the registers
// measured slower: the compilers split them through memory.)
void step_rows_baseline(const VehicleParams& p, Integrator scheme, VehicleState* states,
                        const DriveInput* inputs, std::size_t count, double dt,
                        StepDiagnostics* diagnostics) {
  step_rows<2>(p, scheme, states, inputs, count, dt, diagnostics);
}

#if defined(__x86_64__)
#define VELQO_ROWS_AVX2 1
// Four lanes in one AVX2 register where the processor has it. AVX2 only, not
// FMA: the same separately rounded operations, so the same bits.
__attribute__((target("avx2"))) void step_rows_avx2(const VehicleParams& p, Integrator scheme,
                                                    VehicleState* states, const DriveInput* inputs,
                                                    std::size_t count, double dt,
                                                    StepDiagnostics* diagnostics) {
  step_rows<4>(p, scheme, states, inputs, count, dt, diagnostics);
}

// Also true only where the operating system saves the AVX registers.
bool has_avx2() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}
#endif

}  // namespace

void step_l1_portable_rows(const VehicleParams& p, Integrator integrator, VehicleState* states,
                           const DriveInput* inputs, std::size_t count, double dt,
                           StepDiagnostics* diagnostics) {
#if defined(VELQO_ROWS_AVX2)
  if (has_avx2()) {
    step_rows_avx2(p, integrator, states, inputs, count, dt, diagnostics);
    return;
  }
#endif
  step_rows_baseline(p, integrator, states, inputs, count, dt, diagnostics);
}

void step_l1_portable_rows_two_lanes(const VehicleParams& p, Integrator integrator,
                                     VehicleState* states, const DriveInput* inputs,
                                     std::size_t count, double dt, StepDiagnostics* diagnostics) {
  step_rows_baseline(p, integrator, states, inputs, count, dt, diagnostics);
}

}  // namespace velqo::internal
