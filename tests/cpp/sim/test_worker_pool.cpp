// The worker pool: every item of a job run exactly once in contiguous chunks
// of the asked size and whole blocks, for every pool size; jobs submitted from
// several threads at once, and after the workers went to sleep; the core count.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velqo/sim/worker_pool.hpp"

namespace velqo::sim {
namespace {

TEST(WorkerPool, EveryItemOnceInContiguousChunks) {
  const std::size_t counts[] = {0, 1, 7, 31, 32, 33, 300, 1000};
  const std::size_t minimums[] = {1, 32};
  for (std::size_t threads : {1, 2, 3, 8}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.thread_count(), threads);
    for (std::size_t count : counts) {
      for (std::size_t min_items : minimums) {
        std::vector<std::atomic<int>> visits(count);
        std::atomic<std::size_t> short_chunks{0};
        std::atomic<std::size_t> part_blocks{0};
        // Whole blocks of 8 (the widest lanes) when chunks hold 32 or more.
        const std::size_t block = min_items >= 8 ? 8 : 1;
        pool.for_each_chunk(count, min_items, [&](std::size_t begin, std::size_t end) {
          if (end - begin < min_items && end != count) ++short_chunks;
          if (begin % block != 0) ++part_blocks;
          for (std::size_t i = begin; i < end; ++i) ++visits[i];
        });
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(visits[i].load(), 1) << threads << " threads, item " << i << " of " << count;
        }
        EXPECT_EQ(short_chunks.load(), 0u) << threads << " threads, " << count << " items";
        EXPECT_EQ(part_blocks.load(), 0u) << threads << " threads, " << count << " items";
      }
    }
  }
}

TEST(WorkerPool, OneChunkRunsOnTheCallingThread) {
  WorkerPool pool(4);
  std::thread::id runner;
  // 10 items are fewer than the minimum of 32, so there is a single chunk and runner, a plain
  // variable, has a single writer.
  pool.for_each_chunk(10, 32,
                      [&](std::size_t, std::size_t) { runner = std::this_thread::get_id(); });
  EXPECT_EQ(runner, std::this_thread::get_id());
}

TEST(WorkerPool, JobsFromSeveralThreadsAllComplete) {
  WorkerPool pool(3);
  constexpr std::size_t kItems = 500;
  constexpr int kJobs = 50;
  std::vector<std::atomic<int>> visits(kItems);
  const auto submit = [&] {
    for (int j = 0; j < kJobs; ++j) {
      pool.for_each_chunk(kItems, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ++visits[i];
      });
    }
  };
  std::thread other(submit);
  // Runs while the other thread submits to the same pool. The join must precede the check, which
  // expects 50 visits from each submitter, 100 per item.
  submit();
  other.join();
  for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(visits[i].load(), 2 * kJobs) << i;
}

// Idle workers spin a little, then sleep: jobs far apart must wake them,
// jobs of a few chunks wake only a few, and none may be lost or run twice.
TEST(WorkerPool, JobsAfterTheWorkersSleptComplete) {
  WorkerPool pool(8);
  for (std::size_t count : {std::size_t{64}, std::size_t{96}, std::size_t{1000}}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::atomic<int>> visits(count);
    pool.for_each_slice(count, 32, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) ++visits[i];
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i].load(), 1) << count << ", " << i;
  }
}

TEST(WorkerPool, ZeroMeansOnePerAvailableCore) {
  EXPECT_GE(available_cores(), 1u);
  EXPECT_EQ(resolve_thread_count(0), available_cores());
  EXPECT_EQ(resolve_thread_count(5), 5u);
  EXPECT_EQ(WorkerPool(0).thread_count(), available_cores());
}

}  // namespace
}  // namespace velqo::sim
