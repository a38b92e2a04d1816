// KelvFile: the open handle on one database's data file. It holds the
// exclusive lock (a flock on the data file's descriptor), the decoded header,
// the in-memory settings map and, until the snapshot is loaded, the decoded
// manifest: the ids, locations and metadata texts it lists are handed to the
// snapshot, not kept for the handle's life. The log is a file of its own
// (kelv/wal.h); the storage module opens both.
// The file is read with positional reads: the vector region is read once,
// in order, by load_persisted_snapshot, into memory or (RowSource::Mapped)
// only hashed, its rows then read in place through a read-only map.
//
// The lock is never let go while the handle lives: a checkpoint writes the
// new file under "{data}.tmp", locks that file before renaming it into place
// (the lock follows the inode) and closes the old descriptor only after the
// rename. An opener checks that the file it locked is still the one at the
// path, so it never settles on a replaced file.
//
// Where a checkpoint stands in the database's durable order is the storage
// module's (storage/disk_database.h).
//
// Thread safety: one thread at a time (the store's write lock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/error.h"
#include "io/file.h"
#include "kelv/format.h"
#include "types/bitmap.h"
#include "types/error.h"
#include "types/history.h"
#include "types/metric.h"
#include "types/vector_rows.h"

namespace kelvara::kelv {

struct PersistedMuveraConfig {
  std::uint8_t repetitions = 0;
  std::uint8_t partition_bits = 0;
  std::uint64_t seed = 0;
  std::size_t token_dim = 0;
  std::optional<std::uint8_t> d_proj;
  std::optional<std::uint8_t> pool_factor;

  bool operator==(const PersistedMuveraConfig&) const = default;
};

// The settings of a new database, written at creation so that a crash before
// the first checkpoint reopens it with them.
struct KelvCreateOptions {
  std::uint32_t dimensions = 0;
  Metric metric = Metric::L2;
  std::uint32_t hnsw_m = 16;
  std::uint32_t hnsw_ef_construction = 100;
  std::uint32_t hnsw_ef_search = 100;
  bool sq8 = false;
  std::optional<PersistedMuveraConfig> muvera;
  // Written as "database_id_high"/"database_id_low" (none: the file has no
  // id until a later checkpoint records one).
  std::optional<DatabaseId> database_id;
};

// Where a loaded snapshot's rows live.
enum class RowSource : std::uint8_t {
  // Read into memory of the table's own.
  Memory,
  // Whole chunks of rows that lie back to back in the file, on a cache line,
  // stay there: the table borrows them from a read-only map (advised for
  // random reads) of the file made through a descriptor of its own, so the
  // map keeps no lock and outlives the handle, and a checkpoint that renames
  // a new file into place leaves it over the old one. The rest (a chunk
  // split between two checkpoints, the last partial chunk) is read into
  // memory. The checksum is still checked over every byte, through a small
  // buffer. A map that cannot be made leaves the rows to memory.
  Mapped,
};

// Everything the last checkpoint wrote, decoded. Unreadable pieces are left
// out; only a vector region that fails its checksum fails the load.
struct KelvSnapshot {
  // Row k is slot k's vector, read in one pass into one chunked table (or
  // borrowed from a map of the file, RowSource::Mapped); a
  // slot in `missing_vectors` stored no whole vector of `dimensions` floats
  // and holds a zero row.
  VectorRows vectors;
  Bitmap missing_vectors;
  // The (id, slot) pairs as the file lists them: one per slot in every file
  // a checkpoint wrote; a damaged file may list several per slot or per id.
  std::vector<std::pair<std::string, std::uint32_t>> id_to_slot;
  std::vector<std::uint32_t> deleted;  // ascending, each < vectors.size()
  // The metadata of the slots whose last text parsed, ascending by slot,
  // one entry per slot. The text "{}" (no metadata) of the first manifest
  // is left out; a later manifest's stays, as the empty object, since it
  // replaces an earlier text.
  std::vector<std::pair<std::uint32_t, nlohmann::json>> metadata;
  std::uint32_t dimensions = 0;
  std::optional<std::vector<std::uint8_t>> metadata_index_bytes;
  std::optional<std::vector<std::uint8_t>> multivec_bytes;
  std::optional<std::vector<std::uint8_t>> multivec_offsets;
  std::optional<PersistedMuveraConfig> multivec_config;
  // A MultiVectors section lies outside the file: the token data is damaged.
  bool multivec_incomplete = false;

  std::size_t slot_count() const { return vectors.size(); }
  // Slot k's metadata, or null when the list has none.
  const nlohmann::json* metadata_of(std::uint32_t k) const {
    const auto it = std::lower_bound(metadata.begin(), metadata.end(), k,
                                     [](const auto& entry, std::uint32_t slot) { return entry.first < slot; });
    return it != metadata.end() && it->first == k ? &it->second : nullptr;
  }
  // Slot k's vector, or none when it stored none.
  std::optional<std::span<const float>> vector(std::size_t k) const {
    if (k >= vectors.size() || missing_vectors.contains(static_cast<std::uint32_t>(k))) return std::nullopt;
    return vectors.row(k);
  }
};

// One slot's record as the checkpoint writes it.
struct SlotRecord {
  std::string_view id;
  std::span<const float> vector;              // exactly `dimensions` floats
  const nlohmann::json* metadata = nullptr;   // none: no metadata
};

// The store's state handed to a checkpoint. The callbacks are called once
// per slot, in slot order, on the checkpointing thread. The ids and metadata
// they give must stay valid until the next call, the vectors until the
// checkpoint returns (rows that lie next to each other in memory are written
// as one piece).
struct CheckpointData {
  std::uint64_t slot_count = 0;
  // The record of a slot, or none when the slot holds no record.
  std::function<std::optional<SlotRecord>(std::uint32_t slot)> record_at;
  // The vector a slot keeps although it holds no live record (a tombstoned
  // record's, which the graph still routes through until compaction), or an
  // empty span; none: such slots are zeros.
  std::function<std::span<const float>(std::uint32_t slot)> dead_vector_at;
  const Bitmap* deleted = nullptr;  // tombstoned slots; null: none
  // Live records in all slots (an appended checkpoint does not visit the
  // slots the file holds).
  std::uint64_t live_count = 0;
  // The caller's slots below the file's slot count are the ones the file
  // holds (same ids and vectors): the checkpoint may append.
  bool keeps_file_slots = false;
  // Slots whose metadata was replaced in place since the last checkpoint;
  // null: none.
  const Bitmap* rewritten_metadata = nullptr;
};

struct CheckpointOptions {
  std::optional<std::vector<std::uint8_t>> metadata_index_bytes;
  std::optional<std::vector<std::uint8_t>> multivec_bytes;
  std::optional<std::vector<std::uint8_t>> multivec_offsets;
  std::optional<PersistedMuveraConfig> multivec_config;
  // The token floats are written as MultiVectors sections of at most this
  // many bytes each, cut at token boundaries (multivec_config's token_dim),
  // and read back in order.
  std::uint64_t multivec_section_limit = 0xFFFFFFFFull;
};

// The store's error for a failure of the data file or the log (see
// io::to_store_error).
using io::to_store_error;

// A JSON text of at most this nesting depth is parsed; deeper is refused.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;
// nlohmann parse of `bytes` with the depth limit; none when it does not
// parse (trailing white space is fine).
std::optional<nlohmann::json> parse_json_bounded(std::span<const std::uint8_t> bytes);

class KelvFile {
 public:
  KelvFile(KelvFile&&) noexcept = default;
  KelvFile& operator=(KelvFile&&) noexcept = default;
  // Removes a staged checkpoint that was never published.
  ~KelvFile();
  KelvFile(const KelvFile&) = delete;
  KelvFile& operator=(const KelvFile&) = delete;

  // A new data file at `data_path`, locked. Refuses when the data file
  // exists. The file appears at its path complete and synced (its directory
  // too), or not at all.
  static io::IoResult<KelvFile> create(std::string_view data_path, const KelvCreateOptions& options);
  // An existing data file: lock, validate footer, header and manifest. Every
  // failure leaves no lock behind.
  static io::IoResult<KelvFile> open(std::string_view data_path);

  const std::string& path() const { return path_; }  // the data file
  const KelvHeader& header() const { return header_; }
  const std::map<std::string, std::uint64_t, std::less<>>& config() const { return config_; }
  // The manifest as decoded at open, until load_persisted_snapshot takes
  // its records; after that and after a checkpoint only its configuration.
  const KelvManifest& manifest() const { return manifest_; }

  // Reads the vector region in one pass and checks it against
  // "vectors_checksum" when the manifest has one (MSG_VECTORS_CHECKSUM);
  // `rows` says where the snapshot's rows live.
  // The manifest's ids, metadata texts and locations move into the snapshot
  // or are dropped: the handle keeps only the configuration, so a second
  // call finds no records.
  io::IoResult<KelvSnapshot> load_persisted_snapshot(RowSource rows = RowSource::Memory);

  // ---- settings (memory only; the next checkpoint writes them) ----
  std::optional<std::uint64_t> get_config(std::string_view key) const;
  // Stores the value; for "dimensions" a value above 2^32 - 1 then fails
  // with "dimensions overflow u32", else it becomes the header's dimensions.
  io::IoResult<void> put_config(std::string_view key, std::uint64_t value);
  void put_quantization_mode();
  // The database id the configuration holds (both halves), or none.
  std::optional<DatabaseId> database_id() const;
  void put_database_id(const DatabaseId& id);
  // "checkpoint_generation" (absent: 0).
  std::uint64_t checkpoint_generation() const { return get_config(config_key::CHECKPOINT_GENERATION).value_or(0); }
  void set_dimensions(std::uint32_t d) { header_.dimensions = d; }
  // Each above 65535 is refused ("{name} {} exceeds maximum 65535").
  io::IoResult<void> set_hnsw_params(std::uint32_t m, std::uint32_t ef_construction, std::uint32_t ef_search);
  void set_metric(Metric m) { header_.metric = m; }

  // Writes a checkpoint of `data`. Appended (can_append): the slots past
  // the file's, and the metadata replaced in place, then a manifest, synced,
  // then the footer, synced; the previous footer stays valid until the new
  // one is durable. Otherwise a whole new data file under a temporary name,
  // synced, renamed into place; returns once the directory is synced.
  io::IoResult<void> write_checkpoint(const CheckpointData& data, const CheckpointOptions& options);
  // Whether a checkpoint of `data` appends: the caller keeps the file's
  // slots, the file's manifests were read whole and number fewer than
  // MAX_MANIFEST_CHAIN, and it holds no token data.
  bool can_append(const CheckpointData& data) const;
  // Whether write_checkpoint(data, options) appends (else it writes the
  // file whole).
  bool appends(const CheckpointData& data, const CheckpointOptions& options) const;
  // A whole checkpoint in two steps, so that other files can be written
  // while it is: stage_whole_checkpoint writes the new file under
  // "{data}.tmp" and syncs it (the file in place is untouched; a failure
  // leaves no temporary behind); publish_staged_checkpoint renames it into
  // place and syncs the directory, as write_checkpoint does after the same
  // writes; discard_staged_checkpoint removes a staged file that will not
  // be published. Publishing with nothing staged fails.
  io::IoResult<void> stage_whole_checkpoint(const CheckpointData& data, const CheckpointOptions& options);
  io::IoResult<void> publish_staged_checkpoint();
  void discard_staged_checkpoint();
  // Slots the file holds (every manifest's).
  std::uint64_t slots_in_file() const { return slots_in_file_; }
  // Manifests the file holds in its chain (1: written whole).
  std::uint32_t manifest_count() const { return static_cast<std::uint32_t>(chain_length_); }
  // The open found the file's end cut short and read it up to its last
  // whole checkpoint.
  bool read_to_earlier_checkpoint() const { return torn_tail_; }

 private:
  KelvFile() = default;
  io::IoResult<void> append_checkpoint(const CheckpointData& data);
  // The configuration every checkpoint writes, from the handle's settings.
  std::map<std::string, std::uint64_t, std::less<>> checkpoint_config(const KelvHeader& header,
                                                                      std::uint64_t live) const;

  std::string path_;
  io::File file_;  // holds the lock
  std::uint64_t file_size_ = 0;
  KelvHeader header_;
  std::map<std::string, std::uint64_t, std::less<>> config_;
  KelvManifest manifest_;
  // The manifests before manifest_, first one first, until the snapshot is
  // loaded.
  std::vector<KelvManifest> earlier_manifests_;
  // Where manifest_'s header lies, how many manifests the chain holds and
  // how many slots.
  std::uint64_t manifest_offset_ = 0;
  std::size_t chain_length_ = 1;
  std::uint64_t slots_in_file_ = 0;
  // Every slot's record was read whole (or written by this handle).
  bool slots_whole_ = true;
  // Bytes past file_size_ that no footer covers (a cut-short append).
  bool torn_tail_ = false;
  // A whole checkpoint written and synced under its temporary name (its
  // descriptor holds the new file's lock), waiting to be renamed into place.
  struct StagedWhole {
    io::AtomicFile file;
    std::uint64_t size = 0;
    std::uint64_t manifest_offset = 0;
    std::uint64_t slot_count = 0;
    std::uint64_t live = 0;
    std::uint32_t max_node_id = 0;
    std::map<std::string, std::uint64_t, std::less<>> config;
  };
  std::optional<StagedWhole> staged_;
};

}  // namespace kelvara::kelv
