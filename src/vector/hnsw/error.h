// HNSWError: every failure of the graph as a value, with a fixed English
// message per variant. Serialization and Io carry the wrapped error as their
// cause; the other variants have none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "types/coding.h"
#include "types/error.h"

namespace kelvara::vector::hnsw {

class HNSWError {
 public:
  // Declared position of each variant.
  enum class Kind : std::uint8_t {
    DimensionMismatch = 0,    // "Dimension mismatch: expected {}, got {}"
    VectorNotFound = 1,       // "Vector not found: id {}"
    NodeNotFound = 2,         // "Node not found: id {}"
    InvalidLevel = 3,         // "Invalid level: {} exceeds max_levels {}"
    EmptyIndex = 4,           // "Index is empty (no entry point)"
    InvalidSearchParams = 5,  // "Invalid search parameters: k={}, ef={}. Requirements: k > 0, ef >= k"
    InvalidVector = 6,        // "Vector contains invalid values (NaN or Infinity)"
    InvalidBatchSize = 7,     // "Invalid batch size: {}. Must be > 0 and < max_elements"
    Storage = 8,              // "Storage error: {}"
    Serialization = 9,        // "Serialization error: {}"
    Io = 10,                  // "IO error: {}"
    InvalidParams = 11,       // "Invalid parameters: {}"
    Internal = 12,            // "Internal error: {}. This is a bug, please report it."
    Interrupted = 13,         // "Interrupted": the caller's Interrupt stopped a build
  };

  HNSWError() = default;

  static HNSWError dimension_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return HNSWError(Kind::DimensionMismatch, expected, actual);
  }
  static HNSWError vector_not_found(std::uint32_t id) { return HNSWError(Kind::VectorNotFound, id, 0); }
  static HNSWError node_not_found(std::uint32_t id) { return HNSWError(Kind::NodeNotFound, id, 0); }
  static HNSWError invalid_level(std::uint64_t level, std::uint64_t max_levels) {
    return HNSWError(Kind::InvalidLevel, level, max_levels);
  }
  static HNSWError empty_index() { return HNSWError(Kind::EmptyIndex, 0, 0); }
  static HNSWError invalid_search_params(std::uint64_t k, std::uint64_t ef) {
    return HNSWError(Kind::InvalidSearchParams, k, ef);
  }
  static HNSWError invalid_vector() { return HNSWError(Kind::InvalidVector, 0, 0); }
  static HNSWError invalid_batch_size(std::uint64_t size) { return HNSWError(Kind::InvalidBatchSize, size, 0); }
  static HNSWError storage(std::string_view text) { return HNSWError(Kind::Storage, text); }
  static HNSWError serialization(coding::DecodeError cause);
  // `message` defaults to the error code's own message.
  static HNSWError io(std::error_code cause, std::string message = {});
  static HNSWError invalid_params(std::string_view text) { return HNSWError(Kind::InvalidParams, text); }
  static HNSWError internal(std::string_view text) { return HNSWError(Kind::Internal, text); }
  static HNSWError interrupted() { return HNSWError(Kind::Interrupted, 0, 0); }

  Kind kind() const { return kind_; }

  // Fields by variant; 0 where the variant has no such field.
  std::uint64_t expected() const { return kind_ == Kind::DimensionMismatch ? a_ : 0; }
  std::uint64_t actual() const { return kind_ == Kind::DimensionMismatch ? b_ : 0; }
  std::uint32_t node_id() const {
    return (kind_ == Kind::VectorNotFound || kind_ == Kind::NodeNotFound) ? static_cast<std::uint32_t>(a_) : 0;
  }
  std::uint64_t level() const { return kind_ == Kind::InvalidLevel ? a_ : 0; }
  std::uint64_t max_levels() const { return kind_ == Kind::InvalidLevel ? b_ : 0; }
  std::uint64_t k() const { return kind_ == Kind::InvalidSearchParams ? a_ : 0; }
  std::uint64_t ef() const { return kind_ == Kind::InvalidSearchParams ? b_ : 0; }
  std::uint64_t batch_size() const { return kind_ == Kind::InvalidBatchSize ? a_ : 0; }
  // The text of Storage, InvalidParams and Internal; the wrapped message of
  // Serialization and Io.
  const std::string& text() const { return text_; }

  // The wrapped error of Serialization, if this is one.
  const coding::DecodeError* serialization_cause() const {
    return kind_ == Kind::Serialization ? &decode_cause_ : nullptr;
  }
  // The wrapped error of Io, if this is one.
  const std::error_code* io_cause() const { return kind_ == Kind::Io ? &io_cause_ : nullptr; }

  std::string message() const;

 private:
  HNSWError(Kind kind, std::uint64_t a, std::uint64_t b) : kind_(kind), a_(a), b_(b) {}
  HNSWError(Kind kind, std::string_view text) : kind_(kind), text_(text) {}

  Kind kind_ = Kind::Internal;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::string text_;
  coding::DecodeError decode_cause_;
  std::error_code io_cause_;
};

// The store's error for a failure of the graph: its message, of the kind
// its variant means to a caller.
Error to_store_error(const HNSWError& e);

}  // namespace kelvara::vector::hnsw
