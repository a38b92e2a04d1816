// MUVERA encoder: matrices from the seeded generator, projection, Gray-code
// buckets, per-bucket sums or means.
#include "vector/muvera/encoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "distance/distance.h"
#include "types/invariant.h"
#include "vector/muvera/rng.h"

namespace kelvara::vector::muvera {
namespace {

// The projection's seed is offset so it never shares a stream with a
// repetition's hyperplanes (seed + r).
constexpr std::uint64_t PROJECTION_SEED_OFFSET = 1000000;

}  // namespace

// With the default configuration and tokens of 128 floats this gives 8 x 2^4 x 16 = 2048.
StoreResult<std::size_t> MultiVectorConfig::checked_encoded_dimension(std::size_t token_dim) const {
  if (token_dim == 0) return Err(Error(ErrorKind::Dimension, "Multi-vector token dimension must be at least 1"));
  const std::size_t proj = proj_dim(token_dim);
  auto out_of_range = [&] {
    return Err(Error(ErrorKind::InvalidArgument, "Multi-vector encoded dimension (repetitions " + std::to_string(repetitions) +
                     " x 2^" + std::to_string(partition_bits) + " partitions x " + std::to_string(proj) +
                     " dimensions) must be between 1 and " + std::to_string(MAX_ENCODED_DIMENSION)));
  };
  // Each factor is at least 1 in an accepted configuration, so every factor
  // alone must already fit under the limit; the products then stay far
  // below 2^64.
  if (repetitions == 0 || proj == 0 || proj > MAX_ENCODED_DIMENSION) return out_of_range();
  if (partition_bits > 20) return out_of_range();  // 2^21 > MAX_ENCODED_DIMENSION
  // At most 255 x 2^20 x 2^20 after the checks above, which is below 2^48, so the product cannot
  // wrap.
  const std::uint64_t fde = std::uint64_t{repetitions} * (std::uint64_t{1} << partition_bits) * proj;
  if (fde > MAX_ENCODED_DIMENSION) return out_of_range();
  return static_cast<std::size_t>(fde);
}

// Values are drawn row by row from a fresh generator. Changing the order or number of draws
// changes the hyperplanes, and encodings made before would no longer be comparable with new ones.
std::vector<float> gaussian_matrix(std::size_t dim, std::size_t k_sim, std::uint64_t seed) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
  std::vector<float> m(k_sim * dim);
  for (float& v : m) v = standard_normal(rng);
  return m;
}

std::vector<float> projection_matrix(std::size_t token_dim, std::size_t d_proj, std::uint64_t seed) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
  // For 16 dimensions the scale is 0.25; it keeps a token's expected squared length unchanged by
  // the projection. d_proj must not be 0, which create() has refused by the time it calls this.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d_proj));
  std::vector<float> m(d_proj * token_dim);
  for (float& v : m) v = standard_normal(rng) * scale;
  return m;
}

// The signs of (0.5, -1, 2) read as binary 101, or 5, and 5 ^ 2 gives 7. The result is always
// below 2^sketch.size(), so it can index the buckets directly; an empty sketch gives 0.
std::uint64_t simhash_gray_code(std::span<const float> sketch) {
  std::uint64_t code = 0;
  for (const float v : sketch) code = 2 * code + (v > 0.0f ? 1 : 0);
  return code ^ (code >> 1);
}

StoreResult<MuveraEncoder> MuveraEncoder::create(std::size_t token_dim, const MultiVectorConfig& config) {
  // A d_proj of 0 passes this test and is refused by the dimension check that follows.
  if (config.d_proj && *config.d_proj > token_dim)
    return Err(Error(ErrorKind::InvalidArgument, "d_proj (" + std::to_string(*config.d_proj) + ") cannot exceed token_dim (" +
                     std::to_string(token_dim) + ")"));
  auto fde = config.checked_encoded_dimension(token_dim);
  if (!fde.ok()) return Err(std::move(fde).error());

  MuveraEncoder enc;
  enc.config_ = config;
  enc.token_dim_ = token_dim;
  enc.proj_dim_ = config.proj_dim(token_dim);
  enc.fde_dim_ = *fde;
  if (config.d_proj) enc.projection_ = projection_matrix(token_dim, *config.d_proj, config.seed + PROJECTION_SEED_OFFSET);
  enc.hyperplanes_.reserve(config.repetitions);
  // With seed 42 and 8 repetitions the hyperplanes use seeds 42 to 49 and the projection 1000042.
  // Repetitions cannot exceed 255, so the two ranges stay apart.
  for (std::uint64_t r = 0; r < config.repetitions; ++r)
    enc.hyperplanes_.push_back(gaussian_matrix(enc.proj_dim_, config.partition_bits, config.seed + r));
  return enc;
}

std::vector<float> MuveraEncoder::encode(TokenList tokens, AggMode mode) const {
  std::vector<float> out(fde_dim_);
  encode_into(tokens, mode, out);
  return out;
}

void MuveraEncoder::encode_into(TokenList tokens, AggMode mode, std::span<float> out) const {
  // The loops below add into `out`, so values left from an earlier use must be cleared. This is
  // also the whole result for an empty token set.
  std::fill(out.begin(), out.end(), 0.0f);
  if (tokens.empty()) return;
  // The sizes are checked before any block or row is cut, since the offsets below assume them.
  if (out.size() != fde_dim_) invariant_failed("MUVERA output buffer does not match the encoded dimension");
  for (const TokenView t : tokens)
    if (t.size() != token_dim_) invariant_failed("MUVERA token does not match the token dimension");
  const std::size_t P = proj_dim_;
  const std::size_t bits = config_.partition_bits;
  const std::size_t B = static_cast<std::size_t>(config_.partitions());

  // Projected tokens, computed once and shared by every repetition.
  std::vector<float> projected;
  if (has_projection()) {
    projected.resize(tokens.size() * P);
    for (std::size_t t = 0; t < tokens.size(); ++t)
      for (std::size_t i = 0; i < P; ++i)
        projected[t * P + i] = distance::dot_product(std::span(projection_).subspan(i * token_dim_, token_dim_),
                                                     tokens[t]);
  }
  auto point = [&](std::size_t t) -> std::span<const float> {
    // Without a projection P equals token_dim_, so this is the whole token, viewed in place.
    return has_projection() ? std::span<const float>(projected).subspan(t * P, P) : tokens[t].first(P);
  };

  std::vector<std::uint32_t> counts(B);
  std::vector<float> sketch(bits);
  for (std::size_t r = 0; r < config_.repetitions; ++r) {
    // Repetition r owns B * P floats, one run of P per bucket. With 16 buckets of 16 floats,
    // bucket 3 of repetition 1 starts at 256 + 48 = 304.
    const std::span<float> block = out.subspan(r * B * P, B * P);
    const std::span<const float> planes = hyperplanes_[r];
    // The counts are shared across repetitions, and each repetition divides by its own.
    std::fill(counts.begin(), counts.end(), 0u);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      const std::span<const float> p = point(t);
      for (std::size_t j = 0; j < bits; ++j) sketch[j] = distance::dot_product(planes.subspan(j * P, P), p);
      const std::size_t bucket = static_cast<std::size_t>(simhash_gray_code(sketch));
      float* dst = block.data() + bucket * P;
      for (std::size_t i = 0; i < P; ++i) dst[i] += p[i];
      ++counts[bucket];
    }
    // Sum mode leaves the totals as they are. For Average, two tokens with 1 and 3 in one position
    // add up to 4, and times 0.5 give 2.
    if (mode == AggMode::Average) {
      for (std::size_t b = 0; b < B; ++b) {
        // An empty bucket stays all zeros; scaling it by 1/0 would turn its zeros into NaN.
        if (counts[b] == 0) continue;
        const float inv = 1.0f / static_cast<float>(counts[b]);
        float* dst = block.data() + b * P;
        for (std::size_t i = 0; i < P; ++i) dst[i] *= inv;
      }
    }
  }
}

}  // namespace kelvara::vector::muvera
