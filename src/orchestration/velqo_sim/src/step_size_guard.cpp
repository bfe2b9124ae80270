#include "velqo/sim/step_size_guard.hpp"

#include <cmath>
#include <sstream>

#include "velqo/sim/step_stability.hpp"

namespace velqo::sim {

const char* to_string(StepCheck check) {
  switch (check) {
    case StepCheck::kWarn: return "warn";
    case StepCheck::kError: return "error";
    case StepCheck::kOff: return "off";
  }
  return "unknown";
}

bool is_step_check(StepCheck check) {
  return check == StepCheck::kWarn || check == StepCheck::kError || check == StepCheck::kOff;
}

std::string describe(const StepSizeFinding& finding) {
  std::ostringstream text;
  text.precision(3);
  text << "agent '" << finding.name << "' (index " << finding.agent
       << ") steps at dt = " << finding.dt << " s, above its frozen-state stability limit of "
       << finding.limit << " s where it was checked";
  // Where the motion itself diverges no step has a radius of at most 1; the
  // step was found to amplify far faster than the motion.
  if (finding.limit == 0.0) text << " (the motion itself diverges there, and the step faster)";
  text << ": the state can settle wrongly or diverge with no other sign; take a smaller dt "
          "(SimulationConfig.step_check)";
  return text.str();
}

namespace {

// The short step that measures the motion's own growth is dt / this.
constexpr double kMotionSubdivision = 1024.0;

bool within(double value, double centre, double absolute_band) {
  const double band = std::fmax(kStepCheckBandFraction * std::fabs(centre), absolute_band);
  return std::fabs(value - centre) <= band;
}

// Whether the model has a Jacobian to judge by: a tier not differentiated
// yet refuses, and is not checked.
bool differentiable(const VehicleModel& model) {
  return model.linearize_many(nullptr, nullptr, 0, 1.0, nullptr, nullptr) == nullptr;
}

}  // namespace

bool StepSizeGuard::in_band(const Estimate& e, const VehicleState& state,
                            const DriveInput& input) const {
  return e.valid && within(state.speed(), e.speed, kStepCheckSpeedBand) &&
         within(state.yaw_rate(), e.yaw_rate, kStepCheckYawRateBand) &&
         std::fabs(input.steer_cmd - e.steer_cmd) <= kStepCheckSteerBand;
}

bool StepSizeGuard::check(std::size_t agent, const std::string& name, const VehicleModel& model,
                          const VehicleState& state, const DriveInput& input,
                          StepSizeFinding& finding) {
  if (estimates_.size() <= agent) estimates_.resize(agent + 1);
  Estimate& e = estimates_[agent];
  if (e.reported || in_band(e, state, input) || !differentiable(model)) return false;
  e.valid = true;
  e.speed = state.speed();
  e.yaw_rate = state.yaw_rate();
  e.steer_cmd = input.steer_cmd;
  // One evaluation at the simulation's own step; the limit itself (a search)
  // only for the message of a step that is too large.
  FrozenStepRadius frozen(model, state, input, 1);
  const double radius = frozen(dt_);
  if (std::isnan(radius) || radius <= 1.0 + kStableRadiusTolerance) return false;
  // Where the motion itself diverges (a car spinning out after a knock), a
  // disturbance rightly grows: the step is too large only where it grows at
  // more than twice the motion's own rate, read from a step short enough to
  // follow it (the state moves during a step, so the two rates differ by
  // terms of order dt^2 even where the step is sound), and faster than
  // kNeutralGrowthRate.
  const double motion_rate = std::log(frozen(dt_ / kMotionSubdivision)) * kMotionSubdivision;
  const double slack = kNeutralGrowthRate * dt_ + kStableRadiusTolerance;
  if (!(std::log(radius) > 2.0 * std::fmax(motion_rate, 0.0) + slack)) {
    return false;
  }
  // A refusal is repeated at every checking step until the step is smaller.
  if (check_ == StepCheck::kError) {
    e.valid = false;
  } else {
    e.reported = true;
  }
  finding = StepSizeFinding{agent, name, dt_, max_stable_dt(model, state, input, 1)};
  return true;
}

void StepSizeGuard::forget_estimates() {
  for (Estimate& e : estimates_) e.valid = false;
}

}  // namespace velqo::sim
