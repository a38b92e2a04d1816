/*
 * Computes XXH3-64 through the xxHash library, either in one call or over pieces fed to a
 * heap-allocated state.
 */
#include "types/checksum.h"

#include <new>

#include <xxhash.h>

namespace kelvara {

struct Xxh3Stream::State {
  XXH3_state_t* xxh;
};

void Xxh3Stream::Free::operator()(State* s) const {
  // Deleting State alone would leak the xxHash allocation it points to.
  XXH3_freeState(s->xxh);
  delete s;
}

Xxh3Stream::Xxh3Stream() {
  XXH3_state_t* xxh = XXH3_createState();
  if (xxh == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(xxh);
  state_.reset(new State{xxh});
}

Xxh3Stream::~Xxh3Stream() = default;

void Xxh3Stream::update(std::span<const std::uint8_t> bytes) {
  XXH3_64bits_update(state_->xxh, bytes.data(), bytes.size());
}

// Taking a digest leaves the state usable for further updates.
std::uint64_t Xxh3Stream::digest() const { return XXH3_64bits_digest(state_->xxh); }

std::uint64_t xxh3_64(std::span<const std::uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace kelvara
