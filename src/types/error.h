// Error: the message-carrying failure that the store, the data file, the log,
// the text index and the multi-vector code return as a value. It holds one
// top-level message (fixed English text with its placeholders filled in) and
// optionally the causes below it, outermost first. Callers add context by
// wrapping: Error::context("Segment insert failed", cause) gives the message
// "Segment insert failed: {cause}". The binding shows only message().
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"

namespace kelvara {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "{prefix}: {cause}", keeping the cause's own text as the next cause.
  static Error context(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + ": " + cause.message_);
    e.causes_.push_back(cause.message_);
    e.causes_.insert(e.causes_.end(), cause.causes_.begin(), cause.causes_.end());
    return e;
  }

  const std::string& message() const { return message_; }
  // Texts of the wrapped causes, outermost first (empty for a plain error).
  const std::vector<std::string>& causes() const { return causes_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using StoreResult = Result<T, Error>;

}  // namespace kelvara
