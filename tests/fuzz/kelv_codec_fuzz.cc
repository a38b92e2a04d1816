// Fuzz entry point for the in-memory decoders of the data file and the log.
// The first input byte picks the decoder, the rest is its input:
//   0 insert payload, 1 delete payload, 2 manifest, 3 Roaring bitmap.
// What decodes must encode back to something that decodes the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kelv/format.h"
#include "kelv/wal.h"

namespace {

using namespace kelvara::kelv;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto r = parse_wal_insert(in);
      if (!r.ok()) return 0;
      const std::span<const std::uint8_t> meta =
          r->metadata ? std::span<const std::uint8_t>(*r->metadata) : std::span<const std::uint8_t>();
      auto e = WalEntry::insert_node(r->id, r->vector, meta);
      check(e.ok());
      auto back = parse_wal_insert(e->data);
      check(back.ok() && back->id == r->id && back->vector.size() == r->vector.size() &&
            back->metadata == r->metadata);
      break;
    }
    case 1: {
      auto r = parse_wal_delete(in);
      if (!r.ok()) return 0;
      auto e = WalEntry::delete_node(r->id);
      check(e.ok() && parse_wal_delete(e->data).value().id == r->id);
      break;
    }
    case 2: {
      auto m = KelvManifest::decode(in);
      if (!m.ok()) return 0;
      const auto bytes = m->encode();
      auto back = KelvManifest::decode(bytes);
      check(back.ok() && back->encode() == bytes);
      break;
    }
    case 3: {
      auto b = kelvara::read_portable_bitmap(in);
      if (!b.ok()) return 0;
      auto back = kelvara::read_portable_bitmap(kelvara::write_portable_bitmap(b.value()));
      check(back.ok() && back.value() == b.value());
      break;
    }
  }
  return 0;
}
