// The one interface through which every fidelity tier is driven, and the
// factory that validates parameters and builds a tier. A model is immutable
// after construction: one model may step distinct states from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "velqo/integrator.hpp"
#include "velqo/maths_mode.hpp"
#include "velqo/outputs.hpp"
#include "velqo/params.hpp"
#include "velqo/revision.hpp"
#include "velqo/state.hpp"

namespace velqo {

enum class Tier : std::int32_t {
  L0_Kinematic = 0,    // 4 states, Ackermann geometry only
  L1_Bicycle = 1,      // 6 states, sideslip and yaw, clipped linear tyres
  L2_DoubleTrack = 2,  // 13 states, four patches, MF-lite, drivetrain, servo
  L3_Extended = 3,     // named, refused; never replaced by a lower tier
};

// The enumerator name, or "unknown" for any other value.
inline const char* to_string(Tier tier) {
  switch (tier) {
    case Tier::L0_Kinematic: return "L0_Kinematic";
    case Tier::L1_Bicycle: return "L1_Bicycle";
    case Tier::L2_DoubleTrack: return "L2_DoubleTrack";
    case Tier::L3_Extended: return "L3_Extended";
  }
  return "unknown";
}

// The tyre model a tier's forces come from, chosen once when a model is
// created. Each tier has its own (standard_tyres); L1 has a choice.
enum class Tyres : std::int32_t {
  // Clipped linear cornering stiffness: L1's own. L0 has no tyres and
  // reports this.
  kLinear = 0,
  // MF-lite (velqo/tyre.hpp): a Magic Formula with a peak and a sliding
  // branch. L2's own; L1 takes it on request.
  kMfLite = 1,
};

// "Linear", "MfLite", or "unknown" for any other value.
inline const char* to_string(Tyres tyres) {
  switch (tyres) {
    case Tyres::kLinear: return "Linear";
    case Tyres::kMfLite: return "MfLite";
  }
  return "unknown";
}

// The tyres a tier steps with unless others are asked for: MF-lite for L2,
// linear for every other tier.
inline Tyres standard_tyres(Tier tier) {
  return tier == Tier::L2_DoubleTrack ? Tyres::kMfLite : Tyres::kLinear;
}

// The rows of VehicleModel::linearize_params_many: count states and inputs,
// the parameters' numbers (velqo/param_numbers.hpp), the outputs, and where
// the Jacobians go (see there).
struct ParamJacobianRows {
  const VehicleState* states = nullptr;
  const DriveInput* inputs = nullptr;
  std::size_t count = 0;
  double dt = 0.0;
  std::size_t substeps = 1;
  const std::size_t* numbers = nullptr;
  std::size_t number_count = 0;
  const Output* outputs = nullptr;
  std::size_t output_count = 0;
  std::size_t output_rows = 0;  // the sum of the outputs' widths
  double* a = nullptr;
  double* b = nullptr;
  double* c = nullptr;  // null without outputs
  double* d = nullptr;
  double* p = nullptr;
  double* q = nullptr;  // null without outputs
};

class VehicleModel {
 public:
  virtual ~VehicleModel() = default;

  // Advances state in place by dt [s] under input. Allocates nothing, never
  // throws, does not check dt. When diagnostics is not null it is reset and
  // filled; the state written is bit-identical either way.
  virtual void step(VehicleState& state, const DriveInput& input, double dt,
                    StepDiagnostics* diagnostics) const = 0;
  // Steps states[i] under inputs[i] for every i below count, each row ending
  // bit-identical to step on the same state. diagnostics, when not null,
  // points to count records, filled as step fills one. Allocates nothing,
  // never throws; the arrays may not overlap. The default calls step row
  // after row; a tier overrides it with its own loop (no virtual call per car)
  // or with a kernel that works across cars, bit-identical row by row.
  virtual void step_many(VehicleState* states, const DriveInput* inputs, std::size_t count,
                         double dt, StepDiagnostics* diagnostics) const;
  // step and step_many in substeps equal substeps of dt / substeps each,
  // one after the other: the same as calling the one-step form that many
  // times. substeps = 1 is the one-step form, bit for bit; 0 steps nothing.
  // diagnostics, when not null, receives the last substep's records.
  void step(VehicleState& state, const DriveInput& input, double dt, std::size_t substeps,
            StepDiagnostics* diagnostics) const;
  void step_many(VehicleState* states, const DriveInput* inputs, std::size_t count, double dt,
                 std::size_t substeps, StepDiagnostics* diagnostics) const;

  // The exact Jacobians of step (of substeps substeps) at (state, input):
  // a = d x_next / d x, row-major n x n, and b = d x_next / d u, row-major
  // n x 2 over (steer_cmd, accel_cmd), where x are the tier's state columns
  // (velqo/state_columns.hpp) in their order and n = state_dimension().
  // Forward-mode differentiation through the step's own formulas, the kinks
  // by the conventions of docs/derivatives.md (the branch the step takes;
  // the yaw wrap has derivative 1). A state or input with a value that is not
  // finite gives NaN in every entry of a and b. Returns null, or a static
  // reason text when the tier cannot be differentiated yet or substeps is 0,
  // writing nothing then. Allocates nothing, never throws.
  const char* linearize(const VehicleState& state, const DriveInput& input, double dt, double* a,
                        double* b, std::size_t substeps = 1) const;
  // The same for count rows: a holds count blocks of n x n, b of n x 2.
  const char* linearize_many(const VehicleState* states, const DriveInput* inputs,
                             std::size_t count, double dt, double* a, double* b,
                             std::size_t substeps = 1) const;

  // linearize_many, and the Jacobians of the diagnostics outputs (velqo/
  // outputs.hpp) with respect to the same state columns and commands: c
  // holds count blocks of rows x n, d of rows x 2, rows the sum of the
  // outputs' widths for this tier, in the order asked. Refuses, writing
  // nothing, an output the tier does not have.
  const char* linearize_outputs_many(const VehicleState* states, const DriveInput* inputs,
                                     std::size_t count, double dt, const Output* outputs,
                                     std::size_t output_count, double* a, double* b, double* c,
                                     double* d, std::size_t substeps = 1) const;

  // linearize_outputs_many (rows.output_count may be 0, rows.c and rows.d
  // null then), and the Jacobians with respect to parameters: p =
  // d x_next / d theta, count blocks of n x k, and q = d outputs / d theta,
  // count blocks of output_rows x k (null without outputs), theta the k =
  // rows.number_count distinct numbered fields of params() in the order
  // given. Exact, by the same forward-mode differentiation, the parameters
  // and the constants derived from them carried as dual numbers too.
  // rows.output_rows is set here. Refuses, writing nothing, a number past
  // the last or one given twice, an output the tier does not have, and a
  // tier whose parameters cannot be differentiated yet.
  const char* linearize_params_many(ParamJacobianRows rows) const;

  // Whether (state, input) sits where the step is not differentiable, so
  // that A and B there are the one-sided slopes of the branch the step takes
  // (docs/derivatives.md): a command exactly at a bound, the speed limit met
  // exactly, R1's speed floor (|vel_body.x| <= v_eps), L0 at vel_body.x = 0,
  // L2's charge at 0 or 1 or its steer angle at its travel limit.
  bool at_kink(const VehicleState& state, const DriveInput& input) const;

  // Continuous time: rates = f(x, u), the time derivatives of the state
  // columns at (state, input) with the commands limited as a step from this
  // state limits them (count rows of n), and their exact Jacobians
  // a = df/dx (count blocks of n x n) and b = df/du (n x 2), by the same
  // forward-mode differentiation as linearize. a and b may both be null.
  // What f holds at the tier's particular columns is in
  // docs/derivatives.md. Non-finite rows give NaN; refusals as linearize.
  const char* linearize_continuous_many(const VehicleState* states, const DriveInput* inputs,
                                        std::size_t count, double* rates, double* a,
                                        double* b) const;

  // The exact second derivatives of step (of substeps substeps): h holds
  // count blocks of n x (n + 2) x (n + 2), block i, row r, entry (j, k) =
  // d2 x_next[r] / d v_j d v_k with v = (state columns, steer_cmd,
  // accel_cmd), symmetric in (j, k). Second-order forward mode through the
  // step's own formulas (velqo/second_dual.hpp), the kinks as linearize.
  // Non-finite rows give NaN; refusals as linearize.
  const char* hessian_many(const VehicleState* states, const DriveInput* inputs, std::size_t count,
                           double dt, double* h, std::size_t substeps = 1) const;

  virtual Tier tier() const = 0;
  virtual const VehicleParams& params() const = 0;
  virtual Integrator integrator() const = 0;
  virtual std::size_t state_dimension() const = 0;
  // The maths routines every step calls, fixed at creation.
  virtual Maths maths() const = 0;
  // The formulas every step uses, fixed at creation.
  virtual Revision revision() const = 0;
  // The tyre model every step uses, fixed at creation.
  virtual Tyres tyres() const = 0;

  // Empty pointer on refusal; reason (when not null) is set to null first and
  // receives a static reason text on refusal. The tier is judged first, then
  // the maths mode (a value outside Maths is refused), the revision (a value
  // outside Revision is refused), the tyres (a value outside Tyres, or tyres
  // the tier does not have: MF-lite for L0, linear for L2), the integrator,
  // then the parameters.
  static std::unique_ptr<VehicleModel> try_create(Tier tier, const VehicleParams& params,
                                                  Integrator integrator, Maths maths,
                                                  Revision revision, Tyres tyres,
                                                  const char** reason = nullptr);
  // As above, with the tier's standard_tyres.
  static std::unique_ptr<VehicleModel> try_create(Tier tier, const VehicleParams& params,
                                                  Integrator integrator, Maths maths,
                                                  Revision revision, const char** reason = nullptr);
  // As above, with revision R1.
  static std::unique_ptr<VehicleModel> try_create(Tier tier, const VehicleParams& params,
                                                  Integrator integrator, Maths maths,
                                                  const char** reason = nullptr);
  // As above, with the C library's maths.
  static std::unique_ptr<VehicleModel> try_create(Tier tier, const VehicleParams& params,
                                                  Integrator integrator,
                                                  const char** reason = nullptr);
  // As try_create, but a refusal throws std::invalid_argument with the reason.
  static std::unique_ptr<VehicleModel> create(Tier tier, const VehicleParams& params,
                                              Integrator integrator = Integrator::kRK4,
                                              Maths maths = Maths::kCLibrary,
                                              Revision revision = Revision::kR1);
  static std::unique_ptr<VehicleModel> create(Tier tier, const VehicleParams& params,
                                              Integrator integrator, Maths maths, Revision revision,
                                              Tyres tyres);

 protected:
  // Null for a tier that can be differentiated; the default refuses with the
  // tier's name.
  virtual const char* linearize_refusal() const;
  // The Jacobians for a finite state and input and substeps >= 1, by a tier
  // whose linearize_refusal is null; the default writes nothing.
  virtual void linearize_finite(const VehicleState& state, const DriveInput& input, double dt,
                                std::size_t substeps, double* a, double* b) const;
  // linearize_finite, and the outputs' rows into out.
  virtual void linearize_outputs_finite(const VehicleState& state, const DriveInput& input,
                                        double dt, std::size_t substeps, const OutputRows& out,
                                        double* a, double* b) const;
  // Null for a tier whose parameters can be differentiated; the default
  // refuses with the tier's name.
  virtual const char* linearize_params_refusal() const;
  // linearize_params_many's rows, checked, by a tier whose
  // linearize_params_refusal is null; the default writes nothing.
  virtual void linearize_params_checked(const ParamJacobianRows& rows) const;
  // f, df/dx and df/du for a finite state and input (none null), by a tier
  // whose linearize_refusal is null; the default writes nothing.
  virtual void linearize_continuous_finite(const VehicleState& state, const DriveInput& input,
                                           double* rates, double* a, double* b) const;
  // hessian_many's block for a finite state and input and substeps >= 1, by
  // a tier whose linearize_refusal is null; the default writes nothing.
  virtual void hessian_finite(const VehicleState& state, const DriveInput& input, double dt,
                              std::size_t substeps, double* h) const;
};

}  // namespace velqo
