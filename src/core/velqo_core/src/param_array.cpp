/*
 * Holds a checked list of per-car parameter rows and turns it into vehicle models that step or
 * linearize a consecutive range of those rows. ParamArray refuses bad rows on construction, then
 * builds one RowModels per configuration on request and hands the same one out again. RowModels
 * groups neighbouring identical rows into runs that share a model, and splits each batch call
 * along those runs. Where the configuration allows it, stepping goes through Lanes instead, which
 * advances cars with different parameters side by side. State, input and output pointers refer to
 * the first row of the requested range, while parameters are indexed from row 0.
 */
#include "velqo/param_array.hpp"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "l1_bicycle_rows.hpp"
#include "l1_bicycle_step.hpp"
#include "l2_double_track_rows.hpp"
#include "l2_double_track_step.hpp"
#include "l2_wheel_lanes.hpp"
#include "velqo/maths.hpp"
#include "velqo/params_table.hpp"

namespace velqo {
namespace {

// Whether every field of a and b holds the same bits: such rows step the
// same, so they may share a model (-0.0 and 0.0 do not count as the same).
bool same_bits(const VehicleParams& a, const VehicleParams& b) {
  bool same = true;
  const auto compare = [&same](const auto& x, const auto& y) {
    same = same && std::memcmp(&x, &y, sizeof(x)) == 0;
  };
  for_each_params_field([&](const auto& row) {
    const auto& x = a.*row.member;
    const auto& y = b.*row.member;
    // The tyre set is compared coefficient by coefficient, so padding bytes in the struct could
    // not make two equal sets differ.
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, TyreCoefficients>) {
      for (const auto& tyre_row : kTyreCoefficientFields) {
        compare(x.*tyre_row.member, y.*tyre_row.member);
      }
    } else {
      compare(x, y);
    }
  });
  return same;
}

// What a model was made with, beside its parameters.
struct Configuration {
  Tier tier;
  Integrator integrator;
  Maths maths;
  Revision revision;
  Tyres tyres;

  static Configuration of(const VehicleModel& model) {
    return {model.tier(), model.integrator(), model.maths(), model.revision(), model.tyres()};
  }
  // The equality that decides whether an already built RowModels can be reused, so a setting that
  // changes how a model computes has to take part in it.
  bool operator==(const Configuration& o) const {
    return tier == o.tier && integrator == o.integrator && maths == o.maths &&
           revision == o.revision && tyres == o.tyres;
  }
};

}  // namespace

// Whether every row drives through the same axles and differential: the
// double-track tier's blocks branch on them once for all their cars.
bool same_drive(const std::vector<VehicleParams>& rows) {
  // An empty list returns true without touching rows[0].
  for (const VehicleParams& p : rows) {
    if (p.layout != rows[0].layout || p.differential != rows[0].differential) return false;
  }
  return true;
}

// The portable maths of the single-track and double-track tiers steps each
// row in lanes beside cars of other parameters, from the row's parameters and
// the constants its model computes from them.
struct RowModels::Lanes {
  // Entry i of params and of the one constants vector in use belongs to row i; the other vector
  // stays empty.
  Tier tier;
  Integrator integrator;
  std::vector<VehicleParams> params;
  std::vector<internal::l1::SharedConstants> l1;  // L1 only
  std::vector<internal::l2::Constants> l2;        // L2 only

  // Null means these rows cannot step in lanes, and RowModels then steps them run by run.
  // Double-track rows with mixed layouts or differentials end up there too.
  static std::unique_ptr<const Lanes> of(const Configuration& configuration,
                                         const std::vector<VehicleParams>& rows) {
    if (configuration.maths != Maths::kPortable) return nullptr;
    const bool l1 = configuration.tier == Tier::L1_Bicycle;
    const bool l2 = configuration.tier == Tier::L2_DoubleTrack && same_drive(rows);
    if (!l1 && !l2) return nullptr;
    auto lanes = std::make_unique<Lanes>();
    lanes->tier = configuration.tier;
    lanes->integrator = configuration.integrator;
    lanes->params = rows;
    for (const VehicleParams& p : rows) {
      if (l1) {
        lanes->l1.push_back(internal::l1::shared_constants<PortableMaths>(p, configuration.revision,
                                                                          configuration.tyres));
      } else {
        lanes->l2.push_back(internal::l2::constants<PortableMaths>(p, configuration.revision,
                                                                   internal::wheel_lane_kernels()));
      }
    }
    return lanes;
  }

  // Rows first .. first + count - 1 in substeps, as VehicleModel::step_many.
  void step_many(std::size_t first, VehicleState* states, const DriveInput* inputs,
                 std::size_t count, double dt, std::size_t substeps,
                 StepDiagnostics* diagnostics) const {
    // The commands are held over the whole of dt: with dt 0.02 and 4 substeps, each pass advances
    // every car by 0.005 from the same inputs.
    const double substep_dt = substeps == 1 ? dt : dt / static_cast<double>(substeps);
    // Parameters and constants are offset by first, but states, inputs and diagnostics are not,
    // because their element 0 already belongs to row first.
    const VehicleParams* rows = params.data() + first;
    for (std::size_t k = 0; k < substeps; ++k) {
      // Diagnostics are requested for the last substep only; with 3 substeps, the passes k = 0 and
      // k = 1 get null.
      StepDiagnostics* records = k + 1 == substeps ? diagnostics : nullptr;
      if (tier == Tier::L1_Bicycle) {
        internal::step_l1_portable_row_blocks(rows, l1.data() + first, integrator, states, inputs,
                                              count, substep_dt, records);
      } else {
        internal::step_l2_portable_row_blocks(rows, l2.data() + first, integrator, states, inputs,
                                              count, substep_dt, records);
      }
    }
  }
};

// Defined below the full definition of Lanes, which a unique_ptr needs in order to delete one.
RowModels::RowModels() = default;
RowModels::~RowModels() = default;

// The rows are filled in by the constructor and only read afterwards, so they need no lock; built
// grows later and does.
struct ParamArray::Shared {
  std::vector<VehicleParams> rows;
  std::mutex mutex;  // guards built
  std::vector<std::pair<Configuration, std::shared_ptr<const RowModels>>> built;
};

// Returns the reason for the first bad row, or null if all pass. The index is set to 0 up front,
// so an empty list reports row 0.
const char* ParamArray::first_refusal(const std::vector<VehicleParams>& rows, std::size_t* row) {
  if (row != nullptr) *row = 0;
  if (rows.empty()) return "a parameter array needs at least one row";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const char* reason = validate(rows[i])) {
      if (row != nullptr) *row = i;
      return reason;
    }
  }
  return nullptr;
}

ParamArray::ParamArray(std::vector<VehicleParams> rows) : shared_(std::make_shared<Shared>()) {
  std::size_t row = 0;
  if (const char* reason = first_refusal(rows, &row)) {
    throw std::invalid_argument("row " + std::to_string(row) + ": " + reason);
  }
  // Moved only after the check, which still reads rows.
  shared_->rows = std::move(rows);
}

std::size_t ParamArray::size() const { return shared_->rows.size(); }

// The row must be below size(); the reference points into the shared rows.
const VehicleParams& ParamArray::operator[](std::size_t row) const { return shared_->rows[row]; }

// Only the configuration of like matters, not its parameters. The lock is held through the build,
// so two threads asking for the same configuration get one RowModels, the second waiting for the
// first.
std::shared_ptr<const RowModels> ParamArray::models_like(const VehicleModel& like) const {
  const Configuration configuration = Configuration::of(like);
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  for (const auto& [key, models] : shared_->built) {
    if (key == configuration) return models;
  }
  auto models = std::make_shared<RowModels>();
  const std::vector<VehicleParams>& rows = shared_->rows;
  models->row_model_.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Only neighbours are compared. Rows A A B A give three models with runs [0,2), [2,3), [3,4)
    // and row_model_ 0 0 1 2; the last A gets its own model.
    if (i == 0 || !same_bits(rows[i], rows[i - 1])) {
      // Every row passed validate and like was built in this configuration,
      // so create does not refuse.
      models->models_.push_back(VehicleModel::create(configuration.tier, rows[i],
                                                     configuration.integrator, configuration.maths,
                                                     configuration.revision, configuration.tyres));
      models->runs_.push_back({i, i + 1});
    } else {
      models->runs_.back().end = i + 1;
    }
    models->row_model_[i] = models->models_.size() - 1;
  }
  // Rows that all share one model step as its own batch.
  if (models->models_.size() > 1) models->lanes_ = RowModels::Lanes::of(configuration, rows);
  // Stored last, so an exception during the build leaves no partial entry behind.
  shared_->built.emplace_back(configuration, models);
  return models;
}

// Calls visit(begin, end, model) for each run that overlaps the range, clipped to it. With runs
// [0,2) and [2,5), first 1 and count 3 visit [1,2), then [2,4). A count of 0 visits nothing; first
// + count must not exceed the number of rows.
template <class Visit>
void RowModels::for_each_run(std::size_t first, std::size_t count, Visit&& visit) const {
  const std::size_t end = first + count;
  std::size_t row = first;
  while (row < end) {
    const std::size_t index = row_model_[row];
    const std::size_t run_end = runs_[index].end < end ? runs_[index].end : end;
    visit(row, run_end, *models_[index]);
    row = run_end;
  }
}

void RowModels::step_many(std::size_t first, VehicleState* states, const DriveInput* inputs,
                          std::size_t count, double dt, std::size_t substeps,
                          StepDiagnostics* diagnostics) const {
  if (lanes_ != nullptr) {
    lanes_->step_many(first, states, inputs, count, dt, substeps, diagnostics);
    return;
  }
  for_each_run(first, count, [&](std::size_t begin, std::size_t end, const VehicleModel& model) {
    // Turns the row number back into an index into the caller's arrays.
    const std::size_t i = begin - first;
    StepDiagnostics* records = diagnostics != nullptr ? diagnostics + i : nullptr;
    // A lone row takes the single step: a block of lanes for one car would
    // compute its spare lanes for nothing.
    if (end - begin == 1) {
      model.step(states[i], inputs[i], dt, substeps, records);
    } else {
      model.step_many(states + i, inputs + i, end - begin, dt, substeps, records);
    }
  });
}

const char* RowModels::linearize_many(std::size_t first, const VehicleState* states,
                                      const DriveInput* inputs, std::size_t count, double dt,
                                      double* a, double* b, std::size_t substeps) const {
  // A call with no cars asks for a refusal before any row is processed. One model can answer for
  // the others because they share a configuration, and the results of the calls below are dropped.
  // The constructor guarantees a row, so front() exists.
  const char* refusal = models_.front()->linearize_many(nullptr, nullptr, 0, dt, a, b, substeps);
  if (refusal != nullptr) return refusal;
  const std::size_t n = models_.front()->state_dimension();
  for_each_run(first, count, [&](std::size_t begin, std::size_t end, const VehicleModel& model) {
    const std::size_t i = begin - first;
    // Each car owns n * n entries of a and n * 2 of b: with n = 6, car 2 starts at a + 72 and b +
    // 24.
    model.linearize_many(states + i, inputs + i, end - begin, dt, a + i * n * n, b + i * n * 2,
                         substeps);
  });
  return nullptr;
}

const char* RowModels::linearize_outputs_many(std::size_t first, const VehicleState* states,
                                              const DriveInput* inputs, std::size_t count,
                                              double dt, const Output* outputs,
                                              std::size_t output_count, double* a, double* b,
                                              double* c, double* d, std::size_t substeps) const {
  const VehicleModel& any = *models_.front();
  const char* refusal = any.linearize_outputs_many(nullptr, nullptr, 0, dt, outputs, output_count,
                                                   a, b, c, d, substeps);
  if (refusal != nullptr) return refusal;
  const std::size_t n = any.state_dimension();
  std::size_t rows = 0;
  // Summed after the refusal check, so refused outputs do not reach output_width. Widths 1 and 3
  // give 4 rows, hence 4 * n entries of c and 8 of d per car.
  for (std::size_t k = 0; k < output_count; ++k) rows += output_width(any.tier(), outputs[k]);
  for_each_run(first, count, [&](std::size_t begin, std::size_t end, const VehicleModel& model) {
    const std::size_t i = begin - first;
    model.linearize_outputs_many(states + i, inputs + i, end - begin, dt, outputs, output_count,
                                 a + i * n * n, b + i * n * 2, c + i * rows * n, d + i * rows * 2,
                                 substeps);
  });
  return nullptr;
}

}  // namespace velqo
