// Helpers shared by the model tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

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
