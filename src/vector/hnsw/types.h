// The vocabulary of the HNSW graph: its parameter record (with its check and
// compact byte form), the search candidate whose total order settles every
// tie in the graph's heaps, the graph's own search result and the outcome of
// the search-argument check.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "types/coding.h"
#include "types/result.h"

namespace kelvara::vector::hnsw {

struct HNSWParams {
  std::uint64_t m = 0;                // neighbour limit above level 0; level 0 allows 2*m
  std::uint64_t ef_construction = 0;  // beam width of the layer searches made by insert
  float ml = 0.0f;                    // level multiplier of the level draw
  std::uint64_t seed = 0;             // first state of the level generator
  std::uint8_t max_level = 0;         // node levels run from 0 to max_level - 1

  // Nothing on success, else the first failing check's text. Checks in
  // order: m > 0, m small enough for the record's 16-bit level-0 count,
  // ef_construction >= m, ml > 0 (NaN fails), max_level > 0.
  std::optional<std::string_view> validate() const;

  // 2*m at level 0, m above.
  std::uint64_t m_for_level(std::uint8_t level) const { return level == 0 ? 2 * m : m; }

  // Compact form, fields in declaration order:
  //   m                varint
  //   ef_construction  varint
  //   ml               4 bytes, IEEE-754 binary32 LE
  //   seed             varint
  //   max_level        1 byte
  void encode(coding::Encoder& out) const;
  std::vector<std::uint8_t> to_bytes() const;
  static coding::DecodeResult<HNSWParams> decode(coding::Decoder& in);

  bool operator==(const HNSWParams& other) const {
    return m == other.m && ef_construction == other.ef_construction &&
           std::bit_cast<std::uint32_t>(ml) == std::bit_cast<std::uint32_t>(other.ml) && seed == other.seed &&
           max_level == other.max_level;
  }
};

// The ml every segment is built with: 1/ln 16 (bits 0x3EB8AA3B).
inline constexpr float DEFAULT_ML = 0.36067376f;
static_assert(std::bit_cast<std::uint32_t>(DEFAULT_ML) == 0x3EB8AA3Bu);

// Total order key of a comparison distance: -0.0 equals +0.0, every NaN
// equals every other NaN and is greater than every number. Keys compare as
// unsigned integers.
inline std::uint32_t distance_order_key(float d) {
  if (d != d) return 0xFFFFFFFFu;
  if (d == 0.0f) d = 0.0f;  // folds -0.0 into +0.0
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(d);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// a < b under the distance total order.
inline bool distance_less(float a, float b) { return distance_order_key(a) < distance_order_key(b); }

// The candidate order as one integer: the distance's order key in the high
// half, the node id in the low half. Keys compare exactly as the candidates
// (distance, then id) do.
inline std::uint64_t candidate_order_key(float distance, std::uint32_t node_id) {
  return (static_cast<std::uint64_t>(distance_order_key(distance)) << 32) | node_id;
}
// The distance part of a candidate order key.
inline std::uint32_t distance_part(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }

// One entry of a layer search: ordered by distance (total order), then by
// node id ascending.
struct Candidate {
  float distance = 0.0f;  // comparison distance from the query; smaller is closer
  std::uint32_t node_id = 0;

  std::uint64_t order_key() const { return candidate_order_key(distance, node_id); }
  friend bool operator<(const Candidate& a, const Candidate& b) { return a.order_key() < b.order_key(); }
  friend bool operator>(const Candidate& a, const Candidate& b) { return b < a; }
  friend bool operator<=(const Candidate& a, const Candidate& b) { return !(b < a); }
  friend bool operator>=(const Candidate& a, const Candidate& b) { return !(a < b); }
  // Equality under the order (so -0.0 equals +0.0 and NaN equals NaN).
  friend bool operator==(const Candidate& a, const Candidate& b) { return a.order_key() == b.order_key(); }
};

// Comparators for std heap algorithms: with CandidateLess the heap's top is
// the greatest candidate (the result heap); with CandidateGreater it is the
// least (the frontier).
struct CandidateLess {
  bool operator()(const Candidate& a, const Candidate& b) const { return a < b; }
};
struct CandidateGreater {
  bool operator()(const Candidate& a, const Candidate& b) const { return b < a; }
};

// The graph's own search result.
struct SearchResult {
  std::uint32_t id = 0;   // the slot word of the result node's record
  float distance = 0.0f;  // reported distance (square root for L2)
};

// Outcome of the search-argument check.
enum class SearchValidation : std::uint8_t {
  Continue = 0,  // search the graph
  Empty = 1,     // no node or no entry point: answer with an empty list
};

}  // namespace kelvara::vector::hnsw
