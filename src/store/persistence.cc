// Opening a persistent store (the last checkpoint, the log replayed over it,
// the graph restored or rebuilt, the metadata index) and the checkpointing
// flush. What reaches the disk, and in which order, is the storage module's
// (storage/disk_database.h); this file hands it the store's state.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "io/file.h"
#include "io/printable.h"
#include "kelv/format.h"
#include "kelv/kelv_file.h"
#include "kelv/wal.h"
#include "text/text_index.h"
#include "vector/hnsw/query_buffers.h"
#include "vector/muvera/token_tail.h"
#include "store/graph_restore.h"
#include "store/vector_store.h"

namespace kelvara::store {

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

Error io_failure(const io::IoError& e) { return kelv::to_store_error(e); }

std::size_t or_default(std::uint32_t stored, std::size_t fallback) { return stored == 0 ? fallback : stored; }

// The record table of a checkpoint; it adopts the snapshot's rows and ids,
// and its id map is the only one built. Tombstoned slots and slots without a
// vector come back empty; a slot without an id gets "__slot_{k}". Several
// ids on one slot: the smallest wins, so every open agrees; one id on
// several slots: the table keeps the last (RecordStore::from_snapshot).
RecordStore records_from_snapshot(kelv::KelvSnapshot& snapshot) {
  const std::size_t count = snapshot.slot_count();
  // The ids go straight into their slots' records.
  std::vector<std::optional<Record>> slots(count);
  for (auto& [id, slot] : snapshot.id_to_slot) {
    if (slot >= count) continue;
    std::optional<Record>& held = slots[slot];
    if (!held) {
      held.emplace(std::move(id), std::nullopt);
    } else if (id < held->id) {
      held->id = std::move(id);
    }
  }
  snapshot.id_to_slot = {};
  Bitmap deleted;
  for (const std::uint32_t slot : snapshot.deleted) deleted.add(slot);
  snapshot.deleted = {};
  // The metadata list is ascending by slot.
  auto metadata = snapshot.metadata.begin();
  for (std::size_t k = 0; k < count; ++k) {
    const auto slot = static_cast<std::uint32_t>(k);
    while (metadata != snapshot.metadata.end() && metadata->first < slot) ++metadata;
    if (deleted.contains(slot) || snapshot.missing_vectors.contains(slot)) {
      slots[k].reset();
      continue;
    }
    if (!slots[k]) slots[k].emplace("__slot_" + std::to_string(k), std::nullopt);
    if (metadata != snapshot.metadata.end() && metadata->first == slot) slots[k]->metadata = std::move(metadata->second);
  }
  snapshot.metadata = {};
  return RecordStore::from_snapshot(std::move(slots), std::exchange(snapshot.vectors, VectorRows()),
                                    std::move(deleted));
}

}  // namespace

VectorStore::CheckpointStamp VectorStore::checkpoint_stamp(const VectorStore& store) {
  VectorStore::CheckpointStamp stamp;
  stamp.records_version = store.records.version();
  stamp.wal_entries = store.disk ? store.disk->log().entry_count() : 0;
  stamp.m = store.hnsw_m;
  stamp.ef_construction = store.hnsw_ef_construction;
  stamp.ef_search = store.hnsw_ef_search;
  stamp.metric = store.distance_metric;
  stamp.quantization = store.pending_quantization;
  stamp.has_graph = store.segments.has_value();
  stamp.graph_len = store.segments ? store.segments->len() : 0;
  return stamp;
}

namespace {

metadata::MetadataIndex index_live_records(const RecordStore& records) {
  metadata::MetadataIndex index;
  records.for_each_live([&](std::uint32_t slot, const Record& r) {
    if (r.metadata) index.index_json(slot, *r.metadata);
  });
  return index;
}


// The multi-vector settings as the data file keeps them.
kelv::PersistedMuveraConfig persisted_config(const muvera::MuveraEncoder& encoder) {
  const muvera::MultiVectorConfig& c = encoder.config();
  kelv::PersistedMuveraConfig p;
  p.repetitions = c.repetitions;
  p.partition_bits = c.partition_bits;
  p.seed = c.seed;
  p.token_dim = encoder.token_dimension();
  p.d_proj = c.d_proj;
  p.pool_factor = c.pool_factor;
  return p;
}

Error bad_multi_vector_file(const kelv::KelvFile& file, const std::string& why) {
  return Error(ErrorKind::Corruption, "The data file '" + file.path() + "' is damaged: its multi-vector data: " + why);
}

}  // namespace

// Restores the encoder and token storage of a multi-vector database from
// the data file's settings and its last checkpoint. The settings get the
// checks of creation plus one: the encoding must have the file's dimension.
// Token data that does not load fails the open: a multi-vector database
// without its tokens would rerank every query against nothing.
StoreResult<void> VectorStore::restore_multi_vector(const kelv::KelvFile& file, kelv::KelvSnapshot& snapshot,
                                                  VectorStore& store) {
  namespace key = kelv::config_key;
  const auto rep = file.get_config(key::MUVERA_REPETITIONS);
  const auto bits = file.get_config(key::MUVERA_PARTITION_BITS);
  const auto seed = file.get_config(key::MUVERA_SEED);
  const auto token_dim = file.get_config(key::MUVERA_TOKEN_DIM);
  const auto d_proj = file.get_config(key::MUVERA_D_PROJ);
  const auto pool = file.get_config(key::MUVERA_POOL_FACTOR);
  const bool any = rep || bits || seed || token_dim || d_proj || pool;
  if (!any) return {};
  if (!rep || !bits || !seed || !token_dim) return Err(bad_multi_vector_file(file, "incomplete settings"));
  auto byte = [&file](std::string_view name, std::uint64_t v) -> StoreResult<std::uint8_t> {
    if (v > 255) return Err(bad_multi_vector_file(file, std::string(name) + " " + std::to_string(v) + " out of range"));
    return static_cast<std::uint8_t>(v);
  };
  muvera::MultiVectorConfig config;
  auto r = byte("repetitions", *rep);
  if (!r) return Err(std::move(r).error());
  auto b = byte("partition_bits", *bits);
  if (!b) return Err(std::move(b).error());
  config.repetitions = *r;
  config.partition_bits = *b;
  config.seed = *seed;
  config.d_proj.reset();
  if (d_proj) {
    auto v = byte("d_proj", *d_proj);
    if (!v) return Err(std::move(v).error());
    config.d_proj = *v;
  }
  if (pool) {
    auto v = byte("pool_factor", *pool);
    if (!v) return Err(std::move(v).error());
    config.pool_factor = *v;
  }
  if (*token_dim > U32_MAX) return Err(bad_multi_vector_file(file, "token_dim out of range"));
  auto encoder = muvera::MuveraEncoder::create(static_cast<std::size_t>(*token_dim), config);
  if (!encoder) return Err(bad_multi_vector_file(file, encoder.error().message()));
  if (encoder->fde_dimension() != store.records.dimensions()) {
    return Err(bad_multi_vector_file(file, "encoding dimension " + std::to_string(encoder->fde_dimension()) +
                                     " differs from the file's dimension " +
                                     std::to_string(store.records.dimensions())));
  }
  if (snapshot.multivec_incomplete) return Err(bad_multi_vector_file(file, "token data lies outside the file"));
  static const std::vector<std::uint8_t> none;
  auto tokens = muvera::MultiVecStorage::from_bytes(snapshot.multivec_bytes ? *snapshot.multivec_bytes : none,
                                                    snapshot.multivec_offsets ? *snapshot.multivec_offsets : none,
                                                    static_cast<std::size_t>(*token_dim));
  if (!tokens) return Err(bad_multi_vector_file(file, "token data: " + tokens.error().message()));
  auto fits = tokens->check_slot_count(store.records.slots().size());
  if (!fits) return Err(bad_multi_vector_file(file, "token data: " + fits.error().message()));
  snapshot.multivec_bytes.reset();
  store.multivec_storage = std::move(tokens).value();
  store.muvera_encoder = std::move(encoder).value();
  store.distance_metric = Metric::InnerProduct;
  return {};
}

// ---- open ----

StoreResult<VectorStore> VectorStore::open(const std::string& path) {
  // 1. Data file: opened (locked, validated against its history; the log
  // is opened in step 5, once everything the open refuses for is known) or
  // created empty.
  auto disk = storage::DiskDatabase::exists(path) ? storage::DiskDatabase::open_unlogged(path)
                                                  : storage::DiskDatabase::create(path, kelv::KelvCreateOptions{});
  if (!disk) return Err(std::move(disk).error());

  VectorStore store;
  store.disk.emplace(std::move(disk).value());
  kelv::KelvFile& kf = store.disk->file();

  // 2-3. Snapshot and settings (the header, already overridden by the
  // stored configuration). An SQ8 database searches its codes and reads
  // only a query's few candidates in full precision: its rows stay in the
  // file, read through the page cache (rows a checkpoint did not write yet
  // stay in memory).
  const bool sq8 = kf.get_config(kelv::config_key::QUANTIZATION) == std::optional<std::uint64_t>(1);
  auto loaded = kf.load_persisted_snapshot(sq8 ? kelv::RowSource::Mapped : kelv::RowSource::Memory);
  if (!loaded.ok()) return Err(storage::DiskDatabase::data_file_error(kf.path(), loaded.error()));
  kelv::KelvSnapshot snapshot = std::move(loaded).value();
  const kelv::KelvHeader& header = kf.header();
  store.distance_metric = header.metric;
  store.hnsw_m = or_default(header.hnsw_m, DEFAULT_HNSW_M);
  store.hnsw_ef_construction = or_default(header.hnsw_ef_construction, DEFAULT_EF_CONSTRUCTION);
  store.hnsw_ef_search = or_default(header.hnsw_ef_search, DEFAULT_EF_SEARCH);
  store.pending_quantization = sq8;

  // 4. Record table, and its metadata index: the one stored with the
  // checkpoint when it decodes and answers every filter as the index that
  // wrote it did (the older byte form cannot tell 7 from 7.0), else built
  // from the records.
  const std::uint64_t snapshot_slots = snapshot.slot_count();
  store.records = records_from_snapshot(snapshot);
  std::optional<metadata::MetadataIndex> stored_index;
  if (snapshot.metadata_index_bytes.has_value()) {
    auto index = metadata::MetadataIndex::from_bytes(*snapshot.metadata_index_bytes);
    if (index && index->knows_number_representations()) stored_index = std::move(index).value();
    snapshot.metadata_index_bytes.reset();
  }
  store.metadata_index = stored_index.has_value() ? std::move(*stored_index) : index_live_records(store.records);

  // 5. Log replay through the write path's apply step (memory only: the
  // log keeps its entries until the next flush folds them into the data
  // file). Multi-vector state (encoder and tokens) first: the log's entries
  // carry tokens that land in it.
  KELVARA_TRY(restore_multi_vector(kf, snapshot, store));
  // The first write of an open: the log's torn tail cut, a damaged end set
  // aside, a lost log stamped again.
  KELVARA_TRY(store.disk->open_log());
  store.log_set_aside = store.disk->log().open_report().set_aside;
  auto replayed_ids = store.replay_log();
  if (!replayed_ids) return Err(std::move(replayed_ids).error());
  if (store.disk->log_lost()) {
    // Said through the log's notice: a lost log replays nothing.
    store.log_replayed = store.disk->log_lost();
  } else if (replayed_ids->size() > REPLAY_NOTICE_RECORDS) {
    store.log_replayed = "Replayed " + std::to_string(replayed_ids->size()) + " records from the write-ahead log '" +
                         store.disk->log().path() +
                         "': the database was not closed after its last writes, so this open took a while";
  }
  // The records hold the file's slots as it stores them (unless the replay
  // started a new table), then the replayed ones.
  if (store.records.slots().size() >= snapshot_slots) store.file_layout = store.records.layout();

  // 6. Graph: the saved directory when it is provably this state's graph,
  // else rebuilt from the records.
  // A directory of another history is set aside: never loaded, replaced by
  // the next flush.
  const auto& set_aside = store.disk->segments_set_aside();
  auto graph = restore_graph(store.records, store.segment_config(store.records.dimensions()),
                             store.disk->paths().segments_dir,
                             set_aside ? 0 : store.disk->recorded_generation(), snapshot_slots);
  if (!graph) return Err(std::move(graph).error());
  if (set_aside) {
    store.graph_rebuilt = "The segment directory at '" + store.disk->paths().segments_dir +
                          "' was set aside and the graph rebuilt from the records: " + *set_aside;
  } else if (graph->damaged) {
    store.graph_rebuilt = "The graph at '" + store.disk->paths().segments_dir +
                          "' was rebuilt from the records: " + graph->rebuild_reason;
  }
  store.set_graph(std::move(graph->segments));
  if (store.segments.has_value()) {
    // The opening thread usually searches first: its search buffers are
    // sized for the largest segment now, not grown during that search.
    std::size_t largest = store.segments->mutable_segment().len();
    for (const auto& segment : store.segments->frozen_segments()) largest = std::max(largest, segment->len());
    hnsw::prepare_query_buffers(largest);
  }

  // 7. Text index: opened when text search is on (the data file says so,
  // or its directory exists), then brought in line with the records: the
  // log's writes since the last flush may not have reached its last commit.
  if (store.disk->has_text_index()) {
    KELVARA_TRY(store.open_text_index(std::nullopt, *replayed_ids));
  }
  // What the open reports quotes the damage it found: text, whatever the
  // damaged bytes were.
  for (std::optional<std::string>* notice : {&store.graph_rebuilt, &store.text_index_rebuilt, &store.log_replayed})
    if (notice->has_value()) **notice = io::printable(**notice);
  return store;
}

StoreResult<std::vector<std::string>> VectorStore::replay_log() {
  std::vector<std::string> touched;
  std::vector<RecordChange> one(1);
  auto replayed = disk->replay_log([&](const kelv::WalEntry& entry) -> StoreResult<void> {
    RecordChange& change = one.front();
    change = RecordChange();
    if (entry.header.entry_type == kelv::WalEntryType::InsertNode) {
      // The open checked every entry; one that fails now is corrupt.
      auto insert = kelv::parse_wal_insert(entry.data);
      if (!insert.ok()) return Err(io_failure(insert.error()));
      kelv::WalInsertData& data = insert.value();
      if (records.dimensions() == 0 && !data.vector.empty()) {
        // The checkpoint knew no dimension: its slots hold nothing.
        records = RecordStore(static_cast<std::uint32_t>(data.vector.size()));
        metadata_index = metadata::MetadataIndex();
      }
      if (data.vector.size() != records.dimensions()) {
        return Err(Error(ErrorKind::Dimension, "Vector dimension mismatch: expected " +
                                                   std::to_string(records.dimensions()) + ", got " +
                                                   std::to_string(data.vector.size())));
      }
      change.id = std::move(data.id);
      change.vector = std::move(data.vector);
      if (data.metadata) change.metadata = kelv::parse_json_bounded(*data.metadata);
      if (multivec_storage.has_value() && data.marker == kelv::WAL_MARKER_TOKENS) {
        // A damaged tail leaves the record without tokens (an empty entry).
        auto pooled = muvera::decode_token_tail(data.tail, multivec_storage->dim());
        if (pooled) change.tokens = std::move(pooled).value();
      }
    } else if (entry.header.entry_type == kelv::WalEntryType::DeleteNode) {
      auto del = kelv::parse_wal_delete(entry.data);
      if (!del.ok()) return Err(io_failure(del.error()));
      change.kind = RecordChange::Kind::Delete;
      change.id = std::move(del->id);
    } else {
      return {};
    }
    touched.push_back(change.id);
    (void)apply(one);
    return {};
  });
  if (!replayed) return Err(std::move(replayed).error());
  return touched;
}

StoreResult<VectorStore> VectorStore::open_with_options(const std::string& path, const VectorStoreOptions& options) {
  // Refused before anything on disk is touched.
  KELVARA_TRY(check_graph_settings(options.m, options.ef_construction, options.ef_search));
  auto configured = options.build();
  if (!configured) return Err(std::move(configured).error());

  if (io::path_exists(path) || storage::DiskDatabase::exists(path)) {
    // An existing database keeps its stored settings.
    auto opened = open(path);
    if (!opened) return Err(std::move(opened).error());
    VectorStore store = std::move(opened).value();
    if (store.dimensions() == 0 && options.dimensions != 0) {
      auto put = store.disk->file().put_config(kelv::config_key::DIMENSIONS, options.dimensions);
      if (!put.ok()) return Err(Error(ErrorKind::Dimension, put.error().message()));
      store.records.set_dimensions(static_cast<std::uint32_t>(options.dimensions));
    }
    if (options.ef_search) store.hnsw_ef_search = *options.ef_search;  // checked above
    return store;
  }

  // A new database: its file holds the settings from the first instant, so a
  // crash before the first flush reopens it with them.
  VectorStore store = std::move(configured).value();
  auto disk = storage::DiskDatabase::create(
      path, store.create_options(
                static_cast<std::uint32_t>(store.is_multi_vector() ? store.dimensions() : options.dimensions)));
  if (!disk) return Err(std::move(disk).error());
  store.disk.emplace(std::move(disk).value());
  if (options.text_search_config) {
    KELVARA_TRY(store.open_text_index(options.text_search_config, {}));
  }
  return store;
}

StoreResult<VectorStore> VectorStore::open_with_dimensions(const std::string& path, std::uint64_t dimensions) {
  auto opened = open(path);
  if (!opened) return Err(std::move(opened).error());
  VectorStore store = std::move(opened).value();
  if (store.dimensions() == 0) {
    auto put = store.disk->file().put_config(kelv::config_key::DIMENSIONS, dimensions);
    if (!put.ok()) return Err(Error(ErrorKind::Dimension, put.error().message()));
    store.records.set_dimensions(static_cast<std::uint32_t>(dimensions));
  }
  return store;
}

StoreResult<VectorStore> VectorStoreOptions::open(const std::string& path) const {
  return VectorStore::open_with_options(path, *this);
}

kelv::KelvCreateOptions VectorStore::create_options(std::uint32_t dimensions) const {
  kelv::KelvCreateOptions create;
  create.dimensions = dimensions;
  create.metric = distance_metric;
  create.hnsw_m = static_cast<std::uint32_t>(hnsw_m);
  create.hnsw_ef_construction = static_cast<std::uint32_t>(hnsw_ef_construction);
  create.hnsw_ef_search = static_cast<std::uint32_t>(hnsw_ef_search);
  create.sq8 = pending_quantization;
  if (muvera_encoder.has_value()) create.muvera = persisted_config(*muvera_encoder);
  return create;
}

StoreResult<void> VectorStore::persist(const std::string& path) {
  if (disk.has_value()) return Err(Error(ErrorKind::InvalidArgument, "Store already has persistence enabled"));
  KELVARA_TRY(check_graph_settings(hnsw_m, hnsw_ef_construction, hnsw_ef_search, /*stored=*/true));
  auto opened = storage::DiskDatabase::open_or_create(path, create_options(records.dimensions()));
  if (!opened) return Err(std::move(opened).error());
  KELVARA_TRY(put_graph_settings(opened->file()));
  log_set_aside = opened->log().open_report().set_aside;
  disk.emplace(std::move(opened).value());
  // A text index already in the directory is found as any open finds it.
  if (!text_index.has_value() && disk->has_text_index()) {
    std::vector<std::string> live;
    records.for_each_live([&](std::uint32_t, const Record& r) { live.push_back(r.id); });
    KELVARA_TRY(open_text_index(std::nullopt, live));
  }
  return {};
}

// ---- flush ----

namespace {

// One slot a checkpoint beside writes rewrites, as its cut found it: the
// id and metadata copied (writes go on changing the live table),
// the vector a view of the slot's row (rows never move and never change,
// and no compaction or exclusive call replaces the table before the
// checkpoint ends).
struct CutSlot {
  std::span<const float> row;
  std::optional<std::string> id;  // none: no live record
  std::optional<Json> metadata;
};

// What a checkpoint beside writes writes into the data file, taken at its
// cut: the slots past the file's and the file's slots whose metadata was
// rewritten in place. The appended slots are held flat (a load's checkpoint
// takes every record): their ids back to back in one buffer and the
// metadata of those that have some, so a slot costs its row's view, an
// offset and its id's bytes.
struct CutRecords {
  std::uint64_t first = 0;  // the file's slot count
  // Appended slot first + k: row k (a view, as CutSlot's), id
  // ids[id_ends[k - 1] (0 for k = 0) .. id_ends[k]), and no live record
  // when `without_record` holds k.
  std::vector<std::span<const float>> rows;
  std::string ids;
  std::vector<std::size_t> id_ends;
  Bitmap without_record;
  std::vector<std::pair<std::uint32_t, Json>> metadata;  // by slot, ascending
  std::map<std::uint32_t, CutSlot> rewritten;
  Bitmap deleted;
  Bitmap rewritten_slots;

  // Takes slot `slot` (the next after those taken) as `records` holds it.
  void append(const RecordStore& records, std::uint32_t slot) {
    const std::size_t k = rows.size();
    rows.push_back(records.vectors().row(slot));
    const auto& held = records.slots()[slot];
    if (held.has_value() && records.is_live(slot)) {
      ids.append(held->id);
      if (held->metadata.has_value()) metadata.emplace_back(slot, *held->metadata);
    } else {
      without_record.add(static_cast<std::uint32_t>(k));
    }
    id_ends.push_back(ids.size());
  }

  std::optional<kelv::SlotRecord> record_at(std::uint32_t slot) const {
    if (slot >= first) {
      const std::size_t k = slot - first;
      if (k >= rows.size() || without_record.contains(static_cast<std::uint32_t>(k))) return std::nullopt;
      const std::size_t begin = k == 0 ? 0 : id_ends[k - 1];
      const auto found = std::lower_bound(metadata.begin(), metadata.end(), slot,
                                          [](const auto& entry, std::uint32_t s) { return entry.first < s; });
      const Json* meta = found != metadata.end() && found->first == slot ? &found->second : nullptr;
      return kelv::SlotRecord{std::string_view(ids).substr(begin, id_ends[k] - begin), rows[k], meta};
    }
    const auto it = rewritten.find(slot);
    if (it == rewritten.end() || !it->second.id.has_value()) return std::nullopt;
    const CutSlot& held = it->second;
    return kelv::SlotRecord{*held.id, held.row, held.metadata ? &*held.metadata : nullptr};
  }
  std::span<const float> row_at(std::uint32_t slot) const {
    return slot >= first && slot - first < rows.size() ? rows[slot - first] : std::span<const float>();
  }
};

CutSlot cut_slot(const RecordStore& records, std::uint32_t slot) {
  CutSlot out;
  out.row = records.vectors().row(slot);
  const auto& held = records.slots()[slot];
  if (held.has_value() && records.is_live(slot)) {
    out.id = held->id;
    out.metadata = held->metadata;
  }
  return out;
}

}  // namespace

// The settings a checkpoint records in the data file: the dimension, the
// graph's parameters, the metric and the quantization.
StoreResult<void> VectorStore::put_file_settings(kelv::KelvFile& file) const {
  if (records.dimensions() != 0) file.set_dimensions(records.dimensions());
  return put_graph_settings(file);
}

StoreResult<void> VectorStore::put_graph_settings(kelv::KelvFile& file) const {
  auto params = file.set_hnsw_params(static_cast<std::uint32_t>(hnsw_m),
                                     static_cast<std::uint32_t>(hnsw_ef_construction),
                                     static_cast<std::uint32_t>(hnsw_ef_search));
  if (!params.ok()) return Err(Error(ErrorKind::InvalidArgument, params.error().message()));
  file.set_metric(distance_metric);
  if (pending_quantization) file.put_quantization_mode();
  return {};
}

StoreResult<void> VectorStore::flush() {
  // Under maintenance access searches run beside the flush: it reads the
  // store and writes its files under the state lock's shared side, and
  // takes the exclusive side (publish) only for what changes what searches
  // read: the text index's commit, the token storage's padding, and at the
  // end the checkpoint's bookkeeping and an SQ8 graph frozen for its save.
  // A checkpoint that appends lets writes go on as well (flush_beside_writes).
  //
  // Text written since the last flush becomes searchable (and durable).
  const auto commit = [this]() -> StoreResult<void> {
    if (!text_index.has_value()) return {};
    return publish([this]() -> StoreResult<void> {
      // Committed for the checkpoint this flush writes next.
      if (disk.has_value()) text_index->set_history(disk->next_stamp());
      if (text_index_stale) KELVARA_TRY(resync_text_index());
      return text_index->commit();
    });
  };
  // A failure of the indexer thread since the last call that could report
  // it (its records stay pending, and searches scan them exactly).
  if (std::optional<Error> failed = take_indexer_failure()) return Err(std::move(*failed));
  if (!disk.has_value()) return commit();
  // Everything that can fail before a file is touched.
  KELVARA_TRY(check_graph_settings(hnsw_m, hnsw_ef_construction, hnsw_ef_search, /*stored=*/true));

  // The file's slots are still ours: only the slots after them, and the
  // metadata replaced in place, need writing. Multi-vector stores write
  // their token storage whole, and so the whole file.
  const bool keeps_file_slots = file_layout == records.layout() && !is_multi_vector();
  {
    kelv::CheckpointData probe;
    probe.slot_count = records.slots().size();
    probe.keeps_file_slots = keeps_file_slots;
    // An SQ8 graph's mutable segment is frozen for the save and replaces the
    // live graph: that needs the graph as the checkpoint saves it.
    const bool freezes_graph =
        segments.has_value() && segments->config().quantization && !segments->mutable_segment().is_empty();
    if (holds_maintenance_access() && !sync_->is_exclusive_owner() && disk->file().can_append(probe) &&
        !freezes_graph && !disk->log().needs_repair()) {
      return flush_beside_writes(commit);
    }
  }

  // An SQ8 graph's mutable segment is saved frozen (coded, every node with
  // its codes): frozen in a copy, which replaces the graph searches read
  // once the checkpoint stands.
  std::optional<hnsw::SegmentManager> frozen_graph;
  storage::FlushPlan plan;
  plan.commit_text = commit;
  plan.unchanged = [this] { return last_checkpoint == checkpoint_stamp(*this); };
  plan.prepare = [this, &plan, &frozen_graph](kelv::KelvFile& file) -> StoreResult<kelv::CheckpointOptions> {
    KELVARA_TRY(put_file_settings(file));
    kelv::CheckpointOptions options;
    // An appended checkpoint stores no metadata index (the open builds it
    // from the records); a whole one does.
    if (!file.can_append(plan.data)) {
      auto index_bytes = metadata_index.to_bytes();
      if (!index_bytes) return Err(std::move(index_bytes).error());
      options.metadata_index_bytes = std::move(index_bytes).value();
    }
    if (muvera_encoder.has_value() && multivec_storage.has_value()) {
      // Entries for every slot, so the file's tokens line up with its records.
      KELVARA_TRY(publish([this] { return multivec_storage->pad_to(records.slots().size()); }));
      options.multivec_bytes = multivec_storage->vectors_to_bytes();
      options.multivec_offsets = multivec_storage->offsets_to_bytes();
      options.multivec_config = persisted_config(*muvera_encoder);
      if (multivec_section_limit) options.multivec_section_limit = *multivec_section_limit;
    }
    if (segments.has_value() && segments->config().quantization && !segments->mutable_segment().is_empty()) {
      hnsw::SegmentManager copy = segments->clone();
      if (auto frozen = copy.flush(); !frozen)
        return Err(Error::context("Failed to save segments", hnsw::to_store_error(frozen.error())));
      frozen_graph = std::move(copy);
      plan.graph = &*frozen_graph;
    }
    last_checkpoint.reset();
    return options;
  };
  plan.graph = segments.has_value() ? &*segments : nullptr;
  // Every slot, in slot order.
  plan.data.slot_count = records.slots().size();
  plan.data.deleted = &records.deleted();
  plan.data.record_at = [this](std::uint32_t slot) -> std::optional<kelv::SlotRecord> {
    const auto& held = records.slots()[slot];
    if (!held) return std::nullopt;
    return kelv::SlotRecord{held->id, held->vector, held->metadata ? &*held->metadata : nullptr};
  };
  plan.data.dead_vector_at = [this](std::uint32_t slot) { return records.vectors().row(slot); };
  plan.data.live_count = records.len();
  plan.data.keeps_file_slots = keeps_file_slots;
  plan.data.rewritten_metadata = &records.rewritten_metadata();
  KELVARA_TRY(disk->flush(plan));
  std::optional<hnsw::SegmentManager> replaced;
  (void)publish([&]() -> StoreResult<void> {
    if (frozen_graph.has_value()) {
      replaced = std::move(segments);
      segments = std::move(frozen_graph);
    }
    last_checkpoint = checkpoint_stamp(*this);
    file_layout = records.layout();
    records.clear_rewritten_metadata();
    return {};
  });
  return {};
}

StoreResult<void> VectorStore::flush_beside_writes(const std::function<StoreResult<void>()>& commit) {
  // 0-1. The cut, under the access (no write in flight, the pending records
  // in the graph): the text index commits, and what the files will hold is
  // taken (copies of what writes may change, a clone of the graph).
  storage::FlushPlan plan;
  plan.commit_text = commit;
  plan.unchanged = [this] { return last_checkpoint == checkpoint_stamp(*this); };
  plan.prepare = [this](kelv::KelvFile& file) -> StoreResult<kelv::CheckpointOptions> {
    KELVARA_TRY(put_file_settings(file));
    last_checkpoint.reset();
    // Appended: no metadata index (the open builds it from the records).
    return kelv::CheckpointOptions{};
  };
  auto begun = disk->begin_checkpoint(plan);
  if (!begun) return Err(std::move(begun).error());
  if (!*begun) return {};

  const CheckpointStamp cut_stamp = checkpoint_stamp(*this);
  const std::uint64_t cut_layout = records.layout();
  const kelv::WalCut cut = disk->log().cut();
  CutRecords taken;
  taken.first = disk->file().slots_in_file();
  const std::size_t slot_count = records.slots().size();
  taken.rows.reserve(slot_count - taken.first);
  taken.id_ends.reserve(slot_count - taken.first);
  for (std::size_t k = taken.first; k < slot_count; ++k) taken.append(records, static_cast<std::uint32_t>(k));
  taken.deleted = records.deleted();
  taken.rewritten_slots = records.rewritten_metadata();
  for (const std::uint32_t slot : taken.rewritten_slots) {
    if (slot >= taken.first) break;
    taken.rewritten.emplace(slot, cut_slot(records, slot));
  }
  std::optional<hnsw::SegmentManager> graph;
  if (segments.has_value()) graph = segments->clone();
  plan.graph = graph.has_value() ? &*graph : nullptr;
  plan.data.slot_count = slot_count;
  plan.data.deleted = &taken.deleted;
  plan.data.record_at = [&taken](std::uint32_t slot) { return taken.record_at(slot); };
  plan.data.dead_vector_at = [&taken](std::uint32_t slot) { return taken.row_at(slot); };
  plan.data.live_count = records.len();
  plan.data.keeps_file_slots = true;
  plan.data.rewritten_metadata = &taken.rewritten_slots;
  // The slots rewritten from here on are the next checkpoint's; those
  // taken go back (as a whole-file checkpoint next) if this one fails.
  (void)publish([this]() -> StoreResult<void> {
    records.clear_rewritten_metadata();
    return {};
  });
  sync_->log_cut_entries = cut.entries;
  sync_->log_cut_bytes = cut.length;
  const auto failed = [this](Error e) -> StoreResult<void> {
    (void)publish([this]() -> StoreResult<void> {
      file_layout.reset();
      last_checkpoint.reset();
      return {};
    });
    sync_->log_cut_entries = 0;
    sync_->log_cut_bytes = 0;
    return Err(std::move(e));
  };

  // 2-3. The segment directory and the data file, from the cut's state
  // alone, while writes go on.
  CheckpointWindow window(*this);
  if (checkpoint_files_hook) checkpoint_files_hook();
  auto written = disk->write_checkpoint(plan);
  window.close();
  if (!written) return failed(std::move(written).error());

  // 4. With no write in flight again: the log restarted with the entries
  // written since the cut, and the bookkeeping. The checkpoint stands
  // whether or not the log's restart succeeds (the old log, stamped
  // before it, then stays and replays harmlessly).
  auto restarted = disk->restart_log(cut);
  sync_->log_cut_entries = 0;
  sync_->log_cut_bytes = 0;
  (void)publish([&]() -> StoreResult<void> {
    // A whole checkpoint wrote every row, through the pages of the rows the
    // table borrows from the data file's map: those pages are let go again.
    if (disk->file().manifest_count() == 1) records.vectors().release_resident();
    file_layout = cut_layout;
    // The live graph grew from the clone (only the indexer changed it):
    // its next save writes only what this one did not.
    if (graph.has_value() && segments.has_value()) segments->adopt_save(*graph);
    // Claims the files hold the store only when nothing changed since the
    // cut and the log was restarted.
    CheckpointStamp now = checkpoint_stamp(*this);
    CheckpointStamp expected = cut_stamp;
    expected.wal_entries = now.wal_entries;
    if (restarted.ok() && now == expected) last_checkpoint = now;
    return {};
  });
  if (!restarted) return Err(std::move(restarted).error());
  return {};
}

bool VectorStore::log_over_bound() const {
  if (!disk.has_value()) return false;
  const kelv::Wal& log = disk->log();
  const auto [records_bound, bytes_bound] = log_bound.value_or(std::pair(LOG_CHECKPOINT_RECORDS, LOG_CHECKPOINT_BYTES));
  // What a checkpoint writing its files holds counts no more.
  const std::uint64_t entries = log.entry_count() - std::min(log.entry_count(), sync_->log_cut_entries);
  const std::uint64_t bytes = log.length() - std::min(log.length(), sync_->log_cut_bytes);
  return entries > records_bound || bytes > bytes_bound;
}

StoreResult<void> VectorStore::checkpoint_if_log_full() {
  // A write through write access leaves the checkpoint to the end of its
  // access, where it can run alone (its group's leader noted the need).
  if (in_write_access()) return {};
  if (!log_over_bound()) return {};
  return flush();
}

}  // namespace kelvara::store
