#include "velqo/sim/batch_step.hpp"

#include <algorithm>

#include "velqo/state_array.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

// One contiguous slice of rows per thread: a tier's batch step then works
// through long runs of cars, as a kernel over blocks of them wants.
template <class Range>
void over_slices(std::size_t count, WorkerPool* pool, const Range& range) {
  if (pool != nullptr) {
    pool->for_each_slice(count, kBatchRowsPerChunk, range);
  } else {
    range(std::size_t{0}, count);
  }
}

}  // namespace

void step_many(const VehicleModel& model, VehicleState* states, const DriveInput* inputs,
               std::size_t count, double dt, StepDiagnostics* diagnostics, WorkerPool* pool) {
  over_slices(count, pool, [&](std::size_t begin, std::size_t end) {
    model.step_many(states + begin, inputs + begin, end - begin, dt,
                    diagnostics != nullptr ? diagnostics + begin : nullptr);
  });
}

void step_many_rows(const VehicleModel& model, double* state_rows, const double* input_rows,
                    std::size_t count, double dt, double* diagnostic_rows, WorkerPool* pool) {
  VehicleState* const states = states_in_rows(state_rows);
  const DriveInput* const inputs = inputs_in_rows(input_rows);
  over_slices(count, pool, [&](std::size_t begin, std::size_t end) {
    if (diagnostic_rows == nullptr) {
      model.step_many(states + begin, inputs + begin, end - begin, dt, nullptr);
      return;
    }
    // The records of a block of cars at a time, on this thread's stack, then
    // written out as rows.
    constexpr std::size_t kBlock = 32;
    StepDiagnostics records[kBlock];
    for (std::size_t b = begin; b < end; b += kBlock) {
      const std::size_t n = std::min(kBlock, end - b);
      model.step_many(states + b, inputs + b, n, dt, records);
      for (std::size_t k = 0; k < n; ++k) {
        write_diagnostics_row(records[k], diagnostic_rows + (b + k) * kDiagnosticFieldCount);
      }
    }
  });
}

}  // namespace velqo::sim
