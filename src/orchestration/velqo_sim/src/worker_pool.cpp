#include "velqo/sim/worker_pool.hpp"

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define VELQO_HAS_FORK 1
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velqo::sim {

namespace {

// Forks this process has gone through since the library was loaded, counted
// in the child: a pool made before the last fork belongs to an ancestor,
// whose worker threads the child does not have. Only an atomic increment
// runs in the child handler, which is all a handler may safely do there.
std::atomic<std::uint64_t> forks_seen{0};

// Registered as the library loads, before any thread of it exists, so that
// no fork can fall between a first use and the registration.
const bool fork_counted = [] {
#if defined(VELQO_HAS_FORK)
  return pthread_atfork(nullptr, nullptr,
                        [] { forks_seen.fetch_add(1, std::memory_order_relaxed); }) == 0;
#else
  return true;
#endif
}();

std::uint64_t current_fork_generation() { return forks_seen.load(std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() { return current_fork_generation(); }

std::size_t available_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

std::size_t resolve_thread_count(std::size_t threads) {
  return threads == 0 ? available_cores() : threads;
}

// What the workers and the submitting thread share. Everything but
// next_chunk is guarded by mutex.
struct WorkerPool::Crew {
  explicit Crew(std::size_t worker_count) : generation_made(current_fork_generation()) {
    try {
      workers.reserve(worker_count);
      for (std::size_t i = 0; i < worker_count; ++i) workers.emplace_back([this] { serve(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Crew() { stop(); }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  struct Job {
    ChunkFn fn = nullptr;
    void* context = nullptr;
    std::size_t count = 0;
    std::size_t chunk_items = 0;
    std::size_t chunks = 0;
  };

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
  }

  // Runs chunks of job until none is left to claim.
  void work(const Job& job) {
    for (;;) {
      const std::size_t c = next_chunk.fetch_add(1, std::memory_order_relaxed);
      if (c >= job.chunks) return;
      const std::size_t begin = c * job.chunk_items;
      job.fn(job.context, begin, std::min(job.count, begin + job.chunk_items));
    }
  }

  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      Job mine;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stopping || (open && generation != seen); });
        if (stopping) return;
        seen = generation;
        mine = job;
        ++active;
      }
      work(mine);
      {
        std::lock_guard<std::mutex> lock(mutex);
        --active;
        if (active == 0) left.notify_one();
      }
    }
  }

  // Publishes a job, takes part in it, then closes it and waits for the
  // workers that joined it. A worker that wakes after the close skips the
  // job, so nobody ever waits for a worker that is not there.
  void run(const Job& next) {
    std::lock_guard<std::mutex> one_job_at_a_time(submit);
    {
      std::lock_guard<std::mutex> lock(mutex);
      job = next;
      next_chunk.store(0, std::memory_order_relaxed);
      ++generation;
      open = true;
    }
    wake.notify_all();
    work(next);
    std::unique_lock<std::mutex> lock(mutex);
    open = false;
    left.wait(lock, [&] { return active == 0; });
  }

  const std::uint64_t generation_made;  // fork_generation() when the workers started
  std::mutex submit;
  std::mutex mutex;
  std::condition_variable wake;  // a job was published, or stop
  std::condition_variable left;  // the last worker left a job
  Job job;
  std::uint64_t generation = 0;
  bool open = false;
  bool stopping = false;
  std::size_t active = 0;  // workers inside the current job
  std::atomic<std::size_t> next_chunk{0};
  std::vector<std::thread> workers;
};

WorkerPool::WorkerPool(std::size_t threads) : threads_(resolve_thread_count(threads)) {
  if (threads_ > 1) crew_ = std::make_unique<Crew>(threads_ - 1);
}

WorkerPool::~WorkerPool() {
  // After fork() the workers belong to the parent: joining them here would
  // wait forever, so the child lets their record go unreleased.
  if (crew_ && crew_->generation_made != current_fork_generation()) {
    Crew* parents = crew_.release();
    (void)parents;
  }
}

void WorkerPool::run(std::size_t count, std::size_t min_items, std::size_t chunks_per_thread,
                     ChunkFn fn, void* context) {
  if (count == 0) return;
  // Whole chunks of min_items, no more than the threads can usefully share.
  const std::size_t most_chunks =
      std::max<std::size_t>(count / std::max<std::size_t>(min_items, 1), 1);
  const std::size_t chunks = std::min(most_chunks, threads_ * chunks_per_thread);
  if (!crew_ || chunks <= 1) {
    fn(context, 0, count);
    return;
  }
  if (crew_->generation_made != current_fork_generation()) {
    Crew* parents = crew_.release();
    (void)parents;
    crew_ = std::make_unique<Crew>(threads_ - 1);
  }
  Crew::Job job;
  job.fn = fn;
  job.context = context;
  job.count = count;
  job.chunk_items = (count + chunks - 1) / chunks;
  job.chunks = (count + job.chunk_items - 1) / job.chunk_items;
  crew_->run(job);
}

}  // namespace velqo::sim
