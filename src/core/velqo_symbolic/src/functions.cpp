// Which tiers have a symbolic form, and the checks every call makes.
#include "velqo/symbolic/functions.hpp"

#include <casadi/core/global_options.hpp>
#include <cmath>
#include <stdexcept>
#include <string>

#include "tier_functions.hpp"

namespace velqo::symbolic {
namespace {

// CasADi simplifies expressions as it builds them, and some of its rules
// reassociate: (x * a) * b becomes (a * b) * x, which rounds differently.
// Off while a graph is built, so that every node is the operation the
// formula writes, in its order; on again (as it was) for what the caller
// derives from the graph. A process-wide setting of CasADi's: graphs built at
// the same time in other threads are built without it too.
class WrittenOrder {
 public:
  WrittenOrder() : saved_(casadi::GlobalOptions::getSimplificationOnTheFly()) {
    casadi::GlobalOptions::setSimplificationOnTheFly(false);
  }
  ~WrittenOrder() { casadi::GlobalOptions::setSimplificationOnTheFly(saved_); }
  WrittenOrder(const WrittenOrder&) = delete;
  WrittenOrder& operator=(const WrittenOrder&) = delete;

 private:
  bool saved_;
};

[[noreturn]] void refuse_tier(Tier tier) {
  throw std::invalid_argument(std::string("tier ") + to_string(tier) +
                              " has no symbolic form yet: L1_Bicycle and L2_DoubleTrack have");
}

}  // namespace

casadi::Function step_function(const VehicleModel& model, double dt, std::size_t substeps,
                               bool wrap_yaw) {
  if (!(std::isfinite(dt) && dt > 0.0)) {
    throw std::invalid_argument("dt must be finite and positive, got " + std::to_string(dt));
  }
  if (substeps == 0) throw std::invalid_argument("substeps must be at least 1");
  const WrittenOrder order;
  switch (model.tier()) {
    case Tier::L1_Bicycle: return l1_step_function(model, dt, substeps, wrap_yaw);
    case Tier::L2_DoubleTrack: return l2_step_function(model, dt, substeps, wrap_yaw);
    case Tier::L0_Kinematic:
    case Tier::L3_Extended: refuse_tier(model.tier());
  }
  refuse_tier(model.tier());
}

casadi::Function dynamics_function(const VehicleModel& model) {
  const WrittenOrder order;
  switch (model.tier()) {
    case Tier::L1_Bicycle: return l1_dynamics_function(model);
    case Tier::L2_DoubleTrack: return l2_dynamics_function(model);
    case Tier::L0_Kinematic:
    case Tier::L3_Extended: refuse_tier(model.tier());
  }
  refuse_tier(model.tier());
}

}  // namespace velqo::symbolic
