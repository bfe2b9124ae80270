// The derivatives of a step with respect to parameters, for a batch of rows:
// the parameters in chunks of kParamChunk, each chunk one set of dual
// numbers carrying the state, the commands and the chunk's parameters
// (seeded_params.hpp), prepared once and read by every row. Private to the
// core.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

#include "jacobian_rows.hpp"
#include "models_internal.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::internal {

// Parameters per pass: the duals carry the state, the commands and these
// many; more are taken in further passes, each writing A and B again.
inline constexpr std::size_t kParamChunk = 4;

// prepare(numbers, count) => the chunk's constants, once per chunk;
// row(constants, state, input, outputs, params, a, b) for every finite row.
// A row that is not finite gets NaN in every entry. n: the tier's columns,
// output_rows: the rows of C.
template <class Prepare, class Row>
void linearize_param_rows(const ParamJacobianRows& batch, std::size_t n, std::size_t output_rows,
                          Prepare&& prepare, Row&& row) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::size_t k = batch.number_count;
  for (std::size_t first = 0; first < k; first += kParamChunk) {
    const std::size_t count = std::min(kParamChunk, k - first);
    const auto constants = prepare(batch.numbers + first, count);
    for (std::size_t i = 0; i < batch.count; ++i) {
      double* a = batch.a + i * n * n;
      double* b = batch.b + i * n * 2;
      const OutputRows out{batch.outputs, batch.output_count,
                           batch.c != nullptr ? batch.c + i * output_rows * n : nullptr,
                           batch.d != nullptr ? batch.d + i * output_rows * 2 : nullptr};
      const ParamRows params{first, count, k, batch.p + i * n * k,
                             batch.q != nullptr ? batch.q + i * output_rows * k : nullptr};
      if (all_finite(batch.states[i], batch.inputs[i])) {
        row(constants, batch.states[i], batch.inputs[i], out, params, a, b);
        continue;
      }
      fill_not_a_number(n, a, b);
      if (out.count != 0) {
        std::fill(out.c, out.c + output_rows * n, kNaN);
        std::fill(out.d, out.d + output_rows * 2, kNaN);
      }
      for (std::size_t r = 0; r < n; ++r) std::fill_n(params.p + r * k + first, count, kNaN);
      for (std::size_t r = 0; params.q != nullptr && r < output_rows; ++r) {
        std::fill_n(params.q + r * k + first, count, kNaN);
      }
    }
  }
}

}  // namespace velqo::internal
