// L1: single-track ("bicycle") model. Each axle is one linear tyre whose force
// is clipped at the axle's friction limit; ideal steering and drive force.
// The formulas are l1_bicycle_step.hpp's, instantiated for one car.
#include <memory>

#include "l1_bicycle_rows.hpp"
#include "l1_bicycle_step.hpp"
#include "l1_jacobians.hpp"
#include "l1_per_axle.hpp"
#include "models_internal.hpp"

namespace velqo::internal {
namespace {

// M: the maths policy (velqo/maths.hpp) every maths call goes through;
// kLayout: how the portable step takes its two slip angles.
template <class M, l1::AxleLayout kLayout>
class BicycleL1 final : public VehicleModel {
 public:
  // The constants are derived from the parameters once, here, and the steps only read them; a
  // change to params_ alone would leave shared_ stale.
  BicycleL1(const VehicleParams& p, Integrator integ, Revision revision, Tyres tyres)
      : params_(p), shared_(l1::shared_constants<M>(p, revision, tyres)), integrator_(integ) {}

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override;
  void step_many(VehicleState* states, const DriveInput* inputs, std::size_t count, double dt,
                 StepDiagnostics* diagnostics) const override;
  Tier tier() const override { return Tier::L1_Bicycle; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return l1::kN; }
  Maths maths() const override { return M::kMode; }
  // Revision and tyre model are kept only in shared_, so what is reported cannot differ from what
  // the steps use.
  Revision revision() const override { return shared_.revision; }
  Tyres tyres() const override { return shared_.tyres; }

 protected:
#if !defined(VELQO_WITHOUT_JACOBIANS)  // else linearize() refuses
  const char* linearize_refusal() const override { return nullptr; }
  void linearize_finite(const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                        double* a, double* b) const override {
    linearize_l1<M>(params_, shared_, integrator_, s, u, dt, substeps, OutputRows{}, a, b);
  }
  void linearize_outputs_finite(const VehicleState& s, const DriveInput& u, double dt,
                                std::size_t substeps, const OutputRows& out, double* a,
                                double* b) const override {
    linearize_l1<M>(params_, shared_, integrator_, s, u, dt, substeps, out, a, b);
  }
  void hessian_finite(const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                      double* h) const override {
    hessian_l1<M>(params_, shared_, integrator_, s, u, dt, substeps, h);
  }
  void linearize_continuous_finite(const VehicleState& s, const DriveInput& u, double* rates,
                                   double* a, double* b) const override {
    linearize_continuous_l1<M>(params_, shared_, s, u, rates, a, b);
  }
  const char* linearize_params_refusal() const override { return nullptr; }
  void linearize_params_checked(const ParamJacobianRows& rows) const override {
    // Passes the revision and tyre model instead of shared_: those constants are plain doubles
    // already computed from the parameters, so derivatives with respect to the parameters could
    // not pass through them.
    linearize_params_l1<M>(params_, shared_.revision, shared_.tyres, integrator_, rows);
  }
#endif

 private:
  VehicleParams params_;
  l1::SharedConstants shared_;
  Integrator integrator_;
};

template <class M>
using BicycleL1Paired = BicycleL1<M, l1::AxleLayout::kPaired>;

template <class M, l1::AxleLayout kLayout>
void BicycleL1<M, kLayout>::step(VehicleState& s, const DriveInput& u, double dt,
                                 StepDiagnostics* out) const {
  using namespace l1;
  // The limits see the forward speed at the start of the step; the resulting commands are then
  // held through the integration and reused for the diagnostics.
  const Commands<double> c =
      limit_commands<M>(params_, shared_, u.steer_cmd, u.accel_cmd, s.vel_body.x);
  // Filled by position: the order must match kVx, kVy, kR, kX, kY, kYaw, by which the results are
  // read back below.
  State<double> y{s.vel_body.x, s.vel_body.y, s.rates.z, s.pos.x, s.pos.y, s.yaw};
  integrate_step<M, kLayout>(params_, shared_, c, integrator_, y, dt);

  s.vel_body = {y[kVx], y[kVy], 0.0};
  s.rates = {0.0, 0.0, y[kR]};
  s.pos.x = y[kX];
  s.pos.y = y[kY];
  s.yaw = kernels::wrap_to_pi<M>(y[kYaw]);
  s.steer = c.delta;
  s.steer_rate = 0.0;

  if (out != nullptr) {
    // The report is evaluated at the end state y, but with the commands limited at the start
    // speed. The 0 is the lane to read: a single car has just one, where the block kernel passes
    // each car's lane index.
    write_diagnostics(shared_, c, report<M, kLayout>(params_, shared_, c, y), 0, *out);
  }
}

// The C library is called one value at a time: a loop over step (and so is
// the per-axle reference form).
template <class M, l1::AxleLayout kLayout>
void BicycleL1<M, kLayout>::step_many(VehicleState* states, const DriveInput* inputs,
                                      std::size_t count, double dt,
                                      StepDiagnostics* diagnostics) const {
  step_car_by_car(*this, states, inputs, count, dt, diagnostics);
}

// The portable maths runs lane-wise: cars in vector blocks, the same bits.
template <>
void BicycleL1<PortableMaths, l1::AxleLayout::kPaired>::step_many(
    VehicleState* states, const DriveInput* inputs, std::size_t count, double dt,
    StepDiagnostics* diagnostics) const {
  // This specialization has to stand before make_l1, which instantiates the class. The blocks take
  // the slip angles one by one although the scalar step pairs them, so both layouts must agree to
  // the bit. Seven cars on four lanes run as blocks of 4 and 3, the spare lane repeating the fifth
  // car.
  step_l1_portable_blocks(params_, shared_, integrator_, states, inputs, count, dt, diagnostics);
}

}  // namespace

std::unique_ptr<VehicleModel> make_l1(const VehicleParams& p, Integrator integ, Maths maths,
                                      Revision revision, Tyres tyres) {
  // The maths policy is a template parameter, so the run-time value is turned into a type once,
  // here, and the steps carry no test of it.
  switch (maths) {
    case Maths::kCLibrary:
      return std::make_unique<BicycleL1Paired<CLibraryMaths>>(p, integ, revision, tyres);
    case Maths::kPortable:
      return std::make_unique<BicycleL1Paired<PortableMaths>>(p, integ, revision, tyres);
  }
  // Reached only when maths holds neither enumerator: the caller then gets no model rather than a
  // default one.
  return nullptr;
}

std::unique_ptr<VehicleModel> make_l1_portable_per_axle(const VehicleParams& p, Integrator integ,
                                                        Revision revision, Tyres tyres) {
  // With kOneByOne the block specialization does not apply, so step_many uses the generic version
  // and goes car by car.
  return std::make_unique<BicycleL1<PortableMaths, l1::AxleLayout::kOneByOne>>(p, integ, revision,
                                                                               tyres);
}

}  // namespace velqo::internal
