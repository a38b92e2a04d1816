// The seeded random source of the multi-vector encoder: a ChaCha stream with
// 12 rounds, keyed from a 64-bit seed by PCG32 output, read as 64-bit values,
// and the standard-normal sampler (256-layer ziggurat) over it. Hyperplanes
// and projections are never stored; every open regenerates them from the
// seed, so both must reproduce the same bits on every machine and build:
// everything here is integer arithmetic, or 64-bit float arithmetic written
// as separate operations (the build forbids contraction).
//
// Thread safety: a generator is a plain value; use one per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvara::vector::muvera {

class ChaCha12Rng {
 public:
  static constexpr std::size_t KEY_WORDS = 8;
  static constexpr std::size_t BUFFER_WORDS = 64;  // four 16-word blocks

  // Key words i = 0..7 from successive PCG32 outputs of `seed`.
  static ChaCha12Rng seed_from_u64(std::uint64_t seed);

  // Words i, i+1 of the buffer as (low, high), refilling the buffer when it
  // runs out (also between the two halves).
  std::uint64_t next_u64();

  const std::array<std::uint32_t, KEY_WORDS>& key() const { return key_; }

 private:
  explicit ChaCha12Rng(const std::array<std::uint32_t, KEY_WORDS>& key) : key_(key) {}
  // Four consecutive blocks at counters counter_ .. counter_ + 3.
  void refill();

  std::array<std::uint32_t, KEY_WORDS> key_;
  std::uint64_t counter_ = 0;                    // block counter of buffer_[0..15] at the next refill
  std::array<std::uint32_t, BUFFER_WORDS> buffer_{};
  std::size_t index_ = BUFFER_WORDS;             // read position; BUFFER_WORDS = empty
};

// One standard-normal sample drawn in 64-bit floats (ziggurat, 256 layers).
double standard_normal_f64(ChaCha12Rng& rng);

// The same sample rounded to the nearest 32-bit float (ties to even).
inline float standard_normal(ChaCha12Rng& rng) { return static_cast<float>(standard_normal_f64(rng)); }

// The ziggurat's layer boundaries X[0..256] and densities F[0..256] = f(X[i]),
// f(x) = exp(-x*x/2), frozen as bit patterns (see rng.cc).
extern const std::array<double, 257> ZIGGURAT_X;
extern const std::array<double, 257> ZIGGURAT_F;
inline constexpr double ZIGGURAT_R = 3.6541528853610088;  // = ZIGGURAT_X[1]

}  // namespace kelvara::vector::muvera
