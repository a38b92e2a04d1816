// VectorStore: the object behind every database and named collection. It
// owns the record table, the graph segments, the metadata index and the
// graph settings with which every segment is built, and writes records into
// all three together.
//
// Every write goes through one pipeline (commit.cc): its whole input is
// validated (lengths, finite values, metadata that serialises, ids and
// sizes the log can hold, room in every table), then its log entries are
// encoded and appended as one group, synced once, and only then applied to
// the record table, the metadata index, the token storage and the text
// queue. A write that fails before the sync changes nothing in memory or in
// what a reopen sees; a write that returns is durable and visible at once.
// The graph and the text index are derived from the records: a failure to
// update them after the commit never undoes the record (the graph is
// rebuilt or dropped, the text index resynced at the next flush). Opening
// replays the log through the same apply step.
//
// Thread safety: the store owns its concurrency (concurrency.h says which
// calls run side by side and what a search sees). A caller that shares a
// store between threads enters every call through read_access(),
// write_access(), maintenance_access() (flush, compact) or
// exclusive_access(); a store used by one thread at a time may be called
// directly.
//
// Invariants:
//  1. Every live record is in the metadata index under its slot, and the
//     index holds no other slot.
//  2. When `segments` is present, every live record's vector is in it,
//     carrying its slot (tombstoned records' nodes stay until a rebuild).
//  3. Every segment is built with segment_config(records.dimensions()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "store/layers.h"
#include "kelv/kelv_file.h"
#include "storage/disk_database.h"
#include "text/fusion.h"
#include "types/bitmap.h"
#include "text/text_index.h"
#include "types/error.h"
#include "types/metric.h"
#include "vector/hnsw/segment.h"
#include "vector/hnsw/segment_manager.h"
#include "vector/metadata/metadata_index.h"
#include "store/concurrency.h"
#include "store/exact_scan.h"
#include "vector/muvera/encoder.h"
#include "vector/muvera/pooling.h"
#include "vector/muvera/storage.h"
#include "vector/muvera/tokens.h"
#include "store/record_store.h"
#include "store/search_plan.h"
#include "store/types.h"

namespace kelvara::store {

inline constexpr std::size_t DEFAULT_HNSW_M = 16;
inline constexpr std::size_t DEFAULT_EF_CONSTRUCTION = 100;
inline constexpr std::size_t DEFAULT_EF_SEARCH = 100;
inline constexpr std::size_t DEFAULT_MAX_TOKENS = 512;
// The dimension of a new database opened without one.
inline constexpr std::uint64_t DEFAULT_DIMENSIONS = 128;
// m, ef_construction and ef_search are stored in 16 bits.
inline constexpr std::uint64_t MAX_GRAPH_SETTING = 65535;
// The path of a database that lives in memory only.
inline constexpr std::string_view IN_MEMORY_PATH = ":memory:";
// More live records than this and no graph: searches build one first.
inline constexpr std::uint32_t LAZY_BUILD_THRESHOLD = 100;
inline constexpr std::string_view MSG_TEXT_NOT_ENABLED = "Text search not enabled. Call enable_text_search() first.";

class VectorStore;
class BatchProgress;  // store/search.h

// Refuses vector values no distance can use: NaN or an infinity anywhere
// ("{what} has a non-finite value (nan) at dimension {i}"), and under Cosine
// a vector of zero norm. `what` names the vector ("Vector for 'a'", "Query
// vector").
StoreResult<void> check_vector_values(std::string_view what, std::span<const float> vector, Metric metric);
// Refuses metadata holding a NaN or an infinity, which its JSON text cannot
// keep: "Metadata field '{path}' is not a finite number ...", the path as
// "a.b[2]".
StoreResult<void> check_metadata_values(const Json& metadata);

// The text a record carries for the text index: its metadata's "text" when
// that is a string, else none. The text index holds exactly this text of
// every live record.
const std::string* record_text(const Record& record);
// The refusal of text given with metadata that cannot hold it (not an
// object): "Text for '{id}' needs metadata that is an object, got {type}".
Error text_needs_object_metadata(std::string_view id, const Json& metadata);

// One record of a batch write, and of items().
struct StoreItem {
  std::string id;
  Vector vector;
  Json metadata;
  // Writes only: the record's text, stored in its metadata's "text" (which
  // must then be an object or null) and indexed from there (never set by
  // items()).
  std::optional<std::string> text = std::nullopt;
};

// One document of a multi-vector batch write.
struct DocumentItem {
  std::string id;
  std::vector<std::vector<float>> tokens;
  Json metadata;
};

// One change of the record table, as a write's validation prepares it and
// as the log's replay decodes it (see commit.cc). Put inserts or replaces a
// record in a new slot, or, `in_place`, replaces a live record's metadata
// keeping its slot, vector and graph node; Delete tombstones a live record.
struct RecordChange {
  enum class Kind : std::uint8_t { Put, Delete };
  Kind kind = Kind::Put;
  bool in_place = false;
  // Put, not in place: an update of a live record, refused ("not found")
  // when the record is gone by the time the write is applied; it keeps the
  // vector or the metadata the record holds then (`vector` and `metadata`
  // are what it held at validation, replaced by the group that applies
  // the write).
  bool is_update = false;
  bool keep_vector = false;
  bool keep_metadata = false;
  std::string id;
  std::vector<float> vector;      // Put (in place: the record's own, for the log)
  // Put: the vector read in place from the caller's rows instead of
  // `vector` (set_rows), valid for the write's call.
  std::span<const float> borrowed;
  std::optional<Json> metadata;   // Put: none for no metadata (as the empty object)
  // Put into a persistent store: the metadata as the log stores it, made by
  // the validation.
  std::string logged_metadata;
  // Put: text given with the record; the validation stores it in the
  // metadata's "text", which is where the text index takes it from.
  std::optional<std::string> text;
  std::optional<muvera::PooledTokens> tokens;     // Put: a multi-vector document's tokens
  // Put: its text (metadata "text") analyzed for the text index ahead of
  // the exclusive section that applies it.
  std::optional<text::AnalyzedText> analyzed_text;

  // The Put's vector: the borrowed row, or its own.
  std::span<const float> values() const { return borrowed.empty() ? std::span<const float>(vector) : borrowed; }
};

// What a committed write does to the graph, which follows the records.
enum class GraphUpdate : std::uint8_t {
  None,             // nothing (deletes and in-place updates)
  Insert,           // the new records go in with one call; a store without a graph gets one
  InsertIfPresent,  // as Insert, but a store without a graph stays without
  Rebuild,          // rebuilt over every live record
};

// The settings of a multi-vector store.
struct MultiVectorOptions {
  std::size_t token_dim = 0;
  muvera::MultiVectorConfig config;
};

struct VectorStoreOptions {
  std::uint64_t dimensions = 0;  // 0: the first vector fixes it
  std::optional<std::size_t> m;
  std::optional<std::size_t> ef_construction;
  std::optional<std::size_t> ef_search;
  bool quantization = false;  // SQ8
  std::optional<Metric> metric;
  // Present: the store starts with a text index of this configuration.
  std::optional<text::TextSearchConfig> text_search_config;
  // A multi-vector store: documents are token sets of this dimension,
  // indexed by their encoding (see multi_vector.cc).
  std::optional<MultiVectorOptions> multi_vector;

  VectorStoreOptions with_dimensions(std::uint64_t n) && {
    dimensions = n;
    return std::move(*this);
  }
  // Sets the metric from a user's name (Metric::parse).
  StoreResult<VectorStoreOptions> with_metric(std::string_view name) &&;

  // An in-memory store. The options are checked here, not at the first
  // write: the graph parameters (e.g. "ef_construction must be >= M"), SQ8
  // only with L2, and a dimension above 2^32 - 1 ("dimensions overflow u32").
  StoreResult<VectorStore> build() const;
  // A persistent store at `path`: VectorStore::open_with_options.
  StoreResult<VectorStore> open(const std::string& path) const;
};

// What a program asks for when it opens a database by path
// (VectorStore::open_database).
struct DatabaseOptions {
  // `store.dimensions` 0: not given (a new database gets DEFAULT_DIMENSIONS);
  // `store.metric` is set from metric_name.
  VectorStoreOptions store;
  // The metric as the caller named it: "l2", "euclidean", "cosine", "dot" or
  // "ip", in any case.
  std::optional<std::string> metric_name;
  // A multi-vector database with this encoder configuration (its token
  // dimension is the dimensions asked for).
  std::optional<muvera::MultiVectorConfig> multi_vector;
  // Graph settings of the older configuration form: used for a new data
  // file where `store` gives none.
  std::optional<std::size_t> config_m, config_ef_construction, config_ef_search;
  // Why that configuration cannot be read, refused where it is used.
  std::optional<std::string> config_error;

  std::uint64_t dimensions_or_default() const;
};

class VectorStore {
 public:
  VectorStore() = default;
  VectorStore(VectorStore&&) noexcept = default;
  VectorStore& operator=(VectorStore&&) noexcept = default;
  ~VectorStore();

  // ---- concurrency (concurrency.h, concurrency.cc) ----
  // What a read may need brought up to date first: a graph, for vector
  // searches once more than LAZY_BUILD_THRESHOLD records are live without
  // one. (Text and hybrid searches need nothing.)
  enum class ReadNeed : std::uint8_t { Graph };
  // A read's access: the state lock's shared side while it lives.
  class ReadAccess {
   public:
    explicit ReadAccess(const VectorStore& store) : lock_(store.sync_->state) {}

   private:
    std::shared_lock<RwLock> lock_;
  };
  // A write's access: the gate's shared side and the state lock's shared
  // side (for validation), which the write's commit gives back while it
  // waits for its group and takes again after.
  class WriteAccess {
   public:
    explicit WriteAccess(VectorStore& store);
    ~WriteAccess();
    WriteAccess(WriteAccess&&) noexcept;
    WriteAccess& operator=(WriteAccess&&) noexcept;
    struct Held;

   private:
    std::unique_ptr<Held> held_;
  };
  // An exclusive call's access: no write in flight, the pending records in
  // the graph, no read running.
  // What an exclusive access does with the records that wait for the
  // graph: indexes them first (what it then saves or rebuilds is the whole
  // store), or, when more than PENDING_MAX wait (a large write its caller
  // stopped), leaves them (closing: the indexer is stopped at once, the
  // graph saved as far as it is built, and the next open inserts the rest).
  enum class Pending : std::uint8_t { Index, Leave };
  class ExclusiveAccess {
   public:
    explicit ExclusiveAccess(VectorStore& store, Pending pending = Pending::Index);
    ~ExclusiveAccess();
    ExclusiveAccess(ExclusiveAccess&&) noexcept;
    ExclusiveAccess& operator=(ExclusiveAccess&&) noexcept;
    struct Held;

   private:
    std::unique_ptr<Held> held_;
  };
  // A checkpoint's or a compaction's access (flush, compact): no write in
  // flight (new writes wait at the gate), the pending records in the graph
  // and the indexer held off, and only the state lock's shared side, so
  // searches run beside the call. The call trades it for the exclusive side
  // only while it changes what searches read (publish()).
  class MaintenanceAccess {
   public:
    explicit MaintenanceAccess(VectorStore& store);
    // The indexer thread's access for an automatic checkpoint: none when
    // the store stops its indexer, or records wait for the graph, while
    // this waits for the claim or the gate.
    static std::optional<MaintenanceAccess> unless_stopped(VectorStore& store);
    ~MaintenanceAccess();
    MaintenanceAccess(MaintenanceAccess&&) noexcept;
    MaintenanceAccess& operator=(MaintenanceAccess&&) noexcept;
    struct Held;

   private:
    MaintenanceAccess(VectorStore& store, std::unique_lock<std::mutex> claim, std::unique_lock<RwLock> gate);
    std::unique_ptr<Held> held_;
  };
  // Each refuses a closed database ("Database is closed", kind Closed).
  // read_access(Graph) first builds the graph a vector search needs (under
  // exclusive access, once, however many readers ask).
  StoreResult<ReadAccess> read_access(std::optional<ReadNeed> need = std::nullopt) const;
  StoreResult<WriteAccess> write_access();
  StoreResult<ExclusiveAccess> exclusive_access(Pending pending = Pending::Index);
  StoreResult<MaintenanceAccess> maintenance_access();
  // Under exclusive access: every later access is refused.
  void mark_closed() { sync_->closed = true; }
  // Under any access.
  bool is_closed() const { return sync_->closed; }
  // Waits until the graph holds every record written so far (tests and
  // benchmarks; searches never need it). No access may be held.
  void wait_for_graph();
  // Records written but not yet in the graph; under any access.
  std::size_t pending_graph_records() const { return sync_->pending.size(); }

  // ---- persistence (persistence.cc) ----
  // Opens the database at `path` ("db" or "db.kelv"), creating an empty one
  // when no data file exists: the last checkpoint, then the log replayed
  // over it, then the saved graph when it is provably current, else a
  // rebuilt one.
  static StoreResult<VectorStore> open(const std::string& path);
  // As open() for an existing database (only `dimensions`, when the store
  // has none yet, and `ef_search` apply); else creates one with the options,
  // which the data file holds from its creation on. m, ef_construction and
  // ef_search outside 1 to 65535 are refused before anything is touched.
  static StoreResult<VectorStore> open_with_options(const std::string& path, const VectorStoreOptions& options);
  // The database a program opens by `path`: IN_MEMORY_PATH gives an
  // in-memory store; an existing data file opens as stored, after checking
  // that it can be what was asked (same dimension, metric and kind, else
  // "... conflicts with the existing database's ..."); otherwise a new data
  // file is created with every setting asked for. The settings are checked
  // before anything on disk is touched; refusals are of kind InvalidValue.
  // A path that exists but is neither a directory nor a data file is
  // refused.
  static StoreResult<VectorStore> open_database(const std::string& path, DatabaseOptions options);
  // Refuses m, ef_construction or ef_search outside 1 to MAX_GRAPH_SETTING
  // ("{name} must be between 1 and 65535, got {n}", kind InvalidValue): the
  // one check of that range. A store's own settings (`stored`) may be 0,
  // as files written before 0 was refused hold: only the data file's
  // width binds them.
  static StoreResult<void> check_graph_settings(std::optional<std::size_t> m,
                                                std::optional<std::size_t> ef_construction,
                                                std::optional<std::size_t> ef_search, bool stored = false);
  // ---- named collections (collections.cc) ----
  // Collection `name` (a name the caller checked: letters, digits and "_"
  // only) of the database at `parent`: its path; its store, opened or
  // created (with `dimensions` when not 0, as open_with_dimensions); the
  // names of those on disk, sorted; and its removal from disk ("Collection
  // '{}' not found" when it has no data file).
  static std::string collection_path(const std::string& parent, std::string_view name);
  static StoreResult<VectorStore> open_collection(const std::string& parent, std::string_view name,
                                                  std::uint64_t dimensions);
  static StoreResult<std::vector<std::string>> list_collections(const std::string& parent);
  static StoreResult<void> delete_collection(const std::string& parent, std::string_view name);
  // As open(); a store without a dimension yet takes `dimensions`.
  static StoreResult<VectorStore> open_with_dimensions(const std::string& path, std::uint64_t dimensions);
  // Attaches a data file to an in-memory store (opened when it exists, else
  // created with the store's settings); the next flush writes the records.
  StoreResult<void> persist(const std::string& path);
  // Makes every change durable: the text index, the graph, a checkpoint of
  // the whole store and the log, in the durable order of
  // storage/disk_database.h. With nothing changed since the last checkpoint
  // only the text index commits. An in-memory store only commits its text
  // index. Under maintenance access searches run beside it: it takes the
  // state lock's exclusive side only for the text index's commit and for
  // publishing what the checkpoint changed. A checkpoint that appends to
  // the data file lets writes go on too while it writes its files
  // (concurrency.h): it holds what is written as the access found it, and
  // the log keeps what was written after.
  StoreResult<void> flush();
  // Releases the data file, its lock, the log and the text index without a
  // flush: the store becomes an empty in-memory one of its dimension.
  void discard();
  // flush(), then discard() whether or not the flush succeeded: what
  // closing a database does, ending in one state. A failed flush is
  // returned; what it could not write into the data file the log still
  // holds (every acknowledged write), and the next open replays it.
  StoreResult<void> close();
  bool is_persistent() const { return disk.has_value(); }
  // The damaged end of the log that the open moved aside, if any.
  const std::optional<kelv::WalSetAside>& set_aside_log() const { return log_set_aside; }
  // Why the open rebuilt the text index from the records, if it did.
  const std::optional<std::string>& rebuilt_text_index() const { return text_index_rebuilt; }
  // Why the open rebuilt the graph instead of reading its segment directory
  // (damaged, or of another history), if it did.
  const std::optional<std::string>& rebuilt_graph() const { return graph_rebuilt; }

  // ---- settings ----
  // The configuration of every segment of this store for dimension d.
  hnsw::SegmentConfig segment_config(std::uint64_t d) const;
  std::uint32_t dimensions() const { return records.dimensions(); }
  Metric metric() const { return distance_metric; }
  std::size_t ef_search() const { return hnsw_ef_search; }
  // Above MAX_GRAPH_SETTING is refused, as check_graph_settings refuses it.
  StoreResult<void> set_ef_search(std::size_t n);
  // No graph and more than LAZY_BUILD_THRESHOLD live records.
  bool needs_index_rebuild() const;
  StoreResult<void> ensure_index_ready();

  // ---- writes ----
  // Inserts or replaces one record; gives its new slot. The first write into
  // a store without a graph creates one; when live records exist already it
  // is built over all of them.
  StoreResult<std::uint32_t> set(std::string id, Vector vector, Json metadata);
  // Inserts or replaces many records; gives the slots of the replacements
  // (ids live when the batch starts) in batch order, then those of the new
  // records in batch order. Every item is checked before anything changes.
  // A store without a graph gets one parallel build over all live records.
  // Items with text need a text index ("Text search not enabled. ...") and
  // queue their text; the batch is one log group with one sync.
  StoreResult<std::vector<std::uint32_t>> set_batch(std::vector<StoreItem> items);
  // set_batch of ids[i] with row i of `rows` (ids.size() rows of `dims`
  // floats, row-major) and metadata[i] (no metadata past its end). The
  // rows are read in place, never copied per record: the caller keeps them
  // alive and unchanged for the call.
  StoreResult<std::vector<std::uint32_t>> set_rows(std::vector<std::string> ids, std::span<const float> rows,
                                                   std::size_t dims, std::vector<Json> metadata);
  // The live records with metadata that `filter` selects (as a filtered
  // search selects them): counted, or deleted as by delete_batch.
  std::size_t count_by_filter(const MetadataFilter& filter) const;
  StoreResult<std::size_t> delete_by_filter(const MetadataFilter& filter);
  // Tombstones the live ones among `ids` (one log group, one sync) and
  // removes their text; gives how many.
  StoreResult<std::size_t> delete_batch(std::span<const std::string> ids);
  // Replaces the graph by one built in parallel over the live records; with
  // none live, keeps the graph. On failure the old graph stays.
  StoreResult<void> rebuild_index();
  // Freezes the mutable segment and merges the frozen ones; gives the number
  // of vectors merged (0 without a merge or without a graph).
  StoreResult<std::size_t> optimize();

  // ---- compaction, merging, in-place updates (compaction.cc) ----
  // Drops every tombstoned slot and renumbers the live records densely in
  // slot order, with a new graph and metadata index; gives the number of
  // tombstones removed (0: nothing changes). The graph is repaired (the
  // deleted nodes' neighbours reconnected; built anew only for SQ8 or when
  // the largest segment loses half its nodes). The new graph and index are
  // built before anything is swapped, so a failure ("Segment rebuild failed:
  // {}") leaves the store as it was. With no live record left the graph is
  // dropped. A persistent store is then flushed. Under maintenance access
  // searches run beside it, and writes too while it builds: the access is
  // held for a snapshot and for the catch-up with the writes made since,
  // and given back between them (concurrency.h); the new record table,
  // graph, index and token storage are made aside and swapped in under one
  // short exclusive section.
  StoreResult<std::size_t> compact();
  // Copies the live records of `other` whose ids are not live here (those
  // are skipped, not counted), rebuilds the graph over all live records, and
  // logs the copies with one sync; gives the number copied. Fails with
  // "Dimension mismatch: self={}, other={}" and for the store itself.
  StoreResult<std::size_t> merge_from(const VectorStore& other);
  // Replaces a live record's metadata in place (same slot, vector and graph
  // node) and logs the record with its new metadata, synced.
  StoreResult<void> update_metadata(std::string_view id, Json metadata);
  // With a vector: rewrites the record through set(), keeping its metadata
  // unless new metadata is given; with metadata alone: update_metadata.
  // "Vector with ID '{}' not found" for an id that is not live.
  StoreResult<void> update(std::string_view id, std::optional<Vector> vector, std::optional<Json> metadata);

  // ---- multi-vector documents (multi_vector.cc) ----
  // An in-memory multi-vector store for tokens of `token_dim` floats; its
  // records hold the encodings, compared by inner product.
  static StoreResult<VectorStore> multi_vector(std::size_t token_dim, const muvera::MultiVectorConfig& config);
  bool is_multi_vector() const { return muvera_encoder.has_value(); }
  // The dimension of a document's token vectors; 0 for a single-vector store.
  std::size_t token_dimension() const { return muvera_encoder ? muvera_encoder->token_dimension() : 0; }
  // Inserts or replaces a document given as token vectors: checked, pooled
  // when the store pools, encoded, written as a record (logged with its
  // pooled tokens) and its tokens stored under the record's slot.
  StoreResult<void> store_multi(std::string id, const std::vector<std::vector<float>>& tokens, Json metadata);
  StoreResult<void> store_multi_internal(muvera::TokenList tokens, std::string id, Json metadata);
  // Many documents as one write (one log group, one sync), in list order:
  // all stored, or none when any is refused (the first refusal's error).
  StoreResult<void> store_multi_batch(std::vector<DocumentItem> documents);
  // A multi-vector query: the graph searched with the query's encoding,
  // then (unless options.rerank is Off) k x factor candidates rescored by
  // MaxSim over their stored tokens. Filters and max_distance are refused.
  StoreResult<std::vector<SearchResult>> search_multi(muvera::TokenList tokens, std::size_t k,
                                                      const SearchOptions& options) const;
  StoreResult<std::vector<SearchResult>> search_multi(const std::vector<std::vector<float>>& tokens, std::size_t k,
                                                      const SearchOptions& options) const;

  // ---- reads ----
  // Copies of a live record's vector and metadata (the empty object when it
  // has none).
  std::optional<std::pair<std::vector<float>, Json>> get(std::string_view id) const;
  std::vector<std::string> ids() const;
  // Live records in slot order; metadata null when a record has none. Once
  // the calling thread's Interrupt is requested the list stops short: the
  // caller tests it and discards the list.
  std::vector<StoreItem> items() const;
  bool contains(std::string_view id) const { return records.get(id) != nullptr; }
  std::size_t len() const { return records.len(); }
  bool is_empty() const { return records.is_empty(); }

  // ---- search (search.cc, batch_search.cc) ----
  // Read-only; any number may run at once under the caller's shared lock.
  // Results ascend by distance (reranked multi-vector results: MaxSim
  // score, best first).
  //
  // The one search entry: a multi-vector store searches request.tokens
  // (search_multi); a single-vector store request.query: effective beam
  // width, filtered or unfiltered search with the exact-scan fallbacks, then
  // the distance limit (d <= max_distance; NaN on either side drops the
  // result). k and ef are bounded first (bound_request).
  StoreResult<std::vector<SearchResult>> search(const SearchRequest& request) const;
  // search(), its results appended to `hits` (which the caller may reuse
  // from call to call): the form the binding turns into Python objects.
  StoreResult<void> search_into(const SearchRequest& request, SearchHits& hits) const;
  // The checks of a search request's own arguments, made once at the entry
  // of search() and search_batch(): k at least 1, a given ef at least k, a
  // given max_distance neither negative nor NaN.
  static StoreResult<void> check_request(const SearchRequest& request);
  // One outcome per query, in query order, each what search() gives for it
  // with `request`'s k, filter, ef and max_distance (its query is not used);
  // the filter's bitmap is evaluated once and the queries run on the global
  // worker pool. Never fails as a whole: a failing query (an exception
  // inside its task included) only fills its own entry. Once the calling
  // thread's Interrupt is requested, the queries not yet started give
  // "Interrupted".
  std::vector<StoreResult<std::vector<SearchResult>>> search_batch(std::span<const Vector> queries,
                                                                   const SearchRequest& request) const;
  // search_batch over views of the queries (each valid for the call), each
  // query's results in the compact form, made on the worker that ran it.
  std::vector<StoreResult<SearchHits>> search_batch_hits(std::span<const std::span<const float>> queries,
                                                         const SearchRequest& request) const;
  // The same outcomes written into `out` (one entry per query) while
  // `progress` (made for queries.size() queries) announces each chunk as it
  // completes; every chunk is announced by the time the call returns. A
  // cancelled progress stops the batch as the Interrupt does.
  void search_batch_hits(std::span<const std::span<const float>> queries, const SearchRequest& request,
                         std::span<StoreResult<SearchHits>> out, BatchProgress& progress) const;
  // The graph alone at beam width ef (no filter, fallback or result
  // mapping), for timing it; false without a graph or when it fails.
  bool search_graph_only(std::span<const float> query, std::size_t k, std::size_t ef) const;
  // max(ef if given else hnsw_ef_search, k).
  std::size_t effective_ef(std::optional<std::size_t> ef, std::size_t k) const;

  // ---- end of search ----

  // ---- text and hybrid search (text_ops.cc) ----
  // Opens a text index holding the text every live record carries (on disk
  // in "text_index" under the database path, else in memory) unless one is
  // open already, which succeeds unchanged. Budget: the config's, else the
  // store's text_search_config's, else 50. On disk it is durable when this
  // returns (the index is built aside and renamed into place, and the data
  // file records "text_search" at the next checkpoint); a failure leaves
  // text search off, now and after a reopen.
  StoreResult<void> enable_text_search_with_config(std::optional<text::TextSearchConfig> config);
  StoreResult<void> enable_text_search() { return enable_text_search_with_config(std::nullopt); }
  bool has_text_search() const { return text_index.has_value(); }
  // Writes one record as set() does and, once it is committed, queues its
  // text (replacing the id's old text). Visible to text search after the
  // next flush.
  StoreResult<std::uint32_t> set_with_text(std::string id, Vector vector, std::string_view text, Json metadata);
  // update() that also sets the record's text: its metadata "text" (an
  // object's; "Cannot provide both 'text' parameter and 'metadata.text' -
  // use one or the other" when the new metadata has one) and, with text
  // search on, the text index. The record is rewritten to a new slot,
  // keeping its vector and metadata unless new ones are given.
  StoreResult<void> update_with_text(std::string_view id, std::optional<Vector> vector,
                                     std::optional<Json> metadata, std::string_view text);
  // set_batch() for a list of items of which some may carry text: text
  // search is turned on first when any does, once the items are checked. All
  // written or none; a refused list leaves text search as it was.
  StoreResult<std::vector<std::uint32_t>> set_items(std::vector<StoreItem> items);
  // Refuses, without writing, what a batch write of `items` would refuse
  // of the items themselves (lengths and values of the vectors, metadata
  // the log cannot hold): for a caller that changes the store before the
  // write (turning text search on).
  StoreResult<void> check_items(const std::vector<StoreItem>& items) const;
  // (id, BM25 score) pairs, best first, of the last committed text, for
  // live records only.
  StoreResult<std::vector<text::TextHit>> search_text(std::string_view query, std::size_t limit) const;
  // Vector and text rankings (2k candidates each, 4k with a filter) fused by
  // weighted reciprocal rank fusion; alpha 0.5 and rrf_k 60 by default.
  // Each entry carries the live record's metadata (the empty object for a
  // text hit without a live record).
  StoreResult<std::vector<std::tuple<std::string, float, Json>>> search_hybrid(
      std::span<const float> query, std::string_view query_text, std::size_t k, const MetadataFilter* filter,
      std::optional<float> alpha, std::optional<std::size_t> rrf_k) const;
  StoreResult<std::vector<std::pair<text::HybridResult, Json>>> search_hybrid_with_subscores(
      std::span<const float> query, std::string_view query_text, std::size_t k, const MetadataFilter* filter,
      std::optional<float> alpha, std::optional<std::size_t> rrf_k) const;
  // Open: brings the text index in line with the records after the log
  // replay and commits it: every id the log touched has its record's text
  // (metadata "text") indexed, or its text removed when it is not live, and
  // text of ids without a live record is removed.
  StoreResult<void> reconcile_text_index(const std::vector<std::string>& replayed_ids);
  // Opens the on-disk text index of an opened database and brings it in
  // line with the records: the one way every open route takes.
  // "replayed_ids" are the ids whose writes the open replayed from the log.
  // A damaged index, one that cannot be brought in line, or one missing or
  // emptied while records carry text, is rebuilt from the records' text.
  StoreResult<void> open_text_index(std::optional<text::TextSearchConfig> config,
                                    const std::vector<std::string>& replayed_ids);

 private:
  friend struct VectorStoreOptions;
  // The tests' view of the internals (declared by the tests only).
  friend struct VectorStoreInspector;
  friend struct VectorStoreTestHooks;
  // compact()'s steps (compaction.h).
  friend class Compaction;

  // Exchanges every field but the concurrency state with `other`'s (every
  // field added below is added there too).
  void swap_state(VectorStore& other) noexcept;

  // ---- fields ----
  // First, so that moving a store stops its indexer before anything else
  // moves.
  SyncHolder sync_;
  RecordStore records;
  // The graph; its full-precision segments borrow their vectors from
  // records.vectors() (set_graph), so every vector is held once.
  std::optional<hnsw::SegmentManager> segments;
  metadata::MetadataIndex metadata_index;
  // The database on disk (its files, the open data file and log, the saved
  // graph's generations); absent for an in-memory store.
  std::optional<storage::DiskDatabase> disk;
  // The full-text index; absent until text search is enabled. Its documents
  // are keyed by record id.
  std::optional<text::TextIndex> text_index;
  // The text settings the store was built with (the budget of a later
  // enable_text_search() without a configuration).
  std::optional<text::TextSearchConfig> text_search_config;
  // A committed write's text could not be queued: the next flush resyncs
  // the text index from the records first.
  bool text_index_stale = false;
  // Set when opening the text index found it damaged or missing and rebuilt
  // it from the records: why, naming its directory (the binding warns).
  std::optional<std::string> text_index_rebuilt;
  // Set when the open found the segment directory damaged or of another
  // history (storage::DiskDatabase::segments_set_aside) and rebuilt the
  // graph from the records: why, naming the directory (the binding warns).
  std::optional<std::string> graph_rebuilt;
  // The damaged end of the log that the open moved aside, if any (the
  // Python module warns about it).
  std::optional<kelv::WalSetAside> log_set_aside;
  // What the last complete checkpoint wrote; a flush finding the same state
  // writes no data file.
  struct CheckpointStamp {
    std::uint64_t records_version = 0;
    std::uint64_t wal_entries = 0;
    std::size_t m = 0, ef_construction = 0, ef_search = 0;
    Metric metric = Metric::L2;
    bool quantization = false;
    bool has_graph = false;
    std::size_t graph_len = 0;
    bool operator==(const CheckpointStamp&) const = default;
  };
  std::optional<CheckpointStamp> last_checkpoint;
  // The multi-vector state plugs in here.
  bool pending_quantization = false;
  std::size_t hnsw_m = DEFAULT_HNSW_M;
  std::size_t hnsw_ef_construction = DEFAULT_EF_CONSTRUCTION;
  std::size_t hnsw_ef_search = DEFAULT_EF_SEARCH;
  Metric distance_metric = Metric::L2;
  std::size_t max_tokens = DEFAULT_MAX_TOKENS;
  std::optional<std::size_t> segment_capacity;  // absent: 100000
  // Multi-vector stores only (both present or both absent): the encoder of
  // token sets, and the token sets by slot (entry i belongs to slot i).
  std::optional<muvera::MuveraEncoder> muvera_encoder;
  std::optional<muvera::MultiVecStorage> multivec_storage;
  // Largest MultiVectors section a flush writes (absent: just under 4 GiB);
  // lowered by tests to exercise the split.
  std::optional<std::uint64_t> multivec_section_limit;
  // Tests only: runs while a compaction builds aside, holding no lock
  // (VectorStoreTestHooks::during_compaction_build).
  std::function<void()> compaction_build_hook;
  // Tests only: runs while a checkpoint writes its files beside writes,
  // after its cut (VectorStoreTestHooks::during_checkpoint_files).
  std::function<void()> checkpoint_files_hook;

  // ---- search internals (search.cc, text_ops.cc) ----
  // Live bitmaps of recent filters (internally locked; null only in a
  // moved-from store).
  std::unique_ptr<FilterBitmapCache> filter_bitmaps = std::make_unique<FilterBitmapCache>();
  struct Bounded {
    std::size_t k;
    std::optional<std::size_t> ef;
  };
  // k and ef cut to the nodes the store holds (at least 1): the one place a
  // caller's k and ef are bounded.
  Bounded bound_request(std::size_t k, std::optional<std::size_t> ef) const;
  // Unfiltered (slot, distance) pairs at beam width ef, unchanged; dead
  // slots may remain in the pairs.
  StoreResult<std::vector<SlotDistance>> knn_search_ef(std::span<const float> query, std::size_t k,
                                                       std::size_t ef) const;
  // A single-vector search: its live (slot, distance) pairs, ascending,
  // within the distance limit; `bitmap`, when not null, is the evaluated
  // bitmap of `filter` on the metadata index (null: it is evaluated here).
  StoreResult<std::vector<SlotDistance>> search_slots(std::span<const float> query, std::size_t k,
                                                      const MetadataFilter* filter,
                                                      const std::optional<Bitmap>* bitmap,
                                                      std::optional<std::size_t> ef,
                                                      std::optional<float> max_distance) const;
  // A multi-vector request (request.tokens set), as search() answers it.
  StoreResult<std::vector<SearchResult>> search_tokens(const SearchRequest& request) const;
  // The batch searches: `query(i)` gives query i's view, `make(pairs)` its
  // outcome from the live pairs (run on the worker that searched).
  // Outcome i goes to out[i] (out.size() queries); `progress` (or null)
  // hears of each one.
  template <typename Outcome, typename Query, typename Make>
  void run_batch(std::span<StoreResult<Outcome>> out, Query&& query, const SearchRequest& request, Make&& make,
                 BatchProgress* progress) const;
  // The two rankings a hybrid search fuses.
  struct HybridCandidates {
    std::vector<text::RankedId> vector_list;
    std::vector<text::RankedId> text_list;
  };
  StoreResult<HybridCandidates> hybrid_candidates(std::span<const float> query, std::string_view query_text,
                                                  std::size_t k, const MetadataFilter* filter) const;
  // ---- open and flush internals (persistence.cc) ----
  // What a checkpoint of `store` would record.
  static CheckpointStamp checkpoint_stamp(const VectorStore& store);
  // The settings a new data file of this store starts with, at `dimensions`.
  kelv::KelvCreateOptions create_options(std::uint32_t dimensions) const;
  // The encoder and token storage of a multi-vector database, from the data
  // file's settings and its last checkpoint.
  static StoreResult<void> restore_multi_vector(const kelv::KelvFile& file, kelv::KelvSnapshot& snapshot,
                                                VectorStore& store);
  // ---- concurrency internals (concurrency.cc) ----
  // One writer's place in the group-commit queue.
  friend struct GroupWriter;
  // Logs, syncs and applies a group of queued writers (the caller leads it).
  void commit_group(std::span<GroupWriter* const> group);
  // What commit() did before writes ran side by side: log, sync, apply and
  // bring the graph up to date, all on the calling thread (exclusive calls).
  StoreResult<std::vector<std::uint32_t>> commit_alone(std::vector<RecordChange> changes, GraphUpdate graph);
  // Rechecks a validated writer against the state its group applies to,
  // and rebases what it took from the record it changes (an in-place
  // update's vector and tokens, an update's kept metadata) onto that
  // state: what is logged is what is applied.
  StoreResult<void> recheck(std::vector<RecordChange>& changes);
  // Starts the indexer thread when it is not running and tells it there is
  // work.
  void wake_indexer(std::uint64_t appended);
  void indexer_loop();
  // The indexer thread's graph updates until nothing is pending; false when
  // an exclusive call holds the graph.
  bool index_pending();
  // Keeps a failure of the indexer thread for the next call to report.
  void note_indexer_failure(Error error);
 public:
  // The automatic checkpoint a write asked for, run on the calling thread,
  // which holds no access (it waits for one): a write of more records than
  // the log's bound returns once its log is folded into the data file.
  void checkpoint_if_wanted();
  // The indexer thread's failure that no call has reported yet, taken.
  std::optional<Error> take_indexer_failure();
  // Once per failure of an automatic checkpoint: what failed, for the
  // caller to warn of (the writes stay durable in the log).
  std::optional<std::string> take_checkpoint_notice();
 private:
  // One graph update: the pending records (taken under the shared side)
  // inserted into a copy of the graph, swapped in under the exclusive side.
  // The caller holds sync_->indexing. False when nothing was pending or the
  // update failed (the records stay pending).
  bool index_round();
  // Waits until `target` pending records have been taken (or a round failed).
  void wait_for_indexed(std::uint64_t target);
  // A graph over every live record was installed: nothing is pending.
  void graph_holds_everything();
  // The calling thread holds write access to this store.
  bool in_write_access() const;
  // Asks the indexer thread for an automatic checkpoint (started when it is
  // not running).
  void request_checkpoint();
  // The automatic checkpoint under maintenance access (on the indexer
  // thread, or on the caller's when not `from_indexer`): a failure is kept
  // (take_checkpoint_notice) and retried after a growing pause.
  void run_automatic_checkpoint(bool from_indexer);
  // Starts the indexer thread unless it runs; with indexer_mutex held.
  void start_indexer_locked();
  // Gives back the calling thread's maintenance access to this store while
  // it lives (nothing when the thread holds none), and takes it again at its
  // end as maintenance_access() does: the gate, the indexing mutex (the
  // pending records indexed), the state lock's shared side. A compaction
  // builds aside inside one, so that writes, the indexer and checkpoints go
  // on meanwhile.
  class MaintenancePause {
   public:
    explicit MaintenancePause(VectorStore& store);
    ~MaintenancePause();
    MaintenancePause(const MaintenancePause&) = delete;
    MaintenancePause& operator=(const MaintenancePause&) = delete;
    // Whether an access was given back (other threads may now write).
    bool paused() const { return held_ != nullptr; }

   private:
    VectorStore& store_;
    MaintenanceAccess::Held* held_ = nullptr;
  };
  // The calling thread holds maintenance access to this store, with its
  // locks (not given back by a MaintenancePause).
  bool holds_maintenance_access() const;
  // Gives back the gate, the indexing mutex and the state lock of the
  // calling thread's maintenance access while a checkpoint writes its
  // files, keeping its checkpoint claim; close() (or the end) takes them
  // again in the lock order without indexing the records written meanwhile.
  // Nothing when the thread holds no such access.
  class CheckpointWindow {
   public:
    explicit CheckpointWindow(VectorStore& store);
    ~CheckpointWindow();
    CheckpointWindow(const CheckpointWindow&) = delete;
    CheckpointWindow& operator=(const CheckpointWindow&) = delete;
    void close();

   private:
    VectorStore& store_;
    MaintenanceAccess::Held* held_ = nullptr;
  };
  // The flush of a checkpoint that appends to the data file, under
  // maintenance access: the cut under the access, the files written beside
  // writes (CheckpointWindow), the log restarted and the bookkeeping under
  // the access again. `commit` is step 1.
  StoreResult<void> flush_beside_writes(const std::function<StoreResult<void>()>& commit);
  // Puts the settings a checkpoint records into the data file.
  StoreResult<void> put_file_settings(kelv::KelvFile& file) const;
  // The graph's part of them (parameters, metric, quantization), which
  // persist() also gives a file it opens.
  StoreResult<void> put_graph_settings(kelv::KelvFile& file) const;
  // Runs `change`, which alters what searches read, with the state lock's
  // exclusive side: under maintenance access the calling thread's shared
  // side is traded for it during the call; otherwise the caller already
  // keeps readers out (exclusive access, or one thread at a time).
  StoreResult<void> publish(const std::function<StoreResult<void>()>& change);
  // ---- the write pipeline (commit.cc) ----
  // Commits validated changes: room in every table checked, the changes
  // logged as one group with one sync (a persistent store), applied, then
  // the graph brought up to date as `graph` says. Gives the slot of each
  // Put, in order. A failure changes nothing.
  StoreResult<std::vector<std::uint32_t>> commit(std::vector<RecordChange> changes, GraphUpdate graph);
  // The record table, metadata index, token storage and text queue; gives
  // the slot of each Put, in order. Only validated changes come here (a
  // refusal is a broken invariant); replay at open applies through it too.
  std::vector<std::uint32_t> apply(std::vector<RecordChange>& changes);
  // Appends the entries of every list as one group and syncs it; on failure
  // the group is rolled back and nothing is logged. `interruptible`: the
  // calling thread's Interrupt may abandon the group between entries.
  StoreResult<void> log_changes(std::span<const std::vector<RecordChange>* const> lists, bool interruptible);
  // Refuses changes for which some table has no room.
  StoreResult<void> check_room(const std::vector<RecordChange>& changes) const;
  // Checks a record to be written at dimension `dims`: its vector (length,
  // finite values), then check_loggable.
  StoreResult<void> check_put(RecordChange& change, std::uint64_t dims) const;
  // check_put of every Put of a batch, at the store's dimension or, for a
  // store without one, the first Put's.
  StoreResult<void> check_batch(std::vector<RecordChange>& batch) const;
  // Checks that a change's metadata serialises and, for a persistent store,
  // that the log can hold its entry; fills its logged_metadata.
  StoreResult<void> check_loggable(RecordChange& change) const;
  // Brings the graph up to date with the Puts that landed in `slots`.
  void update_graph(std::span<const std::uint32_t> slots, GraphUpdate how);
  // Queues the text index's change for a committed record change: the
  // record's text now (record_text), or the removal of the text it had
  // (`had_text`: its record carried text before the change). A failure
  // leaves the text index to be resynced at the next flush.
  void queue_text(const RecordChange& change, bool had_text);
  // Replays the log's pending entries through apply(); gives the ids they
  // touched, in log order.
  StoreResult<std::vector<std::string>> replay_log();
  // A multi-vector document checked, pooled and encoded into a Put.
  StoreResult<RecordChange> prepare_document(muvera::TokenList tokens, std::string id, Json metadata) const;
  // Takes `slot` out of the metadata index by the metadata its record still
  // holds (a tombstoned record keeps it until compaction).
  void remove_from_metadata_index(std::uint32_t slot);
  // A manager built in parallel over every live record.
  StoreResult<hnsw::SegmentManager> build_over_live() const;
  // Installs `graph` (or none) with its vectors borrowed from the record
  // table; a graph that cannot borrow (a node past the table) is dropped:
  // searches scan exactly until the next write or lazy build makes one.
  void set_graph(std::optional<hnsw::SegmentManager> graph);
  // Validates one record (check_put at the store's dimension, or the
  // record's own for the first) and commits it; gives its slot.
  StoreResult<std::uint32_t> write_one(RecordChange change);
  // The batch write of set_batch and set_rows over Puts in batch order.
  StoreResult<std::vector<std::uint32_t>> write_batch(std::vector<RecordChange> batch);
  // Refuses a single-vector write into a multi-vector store.
  StoreResult<void> refuse_if_multi_vector() const;
  // Records in the data file (at the next checkpoint) that text search is
  // on, so an open that finds no index directory rebuilds it.
  void mark_text_search_on();
  // Brings the whole text index in line with the records (after a failure
  // to queue text).
  StoreResult<void> resync_text_index();

  // ---- bounded recovery and appended checkpoints (persistence.cc) ----
 public:
  // Called at the end of every write. Under write access it does nothing:
  // the group that found the log over its bound (LOG_CHECKPOINT_RECORDS
  // entries or LOG_CHECKPOINT_BYTES bytes) asked the indexer thread for a
  // checkpoint (request_checkpoint). A write made alone (an exclusive call,
  // a caller without access) checkpoints here when the log is over its
  // bound. The write it follows is durable in the log already: callers
  // ignore a failure, and the next checkpoint tries again.
  StoreResult<void> checkpoint_if_log_full();
  // The log holds more than the bound, past the cut of a checkpoint that is
  // writing its files.
  bool log_over_bound() const;
  // Set when the open found the log lost (missing, emptied or cut short
  // after a checkpoint: writes after it may be lost), or replayed more than
  // REPLAY_NOTICE_RECORDS records from it (a process that did not close the
  // database): what, naming the log (the binding warns).
  const std::optional<std::string>& replayed_log() const { return log_replayed; }
  // Lowers the bound (entries, bytes) so that tests reach it.
  void set_log_bound_for_testing(std::uint64_t records, std::uint64_t bytes) { log_bound = {records, bytes}; }

 private:
  std::optional<std::string> log_replayed;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> log_bound;
  // records.layout() when the data file was last read or written: while it
  // holds, the file's slots are a prefix of the table's and a checkpoint
  // appends only what changed.
  std::optional<std::uint64_t> file_layout;
};

// The pause before an automatic checkpoint that failed is tried again,
// doubled by each failure in a row up to the longest.
inline constexpr std::chrono::milliseconds CHECKPOINT_RETRY_MIN{1000};
inline constexpr std::chrono::milliseconds CHECKPOINT_RETRY_MAX{60000};
// The log bound of checkpoint_if_log_full(): about two seconds of graph work
// to replay on two cores.
inline constexpr std::uint64_t LOG_CHECKPOINT_RECORDS = 20000;
inline constexpr std::uint64_t LOG_CHECKPOINT_BYTES = std::uint64_t{64} << 20;
// Replaying more records than this at open is slow enough to say so.
inline constexpr std::uint64_t REPLAY_NOTICE_RECORDS = 50000;

}  // namespace kelvara::store
