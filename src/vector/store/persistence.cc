// Opening a persistent store (the last checkpoint, the log replayed over it,
// the graph restored or rebuilt, the metadata index) and the checkpointing
// flush.
//
// Durable order of a flush: the text index commits first, while the log
// still holds every write whose text it makes durable (an open re-indexes
// the text of the writes it replays); then the segment directory is saved
// and synced (the mutable segment as it is, and only the segment files not
// already there: a frozen segment never changes); then the data file's
// checkpoint, which records that directory's generation and the checksum of
// its vector region, is written under a temporary name, synced, renamed into
// place (the lock taken on the new file before the rename), the directory
// synced; only then is the log emptied. A flush that finds nothing changed
// since its last checkpoint only commits the text, and so does a text or
// hybrid search (commit_text). A crash at any point reopens with every
// acknowledged write: before the rename the old file and the whole log
// stand; after it the new file holds everything the log may still repeat. A
// segment directory whose generation the data file does not record is never
// reused.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "io/file.h"
#include "kelv/format.h"
#include "kelv/kelv_file.h"
#include "kelv/wal.h"
#include "text/text_index.h"
#include "vector/muvera/token_tail.h"
#include "vector/store/graph_restore.h"
#include "vector/store/vector_store.h"

namespace kelvara::vector::store {

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// m, ef_construction and ef_search are stored in 16 bits.
constexpr std::uint64_t MAX_HNSW_SETTING = 65535;

Error io_failure(const io::IoError& e) { return kelv::to_store_error(e); }

// A new data file goes into an existing directory: a mistyped path is
// refused by name instead of failing with the bare system error.
StoreResult<void> check_directory_exists(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(kelv::compute_kelv_path(path)).parent_path();
  if (!dir.empty() && !io::path_exists(dir.string())) {
    return Err(Error(ErrorKind::NotFound, "Directory '" + dir.string() + "' does not exist"));
  }
  return {};
}

StoreResult<void> check_hnsw_setting(std::string_view name, std::optional<std::size_t> value) {
  if (value && *value > MAX_HNSW_SETTING)
    return Err(Error(std::string(name) + " " + std::to_string(*value) + " exceeds maximum " +
                     std::to_string(MAX_HNSW_SETTING)));
  return {};
}

StoreResult<void> check_hnsw_settings(std::optional<std::size_t> m, std::optional<std::size_t> ef_construction,
                                      std::optional<std::size_t> ef_search) {
  KELVARA_TRY(check_hnsw_setting("m", m));
  KELVARA_TRY(check_hnsw_setting("ef_construction", ef_construction));
  KELVARA_TRY(check_hnsw_setting("ef_search", ef_search));
  return {};
}

std::size_t or_default(std::uint32_t stored, std::size_t fallback) { return stored == 0 ? fallback : stored; }

// The record table of a checkpoint; it adopts the snapshot's rows.
// Tombstoned slots and slots without a vector come back empty; a slot
// without an id gets "__slot_{k}".
RecordStore records_from_snapshot(kelv::KelvSnapshot& snapshot) {
  const std::size_t count = snapshot.slot_count();
  std::vector<std::optional<std::string>> ids(count);
  for (const auto& [id, slot] : snapshot.id_to_slot) {
    // Several ids on one slot: the smallest wins, so every open agrees.
    if (slot < ids.size() && (!ids[slot] || id < *ids[slot])) ids[slot] = id;
  }
  snapshot.id_to_slot = {};
  Bitmap deleted;
  for (const std::uint32_t slot : snapshot.deleted) deleted.add(slot);
  std::vector<std::optional<Record>> slots(count);
  for (std::size_t k = 0; k < count; ++k) {
    const auto slot = static_cast<std::uint32_t>(k);
    if (deleted.contains(slot) || snapshot.missing_vectors.contains(slot)) continue;
    std::optional<Json> metadata;
    if (auto it = snapshot.metadata.find(slot); it != snapshot.metadata.end()) metadata = std::move(it->second);
    std::string id = ids[k] ? std::move(*ids[k]) : "__slot_" + std::to_string(k);
    slots[k].emplace(std::move(id), std::move(metadata));
  }
  return RecordStore::from_snapshot(std::move(slots), std::exchange(snapshot.vectors, VectorRows()),
                                    std::move(deleted));
}

VectorStore::CheckpointStamp checkpoint_stamp(const VectorStore& store) {
  VectorStore::CheckpointStamp stamp;
  stamp.records_version = store.records.version();
  stamp.wal_entries = store.storage ? store.storage->wal().entry_count() : 0;
  stamp.m = store.hnsw_m;
  stamp.ef_construction = store.hnsw_ef_construction;
  stamp.ef_search = store.hnsw_ef_search;
  stamp.metric = store.distance_metric;
  stamp.quantization = store.pending_quantization;
  stamp.has_graph = store.segments.has_value();
  stamp.graph_len = store.segments ? store.segments->len() : 0;
  return stamp;
}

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

Error bad_multi_vector_file(const std::string& why) {
  return Error("Invalid multi-vector data in data file: " + why);
}

// Restores the encoder and token storage of a multi-vector database from
// the data file's settings and its last checkpoint. The settings get the
// checks of creation plus one: the encoding must have the file's dimension.
// Token data that does not load fails the open: a multi-vector database
// without its tokens would rerank every query against nothing.
StoreResult<void> restore_multi_vector(const kelv::KelvFile& file, kelv::KelvSnapshot& snapshot, VectorStore& store) {
  namespace key = kelv::config_key;
  const auto rep = file.get_config(key::MUVERA_REPETITIONS);
  const auto bits = file.get_config(key::MUVERA_PARTITION_BITS);
  const auto seed = file.get_config(key::MUVERA_SEED);
  const auto token_dim = file.get_config(key::MUVERA_TOKEN_DIM);
  const auto d_proj = file.get_config(key::MUVERA_D_PROJ);
  const auto pool = file.get_config(key::MUVERA_POOL_FACTOR);
  const bool any = rep || bits || seed || token_dim || d_proj || pool;
  if (!any) return {};
  if (!rep || !bits || !seed || !token_dim) return Err(bad_multi_vector_file("incomplete settings"));
  auto byte = [](std::string_view name, std::uint64_t v) -> StoreResult<std::uint8_t> {
    if (v > 255) return Err(bad_multi_vector_file(std::string(name) + " " + std::to_string(v) + " out of range"));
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
  if (*token_dim > U32_MAX) return Err(bad_multi_vector_file("token_dim out of range"));
  auto encoder = muvera::MuveraEncoder::create(static_cast<std::size_t>(*token_dim), config);
  if (!encoder) return Err(bad_multi_vector_file(encoder.error().message()));
  if (encoder->fde_dimension() != store.records.dimensions()) {
    return Err(bad_multi_vector_file("encoding dimension " + std::to_string(encoder->fde_dimension()) +
                                     " differs from the file's dimension " +
                                     std::to_string(store.records.dimensions())));
  }
  if (snapshot.multivec_incomplete) return Err(bad_multi_vector_file("token data lies outside the file"));
  static const std::vector<std::uint8_t> none;
  auto tokens = muvera::MultiVecStorage::from_bytes(snapshot.multivec_bytes ? *snapshot.multivec_bytes : none,
                                                    snapshot.multivec_offsets ? *snapshot.multivec_offsets : none,
                                                    static_cast<std::size_t>(*token_dim));
  if (!tokens) return Err(bad_multi_vector_file("token data: " + tokens.error().message()));
  auto fits = tokens->check_slot_count(store.records.slots().size());
  if (!fits) return Err(bad_multi_vector_file("token data: " + fits.error().message()));
  snapshot.multivec_bytes.reset();
  store.multivec_storage = std::move(tokens).value();
  store.muvera_encoder = std::move(encoder).value();
  store.distance_metric = Metric::InnerProduct;
  return {};
}
}  // namespace

// ---- open ----

StoreResult<VectorStore> VectorStore::open(const std::string& path) {
  // 1. Data file: opened (locked, validated, log tail cut) or created empty.
  const std::string data_path = kelv::compute_kelv_path(path);
  const bool exists = io::path_exists(data_path);
  if (!exists) KELVARA_TRY(check_directory_exists(path));
  auto file = exists ? kelv::KelvFile::open(path) : kelv::KelvFile::create(path, kelv::KelvCreateOptions{});
  if (!file.ok()) return Err(io_failure(file.error()));

  VectorStore store;
  store.storage.emplace(std::move(file).value());
  store.storage_path = path;
  kelv::KelvFile& kf = *store.storage;

  // 2-3. Snapshot and settings (the header, already overridden by the
  // stored configuration).
  auto loaded = kf.load_persisted_snapshot();
  if (!loaded.ok()) return Err(io_failure(loaded.error()));
  kelv::KelvSnapshot snapshot = std::move(loaded).value();
  const kelv::KelvHeader& header = kf.header();
  store.distance_metric = header.metric;
  store.hnsw_m = or_default(header.hnsw_m, DEFAULT_HNSW_M);
  store.hnsw_ef_construction = or_default(header.hnsw_ef_construction, DEFAULT_EF_CONSTRUCTION);
  store.hnsw_ef_search = or_default(header.hnsw_ef_search, DEFAULT_EF_SEARCH);
  store.pending_quantization = kf.get_config(kelv::config_key::QUANTIZATION) == std::optional<std::uint64_t>(1);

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
  store.log_set_aside = kf.wal().open_report().set_aside;
  auto replayed_ids = store.replay_log();
  if (!replayed_ids) return Err(std::move(replayed_ids).error());

  // 6. Graph: the saved directory when it is provably this state's graph,
  // else rebuilt from the records.
  const std::uint64_t stored_generation = kf.get_config(kelv::config_key::SEGMENTS_GENERATION).value_or(0);
  auto graph = restore_graph(store.records, store.segment_config(store.records.dimensions()),
                             kelv::segments_dir_for(path), stored_generation, snapshot_slots);
  if (!graph) return Err(std::move(graph).error());
  store.set_graph(std::move(graph->segments));
  store.segments_generation_floor = graph->generation_floor;

  // 7. Text index: opened when its directory exists, then brought in line
  // with the records: the log's writes since the last flush may not have
  // reached its last commit.
  if (io::path_exists(kelv::text_index_dir_for(path))) {
    KELVARA_TRY(store.open_text_index(std::nullopt, *replayed_ids, /*at_open=*/true));
  }
  return store;
}

StoreResult<std::vector<std::string>> VectorStore::replay_log() {
  auto pending = storage->pending_wal_entries();
  if (!pending.ok()) return Err(io_failure(pending.error()));
  std::vector<std::string> touched;
  std::vector<RecordChange> one(1);
  for (const kelv::WalEntry& entry : pending.value()) {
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
      continue;
    }
    touched.push_back(change.id);
    (void)apply(one);
  }
  return touched;
}

StoreResult<VectorStore> VectorStore::open_with_options(const std::string& path, const VectorStoreOptions& options) {
  // Refused before anything on disk is touched.
  KELVARA_TRY(check_hnsw_settings(options.m, options.ef_construction, options.ef_search));
  auto configured = options.build();
  if (!configured) return Err(std::move(configured).error());

  if (io::path_exists(path) || io::path_exists(kelv::compute_kelv_path(path))) {
    // An existing database keeps its stored settings.
    auto opened = open(path);
    if (!opened) return Err(std::move(opened).error());
    VectorStore store = std::move(opened).value();
    if (store.dimensions() == 0 && options.dimensions != 0) {
      auto put = store.storage->put_config(kelv::config_key::DIMENSIONS, options.dimensions);
      if (!put.ok()) return Err(Error(ErrorKind::Dimension, put.error().message()));
      store.records.set_dimensions(static_cast<std::uint32_t>(options.dimensions));
    }
    if (options.ef_search) store.set_ef_search(*options.ef_search);
    return store;
  }

  // A new database: its file holds the settings from the first instant, so a
  // crash before the first flush reopens it with them.
  KELVARA_TRY(check_directory_exists(path));
  VectorStore store = std::move(configured).value();
  kelv::KelvCreateOptions create;
  create.dimensions = static_cast<std::uint32_t>(store.is_multi_vector() ? store.dimensions() : options.dimensions);
  create.metric = store.distance_metric;
  create.hnsw_m = static_cast<std::uint32_t>(store.hnsw_m);
  create.hnsw_ef_construction = static_cast<std::uint32_t>(store.hnsw_ef_construction);
  create.hnsw_ef_search = static_cast<std::uint32_t>(store.hnsw_ef_search);
  create.sq8 = store.pending_quantization;
  if (store.muvera_encoder.has_value()) create.muvera = persisted_config(*store.muvera_encoder);
  auto file = kelv::KelvFile::create(path, create);
  if (!file.ok()) return Err(io_failure(file.error()));
  store.storage.emplace(std::move(file).value());
  store.storage_path = path;
  if (options.text_search_config) {
    KELVARA_TRY(store.open_text_index(options.text_search_config, {}, /*at_open=*/true));
  }
  return store;
}

StoreResult<VectorStore> VectorStore::open_with_dimensions(const std::string& path, std::uint64_t dimensions) {
  auto opened = open(path);
  if (!opened) return Err(std::move(opened).error());
  VectorStore store = std::move(opened).value();
  if (store.dimensions() == 0) {
    auto put = store.storage->put_config(kelv::config_key::DIMENSIONS, dimensions);
    if (!put.ok()) return Err(Error(ErrorKind::Dimension, put.error().message()));
    store.records.set_dimensions(static_cast<std::uint32_t>(dimensions));
  }
  return store;
}

StoreResult<VectorStore> VectorStoreOptions::open(const std::string& path) const {
  return VectorStore::open_with_options(path, *this);
}

StoreResult<void> VectorStore::persist(const std::string& path) {
  if (storage.has_value()) return Err(Error("Store already has persistence enabled"));
  KELVARA_TRY(check_hnsw_settings(hnsw_m, hnsw_ef_construction, hnsw_ef_search));
  if (!io::path_exists(kelv::compute_kelv_path(path))) KELVARA_TRY(check_directory_exists(path));
  auto file = [&]() -> io::IoResult<kelv::KelvFile> {
    if (io::path_exists(kelv::compute_kelv_path(path))) return kelv::KelvFile::open(path);
    kelv::KelvCreateOptions create;
    create.dimensions = records.dimensions();
    create.metric = distance_metric;
    create.hnsw_m = static_cast<std::uint32_t>(hnsw_m);
    create.hnsw_ef_construction = static_cast<std::uint32_t>(hnsw_ef_construction);
    create.hnsw_ef_search = static_cast<std::uint32_t>(hnsw_ef_search);
    create.sq8 = pending_quantization;
    if (muvera_encoder.has_value()) create.muvera = persisted_config(*muvera_encoder);
    return kelv::KelvFile::create(path, create);
  }();
  if (!file.ok()) return Err(io_failure(file.error()));
  auto params = file->set_hnsw_params(static_cast<std::uint32_t>(hnsw_m),
                                      static_cast<std::uint32_t>(hnsw_ef_construction),
                                      static_cast<std::uint32_t>(hnsw_ef_search));
  if (!params.ok()) return Err(Error(params.error().message()));
  file->set_metric(distance_metric);
  if (pending_quantization) file->put_quantization_mode();
  if (auto g = saved_directory_generation(kelv::segments_dir_for(path)))
    segments_generation_floor = std::max(segments_generation_floor, *g);
  if (auto g = file->get_config(kelv::config_key::SEGMENTS_GENERATION))
    segments_generation_floor = std::max(segments_generation_floor, *g);
  log_set_aside = file->wal().open_report().set_aside;
  storage.emplace(std::move(file).value());
  storage_path = path;
  // A text index already in the directory is found as any open finds it.
  if (!text_index.has_value() && io::path_exists(kelv::text_index_dir_for(path))) {
    std::vector<std::string> live;
    records.for_each_live([&](std::uint32_t, const Record& r) { live.push_back(r.id); });
    KELVARA_TRY(open_text_index(std::nullopt, live, /*at_open=*/true));
  }
  return {};
}

// ---- flush ----

StoreResult<void> VectorStore::flush() {
  if (storage.has_value()) {
    // 1. Header settings and everything that can fail before a file is
    // touched.
    KELVARA_TRY(check_hnsw_settings(hnsw_m, hnsw_ef_construction, hnsw_ef_search));

    // The text index commits before the log is emptied: until the
    // checkpoint the log still holds every write whose text this commit
    // makes durable, and an open replays it.
    if (text_index.has_value()) {
      if (text_index_stale) KELVARA_TRY(resync_text_index());
      KELVARA_TRY(text_index->commit());
    }

    // Nothing changed since the last checkpoint: the files would come out
    // identical, so none is written (unless the log needs the checkpoint's
    // reset after a failed write).
    const CheckpointStamp stamp = checkpoint_stamp(*this);
    if (last_checkpoint == stamp && !storage->wal().needs_repair()) return {};

    if (records.dimensions() != 0) storage->set_dimensions(records.dimensions());
    auto params = storage->set_hnsw_params(static_cast<std::uint32_t>(hnsw_m),
                                           static_cast<std::uint32_t>(hnsw_ef_construction),
                                           static_cast<std::uint32_t>(hnsw_ef_search));
    if (!params.ok()) return Err(Error(params.error().message()));
    storage->set_metric(distance_metric);
    if (pending_quantization) storage->put_quantization_mode();
    auto index_bytes = metadata_index.to_bytes();
    if (!index_bytes) return Err(std::move(index_bytes).error());

    // 2. The segment directory, saved and synced before the checkpoint that
    // records its generation (0: no graph to reuse).
    std::uint64_t generation = 0;
    if (segments.has_value() && storage_path.has_value()) {
      if (segments->generation() < segments_generation_floor) segments->set_generation(segments_generation_floor);
      auto saved = segments->save(kelv::segments_dir_for(storage_path->string()));
      if (!saved.ok()) return Err(Error::context("Failed to save segments", graph_failure(saved.error())));
      generation = segments->generation();
      segments_generation_floor = generation;
    }
    auto recorded = storage->put_config(kelv::config_key::SEGMENTS_GENERATION, generation);
    if (!recorded.ok()) return Err(io_failure(recorded.error()));

    // 3. The checkpoint: every slot, in slot order.
    kelv::CheckpointData data;
    data.slot_count = records.slots().size();
    data.deleted = &records.deleted();
    data.record_at = [this](std::uint32_t slot) -> std::optional<kelv::SlotRecord> {
      const auto& held = records.slots()[slot];
      if (!held) return std::nullopt;
      return kelv::SlotRecord{held->id, held->vector, held->metadata ? &*held->metadata : nullptr};
    };
    data.dead_vector_at = [this](std::uint32_t slot) { return records.vectors().row(slot); };
    kelv::CheckpointOptions options;
    options.metadata_index_bytes = std::move(index_bytes).value();
    last_checkpoint.reset();
    if (muvera_encoder.has_value() && multivec_storage.has_value()) {
      // Entries for every slot, so the file's tokens line up with its records.
      KELVARA_TRY(multivec_storage->pad_to(records.slots().size()));
      options.multivec_bytes = multivec_storage->vectors_to_bytes();
      options.multivec_offsets = multivec_storage->offsets_to_bytes();
      options.multivec_config = persisted_config(*muvera_encoder);
      if (multivec_section_limit) options.multivec_section_limit = *multivec_section_limit;
    }
    auto written = storage->checkpoint_from_snapshot(data, options);
    if (!written.ok()) return Err(io_failure(written.error()));
    last_checkpoint = checkpoint_stamp(*this);
    return {};
  }
  if (segments.has_value() && storage_path.has_value()) {
    auto saved = segments->save(kelv::segments_dir_for(storage_path->string()));
    if (!saved.ok()) return Err(Error::context("Failed to save segments", graph_failure(saved.error())));
  }
  // Text written since the last flush becomes searchable.
  if (text_index.has_value()) {
    if (text_index_stale) KELVARA_TRY(resync_text_index());
    KELVARA_TRY(text_index->commit());
  }
  return {};
}

StoreResult<void> VectorStore::commit_text() {
  if (!text_index.has_value()) return {};
  return text_index->commit();
}

}  // namespace kelvara::vector::store
