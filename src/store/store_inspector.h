// VectorStoreInspector: a read-only view of a store's internals for tests
// and benchmarks that check what the public API does not show; and
// VectorStoreTestHooks: the few states they set up that no public call
// makes. Nothing else includes this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/layers.h"
#include "store/vector_store.h"

namespace kelvara::store {

struct VectorStoreInspector {
  explicit VectorStoreInspector(const VectorStore& s)
      : store(s),
        records(s.records),
        segments(s.segments),
        metadata_index(s.metadata_index),
        disk(s.disk),
        text_index(s.text_index),
        text_search_config(s.text_search_config),
        text_index_stale(s.text_index_stale),
        text_index_rebuilt(s.text_index_rebuilt),
        log_set_aside(s.log_set_aside),
        last_checkpoint(s.last_checkpoint),
        pending_quantization(s.pending_quantization),
        hnsw_m(s.hnsw_m),
        hnsw_ef_construction(s.hnsw_ef_construction),
        hnsw_ef_search(s.hnsw_ef_search),
        distance_metric(s.distance_metric),
        max_tokens(s.max_tokens),
        segment_capacity(s.segment_capacity),
        muvera_encoder(s.muvera_encoder),
        multivec_storage(s.multivec_storage),
        multivec_section_limit(s.multivec_section_limit) {}

  // Unfiltered (slot, distance) pairs at beam width `ef` exactly as given.
  StoreResult<std::vector<SlotDistance>> knn_search_ef(std::span<const float> query, std::size_t k,
                                                       std::size_t ef) const {
    return store.knn_search_ef(query, k, ef);
  }

  const VectorStore& store;
  const RecordStore& records;
  const std::optional<hnsw::SegmentManager>& segments;
  const metadata::MetadataIndex& metadata_index;
  const std::optional<storage::DiskDatabase>& disk;
  const std::optional<text::TextIndex>& text_index;
  const std::optional<text::TextSearchConfig>& text_search_config;
  const bool& text_index_stale;
  const std::optional<std::string>& text_index_rebuilt;
  const std::optional<kelv::WalSetAside>& log_set_aside;
  const std::optional<VectorStore::CheckpointStamp>& last_checkpoint;
  const bool& pending_quantization;
  const std::size_t& hnsw_m;
  const std::size_t& hnsw_ef_construction;
  const std::size_t& hnsw_ef_search;
  const Metric& distance_metric;
  const std::size_t& max_tokens;
  const std::optional<std::size_t>& segment_capacity;
  const std::optional<muvera::MuveraEncoder>& muvera_encoder;
  const std::optional<muvera::MultiVecStorage>& multivec_storage;
  const std::optional<std::uint64_t>& multivec_section_limit;
};

inline VectorStoreInspector inspect(const VectorStore& store) { return VectorStoreInspector(store); }

// The states tests and benchmarks set up that no public call makes, each
// named for what it changes. Nothing keeps the store's invariants here: a
// record put in the table alone is in neither the index nor the log.
struct VectorStoreTestHooks {
  explicit VectorStoreTestHooks(VectorStore& s) : store(s) {}

  // The record table alone (no log, index or graph).
  StoreResult<std::uint32_t> put_record(std::string id, std::span<const float> vector, std::optional<Json> metadata) {
    return store.records.upsert(std::move(id), vector, std::move(metadata));
  }
  // The metadata index alone.
  void index_metadata(std::uint32_t slot, const Json& metadata) { store.metadata_index.index_json(slot, metadata); }
  void set_slot_limit(std::uint64_t limit) { store.records.set_slot_limit_for_testing(limit); }
  // As after a write whose graph work was cut short.
  void drop_graph() { store.segments.reset(); }
  // The mutable segment frozen (a flush of the graph alone).
  auto freeze_graph() { return store.segments->flush(); }
  // A graph built elsewhere, installed as it is.
  void install_graph(hnsw::SegmentManager graph) { store.segments = std::move(graph); }
  // The index as an older writer left it.
  metadata::MetadataIndex& metadata_index() { return store.metadata_index; }
  void set_segment_capacity(std::optional<std::size_t> capacity) { store.segment_capacity = capacity; }
  void set_merge_policy(const hnsw::MergePolicy& policy) { store.segments->set_merge_policy(policy); }
  void reset_token_storage(std::size_t token_dim) { store.multivec_storage.emplace(token_dim); }
  auto add_tokens(const muvera::TokenMatrix& tokens) { return store.multivec_storage->add(tokens); }
  void set_multivec_section_limit(std::uint64_t bytes) { store.multivec_section_limit = bytes; }
  // `hook` runs on the compacting thread while the next compactions build
  // aside, holding no lock of the store (writes, reads and checkpoints run
  // meanwhile); set it only while no compaction runs.
  void during_compaction_build(std::function<void()> hook) { store.compaction_build_hook = std::move(hook); }
  // `hook` runs on the flushing thread while the next checkpoints that let
  // writes go on write their files, after their cut, holding only the
  // checkpoint claim; set it only while no flush runs.
  void during_checkpoint_files(std::function<void()> hook) { store.checkpoint_files_hook = std::move(hook); }
  // `hook` runs on a writer's thread between the validation of its write
  // and the group that commits it, holding only the write's gate; set it
  // only while no write runs.
  void before_commit(std::function<void()> hook) { store.sync_->before_commit_hook = std::move(hook); }
  // `hook` runs on the indexer's thread once a graph update has taken its
  // records, before it builds or inserts them; set it only while the
  // indexer is idle.
  void during_index_round(std::function<void()> hook) { store.sync_->index_round_hook = std::move(hook); }

  VectorStore& store;
};

inline VectorStoreTestHooks test_hooks(VectorStore& store) { return VectorStoreTestHooks(store); }

}  // namespace kelvara::store
