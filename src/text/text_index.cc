// The one file that talks to Xapian. Every Xapian exception is caught here and
// turned into an Error; none of Xapian's own query parsing, stemming or term
// generation is used: terms come from tokenizer.h, queries from
// query_parser.h and scores from bm25.h.
//
// Engine layout of a document:
//   data:   the record id, exactly
//   terms:  the id term (boolean, wdf 0): "Q" + id, or "H" + the hex SHA-256
//           of the id when the id is too long for a term or holds a zero byte
//           (deletions still compare the stored id before removing);
//           one posting per token of the text, at positions 1, 2, ...
// So a document's engine length is the token count of its text.
#include "text/text_index.h"

#include <sched.h>

#include <xapian.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "io/file.h"
#include "text/bm25.h"
#include "text/meta.h"
#include "text/query_parser.h"
#include "text/sha256.h"
#include "text/tokenizer.h"
#include "text/writer_budget.h"

namespace kelvara::text {

namespace {

// Xapian refuses terms over 245 bytes; ids up to this length are kept whole.
constexpr std::size_t MAX_PLAIN_ID_BYTES = 200;
// Pending additions whose documents are built at once, per indexing thread.
constexpr std::size_t BUILD_CHUNK_PER_THREAD = 2048;
// Below this many additions in a window, documents are built on one thread.
constexpr std::size_t PARALLEL_BUILD_MIN = 1024;
// The directory's writer lock, held from open to drop (flock: it excludes a
// second handle in this process as well as in another).
constexpr const char* WRITER_LOCK_FILE_NAME = "writer.lock";

bool id_is_hashed(std::string_view id) {
  return id.size() > MAX_PLAIN_ID_BYTES || id.find('\0') != std::string_view::npos;
}

std::string id_term(std::string_view id) {
  if (!id_is_hashed(id)) {
    std::string term;
    term.reserve(1 + id.size());
    term.push_back('Q');
    term.append(id);
    return term;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string term = "H";
  for (std::uint8_t byte : sha256(id)) {
    term.push_back(HEX[byte >> 4]);
    term.push_back(HEX[byte & 0xf]);
  }
  return term;
}

Error from_xapian(const Xapian::Error& e) {
  std::string text = std::string(e.get_type()) + ": " + e.get_msg();
  if (const char* detail = e.get_error_string(); detail != nullptr && *detail != '\0') {
    text += " (" + std::string(detail) + ")";
  }
  // The engine's own failures are bugs; a database it cannot read, lock or
  // open is the index's state on disk.
  const std::string_view type = e.get_type();
  ErrorKind kind = ErrorKind::Io;
  if (type == "DatabaseCorruptError" || type == "DatabaseVersionError" || type == "SerialisationError") {
    kind = ErrorKind::Corruption;
  } else if (type == "DatabaseLockError") {
    kind = ErrorKind::Locked;
  } else if (type == "QueryParserError") {
    kind = ErrorKind::InvalidQuery;
  } else if (type == "AssertionError" || type == "InvalidArgumentError" || type == "InvalidOperationError" ||
             type == "UnimplementedError" || type == "InternalError") {
    kind = ErrorKind::Internal;
  }
  return Error(kind, std::move(text));
}

Error lock_error(const std::string& path) {
  return Error(ErrorKind::Locked, "Failed to acquire Lockfile: another index writer is already working on '" + path +
               "', in this process or another");
}

// The index on disk cannot be used as it stands; the store rebuilds it.
Error damaged(const std::string& message) { return Error(ErrorKind::Corruption, message); }

StoreResult<void> remove_engine_files(const std::string& path) {
  auto names = io::list_dir(path);
  if (!names.ok()) return Err(Error(ErrorKind::Io, names.error().message()));
  for (const std::string& name : names.value()) {
    if (!is_engine_file(name)) continue;
    auto removed = io::remove_tree(path + "/" + name);
    if (!removed.ok()) return Err(Error(ErrorKind::Io, removed.error().message()));
  }
  return {};
}

// Runs "body", turning any exception into an Error.
template <typename T, typename F>
StoreResult<T> guarded(F&& body) {
  try {
    return body();
  } catch (const Xapian::Error& e) {
    return Err(from_xapian(e));
  } catch (const std::bad_alloc&) {
    return Err(Error(ErrorKind::Internal, "Text index out of memory"));
  } catch (const std::exception& e) {
    return Err(Error(ErrorKind::Internal, e.what()));
  } catch (...) {
    return Err(Error(ErrorKind::Internal, "Text index failed with an unknown error"));
  }
}

// Documents matching a query part with their scores, ascending by docid.
struct Scored {
  std::vector<Xapian::docid> docs;
  std::vector<double> scores;
  std::size_t size() const { return docs.size(); }
};

// Scores a parsed query term at a time over the engine's posting lists:
// each distinct clause of a group is evaluated once (a clause given n times
// counts n times), a group's optional clauses are summed in an accumulator,
// so the cost is linear in the postings of the query's distinct terms,
// whatever the query's length. BM25 as bm25.h states it; a document's score
// is the sum over its matching clauses (a phrase scores as its terms, an id
// clause as its idf).
class Matcher {
 public:
  // "doclen": every document's length, by docid; "acc" and "hit": zeroed
  // scratch space kept between searches (left zeroed).
  Matcher(const Xapian::Database& db, const std::vector<Xapian::termcount>& doclen, std::vector<double>& acc,
          std::vector<std::uint8_t>& hit)
      : db_(db),
        doclen_(doclen),
        acc_(acc),
        hit_(hit),
        doc_count_(static_cast<double>(db.get_doccount())),
        avgdl_(static_cast<double>(db.get_avlength())),
        last_docid_(db.get_lastdocid()) {}

  Scored eval(const QueryNode& node) {
    switch (node.kind) {
      case QueryNode::Kind::Term: return term(node.tokens[0]);
      case QueryNode::Kind::Phrase: return phrase(node.tokens);
      case QueryNode::Kind::Id: return id(id_term(node.id));
      case QueryNode::Kind::Nothing: return {};
      case QueryNode::Kind::Group: return group(node);
    }
    return {};
  }

 private:
  double idf(const std::string& term) const {
    return bm25_idf(doc_count_, static_cast<double>(db_.get_termfreq(term)));
  }

  Scored term(const std::string& t) {
    Scored out;
    const Xapian::doccount n = db_.get_termfreq(t);
    if (n == 0) return out;
    const Bm25TermScorer scorer(idf(t), avgdl_);
    out.docs.reserve(n);
    out.scores.reserve(n);
    for (auto it = db_.postlist_begin(t); it != db_.postlist_end(t); ++it) {
      out.docs.push_back(*it);
      out.scores.push_back(scorer(static_cast<double>(it.get_wdf()), static_cast<double>(doclen_[*it])));
    }
    return out;
  }

  Scored id(const std::string& t) {
    Scored out;
    const double score = idf(t);
    for (auto it = db_.postlist_begin(t); it != db_.postlist_end(t); ++it) {
      out.docs.push_back(*it);
      out.scores.push_back(score);
    }
    return out;
  }

  // Documents holding the tokens next to each other in this order.
  Scored phrase(const std::vector<std::string>& tokens) {
    Scored out;
    const std::size_t m = tokens.size();
    std::vector<Xapian::doccount> freq(m);
    for (std::size_t i = 0; i < m; ++i) {
      freq[i] = db_.get_termfreq(tokens[i]);
      if (freq[i] == 0) return out;
    }
    // Candidates: documents holding every token, from the rarest one on.
    std::vector<std::size_t> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return freq[x] < freq[y]; });
    std::vector<Xapian::docid> candidates;
    for (auto it = db_.postlist_begin(tokens[order[0]]); it != db_.postlist_end(tokens[order[0]]); ++it) {
      candidates.push_back(*it);
    }
    for (std::size_t k = 1; k < m && !candidates.empty(); ++k) {
      const std::string& t = tokens[order[k]];
      auto it = db_.postlist_begin(t);
      const auto end = db_.postlist_end(t);
      std::size_t kept = 0;
      for (Xapian::docid d : candidates) {
        it.skip_to(d);
        if (it == end) break;
        if (*it == d) candidates[kept++] = d;
      }
      candidates.resize(kept);
    }
    if (candidates.empty()) return out;
    std::vector<Bm25TermScorer> scorers;
    scorers.reserve(m);
    for (const std::string& t : tokens) scorers.emplace_back(idf(t), avgdl_);
    std::vector<Xapian::termpos> starts, next;
    for (Xapian::docid d : candidates) {
      // Start positions of the phrase: those of token 0 whose successors
      // hold tokens 1, 2, ... in turn.
      starts.assign(db_.positionlist_begin(d, tokens[0]), db_.positionlist_end(d, tokens[0]));
      for (std::size_t i = 1; i < m && !starts.empty(); ++i) {
        next.clear();
        auto pos = db_.positionlist_begin(d, tokens[i]);
        const auto pos_end = db_.positionlist_end(d, tokens[i]);
        for (Xapian::termpos p : starts) {
          pos.skip_to(p + static_cast<Xapian::termpos>(i));
          if (pos == pos_end) break;
          if (*pos == p + i) next.push_back(p);
        }
        starts.swap(next);
      }
      if (starts.empty()) continue;
      const double dl = static_cast<double>(doclen_[d]);
      double score = 0.0;
      for (std::size_t i = 0; i < m; ++i) {
        score += scorers[i](static_cast<double>(wdf_of(d, tokens[i])), dl);
      }
      out.docs.push_back(d);
      out.scores.push_back(score);
    }
    return out;
  }

  Xapian::termcount wdf_of(Xapian::docid d, const std::string& t) const {
    auto it = db_.postlist_begin(t);
    it.skip_to(d);
    return it != db_.postlist_end(t) && *it == d ? it.get_wdf() : 0;
  }

  struct Part {
    Occur occur;
    const QueryNode* node;
    double times;
  };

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

  Scored group(const QueryNode& node) {
    // Each distinct leaf once, with the number of times it is given.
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

  // The documents of any part of kind "occur", each part's scores summed
  // in the order of the parts, through a dense accumulator over the docids.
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
    if (acc_.size() < static_cast<std::size_t>(last_docid_) + 1) {
      acc_.assign(static_cast<std::size_t>(last_docid_) + 1, 0.0);
      hit_.assign(static_cast<std::size_t>(last_docid_) + 1, 0);
    }
    // Everything that can throw comes before the scratch space is written,
    // so it is always left zeroed.
    std::vector<Xapian::docid> touched;
    touched.reserve(total);
    out.docs.reserve(total);
    out.scores.reserve(total);
    for (const Scored& s : sets) {
      for (std::size_t i = 0; i < s.size(); ++i) {
        const Xapian::docid d = s.docs[i];
        if (!hit_[d]) {
          hit_[d] = 1;
          touched.push_back(d);
        }
        acc_[d] += s.scores[i];
      }
    }
    // Ascending docids: sorted when few, else read off the marks in order.
    if (touched.size() < static_cast<std::size_t>(last_docid_) / 32) {
      std::sort(touched.begin(), touched.end());
    } else {
      std::size_t k = 0;
      for (Xapian::docid d = 1; d <= last_docid_; ++d) {
        if (hit_[d]) touched[k++] = d;
      }
    }
    for (Xapian::docid d : touched) {
      out.docs.push_back(d);
      out.scores.push_back(acc_[d]);
      acc_[d] = 0.0;
      hit_[d] = 0;
    }
    return out;
  }

  const Xapian::Database& db_;
  const std::vector<Xapian::termcount>& doclen_;
  std::vector<double>& acc_;
  std::vector<std::uint8_t>& hit_;
  double doc_count_;
  double avgdl_;
  Xapian::docid last_docid_;
};

Xapian::Document build_document(const std::string& id, const std::string& text) {
  Xapian::Document doc;
  doc.set_data(id);
  doc.add_boolean_term(id_term(id));
  Tokenizer tokenizer(text);
  std::string token;
  Xapian::termpos pos = 0;
  while (tokenizer.next(token)) doc.add_posting(token, ++pos);
  return doc;
}

StoreResult<std::size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return Err(Error(ErrorKind::Internal, "Failed to determine the number of available processors"));
  return static_cast<std::size_t>(n);
}

StoreResult<void> create_directory_all(const std::string& path) {
  if (path.empty()) return Err(os_error(ENOENT));
  auto made = io::create_dirs(path);
  if (!made.ok()) return Err(io::to_store_error(made.error()));
  return {};
}

}  // namespace

struct PendingChange {
  std::string id;
  std::string text;
  bool add = false;  // false: delete every earlier document of id
};

struct TextIndex::Impl {
  std::string path;  // empty for an in-memory index
  io::File lock;     // the directory's writer lock (on disk)
  bool created = false;
  std::size_t threads = 1;
  mutable std::mutex mu;         // guards db
  Xapian::WritableDatabase db;   // holds only committed state outside commit()
  std::vector<PendingChange> pending;
  // Every committed document's length by docid, read once per commit at
  // the first search (the engine looks each one up on its own otherwise).
  mutable std::vector<Xapian::termcount> doclen;
  mutable bool doclen_ready = false;
  // The matcher's accumulator, kept zeroed between searches.
  mutable std::vector<double> acc;
  mutable std::vector<std::uint8_t> hit;
  // The last commit completed, meta.json included: a commit with nothing
  // pending then has nothing to do.
  bool committed = true;

  ~Impl() {
    try {
      db.close();
    } catch (...) {
    }
  }

  // meta.json for the engine's committed state, with the checksums of its
  // files as they now stand.
  StoreResult<void> write_commit_record() {
    auto state = guarded<MetaInfo>([&]() -> StoreResult<MetaInfo> {
      return MetaInfo{db.get_doccount(), db.get_revision(), {}};
    });
    if (!state.ok()) return Err(std::move(state).error());
    auto sums = sum_engine_files(path);
    if (!sums.ok()) return Err(std::move(sums).error());
    state->files = std::move(sums).value();
    return write_meta(path, *state);
  }

  void apply_delete(const std::string& id) {
    std::string term = id_term(id);
    if (!db.term_exists(term)) return;
    if (!id_is_hashed(id)) {
      db.delete_document(term);
      return;
    }
    // A hashed term may be shared by another id: delete only exact matches.
    std::vector<Xapian::docid> doomed;
    for (auto it = db.postlist_begin(term); it != db.postlist_end(term); ++it) {
      if (db.get_document(*it).get_data() == id) doomed.push_back(*it);
    }
    for (Xapian::docid d : doomed) db.delete_document(d);
  }

  // Applies the pending changes with the effect of replaying them in order.
  // The queue is reduced first: a deletion cancels the earlier additions of
  // its id that are still queued and removes the id's committed documents,
  // so each deletion touches the engine only when the id has a committed
  // document (asking the engine about queued documents would make it flush
  // its buffers every time). The surviving additions keep their order, and
  // with it their relative document numbers. Documents are built on up to
  // "threads" threads, a window at a time.
  void apply_pending() {
    std::vector<char> keep(pending.size(), 0);
    std::unordered_map<std::string_view, std::vector<std::size_t>> queued_adds;
    std::unordered_set<std::string_view> deleted;
    std::vector<std::string_view> committed_deletes;
    for (std::size_t j = 0; j < pending.size(); ++j) {
      std::string_view id = pending[j].id;
      if (pending[j].add) {
        keep[j] = 1;
        queued_adds[id].push_back(j);
        continue;
      }
      if (auto it = queued_adds.find(id); it != queued_adds.end()) {
        for (std::size_t k : it->second) keep[k] = 0;
        queued_adds.erase(it);
      }
      if (deleted.insert(id).second) committed_deletes.push_back(id);
    }
    for (std::string_view id : committed_deletes) apply_delete(std::string(id));

    std::vector<std::size_t> adds;
    for (std::size_t j = 0; j < pending.size(); ++j) {
      if (keep[j]) adds.push_back(j);
    }
    const std::size_t window = BUILD_CHUNK_PER_THREAD * threads;
    std::vector<Xapian::Document> docs;
    for (std::size_t begin = 0; begin < adds.size(); begin += window) {
      const std::size_t count = std::min(window, adds.size() - begin);
      docs.assign(count, Xapian::Document());
      auto build = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
          const PendingChange& change = pending[adds[begin + k]];
          docs[k] = build_document(change.id, change.text);
        }
      };
      if (threads > 1 && count >= PARALLEL_BUILD_MIN) {
        std::vector<std::thread> workers;
        std::vector<std::exception_ptr> failures(threads);
        const std::size_t per = (count + threads - 1) / threads;
        for (std::size_t t = 0; t < threads; ++t) {
          const std::size_t from = std::min(count, t * per), to = std::min(count, from + per);
          workers.emplace_back([&, t, from, to] {
            try {
              build(from, to);
            } catch (...) {
              failures[t] = std::current_exception();
            }
          });
        }
        for (auto& w : workers) w.join();
        for (auto& f : failures) {
          if (f) std::rethrow_exception(f);
        }
      } else {
        build(0, count);
      }
      for (auto& doc : docs) db.add_document(doc);
    }
  }
};

TextIndex::TextIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextIndex::TextIndex(TextIndex&&) noexcept = default;
TextIndex& TextIndex::operator=(TextIndex&&) noexcept = default;
TextIndex::~TextIndex() = default;

StoreResult<TextIndex> TextIndex::open_on_disk(const std::string& path, const TextSearchConfig& config,
                                               bool discard) {
  KELVARA_TRY(create_directory_all(path));
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // Our own writer lock comes first: nothing in the directory is read, let
  // alone removed, while another handle may be committing to it.
  auto lock = io::File::open(path + "/" + WRITER_LOCK_FILE_NAME, io::OpenMode::ReadWriteCreate);
  if (!lock.ok()) return Err(Error(ErrorKind::Io, lock.error().message()));
  if (!lock->lock_exclusive().ok()) return Err(lock_error(path));
  impl->lock = std::move(lock).value();

  if (discard) {
    // The commit record first: a crash part-way leaves a directory that the
    // next open recreates.
    auto removed = io::remove_file(path + "/" + META_FILE_NAME, /*missing_ok=*/true);
    if (!removed.ok()) return Err(Error(ErrorKind::Io, removed.error().message()));
  }
  const bool existing = meta_exists(path);
  auto processors = available_processors();
  if (!processors.ok()) return Err(std::move(processors).error());

  if (existing) {
    // Every byte the engine will read is checked against the commit record
    // before the engine sees it: a damaged engine file must never reach it.
    auto meta = read_meta(path);
    if (!meta.ok()) return Err(damaged(meta.error().message()));
    auto sums = sum_engine_files(path);
    if (!sums.ok()) return Err(std::move(sums).error());
    if (*sums != meta->files) return Err(damaged("Invalid text index: engine files differ from the checksums of the last commit"));
    auto opened = guarded<bool>([&]() -> StoreResult<bool> {
      try {
        impl->db = Xapian::WritableDatabase(path, Xapian::DB_OPEN);
      } catch (const Xapian::DatabaseLockError&) {
        return Err(lock_error(path));
      } catch (const Xapian::Error& e) {
        return Err(damaged(from_xapian(e).message()));
      }
      if (impl->db.get_doccount() != meta->documents || impl->db.get_revision() != meta->revision) {
        return Err(damaged("Invalid text index: the engine's state differs from the last commit"));
      }
      return true;
    });
    if (!opened.ok()) return Err(std::move(opened).error());
  } else {
    // Without meta.json no creation ever finished (it is written last):
    // whatever a crash, or a discarded index, left is removed.
    KELVARA_TRY(remove_engine_files(path));
    auto created = guarded<bool>([&]() -> StoreResult<bool> {
      try {
        impl->db = Xapian::WritableDatabase(path, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
      } catch (const Xapian::DatabaseLockError&) {
        return Err(lock_error(path));
      }
      return true;
    });
    if (!created.ok()) return Err(std::move(created).error());
    KELVARA_TRY(impl->write_commit_record());
    impl->created = true;
  }

  WriterBudget budget = plan_writer_budget(config.writer_buffer_mb, *processors);
  if (auto ok = check_arena(budget.arena_bytes); !ok.ok()) return Err(std::move(ok).error());  // impl drops: lock released
  impl->threads = budget.threads;
  return TextIndex(std::move(impl));
}

StoreResult<TextIndex> TextIndex::open_with_config(const std::string& path, const TextSearchConfig& config) {
  return open_on_disk(path, config, /*discard=*/false);
}

StoreResult<TextIndex> TextIndex::recreate_with_config(const std::string& path, const TextSearchConfig& config) {
  return open_on_disk(path, config, /*discard=*/true);
}

StoreResult<TextIndex> TextIndex::open(const std::string& path) {
  return open_with_config(path, TextSearchConfig::default_config());
}

StoreResult<TextIndex> TextIndex::open_in_memory_with_config(const TextSearchConfig& config) {
  auto processors = available_processors();
  if (!processors.ok()) return Err(std::move(processors).error());
  auto impl = std::make_unique<Impl>();
  auto opened = guarded<bool>([&]() -> StoreResult<bool> {
    impl->db = Xapian::WritableDatabase(std::string(), Xapian::DB_BACKEND_INMEMORY);
    return true;
  });
  if (!opened.ok()) return Err(std::move(opened).error());
  WriterBudget budget = plan_writer_budget(config.writer_buffer_mb, *processors);
  KELVARA_TRY(check_arena(budget.arena_bytes));
  impl->threads = budget.threads;
  return TextIndex(std::move(impl));
}

StoreResult<void> TextIndex::index_document(std::string_view id, std::string_view text) {
  // The deletion and the addition are queued together or not at all.
  const std::size_t mark = impl_->pending.size();
  try {
    impl_->pending.push_back({std::string(id), {}, false});
    impl_->pending.push_back({std::string(id), std::string(text), true});
  } catch (const std::bad_alloc&) {
    discard_pending(mark);
    return Err(Error(ErrorKind::Internal, "Text index out of memory"));
  }
  return {};
}

void TextIndex::delete_document(std::string_view id) { impl_->pending.push_back({std::string(id), {}, false}); }

std::size_t TextIndex::pending_mark() const { return impl_->pending.size(); }

void TextIndex::discard_pending(std::size_t mark) {
  if (mark < impl_->pending.size()) impl_->pending.resize(mark);
}

std::size_t TextIndex::writer_threads() const { return impl_->threads; }

bool TextIndex::created() const { return impl_->created; }

bool TextIndex::has_uncommitted() const { return !impl_->pending.empty() || !impl_->committed; }

StoreResult<void> TextIndex::commit() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.pending.empty() && s.committed) return {};
  auto applied = guarded<bool>([&]() -> StoreResult<bool> {
    if (s.path.empty()) {
      // The in-memory engine has no transactions. A failure part-way leaves
      // the queue in place, and replaying it converges on the same state:
      // every addition is preceded by the deletion of its id.
      s.apply_pending();
      return true;
    }
    s.db.begin_transaction(/*flushed=*/true);
    try {
      s.apply_pending();
      s.db.commit_transaction();
    } catch (...) {
      try {
        s.db.cancel_transaction();
      } catch (...) {
      }
      throw;
    }
    return true;
  });
  s.doclen_ready = false;
  if (!applied.ok()) return Err(std::move(applied).error());
  s.pending.clear();
  s.pending.shrink_to_fit();
  s.committed = false;
  if (!s.path.empty()) KELVARA_TRY(s.write_commit_record());
  s.committed = true;
  return {};
}

StoreResult<std::vector<TextHit>> TextIndex::search(std::string_view query, std::size_t limit) const {
  if (query.size() > MAX_QUERY_BYTES) {
    return Err(Error(ErrorKind::InvalidQuery, "Invalid query: Query too long: " + std::to_string(query.size()) +
                                                  " bytes, the limit is " + std::to_string(MAX_QUERY_BYTES)));
  }
  if (limit == 0 || is_blank(query)) return std::vector<TextHit>{};
  auto parsed = parse_query(query);
  if (!parsed.ok()) {
    // Whatever the parser refuses (a field the schema lacks included) is
    // the query's own fault.
    return Err(Error(ErrorKind::InvalidQuery, "Invalid query: " + parsed.error()));
  }
  if (parsed->clauses.empty()) return std::vector<TextHit>{};

  const Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  return guarded<std::vector<TextHit>>([&]() -> StoreResult<std::vector<TextHit>> {
    std::vector<TextHit> out;
    const Xapian::doccount docs = s.db.get_doccount();
    if (docs == 0) return out;
    if (!s.doclen_ready) {
      s.doclen.assign(static_cast<std::size_t>(s.db.get_lastdocid()) + 1, 0);
      for (auto it = s.db.postlist_begin(""); it != s.db.postlist_end(""); ++it) s.doclen[*it] = it.get_doclength();
      s.doclen_ready = true;
    }
    Matcher matcher(s.db, s.doclen, s.acc, s.hit);
    const Scored matched = matcher.eval(*parsed);
    // Best first by the float score, equal floats in insertion (docid)
    // order: only the best "limit" are ordered.
    struct Hit {
      Xapian::docid docid;
      float score;
    };
    std::vector<Hit> hits(matched.size());
    for (std::size_t i = 0; i < matched.size(); ++i) {
      hits[i] = {matched.docs[i], static_cast<float>(matched.scores[i])};
    }
    const std::size_t want = std::min(limit, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(want), hits.end(),
                      [](const Hit& a, const Hit& b) {
                        if (a.score != b.score) return a.score > b.score;
                        return a.docid < b.docid;
                      });
    hits.resize(want);
    out.reserve(hits.size());
    for (const Hit& h : hits) {
      try {
        out.push_back({s.db.get_document(h.docid).get_data(), h.score});
      } catch (const Xapian::Error&) {
        // An unreadable stored document drops the hit.
      }
    }
    return out;
  });
}

StoreResult<std::vector<std::string>> TextIndex::committed_ids() const {
  const Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  return guarded<std::vector<std::string>>([&]() -> StoreResult<std::vector<std::string>> {
    std::vector<std::string> ids;
    ids.reserve(s.db.get_doccount());
    for (auto it = s.db.postlist_begin(""); it != s.db.postlist_end(""); ++it) {
      ids.push_back(s.db.get_document(*it).get_data());
    }
    return ids;
  });
}

std::size_t TextIndex::committed_count() const {
  const Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  auto n = guarded<std::size_t>([&]() -> StoreResult<std::size_t> { return s.db.get_doccount(); });
  return n.ok() ? *n : 0;
}

}  // namespace kelvara::text
