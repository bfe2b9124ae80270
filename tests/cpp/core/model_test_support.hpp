// Helpers shared by the model tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "velqo/vehicle_model.hpp"

namespace velqo::test {

// Bit-for-bit equality of two state records: what the trajectory hash sees.
inline bool same_bits(const VehicleState& a, const VehicleState& b) {
  return std::memcmp(&a, &b, sizeof(VehicleState)) == 0;
}

inline std::uint64_t bits_of(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// The same bit pattern, or both NaN: where two NaNs of different sign or
// payload meet in one operation, IEEE-754 leaves open which one the result
// carries, and the compiler's operand order picks it differently in scalar
// and lane code (on x86-64 the first operand's NaN wins).
inline bool same_value_bits(double x, double y) {
  return bits_of(x) == bits_of(y) || (std::isnan(x) && std::isnan(y));
}

// -1 when every double of two states agrees (NaN-aware), else the index of
// the first double that differs.
inline int first_difference(const VehicleState& a, const VehicleState& b) {
  double x[kStateDoubleCount];
  double y[kStateDoubleCount];
  std::memcpy(x, &a, sizeof x);
  std::memcpy(y, &b, sizeof y);
  for (std::size_t i = 0; i < kStateDoubleCount; ++i) {
    if (!same_value_bits(x[i], y[i])) return static_cast<int>(i);
  }
  return -1;
}

// The diagnostics comparison of every test: empty when every double has the
// same bits (NaN-aware) and every flag the same value; otherwise the name of
// the first field that differs.
inline std::string diagnostics_difference(const StepDiagnostics& a, const StepDiagnostics& b) {
  const struct {
    const char* name;
    const double* x;
    const double* y;
    std::size_t n;
  } doubles[] = {
      {"alpha", a.alpha.data(), b.alpha.data(), kWheelCount},
      {"kappa", a.kappa.data(), b.kappa.data(), kWheelCount},
      {"fx", a.fx.data(), b.fx.data(), kWheelCount},
      {"fy", a.fy.data(), b.fy.data(), kWheelCount},
      {"fz", a.fz.data(), b.fz.data(), kWheelCount},
      {"alpha_front", &a.alpha_front, &b.alpha_front, 1},
      {"alpha_rear", &a.alpha_rear, &b.alpha_rear, 1},
      {"fy_front", &a.fy_front, &b.fy_front, 1},
      {"fy_rear", &a.fy_rear, &b.fy_rear, 1},
      {"fz_front", &a.fz_front, &b.fz_front, 1},
      {"fz_rear", &a.fz_rear, &b.fz_rear, 1},
      {"ax", &a.ax, &b.ax, 1},
      {"ay", &a.ay, &b.ay, 1},
      {"load_transfer_long", &a.load_transfer_long, &b.load_transfer_long, 1},
      {"load_transfer_lat", &a.load_transfer_lat, &b.load_transfer_lat, 1},
      {"drive_torque", &a.drive_torque, &b.drive_torque, 1},
      {"pack_current", &a.pack_current, &b.pack_current, 1},
  };
  for (const auto& field : doubles) {
    for (std::size_t i = 0; i < field.n; ++i) {
      if (!same_value_bits(field.x[i], field.y[i])) return field.name;
    }
  }
  if (a.tyre_saturated != b.tyre_saturated) return "tyre_saturated";
  if (a.steer_saturated != b.steer_saturated) return "steer_saturated";
  if (a.accel_saturated != b.accel_saturated) return "accel_saturated";
  if (a.speed_saturated != b.speed_saturated) return "speed_saturated";
  if (a.esc_saturated != b.esc_saturated) return "esc_saturated";
  if (a.tier != b.tier) return "tier";
  return {};
}

// A value from edges 30 % of the time, else uniform in [-scale, scale].
template <std::size_t N>
double pick(std::mt19937_64& rng, const double (&edges)[N], double scale) {
  std::uniform_int_distribution<std::size_t> which(0, 99);
  if (which(rng) < 30) return edges[which(rng) % N];
  return std::uniform_real_distribution<double>(-scale, scale)(rng);
}

inline std::unique_ptr<VehicleModel> make(Tier tier, Integrator integ = Integrator::kRK4,
                                          const VehicleParams& p = VehicleParams{},
                                          Maths maths = Maths::kCLibrary) {
  return VehicleModel::create(tier, p, integ, maths);
}

}  // namespace velqo::test
