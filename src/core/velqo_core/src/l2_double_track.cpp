// L2: double-track model, the formulas of l2_double_track_step.hpp
// instantiated for one car. In portable maths its per-wheel maths (slip
// angles, tyre shapes, load terms, the first friction ellipses) runs for the
// four wheels as lanes (l2_wheel_lanes.hpp) and the angles of steer and yaw
// share one two-lane sincos, each lane giving the scalar routines' bits; many
// cars step as lanes of cars (l2_double_track_rows.hpp). Every other policy
// calls its routines one value at a time, in the order the formulas are
// written.
#include <memory>

#include "l2_double_track_rows.hpp"
#include "l2_double_track_step.hpp"
#include "l2_jacobians.hpp"
#include "l2_per_wheel.hpp"
#include "models_internal.hpp"

namespace velqo::internal {
namespace {

// M: the maths policy (velqo/maths.hpp) every maths call goes through;
// kLayout: how the portable step computes its per-wheel maths.
template <class M, l2::WheelLayout kLayout>
class DoubleTrackL2 final : public VehicleModel {
 public:
  // lane_kernels: the width of the wheel lanes, where the portable step uses them.
  DoubleTrackL2(const VehicleParams& p, Integrator integ, Revision revision,
                const WheelLaneKernels& lane_kernels = wheel_lane_kernels())
      : params_(p), integrator_(integ), constants_(l2::constants<M>(p, revision, lane_kernels)) {}

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override;
  void step_many(VehicleState* states, const DriveInput* inputs, std::size_t count, double dt,
                 StepDiagnostics* diagnostics) const override;
  Tier tier() const override { return Tier::L2_DoubleTrack; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return l2::kN; }
  Maths maths() const override { return M::kMode; }
  Revision revision() const override { return constants_.revision; }
  Tyres tyres() const override { return Tyres::kMfLite; }

 protected:
#if !defined(VELQO_WITHOUT_JACOBIANS)  // else linearize() refuses
  const char* linearize_refusal() const override { return nullptr; }
  void linearize_finite(const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                        double* a, double* b) const override {
    linearize_l2<M>(params_, constants_, integrator_, s, u, dt, substeps, OutputRows{}, a, b);
  }
  void linearize_outputs_finite(const VehicleState& s, const DriveInput& u, double dt,
                                std::size_t substeps, const OutputRows& out, double* a,
                                double* b) const override {
    linearize_l2<M>(params_, constants_, integrator_, s, u, dt, substeps, out, a, b);
  }
  void hessian_finite(const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                      double* h) const override {
    hessian_l2<M>(params_, constants_, integrator_, s, u, dt, substeps, h);
  }
  void linearize_continuous_finite(const VehicleState& s, const DriveInput& u, double* rates,
                                   double* a, double* b) const override {
    linearize_continuous_l2<M>(params_, constants_, s, u, rates, a, b);
  }
  const char* linearize_params_refusal() const override { return nullptr; }
  void linearize_params_checked(const ParamJacobianRows& rows) const override {
    linearize_params_l2<M>(params_, constants_, integrator_, rows);
  }
#endif

 private:
  VehicleParams params_;
  Integrator integrator_;
  // Computed once, at construction, by the very expressions a step would
  // evaluate: the same bits.
  l2::Constants constants_;
};

template <class M>
using DoubleTrackL2Lanes = DoubleTrackL2<M, l2::WheelLayout::kLanes>;

// (state, input, dt) => (state, diagnostics)
template <class M, l2::WheelLayout kLayout>
void DoubleTrackL2<M, kLayout>::step(VehicleState& s, const DriveInput& u, double dt,
                                     StepDiagnostics* out) const {
  l2::step_one_car<M, kLayout>(params_, constants_, integrator_, s, u, dt, out);
}

// The C library is called one value at a time: a loop over step (and so is
// the per-wheel reference form).
template <class M, l2::WheelLayout kLayout>
void DoubleTrackL2<M, kLayout>::step_many(VehicleState* states, const DriveInput* inputs,
                                          std::size_t count, double dt,
                                          StepDiagnostics* diagnostics) const {
  step_car_by_car(*this, states, inputs, count, dt, diagnostics);
}

// The portable maths runs lane-wise: cars in vector blocks, the same bits.
template <>
void DoubleTrackL2<PortableMaths, l2::WheelLayout::kLanes>::step_many(
    VehicleState* states, const DriveInput* inputs, std::size_t count, double dt,
    StepDiagnostics* diagnostics) const {
  step_l2_portable_rows(params_, constants_, integrator_, states, inputs, count, dt, diagnostics);
}

}  // namespace

std::unique_ptr<VehicleModel> make_l2(const VehicleParams& p, Integrator integ, Maths maths,
                                      Revision revision, Tyres) {
  return make_in_maths<DoubleTrackL2Lanes>(p, integ, maths, revision);
}

std::unique_ptr<VehicleModel> make_l2_portable_per_wheel(const VehicleParams& p, Integrator integ,
                                                         Revision revision) {
  return std::make_unique<DoubleTrackL2<PortableMaths, l2::WheelLayout::kOneByOne>>(p, integ,
                                                                                    revision);
}

std::unique_ptr<VehicleModel> make_l2_portable_two_lanes(const VehicleParams& p, Integrator integ,
                                                         Revision revision) {
  return std::make_unique<DoubleTrackL2<PortableMaths, l2::WheelLayout::kLanes>>(
      p, integ, revision, wheel_lane_kernels_two_lanes());
}

}  // namespace velqo::internal
