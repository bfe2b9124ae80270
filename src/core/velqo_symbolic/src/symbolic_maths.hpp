// The maths policy (velqo/maths.hpp) over symbolic values (symbolic_value.hpp):
// each routine is the CasADi node of the C library routine of the same name,
// which CasADi's VM and generated C evaluate with that routine, so a graph
// built with it evaluates as a step in the C library mode does. Its
// derivatives are CasADi's rules of those nodes. The formulas compute their
// constants with CLibraryMaths itself. Private to the symbolic layer.
#pragma once

#include "symbolic_value.hpp"
#include "velqo/maths_mode.hpp"
#include "velqo/sin_cos.hpp"

namespace velqo::symbolic {

struct SymbolicMaths {
  static constexpr Maths kMode = Maths::kCLibrary;

  static Value sin(const Value& x) { return Value(casadi::SX::sin(x.x)); }
  static Value cos(const Value& x) { return Value(casadi::SX::cos(x.x)); }
  // Two nodes, as CLibraryMaths makes two calls.
  static SinCos<Value> sincos(const Value& x) { return {sin(x), cos(x)}; }
  static Value tan(const Value& x) { return Value(casadi::SX::tan(x.x)); }
  static Value atan(const Value& x) { return Value(casadi::SX::atan(x.x)); }
  static Value atan2(const Value& y, const Value& x) { return Value(casadi::SX::atan2(y.x, x.x)); }
  static Value hypot(const Value& x, const Value& y) { return Value(casadi::SX::hypot(x.x, y.x)); }
  static Value pow(const Value& x, const Value& y) { return Value(casadi::SX::pow(x.x, y.x)); }
  static Value tanh(const Value& x) { return Value(casadi::SX::tanh(x.x)); }
  static Value log(const Value& x) { return Value(casadi::SX::log(x.x)); }
};

}  // namespace velqo::symbolic
