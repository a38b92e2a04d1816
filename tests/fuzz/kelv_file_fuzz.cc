// Fuzz entry point for the data file: the input is a flag byte and a whole
// data file, opened (footer, header, manifest checks and decoding) and turned
// into a snapshot. With the flag's low bit set, the manifest's and the
// footer's CRC-32 are recomputed first, so that mutations reach the manifest
// decoder and the snapshot instead of stopping at a checksum.
// What opens must also be safe to use: the snapshot's records are written
// back by a checkpoint, and the file that results reopens with the same ids.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelv/kelv_file.h"
#include "kelv_fuzz_util.h"

namespace {

using namespace kelvara::kelv;
using kelvara::Bitmap;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Makes both checksums of `file` match its bytes, where they can be found.
void fix_checksums(std::vector<std::uint8_t>& file) {
  if (file.size() < MIN_FILE_SIZE) return;
  const std::span<std::uint8_t> footer_bytes = std::span(file).last(FOOTER_SIZE);
  KelvFooter footer = KelvFooter::from_bytes(footer_bytes);
  const std::uint64_t p = footer.manifest_offset;
  if (p <= file.size() - FOOTER_SIZE && file.size() - FOOTER_SIZE - p >= MANIFEST_HEADER_SIZE) {
    ManifestHeader mh = ManifestHeader::from_bytes(std::span(file).subspan(p, MANIFEST_HEADER_SIZE));
    if (mh.length <= file.size() - FOOTER_SIZE - p - MANIFEST_HEADER_SIZE) {
      mh.crc = crc32_of(std::span(file).subspan(p + MANIFEST_HEADER_SIZE, mh.length));
      const auto b = mh.to_bytes();
      std::copy(b.begin(), b.end(), file.begin() + static_cast<std::ptrdiff_t>(p));
    }
  }
  footer.crc = footer.compute_crc();
  const auto b = footer.to_bytes();
  std::copy(b.begin(), b.end(), footer_bytes.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = kelvara::fuzz::scratch_dir();
  if (size == 0) return 0;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if (data[0] & 1) fix_checksums(bytes);
  const std::string base = dir + "/db";
  std::filesystem::remove(base + ".wal");
  kelvara::fuzz::write_file(base + ".kelv", bytes.data(), bytes.size());

  auto file = KelvFile::open(base + ".kelv");
  if (!file.ok()) return 0;
  auto loaded = file->load_persisted_snapshot();
  if (!loaded.ok()) return 0;
  const KelvSnapshot snapshot = std::move(loaded).value();
  check(snapshot.vectors.dimensions() == snapshot.dimensions);
  for (std::size_t i = 0; i < snapshot.deleted.size(); ++i) {
    check(snapshot.deleted[i] < snapshot.slot_count());
    check(i == 0 || snapshot.deleted[i - 1] < snapshot.deleted[i]);
  }
  if (snapshot.slot_count() > 256 || snapshot.dimensions > 4096) return 0;

  // The records the snapshot describes: one id per slot (the smallest when
  // several ids claim it), slots with a whole vector that are not deleted.
  Bitmap deleted;
  for (std::uint32_t s : snapshot.deleted) deleted.add(s);
  std::map<std::uint32_t, std::string> id_of;
  for (const auto& [id, slot] : snapshot.id_to_slot) {
    if (slot >= snapshot.slot_count() || !snapshot.vector(slot) || deleted.contains(slot)) continue;
    auto [it, inserted] = id_of.emplace(slot, id);
    if (!inserted && id < it->second) it->second = id;
  }
  CheckpointData cp;
  cp.slot_count = snapshot.slot_count();
  cp.deleted = &deleted;
  cp.record_at = [&](std::uint32_t slot) -> std::optional<SlotRecord> {
    const auto it = id_of.find(slot);
    if (it == id_of.end()) return std::nullopt;
    return SlotRecord{it->second, *snapshot.vector(slot), snapshot.metadata_of(slot)};
  };
  CheckpointOptions options;
  options.metadata_index_bytes = snapshot.metadata_index_bytes;
  options.multivec_bytes = snapshot.multivec_bytes;
  options.multivec_offsets = snapshot.multivec_offsets;
  options.multivec_config = snapshot.multivec_config;
  check(file->write_checkpoint(cp, options).ok());
  file = kelvara::io::IoResult<KelvFile>(kelvara::Err(kelvara::io::IoError()));

  auto again = KelvFile::open(base + ".kelv");
  check(again.ok());
  auto reloaded = again->load_persisted_snapshot();
  check(reloaded.ok());
  const KelvSnapshot back = std::move(reloaded).value();
  check(back.id_to_slot.size() == id_of.size());
  for (const auto& [slot, id] : id_of) {
    check(std::find(back.id_to_slot.begin(), back.id_to_slot.end(), std::pair(id, slot)) != back.id_to_slot.end());
    // Bit for bit: a vector may hold NaNs.
    const auto a = back.vector(slot);
    const auto b = snapshot.vector(slot);
    check(a && b && a->size() == b->size());
    check(a->empty() || std::memcmp(a->data(), b->data(), a->size() * 4) == 0);
  }
  return 0;
}
