// Many cars of one model stepped at once, on the calling thread or spread
// over the threads of a WorkerPool, one contiguous slice of cars per thread.
// Every car is stepped by exactly one thread through the model's batch step,
// so each ends bit-identical to VehicleModel::step on it, whatever the pool's
// size. Allocates nothing, never throws.
#pragma once

#include <cstddef>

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

}  // namespace velqo::sim
