/*
 * Builds the two graph errors that wrap a cause, renders a failure as English text and converts it
 * to the store's error type. Factories fill the kind, two numbers or a text, and message() reads
 * back whichever of these its variant uses. to_store_error() then pairs that text with a broader
 * kind.
 */
#include "vector/hnsw/error.h"

#include <utility>

namespace kelvara::vector::hnsw {

HNSWError HNSWError::serialization(coding::DecodeError cause) {
  // The text is copied into the error's own string here, so this must come before the move below,
  // which may leave the cause's message empty.
  HNSWError e(Kind::Serialization, cause.message);
  e.decode_cause_ = std::move(cause);
  return e;
}

HNSWError HNSWError::io(std::error_code cause, std::string message) {
  // An empty message falls back to the code's own description; a given one replaces it, and the
  // code stays reachable through io_cause().
  HNSWError e(Kind::Io, message.empty() ? cause.message() : message);
  e.io_cause_ = cause;
  return e;
}

// The meaning of a_ and b_ depends on the kind: dimension_mismatch(128, 64) gives "Dimension
// mismatch: expected 128, got 64".
std::string HNSWError::message() const {
  using std::to_string;
  switch (kind_) {
    case Kind::DimensionMismatch:
      return "Dimension mismatch: expected " + to_string(a_) + ", got " + to_string(b_);
    case Kind::VectorNotFound: return "Vector not found: id " + to_string(a_);
    case Kind::NodeNotFound: return "Node not found: id " + to_string(a_);
    case Kind::InvalidLevel: return "Invalid level: " + to_string(a_) + " exceeds max_levels " + to_string(b_);
    case Kind::EmptyIndex: return "Index is empty (no entry point)";
    case Kind::InvalidSearchParams:
      return "Invalid search parameters: k=" + to_string(a_) + ", ef=" + to_string(b_) +
             ". Requirements: k > 0, ef >= k";
    case Kind::InvalidVector: return "Vector contains invalid values (NaN or Infinity)";
    case Kind::InvalidBatchSize:
      return "Invalid batch size: " + to_string(a_) + ". Must be > 0 and < max_elements";
    case Kind::Storage: return "Storage error: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
    case Kind::Io: return "IO error: " + text_;
    case Kind::InvalidParams: return "Invalid parameters: " + text_;
    case Kind::Interrupted: return "Interrupted";
    // Leaves the switch for the return below, which a default-constructed error also reaches, with
    // empty text.
    case Kind::Internal: break;
  }
  return "Internal error: " + text_ + ". This is a bug, please report it.";
}

Error to_store_error(const HNSWError& e) {
  // Variants that just break below keep this starting value.
  ErrorKind kind = ErrorKind::Internal;
  switch (e.kind()) {
    case HNSWError::Kind::DimensionMismatch: kind = ErrorKind::Dimension; break;
    case HNSWError::Kind::InvalidSearchParams:
    case HNSWError::Kind::InvalidBatchSize:
    case HNSWError::Kind::InvalidParams: kind = ErrorKind::InvalidArgument; break;
    case HNSWError::Kind::InvalidVector: kind = ErrorKind::InvalidValue; break;
    // Bytes of a saved graph that do not follow their format.
    case HNSWError::Kind::Storage:
    case HNSWError::Kind::Serialization: kind = ErrorKind::Corruption; break;
    case HNSWError::Kind::Io: kind = ErrorKind::Io; break;
    case HNSWError::Kind::Interrupted: kind = ErrorKind::Interrupted; break;
    // A node or level the graph cannot find, or a graph without an entry
    // point where it needs one, is a broken expectation of the engine.
    case HNSWError::Kind::VectorNotFound:
    case HNSWError::Kind::NodeNotFound:
    case HNSWError::Kind::InvalidLevel:
    case HNSWError::Kind::EmptyIndex:
    case HNSWError::Kind::Internal: break;
  }
  // Only kind and text cross over; the wrapped decode or I/O cause is not passed on.
  return Error(kind, e.message());
}

}  // namespace kelvara::vector::hnsw
