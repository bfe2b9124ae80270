// Helpers shared by the model tests.
#pragma once

#include <cstring>
#include <memory>

#include "velqo/vehicle_model.hpp"

namespace velqo::test {

// Bit-for-bit equality of two state records: what the trajectory hash sees.
inline bool same_bits(const VehicleState& a, const VehicleState& b) {
  return std::memcmp(&a, &b, sizeof(VehicleState)) == 0;
}

inline std::unique_ptr<VehicleModel> make(Tier tier, Integrator integ = Integrator::kRK4,
                                          const VehicleParams& p = VehicleParams{},
                                          Maths maths = Maths::kCLibrary) {
  return VehicleModel::create(tier, p, integ, maths);
}

}  // namespace velqo::test
