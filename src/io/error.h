// IoError: the failure value of the file layer and of every reader and
// writer of persisted bytes. A kind (for callers that branch on it) and one
// English message (what users see). OS failures carry errno; their message
// names the operation and the path, then the system's text followed by
// " (os error N)".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "types/error.h"
#include "types/result.h"

namespace kelvara::io {

enum class ErrorKind {
  InvalidData,    // bytes that do not follow their format
  WouldBlock,     // a lock held elsewhere
  UnexpectedEof,  // the input ended inside a value it announced
  Os,             // any other operating-system failure (see os_errno())
};

class IoError {
 public:
  IoError() = default;
  IoError(ErrorKind kind, std::string message, int os_errno = 0)
      : kind_(kind), message_(std::move(message)), errno_(os_errno) {}

  static IoError invalid_data(std::string message) { return {ErrorKind::InvalidData, std::move(message)}; }
  static IoError would_block(std::string message) { return {ErrorKind::WouldBlock, std::move(message)}; }
  // "failed to fill whole buffer": a read that needed more bytes than remain.
  static IoError unexpected_eof() { return {ErrorKind::UnexpectedEof, std::string(SHORT_READ)}; }
  // From errno as set by the failing call.
  static IoError os(int err);
  // The same, naming what failed on which path:
  // "Failed to {operation} '{path}': {strerror} (os error {err})".
  static IoError os(int err, std::string_view operation, std::string_view path);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int os_errno() const { return errno_; }

  static constexpr std::string_view SHORT_READ = "failed to fill whole buffer";
  // A WouldBlock of File::lock_exclusive: the lock is held by this process.
  static constexpr std::string_view LOCKED_IN_THIS_PROCESS = "locked by this process";

 private:
  ErrorKind kind_ = ErrorKind::Os;
  std::string message_;
  int errno_ = 0;
};

template <class T>
using IoResult = Result<T, IoError>;

// The store's error for a failure of the file layer: the I/O error's own
// text, of kind Locked (a lock held elsewhere), Corruption (bytes that do
// not follow their format) or Io.
inline kelvara::Error to_store_error(const IoError& e) {
  switch (e.kind()) {
    case ErrorKind::WouldBlock: return kelvara::Error(kelvara::ErrorKind::Locked, e.message());
    case ErrorKind::InvalidData:
    case ErrorKind::UnexpectedEof: return kelvara::Error(kelvara::ErrorKind::Corruption, e.message());
    case ErrorKind::Os: break;
  }
  return kelvara::Error(kelvara::ErrorKind::Io, e.message());
}

}  // namespace kelvara::io
