// One simulation, one thread at a time. A native loop of a simulation runs
// without the interpreter lock, so other Python threads run meanwhile and
// could reach the same simulation; the bound methods refuse them here instead
// of letting two threads change one simulation, which could crash.
#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "bindings.hpp"

namespace velqo::bindings {
namespace {

using Busy = std::pair<const sim::Simulation*, std::thread::id>;

// The simulations inside a native loop right now, each with the thread that
// runs the loop. Read and changed only with the interpreter lock held, which
// every caller has. Never destroyed: a daemon thread may still be in a loop
// while the process exits.
std::vector<Busy>& busy_simulations() {
  static auto* busy = new std::vector<Busy>();
  return *busy;
}

std::vector<Busy>::iterator find_busy(const sim::Simulation& sim) {
  std::vector<Busy>& busy = busy_simulations();
  return std::find_if(busy.begin(), busy.end(), [&sim](const Busy& b) { return b.first == &sim; });
}

}  // namespace

void refuse_concurrent_use(const sim::Simulation& sim) {
  const auto it = find_busy(sim);
  if (it == busy_simulations().end() || it->second == std::this_thread::get_id()) return;
  throw std::runtime_error(
      "this Simulation is running a loop (advance, run, run_for or replay) in another thread; a "
      "simulation serves one thread at a time: wait for that call to return, or give each "
      "thread its own Simulation");
}

LoopInProgress::LoopInProgress(const sim::Simulation& sim) : sim_(sim) {
  refuse_concurrent_use(sim);
  // A loop asked for from inside one of the simulation's own policies is
  // already marked; the simulation refuses it itself.
  if (find_busy(sim) != busy_simulations().end()) return;
  busy_simulations().emplace_back(&sim, std::this_thread::get_id());
  marked_ = true;
}

LoopInProgress::~LoopInProgress() {
  if (!marked_) return;
  std::vector<Busy>& busy = busy_simulations();
  busy.erase(find_busy(sim_));
}

}  // namespace velqo::bindings
