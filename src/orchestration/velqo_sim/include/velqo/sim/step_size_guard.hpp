// The step-size guard of a simulation: whether its fixed step is above the
// frozen-state stability limit of an agent (velqo/sim/step_stability.hpp),
// at the first step and then every kStepCheckInterval steps, from a cached
// estimate per agent that is refreshed only when the agent leaves the band of
// speed, yaw rate and steering command it was made in. It reads states and
// inputs only: no bit of a trajectory depends on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velqo/state.hpp"
#include "velqo/vehicle_model.hpp"

namespace velqo::sim {

enum class StepCheck : std::int32_t {
  kWarn = 0,   // report each agent whose step is too large, once
  kError = 1,  // refuse to step, naming the first such agent
  kOff = 2,    // check nothing
};

// "warn", "error", "off", or "unknown" for any other value.
const char* to_string(StepCheck check);
bool is_step_check(StepCheck check);

// Steps between two checks; the first step is always checked.
inline constexpr std::uint64_t kStepCheckInterval = 50;
// The cached estimate holds while the speed stays within the larger of this
// fraction and kStepCheckSpeedBand [m/s] of the speed it was made at, the yaw
// rate within kStepCheckYawRateBand [rad/s] (or the fraction) and the steering
// command within kStepCheckSteerBand [rad].
inline constexpr double kStepCheckBandFraction = 0.25;
inline constexpr double kStepCheckSpeedBand = 0.5;    // [m/s]
inline constexpr double kStepCheckYawRateBand = 0.2;  // [rad/s]
inline constexpr double kStepCheckSteerBand = 0.05;   // [rad]
// [1/s] a disturbance growing more slowly than this is the motion's own (a car
// reversing is weakly unstable, and the frozen step doubles that small rate
// where the state moves within the step), not the step's: past its limit a
// step's own growth is of the order of 1/dt.
inline constexpr double kNeutralGrowthRate = 1.0;

// An agent whose step is above its limit where it was checked.
struct StepSizeFinding {
  std::size_t agent = 0;
  std::string name;
  double dt = 0.0;     // [s] the simulation's step
  double limit = 0.0;  // [s] the agent's frozen-state limit there
};

// "agent 'car' steps at dt = 0.01 s, above its frozen-state stability
// limit of 0.0094 s ...": the text of a warning or an error.
std::string describe(const StepSizeFinding& finding);

class StepSizeGuard {
 public:
  StepSizeGuard(StepCheck check, double dt) : check_(check), dt_(dt) {}

  // Whether the step about to be taken (steps taken so far) is a checking one.
  bool due(std::uint64_t steps) const {
    return check_ != StepCheck::kOff && steps % kStepCheckInterval == 0;
  }
  // Checks agent `agent` at (state, input) when its cached estimate is out of
  // band or missing; a finding not reported for this agent before is
  // returned through `finding` (true), and counts as reported (under
  // StepCheck::kError never: each check refuses again).
  bool check(std::size_t agent, const std::string& name, const VehicleModel& model,
             const VehicleState& state, const DriveInput& input, StepSizeFinding& finding);
  // Forget the cached estimates (a reset, replaced states); what was
  // reported stays reported.
  void forget_estimates();
  StepCheck mode() const { return check_; }

 private:
  struct Estimate {
    bool valid = false;
    bool reported = false;
    double speed = 0.0;      // [m/s]
    double yaw_rate = 0.0;   // [rad/s]
    double steer_cmd = 0.0;  // [rad]
  };
  bool in_band(const Estimate& e, const VehicleState& state, const DriveInput& input) const;

  StepCheck check_;
  double dt_;
  std::vector<Estimate> estimates_;  // per agent
};

}  // namespace velqo::sim
