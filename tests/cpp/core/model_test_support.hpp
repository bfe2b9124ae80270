// Helpers shared by the model tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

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

inline std::unique_ptr<VehicleModel> make(Tier tier, Integrator integ = Integrator::kRK4,
                                          const VehicleParams& p = VehicleParams{},
                                          Maths maths = Maths::kCLibrary) {
  return VehicleModel::create(tier, p, integ, maths);
}

}  // namespace velqo::test
