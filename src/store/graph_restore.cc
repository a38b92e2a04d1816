#include "store/graph_restore.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "io/file.h"
#include "types/bitmap.h"
#include "storage/segment_directory.h"

namespace kelvara::store {

namespace {

// Slots held by the nodes of `manager`, or the reason it cannot serve.
std::optional<std::string> collect_held_slots(const hnsw::SegmentManager& manager, std::uint64_t snapshot_slots,
                                              Bitmap& held) {
  auto note = [&](std::uint32_t slot) -> bool {
    if (slot >= snapshot_slots) return false;
    held.add(slot);
    return true;
  };
  for (const std::uint32_t slot : manager.mutable_segment().slots()) {
    if (!note(slot)) return "a node names slot " + std::to_string(slot) + " past the data file's slots";
  }
  for (const auto& segment : manager.frozen_segments()) {
    const auto& storage = segment->index().storage();
    for (std::size_t node = 0; node < segment->len(); ++node) {
      const std::uint32_t slot = storage.slot(static_cast<hnsw::NodeId>(node));
      if (!note(slot)) return "a node names slot " + std::to_string(slot) + " past the data file's slots";
    }
  }
  return std::nullopt;
}

// Checks the loaded manager against the records; inserts the live records
// it lacks: those the replay appended, and any the checkpoint's graph did
// not hold yet (a graph is saved as far as it is built). The reason when it
// cannot serve.
std::optional<std::string> adopt(hnsw::SegmentManager& manager, const RecordStore& records,
                                 std::uint64_t snapshot_slots) {
  Bitmap held;
  if (auto why = collect_held_slots(manager, snapshot_slots, held)) return why;
  std::vector<std::uint32_t> lacking;
  records.for_each_live([&](std::uint32_t slot, const Record&) {
    if (slot >= snapshot_slots || !held.contains(slot)) lacking.push_back(slot);
  });
  // In one batch, linked in parallel on the worker pool.
  if (auto inserted = manager.insert_rows(records.vectors(), lacking); !inserted)
    return "the records it lacks could not be inserted: " + inserted.error().message();
  return std::nullopt;
}

}  // namespace

StoreResult<GraphRestore> restore_graph(const RecordStore& records, const hnsw::SegmentConfig& config,
                                        const std::filesystem::path& dir, std::uint64_t stored_generation,
                                        std::uint64_t snapshot_slots) {
  GraphRestore out;
  const bool has_dir = io::path_exists(dir.string());
  if (records.is_empty() || records.dimensions() == 0) return out;

  if (has_dir && stored_generation != 0) {
    auto loaded = storage::load_segment_directory(dir, /*require_checksums=*/true, &records.vectors(), &config);
    if (!loaded.ok()) {
      out.rebuild_reason = loaded.error().message();
      out.damaged = true;
    } else if (loaded->generation() != stored_generation) {
      out.rebuild_reason = "the directory's generation " + std::to_string(loaded->generation()) +
                           " is not the data file's " + std::to_string(stored_generation);
    } else if (auto why = adopt(loaded.value(), records, snapshot_slots)) {
      out.rebuild_reason = *why;
    } else {
      out.segments = std::move(loaded).value();
      out.reused = true;
      return out;
    }
  } else if (has_dir) {
    out.rebuild_reason = "the data file records no saved graph";
  }

  std::vector<std::uint32_t> slots;
  slots.reserve(records.len());
  records.for_each_live([&](std::uint32_t slot, const Record&) { slots.push_back(slot); });
  auto built = hnsw::SegmentManager::build_borrowing(config, records.vectors(), std::move(slots));
  if (!built.ok()) return Err(Error::context("Segment build failed", hnsw::to_store_error(built.error())));
  out.segments = std::move(built).value();
  return out;
}

}  // namespace kelvara::store
