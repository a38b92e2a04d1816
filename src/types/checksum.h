// XXH3-64, the checksum of the files whose bytes are large (segment files,
// the data file's vector region): one pass, computed while the bytes are
// written or read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace kelvara {

// The XXH3-64 of bytes fed in pieces; equal to xxh3_64 of their
// concatenation.
class Xxh3Stream {
 public:
  Xxh3Stream();
  Xxh3Stream(Xxh3Stream&&) noexcept = default;
  Xxh3Stream& operator=(Xxh3Stream&&) noexcept = default;
  ~Xxh3Stream();

  void update(std::span<const std::uint8_t> bytes);
  std::uint64_t digest() const;

 private:
  struct State;
  struct Free {
    void operator()(State* s) const;
  };
  std::unique_ptr<State, Free> state_;
};

std::uint64_t xxh3_64(std::span<const std::uint8_t> bytes);

}  // namespace kelvara
