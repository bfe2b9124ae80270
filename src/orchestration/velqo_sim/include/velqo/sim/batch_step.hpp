// Many cars of one model stepped at once, on the calling thread or spread
// over the threads of a WorkerPool, one contiguous slice of cars per thread.
// Every car is stepped by exactly one thread through the model's batch step,
// so each ends bit-identical to VehicleModel::step on it, whatever the pool's
// size. Allocates nothing; throws only what an interrupt check throws.
#pragma once

#include <chrono>
#include <cstddef>

#include "velqo/param_array.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/sim/worker_pool.hpp"
#include "velqo/state.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::sim {

// Cars per chunk at least: fewer are not worth waking a thread for.
inline constexpr std::size_t kBatchRowsPerChunk = 32;

// As model.step_many(states, inputs, count, dt, diagnostics), over pool's
// threads, or the calling thread's alone when pool is null. diagnostics is
// null or points to count records.
void step_many(const VehicleModel& model, VehicleState* states, const DriveInput* inputs,
               std::size_t count, double dt, StepDiagnostics* diagnostics, WorkerPool* pool);

// The same on rows of doubles laid out as state_fields.hpp names them:
// state_rows holds count rows of kStateFieldCount, stepped in place;
// input_rows count rows of kInputFieldCount; diagnostic_rows is null or holds
// count rows of kDiagnosticFieldCount, overwritten with each car's
// diagnostics. The three may not overlap.
void step_many_rows(const VehicleModel& model, double* state_rows, const double* input_rows,
                    std::size_t count, double dt, double* diagnostic_rows, WorkerPool* pool);

// A long batch call runs in rounds of about this many car-steps per thread
// (a few milliseconds of L2), so that it can stop between two of them.
inline constexpr std::size_t kRoundCarSteps = std::size_t{1} << 15;
// The least time between two calls of a batch's interrupt check: a check may
// wait for the lock of an interpreter busy in another thread.
inline constexpr double kInterruptCheckSeconds = 0.1;

// The same in substeps equal substeps of dt / substeps each, as
// model.step_many with substeps; diagnostic_rows receives the last
// substep's records. Cut into rounds of whole substeps over contiguous cars,
// rounds of cars outermost: every car goes through its substeps in order,
// on whichever thread, so the rows end as without rounds. Between two
// rounds, on the calling thread, interrupt (when not empty) is called at
// most every kInterruptCheckSeconds; if it throws the call stops there and
// rethrows, leaving the cars of the earlier rounds of cars stepped by dt
// (their diagnostics written), those of the round under way by the same
// whole number of substeps (their diagnostics unwritten), the rest as they
// were.
void step_many_rows(const VehicleModel& model, double* state_rows, const double* input_rows,
                    std::size_t count, double dt, std::size_t substeps, double* diagnostic_rows,
                    WorkerPool* pool, const InterruptCheck& interrupt);

// The same with each row stepped by its own model: row i of the call by
// models[i] (models.size() >= count), in the same rounds; each row ends
// bit-identical to its model's own batch step.
void step_many_rows(const RowModels& models, double* state_rows, const double* input_rows,
                    std::size_t count, double dt, std::size_t substeps, double* diagnostic_rows,
                    WorkerPool* pool, const InterruptCheck& interrupt);

// Calls a batch's interrupt check between its rounds, when it is due: at
// most every kInterruptCheckSeconds, never before the first round.
class InterruptPoll {
 public:
  explicit InterruptPoll(const InterruptCheck& interrupt);
  // May throw what the check throws.
  void between_rounds();

 private:
  const InterruptCheck& interrupt_;
  std::chrono::steady_clock::time_point due_;
};

// Calls round(begin, end) for consecutive ranges of at most items_per_round
// items covering [0, count), in order, and polls interrupt between two of
// them; what the check throws ends the loop there.
template <class Round>
void for_each_round(std::size_t count, std::size_t items_per_round, const InterruptCheck& interrupt,
                    Round&& round) {
  InterruptPoll poll(interrupt);
  const std::size_t step = items_per_round > 0 ? items_per_round : 1;
  for (std::size_t begin = 0; begin < count; begin += step) {
    if (begin != 0) poll.between_rounds();
    round(begin, count - begin < step ? count : begin + step);
  }
}

}  // namespace velqo::sim
