// A parameter set in dual numbers (velqo/dual.hpp), for the derivatives of a
// step with respect to some of its fields: those fields are the variables
// first, first + 1, ... of the duals, every other number a constant. Private
// to the core.
#pragma once

#include <array>
#include <cstddef>

#include "velqo/dual.hpp"
#include "velqo/param_numbers.hpp"
#include "velqo/params.hpp"

namespace velqo::internal {

// numbers: count distinct field numbers (velqo/param_numbers.hpp), first +
// count at most N.
template <std::size_t N>
BasicVehicleParams<Dual<N>> seeded_params(const VehicleParams& p, const std::size_t* numbers,
                                          std::size_t count, std::size_t first) {
  BasicVehicleParams<Dual<N>> out;
  out.layout = p.layout;
  out.differential = p.differential;
  out.provenance = p.provenance;
  std::array<const double*, N> seeded{};
  for (std::size_t i = 0; i < count; ++i) seeded[i] = &param_field(p, numbers[i]);
  for_each_number(p, out, [&](const double& from, Dual<N>& to) {
    to = Dual<N>(from);
    for (std::size_t i = 0; i < count; ++i) {
      if (&from == seeded[i]) to.grad[first + i] = 1.0;
    }
  });
  return out;
}

}  // namespace velqo::internal
