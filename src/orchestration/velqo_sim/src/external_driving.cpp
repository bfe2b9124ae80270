// Driving a simulation from outside: inputs for the agents without a policy,
// per-agent state replacements, and the index of the agent a policy decides for.
#include <cmath>
#include <stdexcept>
#include <string>

#include "deciding_agent.hpp"
#include "velqo/sim/simulation.hpp"

namespace velqo::sim {
namespace {

thread_local std::size_t current_deciding_agent = kNoAgent;

std::string non_finite_text(double value) {
  if (std::isnan(value)) return "nan";
  return value > 0.0 ? "inf" : "-inf";
}

}  // namespace

namespace internal {

DecidingAgent::DecidingAgent()
    : mark_(&current_deciding_agent), previous_(current_deciding_agent) {}

DecidingAgent::~DecidingAgent() { *mark_ = previous_; }

}  // namespace internal

std::size_t deciding_agent() { return current_deciding_agent; }

void Simulation::set_inputs(const DriveInput* inputs, std::size_t count) {
  refuse_during_step("velqo_sim: set_inputs is not allowed while a step is in progress");
  if (count != agents_.size()) {
    throw std::invalid_argument("velqo_sim: set_inputs needs one input per agent");
  }
  // An input that is not finite would leave the agent's state NaN for the
  // rest of the run. The records of agents with a policy are never read.
  for (std::size_t i = 0; i < count; ++i) {
    if (agents_[i]->policy) continue;
    const char* field = !std::isfinite(inputs[i].steer_cmd)   ? "steer_cmd"
                        : !std::isfinite(inputs[i].accel_cmd) ? "accel_cmd"
                                                              : nullptr;
    if (field == nullptr) continue;
    const double value = field[0] == 's' ? inputs[i].steer_cmd : inputs[i].accel_cmd;
    throw std::invalid_argument("velqo_sim: set_inputs: agent " + std::to_string(i) + " (\"" +
                                agents_[i]->name + "\"): " + field + " must be finite, not " +
                                non_finite_text(value));
  }
  external_inputs_.assign(inputs, inputs + count);
}

void Simulation::set_states(const std::size_t* agents, const VehicleState* states,
                            std::size_t count) {
  refuse_during_step("velqo_sim: set_states is not allowed while a step is in progress");
  for (std::size_t k = 0; k < count; ++k) check_index(agents[k]);
  if (logging_inputs_) state_log_.reserve(state_log_.size() + count);
  for (std::size_t k = 0; k < count; ++k) {
    *agents_[agents[k]]->state = states[k];
    if (logging_inputs_) state_log_.push_back({steps_, agents[k], states[k]});
  }
}

}  // namespace velqo::sim
