// Fuzz entry point for the readers of the segment directory: the segment
// file, the auxiliary blob and the manifest. The first input byte picks the
// reader, the rest is its input. Whatever a reader accepts must also be safe
// to use: an accepted segment is searched and written back out.
//
// Built two ways: with libFuzzer (clang, -fsanitize=fuzzer) by
// scripts/fuzz.sh, and as a plain executable (replay_main.cc) that runs every
// corpus file through the same entry point under the sanitizer build.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vector/hnsw/node_storage.h"
#include "storage/segment_directory.h"
#include "vector/hnsw/segment_persistence.h"

namespace {

using namespace kelvara::vector::hnsw;
using namespace kelvara::storage;

enum Reader : std::uint8_t { SEGMENT_FILE = 0, AUX_BLOB = 1, MANIFEST = 2 };

void fuzz_segment(std::span<const std::uint8_t> bytes) {
  auto segment = parse_segment_file(bytes);
  if (!segment.ok()) return;
  const FrozenSegment& f = segment.value();
  // Searching touches every list reachable from the entry point.
  if (f.index().dimensions() <= 4096) {
    std::vector<float> query(f.index().dimensions(), 0.25f);
    (void)f.search(query, 5, 16);
  }
  for (NodeId n = 0; n < f.len() && n < 64; ++n) {
    (void)f.index().get_neighbors(n, 0);
    (void)f.index().get_neighbors(n, 1);
  }
  // An accepted segment writes out to a file that reads back.
  const std::vector<std::uint8_t> again = encode_segment_file(f);
  if (!parse_segment_file(again).ok()) __builtin_trap();
}

void fuzz_aux(std::span<const std::uint8_t> bytes) {
  auto storage = NodeStorage::create_float(4, 4, 8);
  if (!storage.ok()) __builtin_trap();
  NodeStorage& s = storage.value();
  for (int i = 0; i < 64; ++i) s.allocate_node();
  if (!s.deserialize_auxiliary(bytes).ok()) return;
  for (NodeId n = 0; n < s.len(); ++n)
    for (std::uint8_t level = 1; level < 4; ++level)
      for (const NodeId id : s.neighbors_at_level(n, level))
        if (id >= s.len()) __builtin_trap();
  (void)s.serialize_auxiliary();
}

void fuzz_manifest(std::span<const std::uint8_t> bytes) {
  auto parsed = parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed.ok()) return;
  // An accepted configuration builds a manager.
  auto manager = SegmentManager::from_parts(parsed->config, {}, parsed->next_segment_id, parsed->merge_policy,
                                            parsed->generation);
  if (!manager.ok()) return;
  // What a save writes reads back, its own checksum included.
  const std::string written = render_manifest(build_manifest(manager.value(), parsed->segment_ids));
  if (!parse_manifest(written).ok()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case SEGMENT_FILE: fuzz_segment(input); break;
    case AUX_BLOB: fuzz_aux(input); break;
    default: fuzz_manifest(input); break;
  }
  return 0;
}
