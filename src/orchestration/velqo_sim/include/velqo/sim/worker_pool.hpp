// A fixed set of worker threads that, together with the calling thread, run
// one job at a time over a range of items. The range is cut into contiguous
// chunks and every chunk is run exactly once, by exactly one thread; which
// thread runs which chunk varies from job to job. A job whose chunks touch
// disjoint data therefore has the same result for every thread count.
//
// Threads start with the pool and stop with it, never per job; a job
// allocates nothing. An idle worker spins briefly before it sleeps, so that a
// loop of short jobs hands each one over without a trip through the kernel;
// a job wakes no more sleeping workers than it has chunks to share.
//
// A few standard-library threads rather than a general task scheduler: the
// work is one flat loop of independent, similar items, the standard atomics
// and locks are ones ThreadSanitizer sees, and a Python wheel needs no extra
// shared library; only the standard library, and pthread_atfork where the
// platform can fork. Jobs submitted from several threads at once run one
// after the other. A pool copied into a child process by fork() starts new
// workers there on its first job, and leaves the parent's alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace velqo::sim {

// How many fork()s lie between the process that loaded the library and the
// calling process: 0 in that process, one more in each generation of children. Something made for
// the process of one generation (a lock, a thread) is not usable in another. Always 0 where fork()
// does not exist.
std::uint64_t fork_generation();

// Cores this process may run on (its CPU affinity), at least 1.
std::size_t available_cores();

// threads as a pool size: 0 means one per available core.
std::size_t resolve_thread_count(std::size_t threads);

class WorkerPool {
 public:
  // How many threads take part in a job, the caller included; 0 means one per
  // available core. Starts that many minus one workers.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t thread_count() const { return threads_; }

  // Calls chunk(begin, end) for consecutive ranges covering [0, count) and
  // returns once every call has returned. Chunks hold at least min_items
  // items (the last may hold fewer) and, but the last, a multiple of the
  // largest power of two not above 8 or min_items (whole blocks of a
  // kernel's lanes); a range that makes one chunk runs on the calling thread
  // alone, waking nobody. chunk must not throw.
  // Several chunks per thread, so that a thread that drew cheap items (a
  // lighter tier, a car at rest) takes another chunk instead of waiting.
  template <class Chunk>
  void for_each_chunk(std::size_t count, std::size_t min_items, Chunk&& chunk) {
    run(count, min_items, kChunksPerThread, &call<std::remove_reference_t<Chunk>>,
        const_cast<void*>(static_cast<const void*>(&chunk)));
  }

  // As for_each_chunk, but cut into at most one chunk per thread: each call
  // gets one long contiguous run of items, for items of even cost whose code
  // gains from long runs (a batch kernel working through blocks of cars).
  template <class Chunk>
  void for_each_slice(std::size_t count, std::size_t min_items, Chunk&& chunk) {
    run(count, min_items, 1, &call<std::remove_reference_t<Chunk>>,
        const_cast<void*>(static_cast<const void*>(&chunk)));
  }

 private:
  static constexpr std::size_t kChunksPerThread = 4;
  using ChunkFn = void (*)(void* context, std::size_t begin, std::size_t end);
  struct Crew;  // the workers and what they share

  template <class Fn>
  static void call(void* context, std::size_t begin, std::size_t end) {
    (*static_cast<Fn*>(context))(begin, end);
  }

  void run(std::size_t count, std::size_t min_items, std::size_t chunks_per_thread, ChunkFn fn,
           void* context);

  std::size_t threads_;
  std::unique_ptr<Crew> crew_;  // null when the caller works alone
};

}  // namespace velqo::sim
