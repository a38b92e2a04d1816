// The write pipeline: every write of the store (records, batches, deletes,
// in-place metadata updates, merges, text and multi-vector writes) ends in
// commit(), and the log's replay at open in apply().
//
//   1. validate   the caller checks its whole input (check_put for records);
//                 commit() checks room in every table
//   2. encode     one log entry per change
//   3. append     the entries as one group (replayed all or none)
//   4. sync       once; only now is the write durable
//   5. apply      record table, metadata index, token storage, text queue
//   6. derive     the graph follows the records
//
// Writers run side by side (concurrency.h): steps 2-5 run for a group of
// queued writers at once, with one sync, and step 6 on the store's indexer.
// commit() queues a writer (concurrency.cc); commit_alone() runs every step
// on the calling thread, inside exclusive calls.
//
// A long write stops between entries of step 3 when the calling thread's
// Interrupt is requested ("Interrupted"; the group is abandoned). From step
// 4 on it completes: once the sync is done the write stands, and a request
// arriving during step 6 only cuts the graph work short (the graph is
// dropped and rebuilt by a later write or search).
//
// A failure in steps 1-4 leaves memory untouched and the log rolled back to
// where the group began, so neither this process nor a reopen sees any of
// the write. Steps 5 and 6 do not fail for a reason the validation could
// have caught: apply only meets validated changes, and the graph and the
// text index are derived state: a graph that cannot take the new records is
// rebuilt from them or dropped (searches then scan exactly until the next
// build), text that cannot be queued is resynced at the next flush. A
// committed record is never undone.
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "kelv/kelv_file.h"
#include "kelv/wal.h"
#include "types/interrupt.h"
#include "types/invariant.h"
#include "vector/muvera/token_tail.h"
#include "store/vector_store.h"

namespace kelvara::store {

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The log entry of a change.
io::IoResult<kelv::WalEntry> encode(const RecordChange& change) {
  if (change.kind == RecordChange::Kind::Delete) return kelv::WalEntry::delete_node(change.id);
  const auto metadata = as_bytes(change.logged_metadata);
  if (!change.tokens.has_value()) return kelv::WalEntry::insert_node(change.id, change.values(), metadata);
  std::vector<std::uint8_t> tail;
  muvera::append_token_tail(tail, change.tokens->matrix());
  return kelv::WalEntry::insert_node(change.id, change.values(), metadata, kelv::WAL_MARKER_TOKENS, tail);
}

// A write the log could not take: the file layer's text, and what became of
// the write and what to do.
Error log_failure(const io::IoError& e, const kelv::Wal& wal) {
  Error base = kelv::to_store_error(e);
  if (wal.needs_repair()) {
    return Error(base.kind(), base.message() +
                                  "; the write was not applied and the write-ahead log could not be restored: "
                                  "retry the write or call flush() once the cause is fixed");
  }
  return Error(base.kind(), base.message() + "; the write was not applied");
}

}  // namespace

StoreResult<void> VectorStore::check_put(RecordChange& change, std::uint64_t dims) const {
  const std::uint64_t n = change.values().size();
  if (n != dims) {
    return Err(Error(ErrorKind::Dimension, "Vector dimension mismatch: expected " + std::to_string(dims) +
                                               ", got " + std::to_string(n)));
  }
  // A zero-length first vector would fix the store at dimension 0 for good;
  // no graph (and no log entry) holds more than MAX_VECTOR_LENGTH floats.
  if (n == 0) return Err(Error(ErrorKind::Dimension, "Vector dimension must be greater than 0"));
  if (n > kelv::MAX_VECTOR_LENGTH) {
    return Err(Error(ErrorKind::Dimension, "Vector dimension " + std::to_string(n) + " exceeds maximum " +
                                               std::to_string(kelv::MAX_VECTOR_LENGTH)));
  }
  KELVARA_TRY(check_vector_values("Vector for '" + change.id + "'", change.values(), distance_metric));
  return check_loggable(change);
}

StoreResult<void> VectorStore::check_loggable(RecordChange& change) const {
  // A record keeps its text in its metadata's "text": the text index is
  // built from there, so text with nowhere to live there is refused.
  if (change.text.has_value()) {
    if (!change.metadata.has_value() || change.metadata->is_null()) change.metadata = Json::object();
    if (!change.metadata->is_object()) return Err(text_needs_object_metadata(change.id, *change.metadata));
    (*change.metadata)["text"] = *change.text;
  }
  // The log stores metadata as JSON text: what it cannot hold (a NaN comes
  // back as null, a string that is not UTF-8 does not serialise) is refused
  // here.
  if (change.metadata.has_value()) KELVARA_TRY(check_metadata_values(*change.metadata));
  std::string text;
  try {
    // The empty object is logged as no metadata, which it stands for.
    if (change.metadata.has_value() && !is_empty_metadata(*change.metadata)) text = change.metadata->dump();
  } catch (const Json::exception& e) {
    return Err(Error(ErrorKind::InvalidValue, e.what()));
  }
  if (!disk.has_value()) return {};
  // What the log could not read back is refused before anything changes.
  const std::uint64_t n = change.values().size();
  auto fits = kelv::check_insert_limits(change.id, n, text.size());
  if (!fits.ok()) return Err(Error(ErrorKind::InvalidArgument, fits.error().message()));
  if (change.tokens.has_value()) {
    const std::uint64_t entry = kelv::wal_insert_size(change.id.size(), n, text.size(),
                                                      muvera::token_tail_size(change.tokens->floats.size()));
    if (entry > kelv::MAX_WAL_DATA_LEN) {
      return Err(Error(ErrorKind::InvalidArgument, "Log entry of " + std::to_string(entry) + " bytes exceeds maximum " +
                       std::to_string(kelv::MAX_WAL_DATA_LEN)));
    }
  }
  change.logged_metadata = std::move(text);
  return {};
}

StoreResult<void> VectorStore::check_room(const std::vector<RecordChange>& changes) const {
  std::uint64_t new_slots = 0;
  std::uint64_t tokens = 0;
  if (multivec_storage.has_value()) {
    // Token entry i belongs to slot i: the entries cannot run ahead.
    KELVARA_TRY(multivec_storage->check_slot_count(records.slots().size()));
    tokens = multivec_storage->token_count();
  }
  for (const RecordChange& c : changes) {
    if (c.kind != RecordChange::Kind::Put || c.in_place) continue;
    ++new_slots;
    if (c.tokens.has_value() && multivec_storage.has_value()) {
      // The storage's own refusals, made before anything changes.
      if (c.tokens->count > muvera::MAX_TOKENS_PER_ENTRY)
        return Err(Error(ErrorKind::InvalidArgument, "Token count overflow (>65K tokens per doc)"));
      if (tokens > std::numeric_limits<std::uint32_t>::max()) return Err(Error(ErrorKind::InvalidArgument, "Multi-vector offset overflow"));
      tokens += c.tokens->count;
    }
  }
  if (!records.has_room_for(new_slots)) {
    if (new_slots == 1) return Err(Error(ErrorKind::InvalidArgument, "Record table is full: no slot left for a new record"));
    return Err(Error(ErrorKind::InvalidArgument, "Record table is full: no room for " + std::to_string(new_slots) + " new records"));
  }
  return {};
}

StoreResult<void> VectorStore::log_changes(std::span<const std::vector<RecordChange>* const> lists,
                                           bool interruptible) {
  kelv::Wal& wal = disk->log();
  if (auto begun = wal.begin_group(); !begun.ok()) return Err(log_failure(begun.error(), wal));
  for (const std::vector<RecordChange>* changes : lists) {
    for (const RecordChange& change : *changes) {
      if (interruptible && Interrupt::current_requested()) {
        (void)wal.abandon_group();
        return Err(interrupted_error());
      }
      auto entry = encode(change);
      if (!entry.ok()) {
        (void)wal.abandon_group();
        return Err(Error(ErrorKind::InvalidArgument, entry.error().message()));
      }
      if (auto appended = wal.append(std::move(entry).value()); !appended.ok()) {
        (void)wal.abandon_group();
        return Err(log_failure(appended.error(), wal));
      }
    }
  }
  if (auto committed = wal.commit_group(); !committed.ok()) return Err(log_failure(committed.error(), wal));
  return {};
}

std::vector<std::uint32_t> VectorStore::apply(std::vector<RecordChange>& changes) {
  std::vector<std::uint32_t> slots;
  slots.reserve(changes.size());
  std::size_t puts = 0;
  for (const RecordChange& c : changes) puts += c.kind == RecordChange::Kind::Put && !c.in_place ? 1 : 0;
  records.reserve(puts);
  for (RecordChange& c : changes) {
    // Whether the id's record carries text before the change (the text
    // index holds exactly that text).
    const Record* before = text_index.has_value() ? records.get(c.id) : nullptr;
    const bool had_text = before != nullptr && record_text(*before) != nullptr;
    if (c.kind == RecordChange::Kind::Delete) {
      const std::optional<std::uint32_t> slot = records.delete_(c.id);
      if (slot.has_value()) remove_from_metadata_index(*slot);
      queue_text(c, had_text);
      continue;
    }
    if (c.in_place) {
      const std::optional<std::uint32_t> slot = records.slot_of(c.id);
      if (!slot.has_value() || !c.metadata.has_value()) invariant_failed("an in-place update met no live record");
      remove_from_metadata_index(*slot);
      metadata_index.index_json(*slot, *c.metadata);
      if (!records.update_metadata(*slot, std::move(*c.metadata)).ok())
        invariant_failed("an in-place update met no live record");
      // A compaction building aside copied the slot before this change.
      if (sync_->track_in_place) sync_->changed_in_place.add(*slot);
      queue_text(c, had_text);
      slots.push_back(*slot);
      continue;
    }
    const std::optional<std::uint32_t> previous = records.slot_of(c.id);
    // Token entry i belongs to slot i: empty entries fill any gap first.
    if (multivec_storage.has_value() && !multivec_storage->pad_to(records.slots().size()).ok())
      invariant_failed("the token storage holds more entries than the record table has slots");
    auto slot = records.upsert(c.id, c.values(), std::move(c.metadata));
    if (!slot.ok()) invariant_failed("a validated record was refused: " + slot.error().message());
    // The table holds the vector now: the change's copy goes at once, so a
    // large batch never holds its vectors twice.
    std::vector<float>().swap(c.vector);
    if (previous.has_value()) remove_from_metadata_index(*previous);
    const Record& stored = *records.slots()[*slot];
    if (stored.metadata.has_value()) metadata_index.index_json(*slot, *stored.metadata);
    if (c.tokens.has_value() && multivec_storage.has_value()) {
      auto index = multivec_storage->add(c.tokens->matrix());
      if (!index.ok() || *index != *slot) invariant_failed("a document's tokens missed its record's slot");
    }
    queue_text(c, had_text);
    slots.push_back(*slot);
  }
  return slots;
}

void VectorStore::queue_text(const RecordChange& change, bool had_text) {
  if (!text_index.has_value()) return;
  // The index follows the record as it now stands: its text, or none (a
  // record written or updated without text loses the text it had).
  const Record* record = change.kind == RecordChange::Kind::Put ? records.get(change.id) : nullptr;
  const std::string* text = record != nullptr ? record_text(*record) : nullptr;
  try {
    if (text != nullptr) {
      const bool indexed = change.analyzed_text.has_value()
                               ? text_index->index_document(change.id, *text, *change.analyzed_text).ok()
                               : text_index->index_document(change.id, *text).ok();
      if (!indexed) text_index_stale = true;
    } else if (had_text) {
      text_index->delete_document(change.id);
    }
  } catch (const std::bad_alloc&) {
    text_index_stale = true;
  }
}

void VectorStore::update_graph(std::span<const std::uint32_t> slots, GraphUpdate how) {
  if (how == GraphUpdate::None || records.is_empty()) return;
  if (how == GraphUpdate::Rebuild || (!segments.has_value() && how == GraphUpdate::Insert)) {
    // Without a graph, one record starts an empty one (as every later single
    // write extends it); more are built in parallel. A build that fails
    // leaves the store without a graph: searches scan exactly, and the next
    // write or lazy build tries again.
    std::optional<hnsw::SegmentManager> fresh;
    if (how == GraphUpdate::Insert && records.len() == 1) {
      auto created = hnsw::SegmentManager::create(segment_config(records.dimensions()));
      if (created.ok()) {
        bool inserted = true;
        records.for_each_live([&](std::uint32_t slot, const Record& r) {
          inserted = created->insert_with_slot(r.vector, slot).ok();
        });
        if (inserted) fresh = std::move(created).value();
      }
    } else if (auto built = build_over_live(); built.ok()) {
      fresh = std::move(built).value();
    }
    set_graph(std::move(fresh));
    return;
  }
  if (!segments.has_value()) return;
  // The batch's records in one call, slot order, read from the record
  // table's rows; records the batch itself replaced again are left out.
  std::vector<std::uint32_t> row_slots;
  row_slots.reserve(slots.size());
  for (const std::uint32_t slot : slots) {
    if (records.get_by_slot(slot) != nullptr) row_slots.push_back(slot);
  }
  if (row_slots.empty()) return;
  if (segments->insert_rows(records.vectors(), row_slots).ok()) return;
  // The graph may hold part of the batch: it is rebuilt over the live
  // records, or dropped (at once when the caller asked the write to stop:
  // the next search or write rebuilds it).
  if (Interrupt::current_requested()) {
    segments.reset();
    return;
  }
  auto rebuilt = build_over_live();
  if (rebuilt.ok()) {
    set_graph(std::move(rebuilt).value());
  } else {
    segments.reset();
  }
}

StoreResult<std::vector<std::uint32_t>> VectorStore::commit_alone(std::vector<RecordChange> changes,
                                                                 GraphUpdate graph) {
  if (changes.empty()) return std::vector<std::uint32_t>{};
  KELVARA_TRY(recheck(changes));
  if (Interrupt::current_requested()) return Err(interrupted_error());
  if (disk.has_value()) {
    const std::vector<RecordChange>* lists[] = {&changes};
    KELVARA_TRY(log_changes(lists, true));
  }
  std::vector<std::uint32_t> slots = apply(changes);
  // The table holds the batch now: its changes go before the graph work.
  std::vector<RecordChange>().swap(changes);
  update_graph(slots, graph);
  return slots;
}

}  // namespace kelvara::store
