// Fixed-step integrators every tier inlines into its step. They allocate
// nothing; every sum and product is rounded on its own in the written order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "velqo/portable/compiler.hpp"

namespace velqo {

enum class Integrator : std::int32_t {
  kRK4 = 0,                // classic fourth-order Runge-Kutta; the default
  kSemiImplicitEuler = 1,  // symplectic Euler: velocities first, then positions
};

// "rk4", "semi_implicit_euler", or "unknown" for any other value.
inline const char* to_string(Integrator integrator) {
  switch (integrator) {
    case Integrator::kRK4: return "rk4";
    case Integrator::kSemiImplicitEuler: return "semi_implicit_euler";
  }
  return "unknown";
}

// Integrated state of a tier: the first n_vel entries are velocity states.
template <std::size_t N>
using StateVec = std::array<double, N>;

// The integrators over any value type T of the tier formulas: double, lanes
// of cars (velqo/portable/lanes.hpp), or a type that carries derivatives.
// f(q) returns the state derivative at q, an std::array<T, N> as y is. The
// step dt stays a double.
template <class T, std::size_t N, class F>
VELQO_PORTABLE_ALWAYS_INLINE void integrate_rk4(std::array<T, N>& y, double dt, F&& f) {
  const double h = 0.5 * dt;
  std::array<T, N> tmp;
  const std::array<T, N> k1 = f(y);
  for (std::size_t i = 0; i < N; ++i) tmp[i] = y[i] + k1[i] * h;
  const std::array<T, N> k2 = f(tmp);
  for (std::size_t i = 0; i < N; ++i) tmp[i] = y[i] + k2[i] * h;
  const std::array<T, N> k3 = f(tmp);
  for (std::size_t i = 0; i < N; ++i) tmp[i] = y[i] + k3[i] * dt;
  const std::array<T, N> k4 = f(tmp);
  // dt / 6.0 is a division, not a stored sixth: it rounds differently.
  const double sixth_dt = dt / 6.0;
  for (std::size_t i = 0; i < N; ++i) {
    y[i] = y[i] + sixth_dt * (k1[i] + (k2[i] + k2[i]) + (k3[i] + k3[i]) + k4[i]);
  }
}

template <class T, std::size_t N, class F>
VELQO_PORTABLE_ALWAYS_INLINE void integrate_semi_implicit(std::array<T, N>& y, double dt,
                                                          std::size_t n_vel, F&& f) {
  const std::array<T, N> k = f(y);
  for (std::size_t i = 0; i < n_vel && i < N; ++i) y[i] = y[i] + dt * k[i];
  // Positions advance with the derivative taken at the new velocities.
  const std::array<T, N> k2 = f(y);
  for (std::size_t i = n_vel; i < N; ++i) y[i] = y[i] + dt * k2[i];
}

// Semi-implicit Euler for kSemiImplicitEuler, RK4 for every other value.
template <class T, std::size_t N, class F>
VELQO_PORTABLE_ALWAYS_INLINE void integrate(Integrator scheme, std::array<T, N>& y, double dt,
                                            std::size_t n_vel, F&& f) {
  if (scheme == Integrator::kSemiImplicitEuler) {
    integrate_semi_implicit(y, dt, n_vel, f);
  } else {
    integrate_rk4(y, dt, f);
  }
}

}  // namespace velqo
