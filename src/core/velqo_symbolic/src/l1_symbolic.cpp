// L1's step and dynamics as CasADi graphs: l1_bicycle_step.hpp instantiated on
// symbolic values, stage after stage as the model's own step runs them.
#include <cstddef>

#include "l1_bicycle_step.hpp"
#include "symbolic_columns.hpp"
#include "symbolic_maths.hpp"
#include "tier_functions.hpp"
#include "velqo/vectors.hpp"

namespace velqo::symbolic {
namespace {

// The car's constants, as the C library model computes them once.
internal::l1::SharedConstants constants_of(const VehicleModel& model) {
  return internal::l1::shared_constants<CLibraryMaths>(model.params(), model.revision(),
                                                       model.tyres());
}

}  // namespace

casadi::Function l1_step_function(const VehicleModel& model, double dt, std::size_t substeps,
                                  bool wrap_yaw) {
  using namespace internal::l1;
  const VehicleParams& p = model.params();
  const SharedConstants sc = constants_of(model);
  const casadi::SX x = casadi::SX::sym("x", kN);
  const casadi::SX u = casadi::SX::sym("u", 2);
  State<Value> y = values_of<kN>(x);
  const Value steer_cmd(u(0));
  const Value accel_cmd(u(1));
  const double substep_dt = dt / static_cast<double>(substeps);
  for (std::size_t k = 0; k < substeps; ++k) {
    const Commands<Value> c = limit_commands<SymbolicMaths>(p, sc, steer_cmd, accel_cmd, y[kVx]);
    integrate_step<SymbolicMaths, AxleLayout::kPaired>(p, sc, c, model.integrator(), y, substep_dt);
    // As the step ends each substep: atan2(sin, cos), whose slope is 1 but at +-pi.
    if (wrap_yaw) y[kYaw] = kernels::wrap_to_pi<SymbolicMaths>(y[kYaw]);
  }
  return casadi::Function("F", {x, u}, {column_of(y)}, {"x", "u"}, {"x_next"});
}

casadi::Function l1_dynamics_function(const VehicleModel& model) {
  using namespace internal::l1;
  const VehicleParams& p = model.params();
  const SharedConstants sc = constants_of(model);
  const casadi::SX x = casadi::SX::sym("x", kN);
  const casadi::SX u = casadi::SX::sym("u", 2);
  const State<Value> q = values_of<kN>(x);
  const Commands<Value> c = limit_commands<SymbolicMaths>(p, sc, Value(u(0)), Value(u(1)), q[kVx]);
  const State<Value> d = derivative<SymbolicMaths, AxleLayout::kPaired>(
      p, sc, c, q, static_cast<Forces<Value>*>(nullptr));
  return casadi::Function("f", {x, u}, {column_of(d)}, {"x", "u"}, {"x_dot"});
}

}  // namespace velqo::symbolic
