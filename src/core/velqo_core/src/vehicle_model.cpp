/*
 * Turns a request for a vehicle model into a built tier or a refusal, and drives built models over
 * batches. Creation passes each choice through a refusal check, then calls the builder found for
 * the tier; the shorter overloads fill in defaults and end in the same checks. Batch stepping
 * reduces to the single step. The derivative calls share one pattern: ask the refusal functions
 * first, check the arguments, then give each vehicle its own slice of the output arrays.
 * Derivative hooks here do nothing, and the refusals here keep callers from reaching them until a
 * tier supplies its own.
 */
#include "velqo/vehicle_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "models_internal.hpp"
#include "velqo/param_numbers.hpp"
#include "velqo/state_fields.hpp"

namespace velqo {
namespace {

using TierBuilder = std::unique_ptr<VehicleModel> (*)(const VehicleParams&, Integrator, Maths,
                                                      Revision, Tyres);

// How the factory treats one tier: exactly one of the two is set.
struct TierFactory {
  TierBuilder build;    // builds the tier; null when it is refused
  const char* refusal;  // why the tier cannot be built; null when it can
};

// Names every tier: an enumerator without a case fails the build (-Wswitch
// under -Werror), and a value outside the enumeration is refused. No tier is
// ever built in place of another.
TierFactory factory_of(Tier tier) {
  switch (tier) {
    case Tier::L0_Kinematic: return {&internal::make_l0, nullptr};
    case Tier::L1_Bicycle: return {&internal::make_l1, nullptr};
    case Tier::L2_DoubleTrack: return {&internal::make_l2, nullptr};
    case Tier::L3_Extended:
      return {nullptr, "Tier L3_Extended is not implemented yet (CORE-16, P4)."};
  }
  return {nullptr, "Unknown tier."};
}

// Null for a mode every tier can build; a value outside the enumeration is
// refused rather than built with some other maths.
const char* maths_refusal(Maths maths) {
  switch (maths) {
    case Maths::kCLibrary:
    case Maths::kPortable: return nullptr;
  }
  return "Unknown maths mode.";
}

// Null for a revision every tier can step with; a value outside the
// enumeration is refused rather than stepped with some other formulas.
const char* revision_refusal(Revision revision) {
  switch (revision) {
    case Revision::kR1:
    case Revision::kR2: return nullptr;
  }
  return "Unknown model revision.";
}

// Null for tyres the tier has. L0 has none to choose; L2's force model (the
// friction ellipse, load sensitivity, slip stiffness) is built on MF-lite's
// peaks, so a linear tyre is refused there rather than ignored.
const char* tyres_refusal(Tier tier, Tyres tyres) {
  // Together the cases leave L0 with kLinear only, L2 with kMfLite only and L1 with either. L3
  // also passes here with either, but factory_of() has refused it by then.
  switch (tyres) {
    case Tyres::kLinear:
      if (tier == Tier::L2_DoubleTrack) return "L2_DoubleTrack has MfLite tyres only.";
      return nullptr;
    case Tyres::kMfLite:
      if (tier == Tier::L0_Kinematic) return "L0_Kinematic has no tyres: tyres must be Linear.";
      return nullptr;
  }
  return "Unknown tyre model.";
}

// Null for a scheme every tier integrates with; a value outside the
// enumeration is refused rather than integrated with some other scheme.
const char* integrator_refusal(Integrator integrator) {
  switch (integrator) {
    case Integrator::kRK4:
    case Integrator::kSemiImplicitEuler: return nullptr;
  }
  return "integrator must be RK4 or SemiImplicitEuler";
}

}  // namespace

// The first refusal found is the one reported, so a request wrong in two ways names only the
// earlier fault: L3_Extended with an unknown integrator gives the tier's message. Failure is a
// null pointer, never an exception thrown here.
std::unique_ptr<VehicleModel> VehicleModel::try_create(Tier tier, const VehicleParams& params,
                                                       Integrator integrator, Maths maths,
                                                       Revision revision, Tyres tyres,
                                                       const char** reason) {
  // Cleared up front so that a caller reusing the same pointer does not read the reason of an
  // earlier failure after a success.
  if (reason != nullptr) *reason = nullptr;
  const TierFactory factory = factory_of(tier);
  const char* refusal = factory.refusal;
  // From here each check runs only while nothing has been refused.
  if (refusal == nullptr) refusal = maths_refusal(maths);
  if (refusal == nullptr) refusal = revision_refusal(revision);
  if (refusal == nullptr) refusal = tyres_refusal(tier, tyres);
  if (refusal == nullptr) refusal = integrator_refusal(integrator);
  if (refusal == nullptr) refusal = validate(params);
  if (refusal != nullptr) {
    if (reason != nullptr) *reason = refusal;
    return nullptr;
  }
  // build is not null here: factory_of() leaves it null only together with a refusal, and that has
  // already returned.
  return factory.build(params, integrator, maths, revision, tyres);
}

// The default tyres have to depend on the tier, because no single choice passes for both L0 and
// L2.
std::unique_ptr<VehicleModel> VehicleModel::try_create(Tier tier, const VehicleParams& params,
                                                       Integrator integrator, Maths maths,
                                                       Revision revision, const char** reason) {
  return try_create(tier, params, integrator, maths, revision, standard_tyres(tier), reason);
}

// Callers who name no revision get kR1. Changing this default would change the formulas their
// models step with.
std::unique_ptr<VehicleModel> VehicleModel::try_create(Tier tier, const VehicleParams& params,
                                                       Integrator integrator, Maths maths,
                                                       const char** reason) {
  return try_create(tier, params, integrator, maths, Revision::kR1, reason);
}

// Adds the maths default and passes on down the chain, which then adds the revision and the tyres.
std::unique_ptr<VehicleModel> VehicleModel::try_create(Tier tier, const VehicleParams& params,
                                                       Integrator integrator, const char** reason) {
  return try_create(tier, params, integrator, Maths::kCLibrary, reason);
}

std::unique_ptr<VehicleModel> VehicleModel::create(Tier tier, const VehicleParams& params,
                                                   Integrator integrator, Maths maths,
                                                   Revision revision) {
  return create(tier, params, integrator, maths, revision, standard_tyres(tier));
}

// The throwing form of try_create(): the same checks, with the reason as the exception's message.
std::unique_ptr<VehicleModel> VehicleModel::create(Tier tier, const VehicleParams& params,
                                                   Integrator integrator, Maths maths,
                                                   Revision revision, Tyres tyres) {
  const char* reason = nullptr;
  std::unique_ptr<VehicleModel> model =
      try_create(tier, params, integrator, maths, revision, tyres, &reason);
  if (!model) {
    // The fallback text covers a builder that returns null: try_create() then leaves reason null,
    // and an exception must not be constructed from a null string.
    throw std::invalid_argument(reason != nullptr ? reason : "velqo: cannot create model");
  }
  return model;
}

// Steps the vehicles in place, one after another. diagnostics may be null; otherwise it needs
// count entries, one per vehicle. With count 0 no array is read.
void VehicleModel::step_many(VehicleState* states, const DriveInput* inputs, std::size_t count,
                             double dt, StepDiagnostics* diagnostics) const {
  for (std::size_t i = 0; i < count; ++i) {
    step(states[i], inputs[i], dt, diagnostics != nullptr ? &diagnostics[i] : nullptr);
  }
}

// Splits dt into equal parts and holds the input over all of them: dt = 0.01 with 4 substeps makes
// four steps of 0.0025. Only the last substep fills the diagnostics, so they describe the end of
// the interval and not an average. With 0 substeps the loop does not run and nothing is written.
void VehicleModel::step(VehicleState& state, const DriveInput& input, double dt,
                        std::size_t substeps, StepDiagnostics* diagnostics) const {
  // Dividing by 1 would give the same dt, so this shortcut changes no result.
  if (substeps == 1) {
    step(state, input, dt, diagnostics);
    return;
  }
  const double substep_dt = dt / static_cast<double>(substeps);
  for (std::size_t k = 0; k < substeps; ++k) {
    step(state, input, substep_dt, k + 1 == substeps ? diagnostics : nullptr);
  }
}

// The substeps are the outer loop: the whole batch advances by one substep before any vehicle
// starts the next, so every pass goes through the batch step_many().
void VehicleModel::step_many(VehicleState* states, const DriveInput* inputs, std::size_t count,
                             double dt, std::size_t substeps, StepDiagnostics* diagnostics) const {
  if (substeps == 1) {
    step_many(states, inputs, count, dt, diagnostics);
    return;
  }
  const double substep_dt = dt / static_cast<double>(substeps);
  for (std::size_t k = 0; k < substeps; ++k) {
    step_many(states, inputs, count, substep_dt, k + 1 == substeps ? diagnostics : nullptr);
  }
}

// A batch of one, so the checks and the handling of non-finite values are the same as for many. a
// needs n * n entries and b n * 2, with n = state_dimension().
const char* VehicleModel::linearize(const VehicleState& state, const DriveInput& input, double dt,
                                    double* a, double* b, std::size_t substeps) const {
  return linearize_many(&state, &input, 1, dt, a, b, substeps);
}

// Returns null on success, else the reason, in which case nothing has been written. Vehicle i owns
// n * n entries of a and n * 2 of b: with n = 6, vehicle 1 starts at a + 36 and b + 12.
const char* VehicleModel::linearize_many(const VehicleState* states, const DriveInput* inputs,
                                         std::size_t count, double dt, double* a, double* b,
                                         std::size_t substeps) const {
  if (const char* refusal = linearize_refusal()) return refusal;
  if (substeps == 0) return "substeps must be a positive integer";
  const std::size_t n = state_dimension();
  for (std::size_t i = 0; i < count; ++i) {
    double* a_row = a + i * n * n;
    double* b_row = b + i * n * 2;
    // A NaN or an infinity spoils only its own vehicle's blocks. The others are still computed and
    // the call still returns null, so callers have to look for NaN in the results.
    if (internal::all_finite(states[i], inputs[i])) {
      linearize_finite(states[i], inputs[i], dt, substeps, a_row, b_row);
    } else {
      internal::fill_not_a_number(n, a_row, b_row);
    }
  }
  return nullptr;
}

// rates must have room for count * n values, while a and b may each be null on their own.
const char* VehicleModel::linearize_continuous_many(const VehicleState* states,
                                                    const DriveInput* inputs, std::size_t count,
                                                    double* rates, double* a, double* b) const {
  if (const char* refusal = linearize_refusal()) return refusal;
  const std::size_t n = state_dimension();
  // Scratch for callers who want the rates alone: no tier has more columns.
  std::array<double, kStateFieldCount * kStateFieldCount> a_scratch;
  // Two columns, one per command. Each vehicle overwrites the scratch and nobody reads it
  // afterwards.
  std::array<double, kStateFieldCount * 2> b_scratch;
  for (std::size_t i = 0; i < count; ++i) {
    // The hook is handed a real buffer in either case, so it needs no null checks of its own.
    double* a_row = a != nullptr ? a + i * n * n : a_scratch.data();
    double* b_row = b != nullptr ? b + i * n * 2 : b_scratch.data();
    double* rates_row = rates + i * n;
    if (internal::all_finite(states[i], inputs[i])) {
      linearize_continuous_finite(states[i], inputs[i], rates_row, a_row, b_row);
    } else {
      internal::fill_not_a_number(n, a_row, b_row);
      std::fill(rates_row, rates_row + n, std::numeric_limits<double>::quiet_NaN());
    }
  }
  return nullptr;
}

// Each of the n next-state values has second derivatives over n states and 2 commands, hence the
// block size: n = 6 gives 6 * 8 * 8 = 384 entries per vehicle.
const char* VehicleModel::hessian_many(const VehicleState* states, const DriveInput* inputs,
                                       std::size_t count, double dt, double* h,
                                       std::size_t substeps) const {
  if (const char* refusal = linearize_refusal()) return refusal;
  if (substeps == 0) return "substeps must be a positive integer";
  const std::size_t n = state_dimension();
  const std::size_t block = n * (n + 2) * (n + 2);
  for (std::size_t i = 0; i < count; ++i) {
    double* h_row = h + i * block;
    if (internal::all_finite(states[i], inputs[i])) {
      hessian_finite(states[i], inputs[i], dt, substeps, h_row);
    } else {
      std::fill(h_row, h_row + block, std::numeric_limits<double>::quiet_NaN());
    }
  }
  return nullptr;
}

// Leaves h untouched. hessian_many() asks only linearize_refusal(), so a tier that lifts that
// refusal needs its own version of this too.
void VehicleModel::hessian_finite(const VehicleState&, const DriveInput&, double, std::size_t,
                                  double*) const {}

// How many rows an output takes for a tier. Zero means the tier does not have it, which the
// callers below turn into a refusal.
std::size_t output_width(Tier tier, Output output) {
  const bool l1 = tier == Tier::L1_Bicycle;
  const bool l2 = tier == Tier::L2_DoubleTrack;
  switch (output) {
    case Output::kAx:
    case Output::kAy:
    case Output::kBeta: return (l1 || l2) ? 1 : 0;
    case Output::kSlipAngles:
    case Output::kLateralForces: return l1 ? 2 : (l2 ? std::size_t{kWheelCount} : 0);
    case Output::kFrictionUse: return l1 ? 2 : 0;
    case Output::kWheelSpeeds: return l2 ? std::size_t{kWheelCount} : 0;
  }
  // A value outside the enumeration counts as an output no tier has.
  return 0;
}

// Besides a and b, fills c and d with one row per output value, stacked in the order asked. On L1,
// kAy and kSlipAngles make 1 + 2 = 3 rows, so with n = 6 each vehicle takes 18 entries of c and 6
// of d. An output listed twice is not refused; it gets its rows twice.
const char* VehicleModel::linearize_outputs_many(const VehicleState* states,
                                                 const DriveInput* inputs, std::size_t count,
                                                 double dt, const Output* outputs,
                                                 std::size_t output_count, double* a, double* b,
                                                 double* c, double* d, std::size_t substeps) const {
  if (const char* refusal = linearize_refusal()) return refusal;
  if (substeps == 0) return "substeps must be a positive integer";
  // The total must be known before the loop, as it sets the stride of c and d. It also means a bad
  // output is refused before anything is written.
  std::size_t rows = 0;
  for (std::size_t k = 0; k < output_count; ++k) {
    const std::size_t width = output_width(tier(), outputs[k]);
    if (width == 0) return "an output the tier does not have was asked for";
    rows += width;
  }
  const std::size_t n = state_dimension();
  for (std::size_t i = 0; i < count; ++i) {
    double* a_row = a + i * n * n;
    double* b_row = b + i * n * 2;
    // The list of outputs is shared by all vehicles; only the c and d pointers move.
    const OutputRows out{outputs, output_count, c + i * rows * n, d + i * rows * 2};
    if (internal::all_finite(states[i], inputs[i])) {
      linearize_outputs_finite(states[i], inputs[i], dt, substeps, out, a_row, b_row);
    } else {
      internal::fill_not_a_number(n, a_row, b_row);
      std::fill(out.c, out.c + rows * n, std::numeric_limits<double>::quiet_NaN());
      std::fill(out.d, out.d + rows * 2, std::numeric_limits<double>::quiet_NaN());
    }
  }
  return nullptr;
}

// Takes the request by value because it fills in output_rows before passing it on; the caller's
// copy stays as it was.
const char* VehicleModel::linearize_params_many(ParamJacobianRows rows) const {
  if (const char* refusal = linearize_refusal()) return refusal;
  // A tier may support linearize() without parameters, so this second refusal is asked separately.
  if (const char* refusal = linearize_params_refusal()) return refusal;
  if (rows.substeps == 0) return "substeps must be a positive integer";
  for (std::size_t k = 0; k < rows.number_count; ++k) {
    if (rows.numbers[k] >= kParamNumberCount) return "a parameter that is no numeric field";
    // Compares each number with those before it: for {4, 9, 4}, the third matches the first and
    // the request is refused.
    for (std::size_t j = 0; j < k; ++j) {
      if (rows.numbers[j] == rows.numbers[k]) return "a parameter was given twice";
    }
  }
  // Whatever the caller left in output_rows is discarded and counted anew.
  rows.output_rows = 0;
  for (std::size_t k = 0; k < rows.output_count; ++k) {
    const std::size_t width = output_width(tier(), rows.outputs[k]);
    if (width == 0) return "an output the tier does not have was asked for";
    rows.output_rows += width;
  }
  // The hook gets the whole request in one call. Unlike the calls above, no test for non-finite
  // states is made before it.
  linearize_params_checked(rows);
  return nullptr;
}

// Refuses every tier, including values outside the enumeration. A tier that has parameter
// derivatives must answer null itself.
const char* VehicleModel::linearize_params_refusal() const {
  switch (tier()) {
    case Tier::L0_Kinematic:
      return "linearize() with parameters is not available for L0_Kinematic yet.";
    case Tier::L1_Bicycle:
      return "linearize() with parameters is not available for L1_Bicycle yet.";
    case Tier::L2_DoubleTrack:
      return "linearize() with parameters is not available for L2_DoubleTrack yet.";
    case Tier::L3_Extended:
      return "linearize() with parameters is not available for L3_Extended yet.";
  }
  return "linearize() with parameters is not available for this tier.";
}

void VehicleModel::linearize_params_checked(const ParamJacobianRows&) const {}

// The gate of all the derivative calls. This version never returns null, so a tier opens them by
// replacing it, and then has to supply the hooks as well.
const char* VehicleModel::linearize_refusal() const {
  switch (tier()) {
    case Tier::L0_Kinematic: return "linearize() is not available for L0_Kinematic yet.";
    case Tier::L1_Bicycle: return "linearize() is not available for L1_Bicycle yet.";
    case Tier::L2_DoubleTrack: return "linearize() is not available for L2_DoubleTrack yet.";
    case Tier::L3_Extended: return "linearize() is not available for L3_Extended yet.";
  }
  return "linearize() is not available for this tier.";
}

// Writes nothing, so a tier that lifted the refusal without its own version would return success
// with a and b unset.
void VehicleModel::linearize_finite(const VehicleState&, const DriveInput&, double, std::size_t,
                                    double*, double*) const {}

void VehicleModel::linearize_outputs_finite(const VehicleState&, const DriveInput&, double,
                                            std::size_t, const OutputRows&, double*,
                                            double*) const {}

void VehicleModel::linearize_continuous_finite(const VehicleState&, const DriveInput&, double*,
                                               double*, double*) const {}

namespace internal {

// Tests every field of the state row, not just the columns the tier differentiates, and both
// commands.
bool all_finite(const VehicleState& state, const DriveInput& input) {
  double row[kStateFieldCount];
  write_state_row(state, row);
  for (const double v : row) {
    if (!std::isfinite(v)) return false;
  }
  return std::isfinite(input.steer_cmd) && std::isfinite(input.accel_cmd);
}

// The sizes must match the blocks the batch calls hand out: n = 6 fills 36 entries of a and 12 of
// b.
void fill_not_a_number(std::size_t n, double* a, double* b) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::fill(a, a + n * n, kNaN);
  std::fill(b, b + n * 2, kNaN);
}

// Sets every number to NaN, so that a quantity the tier does not write afterwards cannot pass for
// a real zero or for a value of an earlier step. The flags have no such third state and start as
// false.
void reset_diagnostics(StepDiagnostics& d, Tier tier) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    d.alpha[i] = kNaN;
    d.kappa[i] = kNaN;
    d.fx[i] = kNaN;
    d.fy[i] = kNaN;
    d.fz[i] = kNaN;
    d.tyre_saturated[i] = false;
  }
  d.alpha_front = kNaN;
  d.alpha_rear = kNaN;
  d.fy_front = kNaN;
  d.fy_rear = kNaN;
  d.fz_front = kNaN;
  d.fz_rear = kNaN;
  d.ax = kNaN;
  d.ay = kNaN;
  d.load_transfer_long = kNaN;
  d.load_transfer_lat = kNaN;
  d.drive_torque = kNaN;
  d.pack_current = kNaN;
  d.steer_saturated = false;
  d.accel_saturated = false;
  d.speed_saturated = false;
  d.esc_saturated = false;
  d.tier = static_cast<std::int32_t>(tier);
}

}  // namespace internal
}  // namespace velqo
