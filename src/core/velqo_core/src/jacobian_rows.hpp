// How a tier's step is differentiated: its state columns and the two
// commands seeded as the inputs of dual numbers (velqo/dual.hpp), and the
// gradients of the end state read out as the rows of A and B. Private to the
// core.
#pragma once

#include <array>
#include <cstddef>

#include "velqo/dual.hpp"
#include "velqo/state.hpp"
#include "velqo/vectors.hpp"

namespace velqo::internal {

// A value of a step with kStates state columns: derivatives with respect to
// the columns, then steer_cmd, then accel_cmd.
template <std::size_t kStates>
using StepDual = Dual<kStates + 2>;

template <std::size_t kStates>
struct SeededCommands {
  StepDual<kStates> steer_cmd;
  StepDual<kStates> accel_cmd;
};

template <std::size_t kStates>
SeededCommands<kStates> seed_commands(const DriveInput& u) {
  return {StepDual<kStates>::variable(u.steer_cmd, kStates),
          StepDual<kStates>::variable(u.accel_cmd, kStates + 1)};
}

// The wrap of the step on the value alone: its derivative is taken as 1, so
// A is that of the unwrapped angle (the wrap's jumps of 2 pi are not
// differentiated).
template <class M, std::size_t N>
Dual<N> wrap_value_to_pi(Dual<N> angle) {
  angle.value = kernels::wrap_to_pi<M>(angle.value);
  return angle;
}

// Row i of a (n x n, row-major) and of b (n x 2) from the gradient of the
// end state's column i.
template <std::size_t kStates>
void write_jacobian_rows(const std::array<StepDual<kStates>, kStates>& end, double* a, double* b) {
  for (std::size_t i = 0; i < kStates; ++i) {
    for (std::size_t j = 0; j < kStates; ++j) a[i * kStates + j] = end[i].grad[j];
    b[i * 2] = end[i].grad[kStates];
    b[i * 2 + 1] = end[i].grad[kStates + 1];
  }
}

}  // namespace velqo::internal
