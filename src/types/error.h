// Error: the message-carrying failure that the store, the data file, the log,
// the text index and the multi-vector code return as a value. It holds a
// kind (what went wrong, for callers that branch on it and for the Python
// module's choice of exception class), one top-level message (fixed English
// text with its placeholders filled in) and optionally the causes below it,
// outermost first. Callers add context by wrapping:
// Error::context("Segment insert failed", cause) gives the message
// "Segment insert failed: {cause}" and keeps the cause's kind. The binding
// shows only message(); the class it raises depends on kind() alone, never
// on the text, so a message that quotes the caller's own input (a query, an
// id) cannot change class because of that input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"

namespace kelvara {

enum class ErrorKind : std::uint8_t {
  // The call's input or the store's state refuses it (a malformed value, a
  // limit exceeded, an operation the store does not offer).
  InvalidArgument,
  // A record, slot or field the call names does not exist.
  NotFound,
  // A vector or a store dimension that does not fit: a length other than
  // the store's, zero, or beyond the largest the store can hold.
  Dimension,
  // A value no distance or JSON text can hold: NaN, an infinity, a vector
  // of zero norm under cosine.
  InvalidValue,
  // Stored bytes that do not follow their format.
  Corruption,
  // The operating system failed a file operation (disk full, I/O error).
  Io,
  // The database is open elsewhere: in another process, or already in this
  // one.
  Locked,
  // A broken expectation of the engine itself.
  Internal,
  // A call on a database (or one of its collections) that was closed.
  Closed,
  // A text query that cannot be parsed or is too long; position() holds the
  // byte offset in the query where parsing failed, when there is one.
  InvalidQuery,
  // A long call stopped because the caller asked it to (a signal arrived
  // while it worked); nothing it would have written was committed.
  Interrupted,
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // "{prefix}: {cause}", keeping the cause's kind and its own text as the
  // next cause.
  static Error context(std::string_view prefix, const Error& cause) {
    Error e(cause.kind_, std::string(prefix) + ": " + cause.message_);
    e.position_ = cause.position_;
    e.causes_.push_back(cause.message_);
    e.causes_.insert(e.causes_.end(), cause.causes_.begin(), cause.causes_.end());
    return e;
  }

  // The same error, marked with the byte offset in the caller's input where
  // it arose (a text query's parse failure).
  Error with_position(std::size_t position) && {
    position_ = position;
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  // Byte offset in the caller's input where the error arose, if known.
  std::optional<std::size_t> position() const { return position_; }
  const std::string& message() const { return message_; }
  // Texts of the wrapped causes, outermost first (empty for a plain error).
  const std::vector<std::string>& causes() const { return causes_; }

 private:
  ErrorKind kind_ = ErrorKind::InvalidArgument;
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<std::size_t> position_;
};

template <typename T>
using StoreResult = Result<T, Error>;

}  // namespace kelvara
