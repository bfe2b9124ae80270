// Which tiers have a symbolic form, and the checks every call makes.
#include "velqo/symbolic/functions.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "tier_functions.hpp"

namespace velqo::symbolic {
namespace {

[[noreturn]] void refuse_tier(Tier tier) {
  throw std::invalid_argument(std::string("tier ") + to_string(tier) +
                              " has no symbolic form yet: only L1_Bicycle has");
}

}  // namespace

casadi::Function step_function(const VehicleModel& model, double dt, std::size_t substeps) {
  if (!(std::isfinite(dt) && dt > 0.0)) {
    throw std::invalid_argument("dt must be finite and positive, got " + std::to_string(dt));
  }
  if (substeps == 0) throw std::invalid_argument("substeps must be at least 1");
  switch (model.tier()) {
    case Tier::L1_Bicycle: return l1_step_function(model, dt, substeps);
    case Tier::L0_Kinematic:
    case Tier::L2_DoubleTrack:
    case Tier::L3_Extended: refuse_tier(model.tier());
  }
  refuse_tier(model.tier());
}

casadi::Function dynamics_function(const VehicleModel& model) {
  switch (model.tier()) {
    case Tier::L1_Bicycle: return l1_dynamics_function(model);
    case Tier::L0_Kinematic:
    case Tier::L2_DoubleTrack:
    case Tier::L3_Extended: refuse_tier(model.tier());
  }
  refuse_tier(model.tier());
}

}  // namespace velqo::symbolic
