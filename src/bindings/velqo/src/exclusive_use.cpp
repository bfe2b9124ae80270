// One simulation, one thread at a time; one array, one batch call at a time
// while either writes it. Native loops and batch calls run without the
// interpreter lock, so other Python threads run meanwhile and could reach the
// same simulation or the same rows; they are refused here instead of letting
// two threads change one simulation, which could crash, or step one array,
// which silently mixes two results.
#include <algorithm>
#include <stdexcept>
#include <string>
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

namespace {

// The memory of an array a batch call under way uses, and the call's mark.
struct MarkedBytes {
  const char* begin;
  const char* end;
  bool writes;
  const ArraysInUse* call;
};

// Read and changed only with the interpreter lock held. Never destroyed, as
// busy_simulations.
std::vector<MarkedBytes>& marked_arrays() {
  static auto* marked = new std::vector<MarkedBytes>();
  return *marked;
}

MarkedBytes bytes_of(const ArrayUse& use, const ArraysInUse* call) {
  const auto* begin = static_cast<const char*>(use.array.data());
  return {begin, begin + use.array.nbytes(), use.writes, call};
}

}  // namespace

ArraysInUse::ArraysInUse(const char* function, std::initializer_list<ArrayUse> uses) {
  std::vector<MarkedBytes>& marked = marked_arrays();
  // Every argument is checked before any is marked: a refused call marks nothing.
  for (const ArrayUse& use : uses) {
    if (!use.array || use.array.nbytes() == 0) continue;
    const MarkedBytes mine = bytes_of(use, this);
    for (const MarkedBytes& other : marked) {
      const bool overlap = mine.begin < other.end && other.begin < mine.end;
      if (!overlap || !(mine.writes || other.writes)) continue;
      throw std::runtime_error(
          std::string(function) + ": " + use.name + " shares memory with an array that " +
          (other.writes ? "another call is stepping" : "another call is reading") +
          " (a batch call in another thread); an array serves one call at a time while either "
          "writes it: wait for that call to return, or give each thread its own arrays");
    }
  }
  for (const ArrayUse& use : uses) {
    if (use.array && use.array.nbytes() > 0) marked.push_back(bytes_of(use, this));
  }
}

ArraysInUse::~ArraysInUse() {
  std::vector<MarkedBytes>& marked = marked_arrays();
  marked.erase(std::remove_if(marked.begin(), marked.end(),
                              [this](const MarkedBytes& m) { return m.call == this; }),
               marked.end());
}

}  // namespace velqo::bindings
