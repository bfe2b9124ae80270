// A symbolic scalar for the tier formulas: one CasADi SX expression (1 x 1),
// carried through the same templated formulas as double, the lanes and the
// dual numbers, so that a step becomes an expression graph with no formula
// written again. Every operation builds the node of the same operation in
// the same order; CasADi's VM and its generated C call the C library's
// routines, so the graph evaluates as the C library step does. A comparison
// gives a symbolic mask (0 or 1) and select on it an if_else: both branches
// are in the graph, and the one not taken contributes neither its value nor
// its derivative. Private to the symbolic layer.
#pragma once

#include <casadi/casadi.hpp>
#include <cstddef>
#include <cstdint>

#include "velqo/portable/lanes.hpp"

namespace velqo::symbolic {

struct Value {
  casadi::SX x;

  Value() : x(0.0) {}
  // A constant. Implicit, so that a double of a formula (a parameter, a
  // splat) mixes with symbolic values as it mixes with lanes.
  Value(double v) : x(v) {}  // NOLINT(google-explicit-constructor)
  explicit Value(casadi::SX e) : x(std::move(e)) {}
};

// A comparison's result: 1 where it holds, else 0.
struct Mask {
  casadi::SX x;

  Mask() : x(0.0) {}
  Mask(bool b) : x(b ? 1.0 : 0.0) {}  // NOLINT(google-explicit-constructor)
  explicit Mask(casadi::SX e) : x(std::move(e)) {}
};

inline Value operator-(const Value& a) { return Value(-a.x); }

#define VELQO_SYMBOLIC_ARITHMETIC(op)                                                        \
  inline Value operator op(const Value& a, const Value& b) { return Value(a.x op b.x); }     \
  inline Value operator op(const Value& a, double b) { return Value(a.x op casadi::SX(b)); } \
  inline Value operator op(double a, const Value& b) { return Value(casadi::SX(a) op b.x); }
VELQO_SYMBOLIC_ARITHMETIC(+)
VELQO_SYMBOLIC_ARITHMETIC(-)
VELQO_SYMBOLIC_ARITHMETIC(*)
VELQO_SYMBOLIC_ARITHMETIC(/)
#undef VELQO_SYMBOLIC_ARITHMETIC

#define VELQO_SYMBOLIC_COMPARISON(op)                                                      \
  inline Mask operator op(const Value& a, const Value& b) { return Mask(a.x op b.x); }     \
  inline Mask operator op(const Value& a, double b) { return Mask(a.x op casadi::SX(b)); } \
  inline Mask operator op(double a, const Value& b) { return Mask(casadi::SX(a) op b.x); }
VELQO_SYMBOLIC_COMPARISON(<)
VELQO_SYMBOLIC_COMPARISON(>)
VELQO_SYMBOLIC_COMPARISON(<=)
VELQO_SYMBOLIC_COMPARISON(>=)
VELQO_SYMBOLIC_COMPARISON(==)
VELQO_SYMBOLIC_COMPARISON(!=)
#undef VELQO_SYMBOLIC_COMPARISON

inline Mask operator&(const Mask& a, const Mask& b) { return Mask(a.x && b.x); }
inline Mask operator|(const Mask& a, const Mask& b) { return Mask(a.x || b.x); }

// ---------------------------------------------------------------------------
// The value-type helpers of velqo/portable/lanes.hpp, found by
// argument-dependent lookup.

inline Mask mask_not(const Mask& m) { return Mask(!m.x); }

// m ? a : b as a node: CasADi's if_else keeps the branch not taken out of
// the value and of every derivative (a NaN or an infinite slope there does
// not leak).
inline Value select(const Mask& m, const Value& a, const Value& b) {
  return Value(casadi::SX::if_else(m.x, a.x, b.x));
}
inline Mask select(const Mask& m, const Mask& a, const Mask& b) {
  return Mask(casadi::SX::if_else(m.x, a.x, b.x));
}

// Whether the mask may be set anywhere: always, as nothing is known before
// evaluation. The formulas only skip work with it that a select on the same
// mask would discard, so the graph keeps that work and the select decides.
inline bool any(const Mask&) { return true; }

inline Value magnitude(const Value& x) { return Value(casadi::SX::abs(x.x)); }
inline Value with_sign_of(const Value& x, const Value& s) {
  return Value(casadi::SX::copysign(x.x, s.x));
}
inline Value square_root(const Value& x) { return Value(casadi::SX::sqrt(x.x)); }

}  // namespace velqo::symbolic

namespace velqo::portable::detail {

// One value with a symbolic mask: the formulas take the scalar path.
template <>
struct ValueTraits<symbolic::Value> {
  using Mask = symbolic::Mask;
  using Bits = std::uint64_t;
  static constexpr std::size_t kWidth = 1;
};

}  // namespace velqo::portable::detail
