// Per-car parameter sets for the batch step and the batch linearisation: N
// parameter sets, each validated once, when the array is made, and the models
// those rows make, built once per model configuration and kept. A row steps
// bit-identical to the model made with its own parameters: through that
// model (consecutive rows with the same bits share one, which steps them as
// its own batch), or, in the portable maths of the single-track and
// double-track tiers, in the tier's vector lanes beside rows of other
// parameters, each lane reading its own row's parameters and the constants
// its model computes from them. Immutable but for that cache, which is
// filled under a lock: one array may serve several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "velqo/outputs.hpp"
#include "velqo/params.hpp"
#include "velqo/state.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo {

// The models of every row of a ParamArray for one configuration (tier,
// integrator, maths, revision, tyres). Allocates nothing and never throws
// once built.
class RowModels {
 public:
  RowModels();
  ~RowModels();
  RowModels(const RowModels&) = delete;
  RowModels& operator=(const RowModels&) = delete;

  std::size_t size() const { return row_model_.size(); }
  // The model row steps with.
  const VehicleModel& operator[](std::size_t row) const { return *models_[row_model_[row]]; }

  // Steps states[i] under inputs[i] for i below count with row first + i's
  // model, in substeps as VehicleModel::step_many; rows first .. first +
  // count - 1 must exist. diagnostics: null or count records.
  void step_many(std::size_t first, VehicleState* states, const DriveInput* inputs,
                 std::size_t count, double dt, std::size_t substeps,
                 StepDiagnostics* diagnostics) const;
  // VehicleModel::linearize_many and linearize_outputs_many with row
  // first + i's model for row i; the same refusals.
  const char* linearize_many(std::size_t first, const VehicleState* states,
                             const DriveInput* inputs, std::size_t count, double dt, double* a,
                             double* b, std::size_t substeps) const;
  const char* linearize_outputs_many(std::size_t first, const VehicleState* states,
                                     const DriveInput* inputs, std::size_t count, double dt,
                                     const Output* outputs, std::size_t output_count, double* a,
                                     double* b, double* c, double* d, std::size_t substeps) const;

 private:
  friend class ParamArray;
  // A run of consecutive rows that share a model: rows [begin, end).
  struct Run {
    std::size_t begin;
    std::size_t end;
  };
  // Calls visit(run_begin, run_end, model) for the runs of rows in
  // [first, first + count), clipped to it, in row order.
  template <class Visit>
  void for_each_run(std::size_t first, std::size_t count, Visit&& visit) const;

  std::vector<std::unique_ptr<VehicleModel>> models_;  // one per run
  std::vector<std::size_t> row_model_;                 // row -> index into models_ and runs_
  std::vector<Run> runs_;
  // Where a tier's block kernel steps cars of different parameters side by
  // side: every row's parameters and constants, else null.
  struct Lanes;
  std::unique_ptr<const Lanes> lanes_;
};

class ParamArray {
 public:
  // Throws std::invalid_argument with "row i: " and the reason validate
  // gives the first row it refuses, or for no rows at all.
  explicit ParamArray(std::vector<VehicleParams> rows);

  // Null when every row passes validate (and there is at least one);
  // otherwise validate's reason for the first failing row, its index in *row.
  static const char* first_refusal(const std::vector<VehicleParams>& rows, std::size_t* row);

  std::size_t size() const;
  const VehicleParams& operator[](std::size_t row) const;

  // The rows' models, each made as like was made (its tier, integrator,
  // maths, revision and tyres) with its row's parameters. Built at the first
  // call for a configuration and kept for the array's lifetime.
  std::shared_ptr<const RowModels> models_like(const VehicleModel& like) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velqo
