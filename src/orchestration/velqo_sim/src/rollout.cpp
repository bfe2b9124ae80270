#include "velqo/sim/rollout.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "velqo/param_numbers.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/state_array.hpp"
#include "velqo/state_columns.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

// Cars stepped together through the model's batch step: enough to fill a
// tier's vector lanes and blocks, few enough that their states stay in cache.
constexpr std::size_t kBlockCars = 32;
// A linearised step costs about this many steps (L2: 10 us against 2 us).
constexpr std::size_t kStepsPerLinearizedStep = 8;

// Calls slice(begin, end) over [0, cars) in rounds of whole cars of about
// kRoundCarSteps car-steps per thread, each round shared over pool's
// threads; car_cost is a car's work in steps.
template <class Slice>
void in_rounds(std::size_t cars, std::size_t car_cost, WorkerPool* pool,
               const InterruptCheck& interrupt, const Slice& slice) {
  const std::size_t threads = pool != nullptr ? pool->thread_count() : 1;
  const std::size_t per_round = kRoundCarSteps * threads / std::max<std::size_t>(car_cost, 1);
  for_each_round(cars, per_round, interrupt, [&](std::size_t first, std::size_t end) {
    if (pool == nullptr) {
      slice(first, end);
      return;
    }
    pool->for_each_slice(end - first, kBatchRowsPerChunk, [&](std::size_t begin, std::size_t stop) {
      slice(first + begin, first + stop);
    });
  });
}

// Where the rows of one car start in the three layouts.
struct CarRows {
  const RolloutShape& shape;
  std::size_t trajectory(std::size_t car, std::size_t t) const {
    return (car * (shape.steps + 1) + t) * kStateFieldCount;
  }
  std::size_t input(std::size_t car, std::size_t t) const {
    return (car * shape.steps + t) * kInputFieldCount;
  }
  static std::size_t initial(std::size_t car) { return car * kStateFieldCount; }
};

// Cars [begin, end) rolled out a block at a time: the block's states stepped
// together, each step's result copied into its trajectory row.
void roll_out_cars(const VehicleModel& model, const double* initial_rows, const double* input_rows,
                   const RolloutShape& shape, double* trajectory_rows, std::size_t begin,
                   std::size_t end) {
  const CarRows at{shape};
  std::array<VehicleState, kBlockCars> states;
  std::array<DriveInput, kBlockCars> inputs;
  for (std::size_t first = begin; first < end; first += kBlockCars) {
    const std::size_t count = std::min(kBlockCars, end - first);
    for (std::size_t k = 0; k < count; ++k) {
      states[k] = states_in_rows(initial_rows + at.initial(first + k))[0];
      states_in_rows(trajectory_rows + at.trajectory(first + k, 0))[0] = states[k];
    }
    for (std::size_t t = 0; t < shape.steps; ++t) {
      for (std::size_t k = 0; k < count; ++k) {
        inputs[k] = inputs_in_rows(input_rows + at.input(first + k, t))[0];
      }
      model.step_many(states.data(), inputs.data(), count, shape.dt, shape.substeps, nullptr);
      for (std::size_t k = 0; k < count; ++k) {
        states_in_rows(trajectory_rows + at.trajectory(first + k, t + 1))[0] = states[k];
      }
    }
  }
}

// One step's Jacobians over the state columns, row-major, on the stack.
struct StepJacobians {
  std::array<double, kStateFieldCount * kStateFieldCount> a;
  std::array<double, kStateFieldCount * kInputFieldCount> b;
};

void linearize_at(const VehicleModel& model, const double* state_row, const double* input_row,
                  const RolloutShape& shape, StepJacobians& jacobians) {
  model.linearize(states_in_rows(state_row)[0], inputs_in_rows(input_row)[0], shape.dt,
                  jacobians.a.data(), jacobians.b.data(), shape.substeps);
}

// tau_{t+1} = A_t tau_t + B_t du_t along one car's trajectory, each sum in
// column order.
void push_tangents(const VehicleModel& model, const StateColumns& columns, const CarRows& at,
                   const double* trajectory_rows, const double* input_rows,
                   const double* initial_tangent_rows, const double* input_tangent_rows,
                   double* tangent_rows, std::size_t car) {
  const std::size_t n = columns.count;
  StepJacobians jacobians;
  std::array<double, kStateFieldCount> tau{};
  std::array<double, kStateFieldCount> next{};
  const double* initial = initial_tangent_rows + at.initial(car);
  std::copy(initial, initial + kStateFieldCount, tangent_rows + at.trajectory(car, 0));
  for (std::size_t j = 0; j < n; ++j) tau[j] = initial[columns.index[j]];
  for (std::size_t t = 0; t < at.shape.steps; ++t) {
    linearize_at(model, trajectory_rows + at.trajectory(car, t), input_rows + at.input(car, t),
                 at.shape, jacobians);
    const double* du = input_tangent_rows + at.input(car, t);
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < n; ++j) sum += jacobians.a[i * n + j] * tau[j];
      sum += jacobians.b[i * 2] * du[0];
      sum += jacobians.b[i * 2 + 1] * du[1];
      next[i] = sum;
    }
    double* row = tangent_rows + at.trajectory(car, t + 1);
    std::fill(row, row + kStateFieldCount, 0.0);
    for (std::size_t i = 0; i < n; ++i) row[columns.index[i]] = next[i];
    tau = next;
  }
}

// Where one step's Jacobians are, row-major over the state columns: A n x n,
// B n x 2 and, when parameters are asked, P n x k.
struct StepJacobianView {
  const double* a;
  const double* b;
  const double* p;
};

// One car's Jacobians step after step, without parameters: one step at a
// time, on the stack.
class PlainJacobians {
 public:
  PlainJacobians(const VehicleModel& model, const RolloutShape& shape)
      : model_(model), shape_(shape) {}
  static std::size_t steps_per_fill() { return 1; }
  void fill(const double* state_rows, const double* input_rows, std::size_t) {
    linearize_at(model_, state_rows, input_rows, shape_, jacobians_);
  }
  StepJacobianView view(std::size_t) const {
    return {jacobians_.a.data(), jacobians_.b.data(), nullptr};
  }

 private:
  const VehicleModel& model_;
  const RolloutShape& shape_;
  StepJacobians jacobians_;
};

// Steps whose parameter Jacobians are computed in one call: the parameters'
// dual numbers and the constants derived from them are set up once a call,
// which at one step a call costs about as much as the step's Jacobians.
constexpr std::size_t kParamJacobianSteps = 32;

// One car's Jacobians with respect to the state, the commands and the
// parameters asked, kParamJacobianSteps consecutive steps a call, in buffers
// made once for a slice of cars.
class ParamJacobians {
 public:
  ParamJacobians(const VehicleModel& model, const RolloutShape& shape,
                 const RolloutParamCotangents& params)
      : model_(model),
        shape_(shape),
        params_(params),
        n_(model.state_dimension()),
        a_(kParamJacobianSteps * n_ * n_),
        b_(kParamJacobianSteps * n_ * kInputFieldCount),
        p_(kParamJacobianSteps * n_ * params.count) {}
  static std::size_t steps_per_fill() { return kParamJacobianSteps; }
  void fill(const double* state_rows, const double* input_rows, std::size_t steps) {
    ParamJacobianRows rows;
    rows.states = states_in_rows(state_rows);
    rows.inputs = inputs_in_rows(input_rows);
    rows.count = steps;
    rows.dt = shape_.dt;
    rows.substeps = shape_.substeps;
    rows.numbers = params_.numbers;
    rows.number_count = params_.count;
    rows.a = a_.data();
    rows.b = b_.data();
    rows.p = p_.data();
    model_.linearize_params_many(rows);
  }
  StepJacobianView view(std::size_t step) const {
    return {a_.data() + step * n_ * n_, b_.data() + step * n_ * kInputFieldCount,
            p_.data() + step * n_ * params_.count};
  }

 private:
  const VehicleModel& model_;
  const RolloutShape& shape_;
  const RolloutParamCotangents& params_;
  std::size_t n_;
  std::vector<double> a_, b_, p_;
};

using Lambda = std::array<double, kStateFieldCount>;

// One step back: du_t = B_t^T lambda_{t+1}, d theta += P_t^T lambda_{t+1}
// (each product summed in row order before it is added to the later steps'),
// lambda_t = c_t + A_t^T lambda_{t+1}.
void pull_step(const StepJacobianView& j, const StateColumns& columns, const double* c,
               std::size_t param_count, Lambda& lambda, double* du, double* d_theta) {
  const std::size_t n = columns.count;
  for (std::size_t k = 0; k < kInputFieldCount; ++k) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += j.b[i * 2 + k] * lambda[i];
    du[k] = sum;
  }
  for (std::size_t k = 0; k < param_count; ++k) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += j.p[i * param_count + k] * lambda[i];
    d_theta[k] += sum;
  }
  Lambda next{};
  for (std::size_t col = 0; col < n; ++col) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += j.a[i * n + col] * lambda[i];
    next[col] = c[columns.index[col]] + sum;
  }
  lambda = next;
}

// The adjoint recursion from the last step back along one car's trajectory,
// the Jacobians of jacobians.steps_per_fill() steps computed at a time.
template <class Jacobians>
void pull_cotangents(Jacobians& jacobians, const StateColumns& columns, const CarRows& at,
                     const double* trajectory_rows, const double* input_rows,
                     const double* cotangent_rows, double* initial_cotangent_rows,
                     double* input_cotangent_rows, const RolloutParamCotangents& params,
                     std::size_t car) {
  const std::size_t n = columns.count;
  Lambda lambda{};
  double* d_theta = params.rows + car * params.count;
  std::fill(d_theta, d_theta + params.count, 0.0);
  const double* last = cotangent_rows + at.trajectory(car, at.shape.steps);
  for (std::size_t j = 0; j < n; ++j) lambda[j] = last[columns.index[j]];
  for (std::size_t end = at.shape.steps; end > 0;) {
    const std::size_t first = end - std::min(end, jacobians.steps_per_fill());
    jacobians.fill(trajectory_rows + at.trajectory(car, first), input_rows + at.input(car, first),
                   end - first);
    for (std::size_t t = end; t-- > first;) {
      pull_step(jacobians.view(t - first), columns, cotangent_rows + at.trajectory(car, t),
                params.count, lambda, input_cotangent_rows + at.input(car, t), d_theta);
    }
    end = first;
  }
  double* initial = initial_cotangent_rows + at.initial(car);
  const double* first = cotangent_rows + at.trajectory(car, 0);
  std::copy(first, first + kStateFieldCount, initial);
  for (std::size_t j = 0; j < n; ++j) initial[columns.index[j]] = lambda[j];
}

// The model's reason for refusing a derivative, found without writing anything.
const char* derivative_refusal(const VehicleModel& model, const RolloutShape& shape) {
  return model.linearize_many(nullptr, nullptr, 0, 1.0, nullptr, nullptr, shape.substeps);
}

const char* param_derivative_refusal(const VehicleModel& model, const RolloutShape& shape,
                                     const RolloutParamCotangents& params) {
  if (params.count == 0) return nullptr;
  ParamJacobianRows rows;
  rows.substeps = shape.substeps;
  rows.numbers = params.numbers;
  rows.number_count = params.count;
  return model.linearize_params_many(rows);
}

std::size_t linearized_car_cost(const RolloutShape& shape) {
  return shape.steps * shape.substeps * kStepsPerLinearizedStep;
}

// Runs per_slice(columns, rows, begin, end) for slices of the cars, over
// pool's threads in rounds, unless the model refuses a derivative.
template <class PerSlice>
const char* for_each_slice_derivative(const VehicleModel& model, const RolloutShape& shape,
                                      WorkerPool* pool, const InterruptCheck& interrupt,
                                      const PerSlice& per_slice) {
  if (const char* refusal = derivative_refusal(model, shape)) return refusal;
  const StateColumns columns = state_columns(model.tier());
  const CarRows at{shape};
  in_rounds(shape.cars, linearized_car_cost(shape), pool, interrupt,
            [&](std::size_t begin, std::size_t end) { per_slice(columns, at, begin, end); });
  return nullptr;
}

}  // namespace

void rollout_rows(const VehicleModel& model, const double* initial_rows, const double* input_rows,
                  const RolloutShape& shape, double* trajectory_rows, WorkerPool* pool,
                  const InterruptCheck& interrupt) {
  in_rounds(shape.cars, shape.steps * shape.substeps, pool, interrupt,
            [&](std::size_t begin, std::size_t end) {
              roll_out_cars(model, initial_rows, input_rows, shape, trajectory_rows, begin, end);
            });
}

const char* rollout_jvp_rows(const VehicleModel& model, const double* trajectory_rows,
                             const double* input_rows, const RolloutShape& shape,
                             const double* initial_tangent_rows, const double* input_tangent_rows,
                             double* tangent_rows, WorkerPool* pool,
                             const InterruptCheck& interrupt) {
  return for_each_slice_derivative(
      model, shape, pool, interrupt,
      [&](const StateColumns& columns, const CarRows& at, std::size_t begin, std::size_t end) {
        for (std::size_t car = begin; car < end; ++car) {
          push_tangents(model, columns, at, trajectory_rows, input_rows, initial_tangent_rows,
                        input_tangent_rows, tangent_rows, car);
        }
      });
}

const char* rollout_vjp_rows(const VehicleModel& model, const double* trajectory_rows,
                             const double* input_rows, const RolloutShape& shape,
                             const double* cotangent_rows, double* initial_cotangent_rows,
                             double* input_cotangent_rows, WorkerPool* pool,
                             const InterruptCheck& interrupt) {
  return rollout_vjp_rows(model, trajectory_rows, input_rows, shape, cotangent_rows,
                          initial_cotangent_rows, input_cotangent_rows, RolloutParamCotangents{},
                          pool, interrupt);
}

const char* rollout_vjp_rows(const VehicleModel& model, const double* trajectory_rows,
                             const double* input_rows, const RolloutShape& shape,
                             const double* cotangent_rows, double* initial_cotangent_rows,
                             double* input_cotangent_rows, const RolloutParamCotangents& params,
                             WorkerPool* pool, const InterruptCheck& interrupt) {
  if (const char* refusal = param_derivative_refusal(model, shape, params)) return refusal;
  const auto pull_slice = [&](auto& jacobians, const StateColumns& columns, const CarRows& at,
                              std::size_t begin, std::size_t end) {
    for (std::size_t car = begin; car < end; ++car) {
      pull_cotangents(jacobians, columns, at, trajectory_rows, input_rows, cotangent_rows,
                      initial_cotangent_rows, input_cotangent_rows, params, car);
    }
  };
  return for_each_slice_derivative(
      model, shape, pool, interrupt,
      [&](const StateColumns& columns, const CarRows& at, std::size_t begin, std::size_t end) {
        if (params.count == 0) {
          PlainJacobians jacobians(model, shape);
          pull_slice(jacobians, columns, at, begin, end);
        } else {
          ParamJacobians jacobians(model, shape, params);
          pull_slice(jacobians, columns, at, begin, end);
        }
      });
}

}  // namespace velqo::sim
