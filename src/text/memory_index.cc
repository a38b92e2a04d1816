#include "text/memory_index.h"

#include <algorithm>
#include <limits>

#include "text/bm25.h"
#include "text/tokenizer.h"
#include "types/invariant.h"

namespace kelvara::text {

namespace {

// Documents matching a query part with their scores, ascending by number.
struct Scored {
  std::vector<std::uint32_t> docs;
  std::vector<double> scores;
  std::size_t size() const { return docs.size(); }
};

// Scratch space of one searching thread, kept zeroed between searches.
struct Scratch {
  std::vector<double> acc;
  std::vector<std::uint8_t> hit;
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Top-k pruning applies to an OR of at most this many distinct terms, for
// at most this many hits; longer queries are scored a term at a time.
constexpr std::size_t PRUNE_MAX_TERMS = 8;
constexpr std::size_t PRUNE_MAX_LIMIT = 1000;

// Room for one more element, growing geometrically.
template <typename T>
void grow(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.size() < 4 ? 4 : v.size() * 2);
}

struct Ranked {
  std::uint32_t doc;
  float score;
};

// Best first: higher float score, then the earlier document.
bool better(const Ranked& a, const Ranked& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.doc < b.doc;
}

}  // namespace

// Scores a parsed query. Each distinct clause of a group is evaluated once
// (a clause given n times counts n times); a group's optional clauses are
// summed in the order they are given, term at a time through a dense
// accumulator, so the cost is linear in the postings of the query's distinct
// terms whatever the query's length. An OR of a few terms instead walks its
// lists document at a time and skips documents that cannot reach the best
// "limit" found so far (MaxScore); both sum a document's parts in the same
// order, so they give the same scores to the bit. BM25 as bm25.h states it;
// a phrase scores as its terms, an id clause as its idf.
class Matcher {
 public:
  Matcher(const MemoryIndex& index, const DocFilter* accept)
      : ix_(index),
        accept_(accept),
        doc_count_(static_cast<double>(index.live_count_)),
        avgdl_(index.live_count_ == 0 ? 0.0
                                      : static_cast<double>(index.total_length_) /
                                            static_cast<double>(index.live_count_)),
        scratch_(thread_scratch()) {}

  std::vector<Ranked> top(const QueryNode& root, std::size_t limit) {
    if (std::vector<Ranked> pruned; try_pruned(root, limit, pruned)) return pruned;
    const Scored matched = eval(root);
    std::vector<Ranked> hits(matched.size());
    for (std::size_t i = 0; i < matched.size(); ++i) hits[i] = {matched.docs[i], static_cast<float>(matched.scores[i])};
    if (accept_ != nullptr) return best_accepted(std::move(hits), limit);
    const std::size_t want = std::min(limit, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(want), hits.end(), better);
    hits.resize(want);
    return hits;
  }

 private:
  struct Part {
    Occur occur;
    const QueryNode* node;
    double times;
  };

  // The best "limit" accepted hits, best first: taken from a heap in rank
  // order, so only the documents ranked above the last one kept are asked.
  std::vector<Ranked> best_accepted(std::vector<Ranked> hits, std::size_t limit) const {
    const auto worse = [](const Ranked& a, const Ranked& b) { return better(b, a); };
    std::make_heap(hits.begin(), hits.end(), worse);
    std::vector<Ranked> out;
    auto end = hits.end();
    while (out.size() < limit && end != hits.begin()) {
      std::pop_heap(hits.begin(), end, worse);
      --end;
      if (accepted(end->doc)) out.push_back(*end);
    }
    return out;
  }

  bool live(std::uint32_t doc) const { return ix_.docs_[doc].live; }
  bool accepted(std::uint32_t doc) const { return accept_ == nullptr || (*accept_)(ix_.docs_[doc].id); }
  double length(std::uint32_t doc) const { return static_cast<double>(ix_.docs_[doc].length); }

  double idf_of(std::uint32_t df) const { return bm25_idf(doc_count_, static_cast<double>(df)); }

  Scored eval(const QueryNode& node) {
    switch (node.kind) {
      case QueryNode::Kind::Term: return term(node.tokens[0]);
      case QueryNode::Kind::Phrase: return phrase(node.tokens);
      case QueryNode::Kind::Id: return id(node.id);
      case QueryNode::Kind::Nothing: return {};
      case QueryNode::Kind::Group: return group(node);
    }
    return {};
  }

  Scored term(const std::string& t) {
    Scored out;
    const MemoryIndex::TermPostings* p = ix_.postings(t);
    if (p == nullptr || p->live == 0) return out;
    const Bm25TermScorer scorer(idf_of(p->live), avgdl_);
    out.docs.reserve(p->live);
    out.scores.reserve(p->live);
    for (std::size_t i = 0; i < p->docs.size(); ++i) {
      const std::uint32_t d = p->docs[i];
      if (!live(d)) continue;
      out.docs.push_back(d);
      out.scores.push_back(scorer(static_cast<double>(p->tfs[i]), length(d)));
    }
    return out;
  }

  Scored id(const std::string& value) {
    Scored out;
    auto it = ix_.ids_.find(value);
    if (it == ix_.ids_.end()) return out;
    out.docs.push_back(it->second);
    out.scores.push_back(idf_of(1));
    return out;
  }

  // Index in "p" of the posting of "doc" at or after "from", or p.docs.size().
  static std::size_t seek(const MemoryIndex::TermPostings& p, std::size_t from, std::uint32_t doc) {
    return static_cast<std::size_t>(std::lower_bound(p.docs.begin() + static_cast<std::ptrdiff_t>(from), p.docs.end(), doc) -
                                    p.docs.begin());
  }

  // Documents holding the tokens next to each other in this order.
  Scored phrase(const std::vector<std::string>& tokens) {
    Scored out;
    const std::size_t m = tokens.size();
    std::vector<const MemoryIndex::TermPostings*> lists(m);
    for (std::size_t i = 0; i < m; ++i) {
      lists[i] = ix_.postings(tokens[i]);
      if (lists[i] == nullptr || lists[i]->live == 0) return out;
    }
    // Candidates: live documents holding every token, from the rarest on;
    // each candidate keeps its posting index in every list.
    std::vector<std::size_t> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return lists[x]->live < lists[y]->live; });
    std::vector<Bm25TermScorer> scorers;
    scorers.reserve(m);
    for (std::size_t i = 0; i < m; ++i) scorers.emplace_back(idf_of(lists[i]->live), avgdl_);
    const MemoryIndex::TermPostings& rare = *lists[order[0]];
    std::vector<std::size_t> at(m, 0);
    std::vector<std::uint32_t> starts, next;
    for (std::size_t r = 0; r < rare.docs.size(); ++r) {
      const std::uint32_t d = rare.docs[r];
      if (!live(d)) continue;
      at[order[0]] = r;
      bool all = true;
      for (std::size_t k = 1; k < m && all; ++k) {
        const MemoryIndex::TermPostings& p = *lists[order[k]];
        std::size_t& i = at[order[k]];
        i = seek(p, i, d);
        all = i < p.docs.size() && p.docs[i] == d;
      }
      if (!all) {
        // Lists past their end end the walk for this and later documents.
        bool exhausted = false;
        for (std::size_t k = 1; k < m; ++k) exhausted = exhausted || at[order[k]] >= lists[order[k]]->docs.size();
        if (exhausted) break;
        continue;
      }
      // Start positions of the phrase: those of token 0 whose successors
      // hold tokens 1, 2, ... in turn.
      {
        const MemoryIndex::TermPostings& p = *lists[0];
        starts.assign(p.positions.begin() + p.pos_start[at[0]], p.positions.begin() + p.pos_start[at[0] + 1]);
      }
      for (std::size_t i = 1; i < m && !starts.empty(); ++i) {
        const MemoryIndex::TermPostings& p = *lists[i];
        const auto begin = p.positions.begin() + p.pos_start[at[i]];
        const auto end = p.positions.begin() + p.pos_start[at[i] + 1];
        next.clear();
        auto pos = begin;
        for (std::uint32_t s : starts) {
          const std::uint32_t want = s + static_cast<std::uint32_t>(i);
          pos = std::lower_bound(pos, end, want);
          if (pos == end) break;
          if (*pos == want) next.push_back(s);
        }
        starts.swap(next);
      }
      if (starts.empty()) continue;
      const double dl = length(d);
      double score = 0.0;
      for (std::size_t i = 0; i < m; ++i) score += scorers[i](static_cast<double>(lists[i]->tfs[at[i]]), dl);
      out.docs.push_back(d);
      out.scores.push_back(score);
    }
    return out;
  }

  static std::string leaf_key(Occur occur, const QueryNode& n) {
    std::string key(1, static_cast<char>('0' + static_cast<int>(occur)));
    switch (n.kind) {
      case QueryNode::Kind::Term:
      case QueryNode::Kind::Phrase:
        key.push_back(n.kind == QueryNode::Kind::Term ? 'T' : 'P');
        for (const std::string& t : n.tokens) key.append(t).push_back('\0');
        return key;
      case QueryNode::Kind::Id:
        return key.append("I").append(n.id);
      default:
        return {};
    }
  }

  // Each distinct leaf once, with the number of times it is given.
  static std::vector<Part> distinct_parts(const QueryNode& node) {
    std::vector<Part> parts;
    std::unordered_map<std::string, std::size_t> seen;
    for (const auto& clause : node.clauses) {
      std::string key = leaf_key(clause.occur, clause.node);
      if (!key.empty()) {
        auto [it, fresh] = seen.emplace(std::move(key), parts.size());
        if (!fresh) {
          parts[it->second].times += 1.0;
          continue;
        }
      }
      parts.push_back({clause.occur, &clause.node, 1.0});
    }
    return parts;
  }

  Scored group(const QueryNode& node) {
    const std::vector<Part> parts = distinct_parts(node);
    bool any_must = false, any_should = false;
    for (const Part& p : parts) {
      any_must = any_must || p.occur == Occur::Must;
      any_should = any_should || p.occur == Occur::Should;
    }
    if (!any_must && !any_should) return {};

    Scored result;
    if (any_must) {
      bool first = true;
      for (const Part& p : parts) {
        if (p.occur != Occur::Must) continue;
        Scored s = eval(*p.node);
        scale(s, p.times);
        result = first ? std::move(s) : intersect(result, s);
        first = false;
        if (result.size() == 0) return result;
      }
      if (any_should) add_matching(result, union_of(parts, Occur::Should));
    } else {
      result = union_of(parts, Occur::Should);
    }
    for (const Part& p : parts) {
      if (p.occur == Occur::MustNot && result.size() != 0) remove(result, eval(*p.node));
    }
    return result;
  }

  static void scale(Scored& s, double times) {
    if (times == 1.0) return;
    for (double& v : s.scores) v *= times;
  }

  // Documents in both, their scores summed.
  static Scored intersect(const Scored& a, const Scored& b) {
    Scored out;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
      if (a.docs[i] < b.docs[j]) {
        ++i;
      } else if (b.docs[j] < a.docs[i]) {
        ++j;
      } else {
        out.docs.push_back(a.docs[i]);
        out.scores.push_back(a.scores[i] + b.scores[j]);
        ++i;
        ++j;
      }
    }
    return out;
  }

  // Adds the scores of "extra" to the documents of "into" that it holds.
  static void add_matching(Scored& into, const Scored& extra) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < into.size() && j < extra.size(); ++i) {
      while (j < extra.size() && extra.docs[j] < into.docs[i]) ++j;
      if (j < extra.size() && extra.docs[j] == into.docs[i]) into.scores[i] += extra.scores[j];
    }
  }

  // Drops the documents of "from" that "doomed" holds.
  static void remove(Scored& from, const Scored& doomed) {
    std::size_t j = 0, kept = 0;
    for (std::size_t i = 0; i < from.size(); ++i) {
      while (j < doomed.size() && doomed.docs[j] < from.docs[i]) ++j;
      if (j < doomed.size() && doomed.docs[j] == from.docs[i]) continue;
      from.docs[kept] = from.docs[i];
      from.scores[kept++] = from.scores[i];
    }
    from.docs.resize(kept);
    from.scores.resize(kept);
  }

  void ensure_scratch() {
    const std::size_t n = ix_.docs_.size();
    if (scratch_.acc.size() < n) {
      scratch_.acc.assign(n, 0.0);
      scratch_.hit.assign(n, 0);
    }
  }

  // The documents of any part of kind "occur", each part's scores summed
  // in the order of the parts, through a dense accumulator.
  Scored union_of(const std::vector<Part>& parts, Occur occur) {
    std::vector<Scored> sets;
    std::size_t total = 0;
    for (const Part& p : parts) {
      if (p.occur != occur) continue;
      sets.push_back(eval(*p.node));
      scale(sets.back(), p.times);
      total += sets.back().size();
    }
    if (sets.size() == 1) return std::move(sets.front());
    Scored out;
    if (total == 0) return out;
    ensure_scratch();
    std::vector<double>& acc = scratch_.acc;
    std::vector<std::uint8_t>& hit = scratch_.hit;
    // Everything that can throw comes before the scratch space is written,
    // so it is always left zeroed.
    std::vector<std::uint32_t> touched;
    touched.reserve(total);
    out.docs.reserve(total);
    out.scores.reserve(total);
    for (const Scored& s : sets) {
      for (std::size_t i = 0; i < s.size(); ++i) {
        const std::uint32_t d = s.docs[i];
        if (!hit[d]) {
          hit[d] = 1;
          touched.push_back(d);
        }
        acc[d] += s.scores[i];
      }
    }
    const std::size_t n = ix_.docs_.size();
    // Ascending numbers: sorted when few, else read off the marks in order.
    if (touched.size() < n / 32) {
      std::sort(touched.begin(), touched.end());
    } else {
      std::size_t k = 0;
      for (std::uint32_t d = 0; d < n; ++d) {
        if (hit[d]) touched[k++] = d;
      }
    }
    for (std::uint32_t d : touched) {
      out.docs.push_back(d);
      out.scores.push_back(acc[d]);
      acc[d] = 0.0;
      hit[d] = 0;
    }
    return out;
  }

  // MaxScore over an OR of distinct terms. Gives false (and leaves "out"
  // alone) for any other query.
  bool try_pruned(const QueryNode& root, std::size_t limit, std::vector<Ranked>& out) {
    if (root.kind != QueryNode::Kind::Group || limit > PRUNE_MAX_LIMIT) return false;
    const std::vector<Part> parts = distinct_parts(root);
    if (parts.size() < 2 || parts.size() > PRUNE_MAX_TERMS) return false;
    for (const Part& p : parts) {
      if (p.occur != Occur::Should || p.node->kind != QueryNode::Kind::Term) return false;
    }
    struct List {
      const MemoryIndex::TermPostings* p;
      Bm25TermScorer scorer;
      double times;
      double bound;
      std::size_t part;  // position among the query's parts
      std::size_t at;
    };
    std::vector<List> lists;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const MemoryIndex::TermPostings* p = ix_.postings(parts[i].node->tokens[0]);
      if (p == nullptr || p->live == 0) continue;
      const Bm25TermScorer scorer(idf_of(p->live), avgdl_);
      const double bound =
          scorer(static_cast<double>(p->max_tf), static_cast<double>(p->min_length)) * parts[i].times;
      lists.push_back({p, scorer, parts[i].times, bound, i, 0});
    }
    // Smallest bound first: the lists that alone cannot reach the k-th best
    // are only probed for documents the others bring.
    std::sort(lists.begin(), lists.end(), [](const List& a, const List& b) { return a.bound < b.bound; });
    const std::size_t m = lists.size();
    std::vector<double> prefix(m + 1, 0.0);  // bounds of lists [0, i)
    for (std::size_t i = 0; i < m; ++i) prefix[i + 1] = prefix[i] + lists[i].bound;
    std::vector<double> value(parts.size(), 0.0);
    std::vector<std::uint8_t> present(parts.size(), 0);

    std::vector<Ranked> heap;  // worst on top
    heap.reserve(limit + 1);
    const auto worse_on_top = [](const Ranked& a, const Ranked& b) { return better(a, b); };
    double threshold = 0.0;  // the k-th best float score once k are held
    std::size_t essential = 0;  // lists [essential, m) bring candidates
    // Slack for the rounding of sums taken in another order than the bounds.
    const auto cannot_reach = [&](double bound) { return heap.size() == limit && bound * (1.0 + 1e-9) < threshold; };

    for (;;) {
      while (essential < m && cannot_reach(prefix[essential + 1])) ++essential;
      if (essential == m) break;
      std::uint32_t d = std::numeric_limits<std::uint32_t>::max();
      for (std::size_t i = essential; i < m; ++i) {
        const List& l = lists[i];
        if (l.at < l.p->docs.size()) d = std::min(d, l.p->docs[l.at]);
      }
      if (d == std::numeric_limits<std::uint32_t>::max()) break;
      const bool alive = live(d);
      const double dl = length(d);
      double partial = 0.0;
      std::fill(present.begin(), present.end(), 0);
      for (std::size_t i = essential; i < m; ++i) {
        List& l = lists[i];
        if (l.at < l.p->docs.size() && l.p->docs[l.at] == d) {
          if (alive) {
            const double v = l.scorer(static_cast<double>(l.p->tfs[l.at]), dl) * l.times;
            value[l.part] = v;
            present[l.part] = 1;
            partial += v;
          }
          ++l.at;
        }
      }
      if (!alive) continue;
      bool pruned = false;
      for (std::size_t i = essential; i-- > 0;) {
        if (cannot_reach(partial + prefix[i + 1])) {
          pruned = true;
          break;
        }
        List& l = lists[i];
        l.at = seek(*l.p, l.at, d);
        if (l.at < l.p->docs.size() && l.p->docs[l.at] == d) {
          const double v = l.scorer(static_cast<double>(l.p->tfs[l.at]), dl) * l.times;
          value[l.part] = v;
          present[l.part] = 1;
          partial += v;
        }
      }
      if (pruned) continue;
      // The score summed in the query's order, as the accumulator does.
      double score = 0.0;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (present[i]) score += value[i];
      }
      const Ranked r{d, static_cast<float>(score)};
      // Only a document that would be held is asked whether the search
      // accepts it: one it does not is passed over like a dead one, so the
      // threshold is that of the accepted documents.
      const bool room = heap.size() < limit;
      if (!room && !better(r, heap.front())) continue;
      if (!accepted(d)) continue;
      if (room) {
        heap.push_back(r);
        std::push_heap(heap.begin(), heap.end(), worse_on_top);
      } else {
        std::pop_heap(heap.begin(), heap.end(), worse_on_top);
        heap.back() = r;
        std::push_heap(heap.begin(), heap.end(), worse_on_top);
      }
      if (heap.size() == limit) threshold = static_cast<double>(heap.front().score);
    }
    std::sort(heap.begin(), heap.end(), better);
    out = std::move(heap);
    return true;
  }

  const MemoryIndex& ix_;
  const DocFilter* accept_;  // null: every document
  double doc_count_;
  double avgdl_;
  Scratch& scratch_;
};

std::uint32_t MemoryIndex::term_number(const std::string& term) {
  // Looked up first: emplace would build a node (and copy the term) for
  // every occurrence.
  if (auto found = term_numbers_.find(term); found != term_numbers_.end()) return found->second;
  const auto t = static_cast<std::uint32_t>(terms_.size());
  terms_.emplace_back();
  try {
    term_numbers_.emplace(term, t);
  } catch (...) {
    terms_.pop_back();
    throw;
  }
  return t;
}

const MemoryIndex::TermPostings* MemoryIndex::postings(const std::string& term) const {
  auto it = term_numbers_.find(term);
  return it == term_numbers_.end() ? nullptr : &terms_[it->second];
}

std::uint32_t MemoryIndex::add(std::string id, std::string_view text) {
  const AnalyzedText analyzed = analyze_text(text);
  return add_terms(std::move(id), analyzed.length, analyzed.terms);
}

AnalyzedText analyze_text(std::string_view text) {
  // (term, position) pairs grouped by term, positions ascending.
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> terms;
  std::unordered_map<std::string, std::size_t> where;
  Tokenizer tokenizer(text);
  std::string token;
  std::uint32_t pos = 0;
  while (tokenizer.next(token)) {
    ++pos;
    auto it = where.find(token);
    if (it == where.end()) {
      it = where.emplace(token, terms.size()).first;
      terms.push_back({std::move(token), {}});
      token.clear();
    }
    terms[it->second].second.push_back(pos);
  }
  return AnalyzedText{pos, std::move(terms)};
}

std::uint32_t MemoryIndex::add_terms(std::string id, std::uint32_t length,
                                     const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& terms) {
  if (docs_.size() >= std::numeric_limits<std::uint32_t>::max()) invariant_failed("text index document count overflow");
  const auto doc = static_cast<std::uint32_t>(docs_.size());
  Doc entry;
  entry.id = id;
  entry.length = length;
  entry.terms.reserve(terms.size());
  grow(docs_);
  // Out of memory part-way: the postings appended so far are taken back,
  // so the index is as it was. Every push below is into room made first.
  try {
    for (const auto& [term, positions] : terms) {
      const std::uint32_t t = term_number(term);
      TermPostings& p = terms_[t];
      grow(p.docs);
      grow(p.tfs);
      grow(p.pos_start);
      p.positions.insert(p.positions.end(), positions.begin(), positions.end());
      entry.terms.push_back(t);
      p.docs.push_back(doc);
      const auto tf = static_cast<std::uint32_t>(positions.size());
      p.tfs.push_back(tf);
      p.pos_start.push_back(static_cast<std::uint32_t>(p.positions.size()));
      p.live += 1;
      p.max_tf = std::max(p.max_tf, tf);
      p.min_length = std::min(p.min_length, length);
    }
    ids_[id] = doc;
  } catch (...) {
    for (std::uint32_t t : entry.terms) {
      TermPostings& p = terms_[t];
      p.docs.pop_back();
      p.tfs.pop_back();
      p.pos_start.pop_back();
      p.positions.resize(p.pos_start.back());
      p.live -= 1;
    }
    throw;
  }
  docs_.push_back(std::move(entry));
  live_count_ += 1;
  total_length_ += length;
  return doc;
}

void MemoryIndex::kill(std::uint32_t doc) {
  Doc& d = docs_[doc];
  d.live = false;
  for (std::uint32_t t : d.terms) terms_[t].live -= 1;
  live_count_ -= 1;
  total_length_ -= d.length;
}

std::optional<std::uint32_t> MemoryIndex::remove(std::string_view id) {
  auto it = ids_.find(std::string(id));
  if (it == ids_.end()) return std::nullopt;
  const std::uint32_t doc = it->second;
  ids_.erase(it);
  kill(doc);
  return doc;
}

void MemoryIndex::unadd(std::uint32_t doc) {
  if (doc + 1 != docs_.size()) invariant_failed("only the last document added can be withdrawn");
  Doc& d = docs_[doc];
  if (d.live) {
    kill(doc);
    ids_.erase(d.id);
  }
  for (std::uint32_t t : d.terms) {
    TermPostings& p = terms_[t];
    p.docs.pop_back();
    p.tfs.pop_back();
    p.pos_start.pop_back();
    p.positions.resize(p.pos_start.back());
  }
  docs_.pop_back();
}

void MemoryIndex::revive(std::uint32_t doc) {
  Doc& d = docs_[doc];
  d.live = true;
  for (std::uint32_t t : d.terms) terms_[t].live += 1;
  live_count_ += 1;
  total_length_ += d.length;
  ids_[d.id] = doc;
}

bool MemoryIndex::wants_compaction() const {
  const std::size_t dead = docs_.size() - live_count_;
  return dead >= 1024 && dead > live_count_;
}

void MemoryIndex::compact() {
  constexpr std::uint32_t GONE = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> renumber(docs_.size(), GONE);
  std::vector<Doc> docs;
  docs.reserve(live_count_);
  for (std::size_t d = 0; d < docs_.size(); ++d) {
    if (!docs_[d].live) continue;
    renumber[d] = static_cast<std::uint32_t>(docs.size());
    docs.push_back(std::move(docs_[d]));
  }
  // Terms no live document holds are dropped and the rest renumbered.
  std::unordered_map<std::string, std::uint32_t> numbers;
  std::vector<TermPostings> terms;
  std::vector<std::uint32_t> term_renumber(terms_.size(), GONE);
  for (auto& [term, t] : term_numbers_) {
    TermPostings& old = terms_[t];
    if (old.live == 0) continue;
    TermPostings p;
    p.docs.reserve(old.live);
    p.tfs.reserve(old.live);
    p.pos_start.reserve(old.live + 1);
    for (std::size_t i = 0; i < old.docs.size(); ++i) {
      const std::uint32_t to = renumber[old.docs[i]];
      if (to == GONE) continue;
      p.docs.push_back(to);
      p.tfs.push_back(old.tfs[i]);
      p.positions.insert(p.positions.end(), old.positions.begin() + old.pos_start[i],
                         old.positions.begin() + old.pos_start[i + 1]);
      p.pos_start.push_back(static_cast<std::uint32_t>(p.positions.size()));
      p.max_tf = std::max(p.max_tf, old.tfs[i]);
      p.min_length = std::min(p.min_length, docs[to].length);
    }
    p.live = old.live;
    term_renumber[t] = static_cast<std::uint32_t>(terms.size());
    numbers.emplace(term, static_cast<std::uint32_t>(terms.size()));
    terms.push_back(std::move(p));
  }
  for (Doc& d : docs) {
    for (std::uint32_t& t : d.terms) t = term_renumber[t];
  }
  for (auto& [id, doc] : ids_) doc = renumber[doc];
  docs_ = std::move(docs);
  terms_ = std::move(terms);
  term_numbers_ = std::move(numbers);
}

std::vector<std::string> MemoryIndex::live_ids() const {
  std::vector<std::string> ids;
  ids.reserve(live_count_);
  for (const Doc& d : docs_) {
    if (d.live) ids.push_back(d.id);
  }
  return ids;
}

std::vector<TextHit> MemoryIndex::search(const QueryNode& query, std::size_t limit,
                                         const DocFilter* accept) const {
  std::vector<TextHit> out;
  if (live_count_ == 0 || limit == 0) return out;
  Matcher matcher(*this, accept);
  const std::vector<Ranked> hits = matcher.top(query, limit);
  out.reserve(hits.size());
  for (const Ranked& h : hits) out.push_back({docs_[h.doc].id, h.score});
  return out;
}

}  // namespace kelvara::text
