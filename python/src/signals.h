// SignalWatch: lets Ctrl-C stop a long store call.
//
// CPython handles SIGINT in two halves: a C handler that only records the
// signal, and the Python handler (KeyboardInterrupt by default) that the
// main thread runs once it is back in the interpreter. A store call that
// works with the interpreter lock released, or holds it without running
// Python code, gets there only when it ends. While such a call runs on the
// main thread, a SignalWatch puts a C handler in front of CPython's: it
// requests the call's Interrupt (types/interrupt.h: an atomic store, safe in
// a signal handler) and passes the signal on, so CPython records it as
// before. The store stops at its next check and returns "Interrupted", and
// convert_error lets the interpreter run the Python handler
// (PyErr_CheckSignals), which raises KeyboardInterrupt. A write whose log
// group is already synced completes instead and returns; the interpreter
// raises KeyboardInterrupt right after.
//
// The store's check between pieces of its work is one atomic load: the watch
// never takes the interpreter lock while the store works, so it cannot
// deadlock with a thread that holds the interpreter lock and waits for the
// database lock.
//
// A watch is active only on the main thread (the only one where Python runs
// signal handlers), while Python's SIGINT handler is
// signal.default_int_handler (sure to raise KeyboardInterrupt) and no other
// watch is active; otherwise its Interrupt is never requested.
//
// Thread safety: made and dropped with the interpreter lock held, on the
// thread that makes the store call, before that thread takes the database
// lock (making one may run a pending Python signal handler).
#pragma once

#include <csignal>

#include "binding.h"
#include "types/interrupt.h"

namespace kelvara::python {

class SignalWatch {
 public:
  // Watches SIGINT when it can and installs the Interrupt on this thread.
  // A signal already pending raises here, before any work, what its Python
  // handler raises (KeyboardInterrupt for Ctrl-C).
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Whether SIGINT arrived while the watch was active.
  bool requested() const { return interrupt_->requested(); }
  // Raises the pending KeyboardInterrupt (through convert_error) when
  // SIGINT arrived: for calls whose store work stops short without an error
  // (a list of every record).
  void raise_if_requested() const;

 private:
  // Starts watching when it can; gives the Interrupt to install.
  const Interrupt* start();
  // Gives CPython its handler back.
  void stop();

  bool active_ = false;
  struct sigaction previous_ {};  // what the active watch restores
  Interrupt idle_;                // never requested: the inactive watch's
  const Interrupt* interrupt_;    // idle_, or the process's watched one
  Interrupt::Scope scope_;
};

// Between conversions of many results to Python objects (interpreter lock
// held): runs pending signal handlers every `every` items, raising their
// exception.
inline void check_signals_every(std::size_t i, std::size_t every = 4096) {
  if (i % every == 0 && PyErr_CheckSignals() < 0) throw PyError{};
}

}  // namespace kelvara::python
