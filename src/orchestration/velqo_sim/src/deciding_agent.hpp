// Marks the agent whose policy runs on this thread: what
// velqo::sim::deciding_agent() reports. One marker serves a whole round of
// policies; the mark it found comes back when it ends, so a simulation stepped
// inside a policy unwinds right.
#pragma once

#include <cstddef>

namespace velqo::sim::internal {

class DecidingAgent {
 public:
  DecidingAgent();
  ~DecidingAgent();
  DecidingAgent(const DecidingAgent&) = delete;
  DecidingAgent& operator=(const DecidingAgent&) = delete;

  void mark(std::size_t index) { *mark_ = index; }

 private:
  std::size_t* mark_;     // this thread's mark, looked up once
  std::size_t previous_;  // restored at the end
};

}  // namespace velqo::sim::internal
