// The MUVERA fixed-dimensional encoder: a set of token vectors becomes one
// vector of fde_dim floats that the ordinary graph indexes under inner
// product. Each repetition splits token space by `partition_bits` random
// hyperplanes into 2^partition_bits buckets (Gray code of the sign pattern)
// and writes one block of `proj_dim` floats per bucket: the mean of the
// document's tokens there, or the sum of the query's. The inner product of a
// query encoding with a document encoding approximates their MaxSim score.
//
// The hyperplanes and the optional random projection are regenerated from
// the configuration's seed (rng.h) and never stored, so the same token_dim
// and configuration give the same encoder, bit for bit, on every machine.
//
// Thread safety: an encoder never changes after construction; encode may run
// on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/error.h"
#include "vector/muvera/tokens.h"

namespace kelvara::vector::muvera {

// Largest encoded dimension a store accepts: the longest vector the log's
// insert entries can carry.
inline constexpr std::size_t MAX_ENCODED_DIMENSION = 1048576;

struct MultiVectorConfig {
  std::uint8_t repetitions = 8;              // independent partitionings
  std::uint8_t partition_bits = 4;           // hyperplanes per repetition
  std::optional<std::uint8_t> d_proj = 16;   // project tokens to this many dimensions first
  std::uint64_t seed = 42;
  std::optional<std::uint8_t> pool_factor;   // token pooling at insert; unused by the encoder

  // 2^partition_bits, the shift taken modulo 64 (validate() refuses what
  // does not fit).
  std::uint64_t partitions() const { return std::uint64_t{1} << (partition_bits & 63u); }
  std::size_t proj_dim(std::size_t token_dim) const { return d_proj ? *d_proj : token_dim; }
  // repetitions * partitions() * proj_dim(token_dim), wrapping; see
  // checked_encoded_dimension for the form that refuses what does not fit.
  std::size_t encoded_dimension(std::size_t token_dim) const {
    return static_cast<std::size_t>(repetitions) * static_cast<std::size_t>(partitions()) * proj_dim(token_dim);
  }

  // The encoded dimension in checked arithmetic, or an error unless
  // token_dim >= 1 and 1 <= encoded dimension <= MAX_ENCODED_DIMENSION.
  StoreResult<std::size_t> checked_encoded_dimension(std::size_t token_dim) const;

  bool operator==(const MultiVectorConfig&) const = default;
};

enum class AggMode : std::uint8_t { Sum = 0, Average = 1 };

class MuveraEncoder {
 public:
  // The encoder for tokens of `token_dim` floats. Fails with
  // "d_proj ({}) cannot exceed token_dim ({})", and refuses settings whose
  // encoded dimension does not fit (checked_encoded_dimension), before
  // generating anything.
  static StoreResult<MuveraEncoder> create(std::size_t token_dim, const MultiVectorConfig& config);

  // fde_dim floats; an empty token set gives zeros. Every token must have
  // token_dim floats (callers check).
  std::vector<float> encode(TokenList tokens, AggMode mode) const;
  // The same into `out` (fde_dim floats, overwritten).
  void encode_into(TokenList tokens, AggMode mode, std::span<float> out) const;
  std::vector<float> encode_query(TokenList tokens) const { return encode(tokens, AggMode::Sum); }
  std::vector<float> encode_document(TokenList tokens) const { return encode(tokens, AggMode::Average); }

  std::size_t fde_dimension() const { return fde_dim_; }
  std::size_t token_dimension() const { return token_dim_; }
  std::size_t proj_dimension() const { return proj_dim_; }
  const MultiVectorConfig& config() const { return config_; }
  // Repetition r's partition_bits rows of proj_dim floats, row-major.
  std::span<const float> hyperplanes(std::size_t r) const { return hyperplanes_[r]; }
  // d_proj rows of token_dim floats, row-major; empty without projection.
  std::span<const float> projection() const { return projection_; }
  bool has_projection() const { return config_.d_proj.has_value(); }

 private:
  MuveraEncoder() = default;

  MultiVectorConfig config_;
  std::size_t token_dim_ = 0;
  std::size_t proj_dim_ = 0;
  std::size_t fde_dim_ = 0;
  std::vector<std::vector<float>> hyperplanes_;  // [repetitions][partition_bits * proj_dim]
  std::vector<float> projection_;                // d_proj * token_dim, or empty
};

// k_sim rows of `dim` standard-normal floats, row-major, from a generator
// seeded with `seed`.
std::vector<float> gaussian_matrix(std::size_t dim, std::size_t k_sim, std::uint64_t seed);
// d_proj rows of token_dim floats: standard normals times 1/sqrt(d_proj).
std::vector<float> projection_matrix(std::size_t token_dim, std::size_t d_proj, std::uint64_t seed);
// The reflected Gray code of the sketch's sign pattern, first value as the
// most significant bit; 0, -0 and NaN count as 0.
std::uint64_t simhash_gray_code(std::span<const float> sketch);

}  // namespace kelvara::vector::muvera
