// Interrupt: how the caller of a long call (a batch write, a batch search,
// a graph build, compaction, a copy of every record) asks it to stop. The
// caller requests it from any thread or from a signal handler; the call
// polls it between pieces of its work, each a few milliseconds at most, and
// stops where stopping still leaves the store as it was: before a write's
// log group is written, before a compaction swaps in what it built, or by
// dropping derived state (the graph) that a later call rebuilds. A write that
// is committed is never undone.
//
// The Interrupt of a call is installed on the calling thread with
// Interrupt::Scope for the call's duration; code of the call polls
// Interrupt::current(). Work that the call hands to the worker pool takes the
// pointer with it (pool threads have no Scope of their own).
//
// Thread safety: request() and requested() may be called from any thread at
// any time; request() does nothing but a lock-free atomic store, so it is
// safe in a signal handler. current() and Scope are per thread.
#pragma once

#include <atomic>

#include "types/error.h"

namespace kelvara {

class Interrupt {
 public:
  Interrupt() = default;
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Once requested, an Interrupt stays requested until clear().
  void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  // Re-arms an Interrupt for the next call; never while a call polls it.
  void clear() noexcept { requested_.store(false, std::memory_order_relaxed); }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

  // The Interrupt installed on the calling thread, or null.
  static const Interrupt* current() noexcept { return current_slot(); }
  // Whether the calling thread's call has been asked to stop.
  static bool current_requested() noexcept {
    const Interrupt* i = current_slot();
    return i != nullptr && i->requested();
  }

  // Installs `interrupt` as the calling thread's for the scope; the one
  // installed before comes back at its end. `interrupt` must outlive it.
  class Scope {
   public:
    explicit Scope(const Interrupt& interrupt) noexcept : previous_(current_slot()) { current_slot() = &interrupt; }
    ~Scope() { current_slot() = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const Interrupt* previous_;
  };

 private:
  static const Interrupt*& current_slot() noexcept {
    thread_local const Interrupt* slot = nullptr;
    return slot;
  }

  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool> requested_{false};
};

// The error of a call that stopped because its Interrupt was requested.
inline Error interrupted_error() { return Error(ErrorKind::Interrupted, "Interrupted"); }

// `ptr` requested: for code that took the pointer along into pool tasks.
inline bool is_requested(const Interrupt* ptr) noexcept { return ptr != nullptr && ptr->requested(); }

}  // namespace kelvara
