#include "velqo/sim/batch_step.hpp"

#include <algorithm>
#include <chrono>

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

// The rounds of a call of count cars and substeps substeps: how many cars
// and how many substeps each, about kRoundCarSteps car-steps per thread.
struct RoundShape {
  std::size_t cars;
  std::size_t substeps;
};

RoundShape round_shape(std::size_t count, std::size_t substeps, const WorkerPool* pool) {
  const std::size_t threads = pool != nullptr ? pool->thread_count() : 1;
  const std::size_t car_steps = kRoundCarSteps * threads;
  const std::size_t cars = std::max<std::size_t>(std::min(count, car_steps), 1);
  return {cars, std::clamp<std::size_t>(car_steps / cars, 1, substeps)};
}

std::chrono::steady_clock::duration check_interval() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kInterruptCheckSeconds));
}

}  // namespace

InterruptPoll::InterruptPoll(const InterruptCheck& interrupt)
    : interrupt_(interrupt), due_(std::chrono::steady_clock::now() + check_interval()) {}

void InterruptPoll::between_rounds() {
  if (!interrupt_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < due_) return;
  due_ = now + check_interval();
  interrupt_();
}

void step_many(const VehicleModel& model, VehicleState* states, const DriveInput* inputs,
               std::size_t count, double dt, StepDiagnostics* diagnostics, WorkerPool* pool) {
  over_slices(count, pool, [&](std::size_t begin, std::size_t end) {
    model.step_many(states + begin, inputs + begin, end - begin, dt,
                    diagnostics != nullptr ? diagnostics + begin : nullptr);
  });
}

namespace {

// The rows of one call in place, by step(first, states, inputs, count, dt,
// diagnostics), which steps rows first .. first + count - 1 of the call:
// one model's batch step, or the models of a parameter array's rows.
template <class StepRows>
void step_rows_once(const StepRows& step, double* state_rows, const double* input_rows,
                    std::size_t count, double dt, double* diagnostic_rows, WorkerPool* pool) {
  VehicleState* const states = states_in_rows(state_rows);
  const DriveInput* const inputs = inputs_in_rows(input_rows);
  over_slices(count, pool, [&](std::size_t begin, std::size_t end) {
    if (diagnostic_rows == nullptr) {
      step(begin, states + begin, inputs + begin, end - begin, dt, nullptr);
      return;
    }
    // The records of a block of cars at a time, on this thread's stack, then
    // written out as rows.
    constexpr std::size_t kBlock = 32;
    StepDiagnostics records[kBlock];
    for (std::size_t b = begin; b < end; b += kBlock) {
      const std::size_t n = std::min(kBlock, end - b);
      step(b, states + b, inputs + b, n, dt, records);
      for (std::size_t k = 0; k < n; ++k) {
        write_diagnostics_row(records[k], diagnostic_rows + (b + k) * kDiagnosticFieldCount);
      }
    }
  });
}

template <class StepRows>
void step_rows_in_rounds(const StepRows& step, double* state_rows, const double* input_rows,
                         std::size_t count, double dt, std::size_t substeps,
                         double* diagnostic_rows, WorkerPool* pool,
                         const InterruptCheck& interrupt) {
  if (count == 0 || substeps == 0) return;
  // As the model's own substeps: dt itself for one, else dt / substeps.
  const double substep_dt = substeps == 1 ? dt : dt / static_cast<double>(substeps);
  const RoundShape shape = round_shape(count, substeps, pool);
  InterruptPoll poll(interrupt);
  for (std::size_t first_car = 0; first_car < count; first_car += shape.cars) {
    const std::size_t cars = std::min(shape.cars, count - first_car);
    double* const states = state_rows + first_car * kStateFieldCount;
    const double* const inputs = input_rows + first_car * kInputFieldCount;
    double* const diagnostics =
        diagnostic_rows != nullptr ? diagnostic_rows + first_car * kDiagnosticFieldCount : nullptr;
    const auto step_round = [&](std::size_t first, VehicleState* s, const DriveInput* u,
                                std::size_t n, double h,
                                StepDiagnostics* d) { step(first_car + first, s, u, n, h, d); };
    for (std::size_t first = 0; first < substeps; first += shape.substeps) {
      if (first_car != 0 || first != 0) poll.between_rounds();
      const std::size_t end = std::min(substeps, first + shape.substeps);
      for (std::size_t k = first; k < end; ++k) {
        step_rows_once(step_round, states, inputs, cars, substep_dt,
                       k + 1 == substeps ? diagnostics : nullptr, pool);
      }
    }
  }
}

// One model's batch step over rows of the call.
struct SharedModelRows {
  const VehicleModel& model;
  void operator()(std::size_t, VehicleState* states, const DriveInput* inputs, std::size_t count,
                  double dt, StepDiagnostics* diagnostics) const {
    model.step_many(states, inputs, count, dt, diagnostics);
  }
};

// Each row by its own model.
struct PerRowModels {
  const RowModels& models;
  void operator()(std::size_t first, VehicleState* states, const DriveInput* inputs,
                  std::size_t count, double dt, StepDiagnostics* diagnostics) const {
    models.step_many(first, states, inputs, count, dt, 1, diagnostics);
  }
};

}  // namespace

void step_many_rows(const VehicleModel& model, double* state_rows, const double* input_rows,
                    std::size_t count, double dt, double* diagnostic_rows, WorkerPool* pool) {
  step_rows_once(SharedModelRows{model}, state_rows, input_rows, count, dt, diagnostic_rows, pool);
}

void step_many_rows(const VehicleModel& model, double* state_rows, const double* input_rows,
                    std::size_t count, double dt, std::size_t substeps, double* diagnostic_rows,
                    WorkerPool* pool, const InterruptCheck& interrupt) {
  step_rows_in_rounds(SharedModelRows{model}, state_rows, input_rows, count, dt, substeps,
                      diagnostic_rows, pool, interrupt);
}

void step_many_rows(const RowModels& models, double* state_rows, const double* input_rows,
                    std::size_t count, double dt, std::size_t substeps, double* diagnostic_rows,
                    WorkerPool* pool, const InterruptCheck& interrupt) {
  step_rows_in_rounds(PerRowModels{models}, state_rows, input_rows, count, dt, substeps,
                      diagnostic_rows, pool, interrupt);
}

}  // namespace velqo::sim
