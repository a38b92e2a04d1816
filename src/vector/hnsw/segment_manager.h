// SegmentManager: one mutable segment plus the frozen segments of a store's
// graph. It inserts a vector with its record slot (freezing the mutable
// segment first when it is full), freezes on demand, merges the frozen
// segments by policy after every freeze, and answers k-nearest-neighbour
// queries over all segments at once, returning record slots.
//
// Thread safety: no lock of its own. Mutations (insert, freeze, flush,
// merge) need the caller's exclusive lock; search and search_with_filter may
// run on many threads at once under a shared lock. With four or more frozen
// segments a search fans out over the global worker pool.
//
// Invariants:
//   1. frozen is in creation order; segment ids are unique and increase in
//      that order; next_segment_id exceeds every id used so far.
//   2. last_merge_stats is changed only by a successful merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "types/history.h"
#include "types/result.h"
#include "types/vector_rows.h"
#include "types/slot_predicate.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/merge_policy.h"
#include "vector/hnsw/segment.h"

namespace kelvara::vector::hnsw {
class SegmentManager;
}
namespace kelvara::storage {
// The segment directory's save and load (storage/segment_directory.h) keep
// what a manager's files on disk are.
Result<void, vector::hnsw::HNSWError> save_segment_directory(vector::hnsw::SegmentManager& manager,
                                                             const std::filesystem::path& dir,
                                                             const std::optional<HistoryStamp>& stamp);
Result<vector::hnsw::SegmentManager, vector::hnsw::HNSWError> load_segment_directory(
    const std::filesystem::path& dir, bool require_checksums, const VectorRows* rows,
    const vector::hnsw::SegmentConfig* expected);
}  // namespace kelvara::storage

namespace kelvara::vector::hnsw {

// From this many frozen segments on, a search visits them in parallel.
inline constexpr std::size_t PARALLEL_FROZEN_SEARCH_MIN = 4;

// Runs of a batch shorter than this are inserted one by one.
inline constexpr std::size_t PARALLEL_BATCH_MIN = 1024;

class SegmentManager {
 public:
  // An empty manager with the default merge policy. A configuration outside
  // what a saved directory may hold (dimensions 1..MAX_SEGMENT_DIMENSIONS,
  // segment_capacity <= MAX_SEGMENT_CAPACITY) fails with InvalidParams.
  static Result<SegmentManager, HNSWError> create(const SegmentConfig& config);
  static Result<SegmentManager, HNSWError> with_merge_policy(const SegmentConfig& config, const MergePolicy& policy);
  // A manager whose mutable segment holds one graph built in parallel over
  // `vectors`; slots[v] is the record slot of vector v (not validated). The
  // mutable segment's capacity is the largest of n, SEGMENT_CAPACITY_FLOOR
  // and the configured capacity (SQ8: SEGMENT_CAPACITY_FLOOR).
  static Result<SegmentManager, HNSWError> build_parallel_with_slots(const SegmentConfig& config,
                                                                     std::vector<std::vector<float>> vectors,
                                                                     std::vector<std::uint32_t> slots);
  // A manager over rows.row(slots[v]) that borrows them (borrow_vectors)
  // from the start: no copy of the vectors is made. An SQ8 configuration
  // builds over a copy and keeps it coded.
  static Result<SegmentManager, HNSWError> build_borrowing(const SegmentConfig& config, const VectorRows& rows,
                                                           std::vector<std::uint32_t> slots);
  // The same over n = data.size() / dimensions row-major vectors.
  static Result<SegmentManager, HNSWError> build_parallel_with_slots_flat(const SegmentConfig& config,
                                                                          std::span<const float> data,
                                                                          std::vector<std::uint32_t> slots);
  // Assembles a manager from parts (a loaded segment directory): a new empty
  // mutable segment from `config`, then the given frozen list and counters.
  static Result<SegmentManager, HNSWError> from_parts(const SegmentConfig& config,
                                                      std::vector<FrozenSegmentPtr> frozen,
                                                      std::uint64_t next_segment_id, const MergePolicy& policy,
                                                      std::uint64_t generation);

  SegmentManager(SegmentManager&&) noexcept = default;
  SegmentManager& operator=(SegmentManager&&) noexcept = default;
  // A copy that takes inserts, freezes and merges without touching this
  // one: the mutable segment is copied, the frozen ones (immutable) shared.
  SegmentManager clone() const {
    SegmentManager copy(config_, mutable_.clone(), merge_policy_);
    copy.frozen_ = frozen_;
    copy.next_segment_id_ = next_segment_id_;
    copy.last_merge_stats_ = last_merge_stats_;
    copy.generation_ = generation_;
    copy.saved_ = saved_;
    copy.borrowing_ = borrowing_;
    return copy;
  }

  // Returns the vector's node id within the mutable segment.
  Result<NodeId, HNSWError> insert_with_slot(std::span<const float> vector, std::uint32_t slot);
  // Inserts n = slots.size() row-major vectors of `data` in order, freezing
  // the mutable segment whenever it is full, as n insert_with_slot calls
  // would; a run of at least PARALLEL_BATCH_MIN vectors into one segment is
  // linked concurrently (into an SQ8 segment only when it is empty, else one
  // by one). Every row must have the configured length. On failure the runs
  // before the failing one stay inserted.
  Result<void, HNSWError> insert_batch_with_slots(std::span<const float> data, std::span<const std::uint32_t> slots);
  // The same for the rows of `slots` in `rows`, the table a borrowing
  // manager borrows from (no copy of the rows is made); a manager that holds
  // its vectors takes a copy through insert_batch_with_slots. A borrowing
  // segment links a run concurrently from `parallel_min` vectors on (a
  // caller that holds writes back links even a few concurrently).
  Result<void, HNSWError> insert_rows(const VectorRows& rows, std::span<const std::uint32_t> slots,
                                      std::size_t parallel_min = PARALLEL_BATCH_MIN);

  // ---- vectors held once ----
  // Every full-precision segment reads its vectors from `rows` (the record
  // table's; row s is record slot s) from now on instead of holding copies,
  // and so do the segments frozen, merged or started later. VectorRows never
  // moves a row, so the rows stay valid while the table lives; the table
  // must outlive the manager, and insert_with_slot must then be given rows
  // of it. Fails, changing nothing, when a node names a slot past
  // rows.size(). SQ8 configurations keep their own vectors.
  Result<void, HNSWError> borrow_vectors(const VectorRows& rows);
  bool borrows_vectors() const { return borrowing_; }
  // Swaps in a new mutable segment, freezes the old one when it holds a
  // node, then consults the merge policy. A merge error is returned after
  // the freeze, which stays done.
  Result<void, HNSWError> freeze_mutable();
  // freeze_mutable() when the mutable segment holds at least one vector.
  Result<void, HNSWError> flush();

  // Errors of the mutable segment's search are returned; a frozen segment
  // that cannot be searched contributes nothing. Ascending by distance (NaN
  // last), ties in mutable-then-frozen order; at most k results.
  Result<std::vector<SegmentSearchResult>, HNSWError> search(std::span<const float> query, std::uint64_t k,
                                                             std::uint64_t ef) const;
  // The predicate receives record slots and must be callable from several
  // threads at once. `share`, the share of records that pass when the caller
  // knows it, is handed to every segment's search.
  Result<std::vector<SegmentSearchResult>, HNSWError> search_with_filter(std::span<const float> query,
                                                                         std::uint64_t k, std::uint64_t ef,
                                                                         SlotPredicate predicate,
                                                                         float share = UNKNOWN_SHARE) const;

  // ---- compaction ----
  // This graph over the records that survive a compaction, renumbered to
  // their slots after it (repair.cc): new_slot[s] is record slot s's slot
  // afterwards, or REMOVED_NODE (repair.h), the surviving ones 0 .. live - 1.
  // The segment keeping the most survivors is repaired, not rebuilt; the
  // other segments' survivors and live slots no segment holds are linked
  // into it from `rows` (the record table before the compaction; row s is
  // slot s). The result is one mutable segment whose node vectors are still
  // the rows of the old slots: once the table is renumbered, the caller
  // points it at the new rows (borrow_vectors) before it is searched. None when repairing does not
  // pay (an SQ8 configuration, or that segment keeps less than half its
  // nodes): the caller builds anew. This manager is only read.
  Result<std::optional<SegmentManager>, HNSWError> repaired(std::span<const std::uint32_t> new_slot,
                                                            const VectorRows& rows) const;

  // ---- merging ----
  bool should_merge() const;
  // None when fewer than two frozen segments (or no vector) exist; else the
  // statistics of the merge. On an insert error the frozen list is restored.
  Result<std::optional<MergeStats>, HNSWError> merge_all_frozen();

  // ---- segment directory (storage/segment_directory.h saves and loads) ----
  // The directory this manager last saved to or was loaded from; empty
  // before either.
  const std::filesystem::path& saved_directory() const { return saved_.dir; }

  // ---- accessors ----
  // Nodes of all segments (tombstoned records included).
  std::size_t len() const;
  bool is_empty() const { return len() == 0; }
  std::uint64_t generation() const { return generation_; }
  void set_generation(std::uint64_t generation) { generation_ = generation; }
  // Takes what a save of `saved` left in its directory, and its generation,
  // so that this manager's next save writes only what changed since.
  // `saved` must be a clone of this manager, or of one it grew from by
  // inserts, freezes and merges alone (its segment ids are then this
  // lineage's, and a mutable segment of the same length and next segment id
  // is the same one).
  void adopt_save(const SegmentManager& saved) {
    generation_ = saved.generation_;
    saved_ = saved.saved_;
  }
  const SegmentConfig& config() const { return config_; }
  const MutableSegment& mutable_segment() const { return mutable_; }
  const std::vector<FrozenSegmentPtr>& frozen_segments() const { return frozen_; }
  std::uint64_t next_segment_id() const { return next_segment_id_; }
  const MergePolicy& merge_policy() const { return merge_policy_; }
  void set_merge_policy(const MergePolicy& policy) { merge_policy_ = policy; }
  const std::optional<MergeStats>& last_merge_stats() const { return last_merge_stats_; }

 private:
  SegmentManager(const SegmentConfig& config, MutableSegment mutable_segment, const MergePolicy& policy)
      : config_(config), mutable_(std::move(mutable_segment)), merge_policy_(policy) {}

  // A new empty mutable segment as the configuration says.
  static Result<MutableSegment, HNSWError> new_mutable_segment(const SegmentConfig& config);

  // The merge's steps.
  struct Collected {
    std::vector<float> data;              // every vector, back to back
    std::vector<std::size_t> offsets;     // vector i is data[offsets[i] .. offsets[i + 1])
    std::vector<std::uint32_t> slots;     // slots[i]: record slot of vector i
  };
  static Collected collect_vectors_and_slots(const std::vector<FrozenSegmentPtr>& segments);
  // The merged graph, built anew over every collected vector (an SQ8
  // configuration).
  Result<HNSWIndex, HNSWError> build_merged(std::span<const float> data) const;
  // The merged graph as a copy of the largest segment's graph that takes
  // every other collected vector; on success `collected.slots` is
  // reordered to the merged graph's node order.
  static Result<HNSWIndex, HNSWError> grow_largest(const std::vector<FrozenSegmentPtr>& segments,
                                                   Collected& collected, const SegmentConfig& config);
  // insert_batch_with_slots without the borrowing check: the rows are
  // copied into the mutable segment.
  Result<void, HNSWError> copy_batch_with_slots(std::span<const float> data, std::span<const std::uint32_t> slots);
  // With `row_of`, the merged graph borrows its vectors.
  void create_merged_segment(HNSWIndex index, std::vector<std::uint32_t> slots, const RowOfSlot* row_of);

  template <typename SearchFrozen>
  std::vector<SegmentSearchResult> gather(std::vector<SegmentSearchResult> mutable_hits, std::uint64_t k,
                                          const SearchFrozen& search_frozen) const;

  // What this manager's last save or load left in a directory, so that the
  // next save rewrites only what changed since: a frozen segment never
  // changes, and the mutable one changes only by taking nodes or by being
  // frozen (which uses up a segment id).
  struct SavedFiles {
    std::filesystem::path dir;
    std::unordered_map<std::uint64_t, std::uint64_t> frozen_checksums;  // segment id -> file checksum
    std::optional<std::uint64_t> mutable_generation;  // names the mutable segment's file
    std::uint64_t mutable_checksum = 0;
    std::uint64_t mutable_next_segment_id = 0;  // next_segment_id_ and mutable_.len() when written
    std::size_t mutable_len = 0;
    // The mutable segment's lineage, and the segment id its file's header
    // carries: once that segment is frozen under that id with the same
    // length, the file is its frozen segment's file as well.
    std::uint64_t mutable_lineage = 0;
    std::optional<std::uint64_t> mutable_file_id;
  };
  friend Result<void, HNSWError> storage::save_segment_directory(SegmentManager& manager,
                                                                 const std::filesystem::path& dir,
                                                                 const std::optional<HistoryStamp>& stamp);
  friend Result<SegmentManager, HNSWError> storage::load_segment_directory(const std::filesystem::path& dir,
                                                                           bool require_checksums,
                                                                           const VectorRows* rows,
                                                                           const vector::hnsw::SegmentConfig* expected);

  SegmentConfig config_;
  MutableSegment mutable_;
  std::vector<FrozenSegmentPtr> frozen_;   // creation (or manifest) order
  std::uint64_t next_segment_id_ = 0;      // id of the next frozen segment
  MergePolicy merge_policy_;
  std::optional<MergeStats> last_merge_stats_;
  std::uint64_t generation_ = 0;           // advanced only by saving the segment directory
  SavedFiles saved_;
  bool borrowing_ = false;                 // full-precision segments borrow the record table's rows
};

}  // namespace kelvara::vector::hnsw
