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
#include <chrono>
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

// A job is published as one 64-bit ticket: its generation (32 bits), its
// number of chunks and the next chunk to claim (16 bits each). A thread
// claims a chunk by a compare-and-swap on the whole ticket, so a thread that
// arrives late, after its job was finished and the next one published, finds
// another generation and claims nothing: no chunk of one job is ever run with
// another job's function. The job's description is written before its ticket
// is published and read only by a thread holding one of its chunks, and a job
// is not replaced before all its chunks are done, so nobody reads it while it
// changes.
namespace {

constexpr std::size_t kMostChunks = 0xFFFF;
constexpr std::uint64_t kChunkMask = 0xFFFF;

std::uint32_t generation_of(std::uint64_t ticket) {
  return static_cast<std::uint32_t>(ticket >> 32);
}
std::size_t chunks_of(std::uint64_t ticket) { return (ticket >> 16) & kChunkMask; }
std::size_t next_of(std::uint64_t ticket) { return ticket & kChunkMask; }
std::uint64_t make_ticket(std::uint32_t generation, std::size_t chunks) {
  return (std::uint64_t{generation} << 32) | (std::uint64_t{chunks} << 16);
}

// A hint to the core that this thread is waiting in a loop: it saves power and
// gives the other hardware thread of the core its share.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long an idle worker keeps looking for the next job before it sleeps
// [s]: longer than the gap between two batch calls of a loop from Python, so
// that a loop of short calls wakes no thread through the kernel, short enough
// that an idle pool soon costs nothing.
constexpr double kSpinSeconds = 100e-6;
// Pauses between two looks at the clock while spinning.
constexpr int kPausesPerClockRead = 64;
// Pauses the submitting thread spends waiting for the last chunks before it
// yields its core between looks instead.
constexpr int kPausesBeforeYield = 4096;

// Items per chunk for count items in about chunks chunks: whole blocks of
// lanes (up to 8 cars, eight doubles filling the widest vector registers),
// so that no chunk but the last ends in a part block that a kernel steps row
// by row, and each slice of rows of several cache lines starts on a line;
// never fewer than min_items, since chunks <= count / min_items.
std::size_t chunk_items(std::size_t count, std::size_t chunks, std::size_t min_items) {
  std::size_t block = 1;
  while (block * 2 <= std::min<std::size_t>(min_items, 8)) block *= 2;
  const std::size_t even = (count + chunks - 1) / chunks;
  return (even + block - 1) / block * block;
}

// Cache-line size: what one thread writes often is kept off the lines others
// read, so that no core invalidates another's line for nothing.
constexpr std::size_t kLine = 64;

}  // namespace

// What the workers and the submitting thread share.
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
  };

  void stop() {
    stopping.store(true, std::memory_order_seq_cst);
    {
      std::lock_guard<std::mutex> lock(mutex);
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
  }

  // Runs chunks of the job of generation until none is left to claim.
  void work(std::uint32_t generation) {
    std::uint64_t ticket = next_ticket.load(std::memory_order_acquire);
    for (;;) {
      if (generation_of(ticket) != generation || next_of(ticket) >= chunks_of(ticket)) return;
      if (!next_ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        continue;
      }
      const std::size_t begin = next_of(ticket) * job.chunk_items;
      job.fn(job.context, begin, std::min(job.count, begin + job.chunk_items));
      chunks_done.fetch_add(1, std::memory_order_release);
    }
  }

  // The ticket of a job newer than seen, or anything once stopping: spins
  // for kSpinSeconds, then sleeps until woken.
  std::uint64_t await_job(std::uint32_t seen) {
    const auto published = [&](std::uint64_t& ticket) {
      ticket = next_ticket.load(std::memory_order_seq_cst);
      return generation_of(ticket) != seen || stopping.load(std::memory_order_relaxed);
    };
    std::uint64_t ticket = 0;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(kSpinSeconds));
    do {
      for (int i = 0; i < kPausesPerClockRead; ++i) {
        if (published(ticket)) return ticket;
        spin_pause();
      }
    } while (std::chrono::steady_clock::now() < until);
    std::unique_lock<std::mutex> lock(mutex);
    // Counted before the last look, and read by the submitter after it
    // publishes: one of the two sees the other (both sequentially consistent).
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    wake.wait(lock, [&] { return published(ticket); });
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return ticket;
  }

  void serve() {
    std::uint32_t seen = 0;
    for (;;) {
      const std::uint64_t ticket = await_job(seen);
      if (stopping.load(std::memory_order_relaxed)) return;
      seen = generation_of(ticket);
      work(seen);
    }
  }

  // Wakes as many sleeping workers as the job has chunks beyond the one the
  // submitter starts on; workers still spinning find it themselves.
  void wake_for(std::size_t chunks) {
    const std::size_t asleep = sleepers.load(std::memory_order_seq_cst);
    if (asleep == 0) return;
    // A worker that counted itself is inside wait() once this lock is free.
    {
      std::lock_guard<std::mutex> lock(mutex);
    }
    // One call for all when all are wanted: each notify_one is a system call.
    if (chunks - 1 >= asleep) {
      wake.notify_all();
      return;
    }
    for (std::size_t i = chunks - 1; i > 0; --i) wake.notify_one();
  }

  void await_chunks(std::size_t chunks) {
    for (int i = 0; chunks_done.load(std::memory_order_acquire) != chunks; ++i) {
      if (i < kPausesBeforeYield) {
        spin_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }

  // Publishes a job, takes part in it, then waits until every chunk is done.
  void run(const Job& next, std::size_t chunks) {
    std::lock_guard<std::mutex> one_job_at_a_time(submit);
    job = next;
    chunks_done.store(0, std::memory_order_relaxed);
    ++generation;
    next_ticket.store(make_ticket(generation, chunks), std::memory_order_seq_cst);
    wake_for(chunks);
    work(generation);
    await_chunks(chunks);
  }

  const std::uint64_t generation_made;  // fork_generation() when the workers started
  std::mutex submit;
  std::uint32_t generation = 0;  // the last job's, guarded by submit
  Job job;                       // written only between two jobs
  alignas(kLine) std::atomic<std::uint64_t> next_ticket{0};
  alignas(kLine) std::atomic<std::size_t> chunks_done{0};
  alignas(kLine) std::atomic<std::size_t> sleepers{0};  // workers in or entering wait()
  std::atomic<bool> stopping{false};
  std::mutex mutex;              // guards the sleep, nothing else
  std::condition_variable wake;  // a job was published, or stop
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
  const std::size_t wanted = std::min({most_chunks, threads_ * chunks_per_thread, kMostChunks});
  if (!crew_ || wanted <= 1) {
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
  job.chunk_items = chunk_items(count, wanted, min_items);
  crew_->run(job, (count + job.chunk_items - 1) / job.chunk_items);
}

}  // namespace velqo::sim
