// How a tier's step is differentiated twice: the columns and commands seeded
// as the inputs of second-order dual numbers (velqo/second_dual.hpp), as
// JacobianLayout seeds them for the first derivatives, and the Hessians of
// the end state read out. A position enters the end state only added to
// itself, so every second derivative with respect to a position is 0 and
// positions are not carried. Private to the core.
#pragma once

#include <array>
#include <cstddef>

#include "jacobian_rows.hpp"
#include "velqo/second_dual.hpp"

namespace velqo::internal {

template <std::size_t kStates, std::size_t kPosX, std::size_t kPosY>
struct HessianLayout {
  using Columns = JacobianLayout<kStates, kPosX, kPosY>;
  using D = SecondDual<kStates>;
  static constexpr std::size_t kSteer = Columns::kSteer;
  static constexpr std::size_t kAccel = Columns::kAccel;
  // Of (state columns, steer_cmd, accel_cmd).
  static constexpr std::size_t kVariables = kStates + 2;

  static D seed(double v, std::size_t j) {
    return (j == kPosX || j == kPosY) ? D(v) : D::variable(v, Columns::carried(j));
  }
  static D seed_command(double v, std::size_t i) { return D::variable(v, i); }

  // h: kStates blocks of kVariables x kVariables, row-major: block i holds
  // d2 end[i] / d v_j d v_k, symmetric.
  static void write_hessians(const std::array<D, kStates>& end, double* h) {
    std::array<std::size_t, kVariables> carried{};
    std::array<bool, kVariables> held{};
    for (std::size_t j = 0; j < kVariables; ++j) {
      held[j] = j == kPosX || j == kPosY;
      carried[j] = j < kStates ? (held[j] ? 0 : Columns::carried(j)) : j - 2;
    }
    for (std::size_t i = 0; i < kStates; ++i) {
      double* block = h + i * kVariables * kVariables;
      for (std::size_t j = 0; j < kVariables; ++j) {
        for (std::size_t k = 0; k < kVariables; ++k) {
          const std::size_t lo = carried[j] < carried[k] ? carried[j] : carried[k];
          const std::size_t hi = carried[j] < carried[k] ? carried[k] : carried[j];
          block[j * kVariables + k] = (held[j] || held[k]) ? 0.0 : end[i].hess[D::pair(lo, hi)];
        }
      }
    }
  }
};

}  // namespace velqo::internal
