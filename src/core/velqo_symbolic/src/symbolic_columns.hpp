// A tier's vectors of symbolic values to and from CasADi's column vectors.
// Private to the symbolic layer.
#pragma once

#include <array>
#include <casadi/casadi.hpp>
#include <cstddef>
#include <vector>

#include "symbolic_value.hpp"

namespace velqo::symbolic {

// Entry i of the column x as value i.
template <std::size_t N>
std::array<Value, N> values_of(const casadi::SX& x) {
  std::array<Value, N> v;
  for (std::size_t i = 0; i < N; ++i) v[i] = Value(x(static_cast<casadi_int>(i)));
  return v;
}

template <std::size_t N>
casadi::SX column_of(const std::array<Value, N>& v) {
  std::vector<casadi::SX> parts;
  for (const Value& e : v) parts.push_back(e.x);
  return casadi::SX::vertcat(parts);
}

}  // namespace velqo::symbolic
