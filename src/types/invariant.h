// Broken internal invariants (a node id beyond its table, a re-entered
// per-thread buffer, a write into read-only storage) abort the operation by
// throwing InvariantViolation. They are never user errors; the Python binding
// turns them into its panic exception, and worker-pool tasks rethrow them on
// the joining thread.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvara {

class InvariantViolation : public std::logic_error {
 public:
  explicit InvariantViolation(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] inline void invariant_failed(const std::string& message) {
  throw InvariantViolation(message);
}

}  // namespace kelvara
