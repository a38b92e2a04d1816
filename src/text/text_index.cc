// The one file that talks to Xapian. Every Xapian exception is caught here and
// turned into an Error; none of Xapian's own query parsing, stemming or term
// generation is used: terms come from tokenizer.h, queries from
// query_parser.h and scores from bm25.h.
//
// The engine keeps the committed documents durably; searches run over the
// in-memory state (memory_index.h), which an open rebuilds from the text
// each document keeps. Engine layout of a document (metadata key
// "kelvara.layout" = "id+text"):
//   data:   the id's byte length (4 bytes, little-endian), the id, the text
//   terms:  only the id term (boolean): "Q" + id, or "H" + the hex SHA-256
//           of the id when the id is too long for a term or holds a zero byte
//           (deletions still compare the stored id before removing).
// Keeping the text instead of postings and positions makes the files about
// the size of the text, and a commit write little more than it.
#include "text/text_index.h"

#include <sched.h>

#include <xapian.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "io/file.h"
#include "text/bm25.h"
#include "text/memory_index.h"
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

// Engine metadata key naming the layout of the documents, and its value.
constexpr const char* LAYOUT_KEY = "kelvara.layout";
constexpr const char* LAYOUT = "id+text";

// A document's data: the id's length (4 bytes, little-endian), the id, then
// the text.
std::string document_data(const std::string& id, const std::string& text) {
  std::string data;
  data.reserve(4 + id.size() + text.size());
  const auto n = static_cast<std::uint32_t>(id.size());
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  data.append(id).append(text);
  return data;
}

// The id and the text of a document's data, or nothing when the data does
// not hold them.
std::optional<std::pair<std::string_view, std::string_view>> parse_document_data(std::string_view data) {
  if (data.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  if (n > data.size() - 4) return std::nullopt;
  return std::pair{data.substr(4, n), data.substr(4 + n)};
}

Xapian::Document build_document(const std::string& id, const std::string& text) {
  Xapian::Document doc;
  doc.set_data(document_data(id, text));
  doc.add_boolean_term(id_term(id));
  return doc;
}

// Loads every committed document into "mem", in document order, from the
// id and text each one keeps.
StoreResult<bool> load_searchable(const Xapian::Database& db, MemoryIndex& mem) {
  if (db.get_metadata(LAYOUT_KEY) != LAYOUT) {
    return Err(damaged("Invalid text index: the documents are not in this version's layout"));
  }
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    const std::string data = db.get_document(*it).get_data();
    auto parsed = parse_document_data(data);
    if (!parsed) return Err(damaged("Invalid text index: a document's id runs past its data"));
    std::string id(parsed->first);
    mem.remove(id);  // one live document per id, the last one
    mem.add(std::move(id), parsed->second);
  }
  return true;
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
  // What the change did to the searchable state, so it can be withdrawn:
  // the document it added, or the one it removed.
  std::optional<std::uint32_t> doc;
};

struct TextIndex::Impl {
  std::string path;  // empty for an in-memory index
  io::File lock;     // the directory's writer lock (on disk)
  bool created = false;
  std::size_t threads = 1;
  // On disk: the engine's files, holding only committed state outside
  // commit(). An in-memory index has none.
  Xapian::WritableDatabase db;
  std::vector<PendingChange> pending;
  // What searches read: the committed state with every pending change
  // applied.
  MemoryIndex mem;
  // The last commit completed, meta.json included: a commit with nothing
  // pending then has nothing to do.
  bool committed = true;
  // The history stamp the next commit record carries, and the one the last
  // record written carried: a new stamp alone is worth a commit record.
  std::optional<HistoryStamp> history;
  std::optional<HistoryStamp> history_written;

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
      return MetaInfo{db.get_doccount(), db.get_revision(), {}, history};
    });
    if (!state.ok()) return Err(std::move(state).error());
    auto sums = sum_engine_files(path);
    if (!sums.ok()) return Err(std::move(sums).error());
    state->files = std::move(sums).value();
    KELVARA_TRY(write_meta(path, *state));
    history_written = history;
    return {};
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
      auto parsed = parse_document_data(db.get_document(*it).get_data());
      if (parsed && parsed->first == id) doomed.push_back(*it);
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
    // Each slot starts empty and is filled by exactly one thread. The
    // engine's handles count their references without atomics: slots that
    // shared one placeholder document had its count decremented by every
    // thread replacing its slot at once, lost decrements and leaked it.
    std::vector<std::optional<Xapian::Document>> docs;
    for (std::size_t begin = 0; begin < adds.size(); begin += window) {
      const std::size_t count = std::min(window, adds.size() - begin);
      docs.clear();
      docs.resize(count);
      auto build = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
          const PendingChange& change = pending[adds[begin + k]];
          docs[k].emplace(build_document(change.id, change.text));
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
      for (const auto& doc : docs) db.add_document(*doc);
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
    auto loaded = guarded<bool>([&]() -> StoreResult<bool> {
      try {
        return load_searchable(impl->db, impl->mem);
      } catch (const Xapian::Error& e) {
        return Err(damaged(from_xapian(e).message()));
      }
    });
    if (!loaded.ok()) return Err(std::move(loaded).error());
  } else {
    // Without meta.json no creation ever finished (it is written last):
    // whatever a crash, or a discarded index, left is removed.
    KELVARA_TRY(remove_engine_files(path));
    auto created = guarded<bool>([&]() -> StoreResult<bool> {
      try {
        impl->db = Xapian::WritableDatabase(path, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
        impl->db.set_metadata(LAYOUT_KEY, LAYOUT);
        impl->db.commit();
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
  WriterBudget budget = plan_writer_budget(config.writer_buffer_mb, *processors);
  KELVARA_TRY(check_arena(budget.arena_bytes));
  impl->threads = budget.threads;
  return TextIndex(std::move(impl));
}

StoreResult<void> TextIndex::index_document(std::string_view id, std::string_view text) {
  return index_document(id, text, analyze_text(text));
}

StoreResult<void> TextIndex::index_document(std::string_view id, std::string_view text,
                                            const AnalyzedText& analyzed) {
  Impl& s = *impl_;
  // The deletion and the addition are queued, and applied, together or
  // not at all.
  const std::size_t mark = s.pending.size();
  try {
    // Each change is queued before it is applied, so a failure part-way
    // leaves nothing applied that discard_pending cannot withdraw.
    s.pending.push_back({std::string(id), {}, false, std::nullopt});
    s.pending.back().doc = s.mem.remove(id);
    s.pending.push_back({std::string(id), std::string(text), true, std::nullopt});
    PendingChange& addition = s.pending.back();
    addition.doc = s.mem.add(addition.id, analyzed);
  } catch (const std::bad_alloc&) {
    discard_pending(mark);
    return Err(Error(ErrorKind::Internal, "Text index out of memory"));
  }
  return {};
}

void TextIndex::delete_document(std::string_view id) {
  Impl& s = *impl_;
  s.pending.push_back({std::string(id), {}, false, std::nullopt});
  s.pending.back().doc = s.mem.remove(id);
}

std::size_t TextIndex::pending_mark() const { return impl_->pending.size(); }

void TextIndex::discard_pending(std::size_t mark) {
  Impl& s = *impl_;
  while (s.pending.size() > mark) {
    const PendingChange& change = s.pending.back();
    if (change.doc.has_value()) {
      if (change.add) {
        s.mem.unadd(*change.doc);
      } else {
        s.mem.revive(*change.doc);
      }
    }
    s.pending.pop_back();
  }
}

std::size_t TextIndex::writer_threads() const { return impl_->threads; }

bool TextIndex::created() const { return impl_->created; }

void TextIndex::set_history(const HistoryStamp& stamp) {
  impl_->history = stamp;
}

bool TextIndex::has_uncommitted() const { return !impl_->pending.empty() || !impl_->committed; }

StoreResult<void> TextIndex::commit() {
  Impl& s = *impl_;
  if (s.pending.empty() && s.committed) {
    // Nothing to apply; a flush still records the checkpoint it belongs to.
    if (s.path.empty() || s.history == s.history_written) return {};
    return s.write_commit_record();
  }
  if (!s.path.empty()) {
    auto applied = guarded<bool>([&]() -> StoreResult<bool> {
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
    if (!applied.ok()) return Err(std::move(applied).error());
  }
  s.pending.clear();
  s.pending.shrink_to_fit();
  // Nothing can be withdrawn any more: dead documents may go.
  if (s.mem.wants_compaction()) s.mem.compact();
  s.committed = false;
  if (!s.path.empty()) KELVARA_TRY(s.write_commit_record());
  s.committed = true;
  return {};
}

StoreResult<std::vector<TextHit>> TextIndex::search(std::string_view query, std::size_t limit) const {
  return search_accepted(query, limit, nullptr);
}

StoreResult<std::vector<TextHit>> TextIndex::search(std::string_view query, std::size_t limit,
                                                    DocFilter accept) const {
  return search_accepted(query, limit, &accept);
}

StoreResult<std::vector<TextHit>> TextIndex::search_accepted(std::string_view query, std::size_t limit,
                                                             const DocFilter* accept) const {
  if (query.size() > MAX_QUERY_BYTES) {
    return Err(Error(ErrorKind::InvalidQuery, "Invalid query: Query too long: " + std::to_string(query.size()) +
                                                  " bytes, the limit is " + std::to_string(MAX_QUERY_BYTES))
                   .with_position(MAX_QUERY_BYTES));
  }
  if (limit == 0 || is_blank(query)) return std::vector<TextHit>{};
  auto parsed = parse_query(query);
  if (!parsed.ok()) {
    return Err(Error(ErrorKind::InvalidQuery, "Invalid query: " + parsed.error().description)
                   .with_position(parsed.error().position));
  }
  if (parsed->clauses.empty()) return std::vector<TextHit>{};
  try {
    return impl_->mem.search(*parsed, limit, accept);
  } catch (const std::bad_alloc&) {
    return Err(Error(ErrorKind::Internal, "Text index out of memory"));
  }
}

StoreResult<std::vector<std::string>> TextIndex::committed_ids() const {
  try {
    return impl_->mem.live_ids();
  } catch (const std::bad_alloc&) {
    return Err(Error(ErrorKind::Internal, "Text index out of memory"));
  }
}

std::size_t TextIndex::committed_count() const { return impl_->mem.live_count(); }

}  // namespace kelvara::text
