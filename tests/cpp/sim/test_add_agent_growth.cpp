// Adding agents costs amortised constant time: the memory requested while
// adding n agents grows linearly in n. Counted by replacing the global
// allocation functions of this test program; they only count and forward.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "velqo/sim/simulation.hpp"

namespace {
std::atomic<std::size_t> g_bytes_requested{0};
}  // namespace

// GCC sees free() of what operator new returned and cannot tell that both are
// replaced together here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  g_bytes_requested += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velqo::sim {
namespace {

std::size_t bytes_to_add(std::size_t agents) {
  Simulation sim(SimulationConfig{});
  const std::size_t before = g_bytes_requested;
  for (std::size_t i = 0; i < agents; ++i) sim.add_agent(AgentSpec{});
  return g_bytes_requested - before;
}

TEST(AddAgent, MemoryRequestedGrowsLinearly) {
  const double small = static_cast<double>(bytes_to_add(4000));
  const double large = static_cast<double>(bytes_to_add(16000));
  // Linear growth gives a ratio near 4; reserving one slot at a time gave
  // about 16 (the quadratic copies dominate).
  EXPECT_LT(large / small, 5.0) << small << " bytes, then " << large;
}

}  // namespace
}  // namespace velqo::sim
