// Fuzz entry point for the metadata index's byte form. Whatever the reader
// accepts must be safe to use: its bitmaps are combined, updated and
// written back, filters are evaluated over it, and the written form must
// read back to the same index.
//
// Built with libFuzzer by scripts/fuzz.sh (target metadata_index) and as a
// plain executable (replay_main.cc) that replays the seed corpus as a test.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/metadata/metadata_index.h"
#include "store/filter.h"

namespace {

using kelvara::Bitmap;
using kelvara::vector::metadata::BooleanIndex;
using kelvara::vector::metadata::KeywordIndex;
using kelvara::vector::metadata::MetadataIndex;
using kelvara::vector::metadata::NumericIndex;
using kelvara::store::Json;
using kelvara::store::MetadataFilter;

void touch(const Bitmap& b, Bitmap& acc) {
  acc |= b;
  Bitmap copy = b;
  copy.runOptimize();
  copy.remove(7);
  copy.add(11);
  if (!b.isEmpty()) {
    if (!b.contains(b.minimum()) || !b.contains(b.maximum())) __builtin_trap();
    (void)b.rank(b.maximum());
  }
  if (b.cardinality() < 4096) {
    std::uint64_t n = 0;
    for (auto it = b.begin(); it != b.end(); ++it) ++n;
    if (n != b.cardinality()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = MetadataIndex::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!read.ok()) return 0;
  MetadataIndex& index = read.value();

  Bitmap acc;
  for (const auto& [name, field] : index.fields) {
    if (const auto* k = std::get_if<KeywordIndex>(&field)) {
      for (const auto& [term, b] : k->terms) touch(b, acc);
    } else if (const auto* b = std::get_if<BooleanIndex>(&field)) {
      touch(b->true_docs, acc);
      touch(b->false_docs, acc);
    } else {
      const auto& n = std::get<NumericIndex>(field);
      for (const auto& [key, bm] : n.entries) touch(bm, acc);
      (void)n.get_range(-1.0, 1e9);
    }
    (void)MetadataFilter::or_({MetadataFilter::gte(name, 0.0), MetadataFilter::eq(name, "a"),
                               MetadataFilter::eq(name, true)})
        .evaluate_bitmap(index);
    (void)MetadataFilter::in(name, {Json(1.5), Json("x"), Json(false)}).evaluate_bitmap(index);
    (void)MetadataFilter::or_({MetadataFilter::eq(name, 2), MetadataFilter::eq(name, 2.0)}).evaluate_bitmap(index);
  }

  // The written form reads back to the same index.
  auto bytes = index.to_bytes();
  if (!bytes.ok()) __builtin_trap();
  auto again = MetadataIndex::from_bytes(bytes.value());
  if (!again.ok() || !(again.value() == index)) __builtin_trap();

  // The index stays usable for writes.
  if (!acc.isEmpty()) index.remove(acc.minimum());
  index.index_json(3, Json{{"k", "v"}, {"n", 2}, {"b", true}});
  return 0;
}
