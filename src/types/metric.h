// The distance metric shared by the graph, the store, the data file header
// and the segment directory. One byte in memory and in the header; its text
// name wherever it is written as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "types/error.h"

namespace kelvara {

class Metric {
 public:
  enum Value : std::uint8_t { L2 = 0, Cosine = 1, InnerProduct = 2 };

  constexpr Metric() = default;
  constexpr Metric(Value v) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }

  constexpr std::uint8_t to_byte() const { return value_; }
  // A header byte: 1 is Cosine, 2 InnerProduct, anything else L2.
  static constexpr Metric from_byte(std::uint8_t b) {
    return b == 1 ? Cosine : b == 2 ? InnerProduct : L2;
  }

  // "L2", "Cosine", "InnerProduct": the printed and JSON form.
  std::string_view name() const;
  // Exactly one of the three names; anything else gives nothing.
  static std::optional<Metric> from_name(std::string_view name);
  // A user's metric name, case-insensitive: "l2" or "euclidean", "cosine",
  // "ip" or "dot". Anything else fails with "Unknown metric: '{name}'.
  // Valid: l2, euclidean, cosine, dot, ip", the name exactly as given.
  static Result<Metric, Error> parse(std::string_view name);
  // The name parse() takes for it: "l2", "cosine" or "ip".
  std::string_view option_name() const;

  // Ordering distance: smaller is closer under every metric. L2 gives the
  // squared distance, Cosine 1 - cos (NaN for a zero vector), InnerProduct
  // the negated dot product.
  float distance_for_comparison(std::span<const float> a, std::span<const float> b) const;
  // As above, with the query's Euclidean norm computed once by the caller.
  float distance_for_comparison_precomputed(std::span<const float> query, std::span<const float> v,
                                            float query_norm) const;
  // The distance reported to callers: the square root for L2, else unchanged.
  float comparison_to_actual(float d) const;

 private:
  Value value_ = L2;
};

}  // namespace kelvara
