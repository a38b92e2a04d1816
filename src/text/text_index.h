// TextIndex: the full-text index of one store, over the schema {"id": raw,
// stored; "text": default tokenizer, frequencies and positions}. Every write
// is applied at once to the searchable state held in memory (memory_index.h),
// so a search sees it as soon as the write returns, and is queued for the
// engine's files, to which commit() applies the queue as one transaction; an
// index dropped without a commit loses on disk everything queued since.
// Searches rank by BM25 (bm25.h) over the combined state, scores rounded to
// float, ties in insertion order.
//
// Thread safety: index_document, delete_document, discard_pending, commit and
// set_history need exclusive access (the store's write lock). search,
// committed_ids and committed_count only read: any number of threads may run
// them at once, none waiting for another.
//
// Invariants:
//  1. pending_ holds every change since the last successful commit, in call
//     order; a deletion applies to every earlier addition of its id. The
//     searchable state is the committed state with every pending change
//     applied.
//  2. The engine holds no uncommitted change outside commit().
//  3. An on-disk index holds the directory's writer lock from open to drop.
//  4. On disk, meta.json records the size and XXH3-64 of every engine file
//     as the last commit left it; an open reads none of them unchecked.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/memory_index.h"
#include "types/error.h"
#include "types/history.h"

namespace kelvara::text {

struct TextSearchConfig {
  // The writer's memory budget in units of 1,000,000 bytes.
  std::size_t writer_buffer_mb = 50;

  static TextSearchConfig default_config() { return TextSearchConfig{}; }
};

class TextIndex {
 public:
  // Opens the index in directory "path" (created with missing parents),
  // creating an empty one when "path/meta.json" does not exist. An index
  // that fails its checks (meta.json unreadable, an engine file that differs
  // from the checksum meta.json records for it, an engine that refuses the
  // files or disagrees with meta.json) is refused with an error of kind
  // Corruption, before the engine reads anything unchecked; another writer
  // on the directory gives the lock failure (kind Locked).
  static StoreResult<TextIndex> open_with_config(const std::string& path, const TextSearchConfig& config);
  // A new, empty index in directory "path", whatever it held: the engine's
  // files there are removed once the directory's writer lock is held.
  static StoreResult<TextIndex> recreate_with_config(const std::string& path, const TextSearchConfig& config);
  // open_with_config with the default budget of 50.
  static StoreResult<TextIndex> open(const std::string& path);
  // A new, empty index held in memory.
  static StoreResult<TextIndex> open_in_memory_with_config(const TextSearchConfig& config);

  TextIndex(TextIndex&&) noexcept;
  TextIndex& operator=(TextIndex&&) noexcept;
  ~TextIndex();

  // Replaces every earlier document of "id" by the document {id, text}:
  // searchable at once, durable after the next commit.
  StoreResult<void> index_document(std::string_view id, std::string_view text);
  // The same with the text analyzed already (analyze_text(text)).
  StoreResult<void> index_document(std::string_view id, std::string_view text, const AnalyzedText& analyzed);
  // Removes every earlier document of "id" (exact bytes): at once from
  // searches, durably at the next commit.
  void delete_document(std::string_view id);

  // A position in the queue of pending changes, and the withdrawal of every
  // change queued after it: a caller whose record write fails withdraws the
  // text it queued for that record.
  std::size_t pending_mark() const;
  void discard_pending(std::size_t mark);

  // Applies every pending change durably (searches see them already).
  // When the engine fails, nothing is applied and the changes stay pending;
  // when only the commit record (meta.json) cannot be replaced afterwards,
  // the changes are applied and visible and the error is returned.
  StoreResult<void> commit();

  // The best "limit" documents for "query", best first. Blank queries and
  // queries without any term give an empty list; a limit beyond the number
  // of documents gives every match.
  StoreResult<std::vector<TextHit>> search(std::string_view query, std::size_t limit) const;
  // The best "limit" documents for "query" among those "accept" accepts,
  // ranked by the same scores as search(): the statistics are the whole
  // index's, whatever "accept" passes. "accept" must not touch the index.
  StoreResult<std::vector<TextHit>> search(std::string_view query, std::size_t limit, DocFilter accept) const;

  // Ids of every document a search can find (committed or pending), in
  // insertion order, and their number.
  StoreResult<std::vector<std::string>> committed_ids() const;
  std::size_t committed_count() const;

  // Indexing threads the writer's budget allows.
  std::size_t writer_threads() const;
  // Whether the open found no index in its directory and created one.
  bool created() const;
  // The history stamp every later commit record carries (text/meta.h); a
  // commit with nothing queued still writes the record when the stamp is
  // new.
  void set_history(const HistoryStamp& stamp);
  // Whether changes are queued (or the last commit record is unwritten).
  bool has_uncommitted() const;

 private:
  struct Impl;
  explicit TextIndex(std::unique_ptr<Impl> impl);
  static StoreResult<TextIndex> open_on_disk(const std::string& path, const TextSearchConfig& config, bool discard);
  // search(), every document or only those "accept" (when not null) accepts.
  StoreResult<std::vector<TextHit>> search_accepted(std::string_view query, std::size_t limit,
                                                    const DocFilter* accept) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara::text
