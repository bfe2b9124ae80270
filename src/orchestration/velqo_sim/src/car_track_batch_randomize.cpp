// Randomised cars of a CarTrackBatch: each start draws the car's parameters
// and makes its model; its physics steps and contact body are then its own.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "car_track_batch_contacts.hpp"
#include "velqo/sim/batch_step.hpp"
#include "velqo/sim/car_track_batch.hpp"
#include "velqo/sim/rng.hpp"
#include "velqo/state_fields.hpp"

namespace velqo::sim {
namespace {

VehicleParams params_with(VehicleParams params, const std::vector<RandomizedField>& fields,
                          const double* values) {
  for (std::size_t f = 0; f < fields.size(); ++f) fields[f].set(params, values[f]);
  return params;
}

bool valid(const VehicleParams& params) {
  std::size_t refused_row = 0;
  return ParamArray::first_refusal({params}, &refused_row) == nullptr;
}

}  // namespace

void CarTrackBatch::randomize(std::vector<RandomizedField> fields) {
  for (const RandomizedField& field : fields) {
    if (!std::isfinite(field.low) || !std::isfinite(field.high) || field.low > field.high ||
        !field.set) {
      throw std::invalid_argument(
          "CarTrackBatch: a randomised field's range must be finite with low <= high");
    }
  }
  randomized_ = std::move(fields);
  car_params_.assign(cars_ * randomized_.size(), std::numeric_limits<double>::quiet_NaN());
  car_models_.assign(randomized_.empty() ? 0 : cars_, nullptr);
}

void CarTrackBatch::draw_car_params(std::size_t car) {
  if (randomized_.empty()) return;
  const std::size_t count = randomized_.size();
  double* drawn = car_params_.data() + car * count;
  Rng stream(derive_seed(streams_[car], kParamStreamIndex));
  for (int draw = 0; draw < kParamDraws; ++draw) {
    for (std::size_t f = 0; f < count; ++f) {
      const RandomizedField& field = randomized_[f];
      // Clipped, as low + u (high - low) may round past high.
      drawn[f] = std::min(field.low + stream.uniform() * (field.high - field.low), field.high);
    }
    VehicleParams params = params_with(model_.params(), randomized_, drawn);
    if (valid(params)) {
      car_models_[car] = ParamArray({std::move(params)}).models_like(model_);
      return;
    }
  }
  // Every draw refused: the model's own parameters, and NaN for the drawn values.
  car_models_[car] = nullptr;
  std::fill(drawn, drawn + count, std::numeric_limits<double>::quiet_NaN());
}

void CarTrackBatch::restore_car_params(const double* values) {
  const std::size_t count = randomized_.size();
  std::vector<std::shared_ptr<const RowModels>> models(car_models_.size());
  for (std::size_t car = 0; car < models.size(); ++car) {
    const double* row = values + car * count;
    if (!std::all_of(row, row + count, [](double v) { return std::isfinite(v); })) continue;
    VehicleParams params = params_with(model_.params(), randomized_, row);
    if (!valid(params)) {
      throw std::invalid_argument("CarTrackBatch: car " + std::to_string(car) +
                                  "'s parameters are refused by their validation");
    }
    models[car] = ParamArray({std::move(params)}).models_like(model_);
  }
  std::copy(values, values + car_params_.size(), car_params_.begin());
  car_models_ = std::move(models);
}

// count cars from first_car, their rows and commands from first_car's, one
// physics step each; a randomised car alone by its own model's single step
// (bit-identical to its batch step, which would fill spare lanes for one car).
void CarTrackBatch::step_rows(std::size_t first_car, double* rows, const double* commands,
                              std::size_t count) {
  if (randomized_.empty()) {
    step_many_rows(model_, rows, commands, count, timing_.dt, nullptr, nullptr);
    return;
  }
  for (std::size_t c = 0; c < count; ++c) {
    double* row = rows + c * kStateFieldCount;
    VehicleState state;
    read_state_row(row, state);
    const DriveInput input{commands[c * kInputFieldCount], commands[c * kInputFieldCount + 1]};
    model_of(first_car + c).step(state, input, timing_.dt, nullptr);
    write_state_row(state, row);
  }
}

// The racing cars' contact bodies with their own mass and yaw inertia.
void CarTrackBatch::randomized_bodies() {
  if (randomized_.empty()) return;
  Contacts& c = *contacts_;
  for (std::size_t i = 0; i < c.racing.size(); ++i) {
    const VehicleParams& p = model_of(c.racing[i]).params();
    c.bodies[i].mass = p.mass;
    c.bodies[i].inertia = p.izz;
  }
}

}  // namespace velqo::sim
