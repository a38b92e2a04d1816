#include "vector/hnsw/worker_pool.h"

#include <sched.h>

#if defined(__SANITIZE_THREAD__)
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>
#else
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#endif

namespace kelvara::vector::hnsw::pool {
namespace {

std::size_t affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

#if !defined(__SANITIZE_THREAD__)
// Created on first use and never destroyed: worker threads may still be
// winding down while static destructors run.
tbb::task_arena& global_arena() {
  static tbb::task_arena* arena = [] {
    auto* a = new tbb::task_arena(static_cast<int>(affinity_processors()));
    a->initialize();
    return a;
  }();
  return *arena;
}
#endif

}  // namespace

std::size_t concurrency() {
  static const std::size_t count = affinity_processors();
  return count;
}

#if defined(__SANITIZE_THREAD__)

// ThreadSanitizer builds: the prebuilt oneTBB library is not instrumented, so
// the sanitizer cannot see its synchronisation and would report every task
// hand-over as a race. There the pool is plain threads that claim chunks in
// order; each call (nested ones too) brings its own threads.
void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;  // guarded by failure_mutex
  auto work = [&] {
    try {
      for (;;) {
        const std::size_t begin = next.fetch_add(grain);
        if (begin >= n) return;
        body(begin, std::min(n, begin + grain));
      }
    } catch (...) {
      std::lock_guard<std::mutex> guard(failure_mutex);
      if (!failure) failure = std::current_exception();
      next.store(n);
    }
  };
  const std::size_t helpers = std::min(concurrency(), (n + grain - 1) / grain) - 1;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

#else

void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  global_arena().execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, grain),
        [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); }, tbb::simple_partitioner());
  });
}

#endif

}  // namespace kelvara::vector::hnsw::pool
