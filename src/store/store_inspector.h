// VectorStoreInspector: the view of a store's internals that tests and
// benchmarks use to set up states and check invariants the public API does
// not show. Nothing else includes this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/layers.h"
#include "store/vector_store.h"

namespace kelvara::store {

struct VectorStoreInspector {
  explicit VectorStoreInspector(VectorStore& s)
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

  VectorStore& store;
  RecordStore& records;
  std::optional<hnsw::SegmentManager>& segments;
  metadata::MetadataIndex& metadata_index;
  std::optional<storage::DiskDatabase>& disk;
  std::optional<text::TextIndex>& text_index;
  std::optional<text::TextSearchConfig>& text_search_config;
  bool& text_index_stale;
  std::optional<std::string>& text_index_rebuilt;
  std::optional<kelv::WalSetAside>& log_set_aside;
  std::optional<VectorStore::CheckpointStamp>& last_checkpoint;
  bool& pending_quantization;
  std::size_t& hnsw_m;
  std::size_t& hnsw_ef_construction;
  std::size_t& hnsw_ef_search;
  Metric& distance_metric;
  std::size_t& max_tokens;
  std::optional<std::size_t>& segment_capacity;
  std::optional<muvera::MuveraEncoder>& muvera_encoder;
  std::optional<muvera::MultiVecStorage>& multivec_storage;
  std::optional<std::uint64_t>& multivec_section_limit;
};

// The inspector of `store`. A store held as const is inspected through the
// same view: tests and benchmarks only.
inline VectorStoreInspector inspect(const VectorStore& store) {
  return VectorStoreInspector(const_cast<VectorStore&>(store));
}

}  // namespace kelvara::store
