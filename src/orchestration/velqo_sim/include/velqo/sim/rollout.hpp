// Rollouts of many cars of one model under a sequence of inputs each, and
// their first derivatives: the forward product (tangents) and the backward
// product (cotangents, the adjoint of the step), both from the model's exact
// Jacobians along the stored trajectory. Every car is rolled out by exactly
// one thread, so each trajectory is bit-identical to stepping its car with
// step_many, and each derivative is the same for every pool size. Allocates
// nothing (but the gradient with respect to parameters, see there); throws
// only what an interrupt check throws.
//
// Layouts, rows of doubles as state_fields.hpp names them, car-major:
//   initial rows    cars x kStateFieldCount
//   input rows      cars x steps x kInputFieldCount
//   trajectory rows cars x (steps + 1) x kStateFieldCount, row 0 the initial
//                   state, row t + 1 row t stepped under input row t
// The derivatives are over the tier's state_columns (velqo/state_columns.hpp):
// the other columns of a trajectory row are written by the tier from these, or
// held, and their derivatives are not carried. Row 0 is the initial row
// itself, so its every column passes its derivative through unchanged; in a
// later row a column that is not a state column has tangent 0 and its
// cotangent reaches nothing.
#pragma once

#include <cstddef>

#include "velqo/sim/simulation.hpp"
#include "velqo/sim/worker_pool.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::sim {

struct RolloutShape {
  std::size_t cars = 0;
  std::size_t steps = 0;     // inputs per car; the trajectory has steps + 1 rows
  double dt = 0.0;           // [s] per step
  std::size_t substeps = 1;  // equal substeps of dt / substeps within each step
};

// Writes trajectory_rows: each car's trajectory from its initial row, every
// step model.step_many(..., shape.dt, shape.substeps, nullptr) on it. The
// cars are shared over pool's threads (pool null: the calling thread alone),
// in rounds of whole cars; between two rounds interrupt (when not empty) is
// called on the calling thread, at most every kInterruptCheckSeconds
// (batch_step.hpp), and what it throws ends the call there, the cars of the
// earlier rounds written. The arrays may not overlap.
void rollout_rows(const VehicleModel& model, const double* initial_rows, const double* input_rows,
                  const RolloutShape& shape, double* trajectory_rows, WorkerPool* pool,
                  const InterruptCheck& interrupt = {});

// The directional derivative of the rollout: given tangents of the initial
// rows (cars x kStateFieldCount) and of the inputs (as the input rows),
// writes tangent_rows (as the trajectory rows). trajectory_rows is what
// rollout_rows wrote for these initial rows and inputs. Returns null, or the
// model's reason when it cannot be differentiated, writing nothing then.
// Threads and interrupts as rollout_rows.
const char* rollout_jvp_rows(const VehicleModel& model, const double* trajectory_rows,
                             const double* input_rows, const RolloutShape& shape,
                             const double* initial_tangent_rows, const double* input_tangent_rows,
                             double* tangent_rows, WorkerPool* pool,
                             const InterruptCheck& interrupt = {});

// The transpose of that derivative applied to cotangent_rows (as the
// trajectory rows), by the adjoint recursion from the last step back:
//   lambda_T = c_T,  u_t gets B_t^T lambda_{t+1},
//   lambda_t = c_t + A_t^T lambda_{t+1}
// over the state columns, A_t and B_t the Jacobians of step t at the
// trajectory's row t. Writes initial_cotangent_rows (as the initial rows:
// lambda_0 in the state columns, row 0's own cotangent in the others) and
// input_cotangent_rows (as the input rows). Returns and threads as
// rollout_jvp_rows.
const char* rollout_vjp_rows(const VehicleModel& model, const double* trajectory_rows,
                             const double* input_rows, const RolloutShape& shape,
                             const double* cotangent_rows, double* initial_cotangent_rows,
                             double* input_cotangent_rows, WorkerPool* pool,
                             const InterruptCheck& interrupt = {});

// The parameters whose cotangents a rollout_vjp_rows also writes: count
// distinct numbers of the model's parameters (velqo/param_numbers.hpp), and
// rows of cars x count for the cotangents, in the numbers' order.
struct RolloutParamCotangents {
  const std::size_t* numbers = nullptr;
  std::size_t count = 0;
  double* rows = nullptr;
};

// rollout_vjp_rows, and in params.rows the cotangents of the parameters,
// summed over each car's steps from the last back:
//   d theta = sum_t P_t^T lambda_{t+1},
// P_t = d x_{t+1} / d theta the parameter Jacobian of step t at the
// trajectory's row t (VehicleModel::linearize_params_many), computed in the
// same pass as A_t and B_t, a few dozen steps of a car at a time. With
// params.count 0 it is the call above, bit for bit; otherwise it allocates
// those steps' Jacobians once for each slice of cars (may throw bad_alloc).
// Refuses, writing nothing, as linearize_params_many refuses.
const char* rollout_vjp_rows(const VehicleModel& model, const double* trajectory_rows,
                             const double* input_rows, const RolloutShape& shape,
                             const double* cotangent_rows, double* initial_cotangent_rows,
                             double* input_cotangent_rows, const RolloutParamCotangents& params,
                             WorkerPool* pool, const InterruptCheck& interrupt = {});

}  // namespace velqo::sim
