// Marks, for its lifetime, the agent whose policy runs on this thread; what
// velqo::sim::deciding_agent() reports.
#pragma once

#include <cstddef>

namespace velqo::sim::internal {

class DecidingAgent {
 public:
  explicit DecidingAgent(std::size_t index);
  ~DecidingAgent();
  DecidingAgent(const DecidingAgent&) = delete;
  DecidingAgent& operator=(const DecidingAgent&) = delete;

 private:
  std::size_t previous_;  // restored, so a simulation stepped inside a policy unwinds right
};

}  // namespace velqo::sim::internal
