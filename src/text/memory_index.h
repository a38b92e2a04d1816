// MemoryIndex: the searchable state of a text index, held in memory: every
// live document's postings (term frequency and positions) in inverted lists,
// with the statistics BM25 needs kept exact as documents come and go. The
// text index applies every change here at once, so a search sees each write
// as soon as it returns, and writes the same changes to its engine files at
// commit; at open it is loaded from those files.
//
// Documents are numbered in the order they were added; a removed document
// keeps its number, marked dead, until compact() renumbers the live ones in
// the same order. Equal scores rank in that order (insertion order).
//
// Thread safety: search() and the other const members may run on any number
// of threads at once; every other member needs exclusive access (the text
// index's owner serialises writers against searches).
//
// Invariants:
//  1. Each term's postings ascend by document number; a posting of a dead
//     document stays until compact().
//  2. live_docs(term) counts the live documents holding the term; live_count
//     and total_length cover exactly the live documents.
//  3. At most one live document per id (ids_ maps it).
//  4. max_tf and min_length of a term bound its live postings (never
//     lowered when a posting dies, so they stay bounds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/query_parser.h"
#include "types/slot_predicate.h"

namespace kelvara::text {

struct TextHit {
  std::string id;
  float score = 0.0f;
};

// Whether the document of an id may be a hit (a search restricted to some
// records): asked at most once per matching document of a search, while it
// is ranked, so the best "limit" hits are the best that pass.
using DocFilter = FunctionRef<bool(std::string_view id)>;

// A text's tokens, grouped by term with their ascending positions (1-based),
// and its length in tokens: what indexing a text needs, made without the
// index (so that it can be made before an exclusive section).
struct AnalyzedText {
  std::uint32_t length = 0;
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> terms;
};
AnalyzedText analyze_text(std::string_view text);

class MemoryIndex {
 public:
  struct TermPostings {
    std::vector<std::uint32_t> docs;
    std::vector<std::uint32_t> tfs;
    // positions[pos_start[i] .. pos_start[i + 1]) belong to docs[i].
    std::vector<std::uint32_t> pos_start{0};
    std::vector<std::uint32_t> positions;
    std::uint32_t live = 0;
    std::uint32_t max_tf = 0;
    std::uint32_t min_length = UINT32_MAX;
  };

  struct Doc {
    std::string id;
    std::uint32_t length = 0;  // tokens of the text
    bool live = true;
    std::vector<std::uint32_t> terms;  // distinct term numbers
  };

  // Adds a live document of "id" holding "text"'s tokens; returns its number.
  // The caller has removed any live document of the id first.
  std::uint32_t add(std::string id, std::string_view text);
  std::uint32_t add(std::string id, const AnalyzedText& analyzed) {
    return add_terms(std::move(id), analyzed.length, analyzed.terms);
  }
  // Adds a live document given its terms, each with its ascending positions
  // (1-based) and its length (loading from the engine's files).
  std::uint32_t add_terms(std::string id, std::uint32_t length,
                          const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& terms);
  // Marks the live document of "id" dead; gives its number, if there was one.
  std::optional<std::uint32_t> remove(std::string_view id);
  // Undo: drops the last added document (number "doc"), or revives "doc".
  void unadd(std::uint32_t doc);
  void revive(std::uint32_t doc);

  // Renumbers the live documents densely, in order, dropping the dead.
  void compact();
  // Whether dead documents are worth dropping.
  bool wants_compaction() const;

  std::size_t live_count() const { return live_count_; }
  // Ids of the live documents, in insertion order.
  std::vector<std::string> live_ids() const;

  // The best "limit" documents for the parsed query, best first, equal
  // float scores in insertion order; with "accept", the best of those it
  // accepts. Scores are those of the whole index either way.
  std::vector<TextHit> search(const QueryNode& query, std::size_t limit,
                              const DocFilter* accept = nullptr) const;

 private:
  friend class Matcher;
  std::uint32_t term_number(const std::string& term);
  const TermPostings* postings(const std::string& term) const;
  void kill(std::uint32_t doc);

  std::unordered_map<std::string, std::uint32_t> term_numbers_;
  std::vector<TermPostings> terms_;
  std::vector<Doc> docs_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::size_t live_count_ = 0;
  std::uint64_t total_length_ = 0;
};

}  // namespace kelvara::text
