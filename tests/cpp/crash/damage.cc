// The damaged-file campaign: a small real database (a checkpoint with a
// saved graph, then logged writes; SQ8-quantized for even seeds, its graph
// files holding codes and links) is damaged one way at a time and opened
// in a forked child, so that a crash is counted, not suffered. Damage:
// truncation at every length, a byte flip at every offset, a zeroed 4 KiB
// block at random places, for each file the database keeps (data file, log,
// segment files, manifest.json, every file of the text index directory) and
// the metadata index bytes inside the data file; and a NaN written into
// each stored vector. Then files of other histories: the data file removed,
// replaced by an older copy of itself or by another database's; the log,
// the segment directory, the text index and each of their files removed,
// replaced by an older copy (from before a later flush) or by another
// database's. Each such case must give the whole database's answers (a
// derived file rebuilt) or a clean error that leaves every file as it was.
//
// Also: every byte of the segment directory's manifest.json flipped, cut
// and followed by extra bytes, and every byte of the data file's last
// appended manifest flipped; a multi-vector database's token vectors
// flipped at a stride (its MaxSim answers compared); settings crafted with
// their checksums recomputed (dimensions 0 and one below the records',
// graph parameters out of range, another metric); and the log removed,
// zeroed or cut after a checkpoint.
//
// Outcomes: a clean error (counted by message), opened and consistent
// (with or without a warning), opened with damaged records left out (the
// log's damaged end set aside or lost, with a warning, or cut silently as a
// crash cuts its torn tail), opened with wrong data, opened but
// inconsistent (searches or filters disagree), crash. Every refusal must
// leave every file as it was, byte for byte. Every byte of the data
// file is covered by a checksum (the vector region by its own), so wrong
// data counts as a silent failure wherever the damage lies. The text index
// is derived from the records' text: a database that opens consistent must
// also give the undamaged database's text search answers.
//
// The parent never opens a store: it stays single-threaded, so fork() is
// safe.
#include "crash/damage.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "crash/check.h"
#include "crash/workload.h"
#include "kelv/format.h"
#include "kelv/wal_format.h"
#include "store/store_inspector.h"

namespace kelvara::crash {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The base database's calls: a checkpointed batch with its graph saved,
// logged writes of every kind, a checkpoint appended to the data file, and
// logged writes again.
std::vector<Call> base_calls(std::size_t records) {
  std::vector<Call> calls;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  auto vec = [&] {
    std::vector<float> v(DIMS);
    for (float& x : v) x = unit(rng);
    return v;
  };
  auto meta = [](std::size_t i) {
    const char* colors[] = {"red", "green", "blue", "black"};
    return Json::object({{"color", colors[i % 4]}, {"n", static_cast<int>(i * 7 % 100)}, {"note", "r"}});
  };
  // Every record but one in four carries text (kept in its metadata too).
  auto with_text = [](store::StoreItem item, std::size_t i) {
    if (i % 4 == 3) return item;
    const char* words[] = {"amber", "birch", "cedar", "dune", "ember", "fjord"};
    std::string text = std::string(words[i % 6]).append(" ").append(words[(i * 5 + 1) % 6]);
    text.append(" w").append(std::to_string(i));
    item.metadata["text"] = text;
    item.text = std::move(text);
    return item;
  };
  Call batch;
  batch.kind = Call::TextItems;
  for (std::size_t i = 0; i < records; ++i)
    batch.items.push_back(
        with_text(store::StoreItem{std::string("b").append(std::to_string(i)), store::Vector(vec()), meta(i)}, i));
  calls.push_back(batch);
  calls.push_back(Call{Call::Flush, {}, {}, {}});
  Call logged{Call::TextItems, {with_text(store::StoreItem{"t", store::Vector(vec()), meta(96)}, 5)}, {}, {}};
  calls.push_back(logged);
  Call set{Call::Set, {store::StoreItem{"late", store::Vector(vec()), meta(99)}}, {}, {}};
  calls.push_back(set);
  // A rewrite keeps its text in the metadata, as the module's writes do:
  // the text index is rebuilt from there.
  Call replace{Call::TextItems, {with_text(store::StoreItem{"b1", store::Vector(vec()), meta(98)}, 13)}, {}, {}};
  calls.push_back(replace);
  calls.push_back(Call{Call::Delete, {}, {"b2"}, {}});
  calls.push_back(Call{Call::UpdateMeta, {}, {"b3"}, meta(97)});
  // A checkpoint appended to the data file (the new records, the
  // tombstone, the metadata replaced in place and a manifest chained to the
  // first), then writes in the log again.
  calls.push_back(Call{Call::Flush, {}, {}, {}});
  calls.push_back(Call{Call::Set, {store::StoreItem{"after", store::Vector(vec()), meta(95)}}, {}, {}});
  calls.push_back(Call{Call::Delete, {}, {"b4"}, {}});
  calls.push_back(Call{Call::UpdateMeta, {}, {"b5"}, meta(94)});
  return calls;
}

enum Outcome : int {
  CLEAN_ERROR = 10,
  CONSISTENT = 11,
  LEFT_OUT = 12,
  WRONG = 13,
  INCONSISTENT = 14,
  CONSISTENT_WARNED = 15,
  LEFT_OUT_WARNED = 16,
};

struct Tally {
  std::map<std::string, std::size_t> errors;  // by message
  std::size_t consistent = 0, warned = 0, left_out = 0, left_out_warned = 0, wrong = 0, inconsistent = 0, crash = 0;
  std::size_t cases = 0;
  std::size_t refusals_that_wrote = 0;

  void count(int code, const std::string& msg) {
    ++cases;
    switch (code) {
      case CLEAN_ERROR: ++errors[msg]; break;
      case CONSISTENT: ++consistent; break;
      case CONSISTENT_WARNED: ++warned; break;
      case LEFT_OUT: ++left_out; break;
      case LEFT_OUT_WARNED: ++left_out_warned; break;
      case WRONG: ++wrong; break;
      case INCONSISTENT: ++inconsistent; break;
      default: ++crash; break;
    }
  }
  std::size_t clean_errors() const {
    std::size_t n = 0;
    for (const auto& [m, k] : errors) n += k;
    return n;
  }
};

// Whether the open said something about what it found (a warning of the
// module).
bool warned(const store::VectorStore& s) {
  return s.set_aside_log().has_value() || s.rebuilt_graph().has_value() || s.rebuilt_text_index().has_value() ||
         s.replayed_log().has_value();
}

// Every file under `dir` by its relative path.
std::map<std::string, Bytes> files_of(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return out;
}

// The same vector, bit for bit, and the same metadata.
bool same_entry(const Entry& a, const Entry& b) {
  return a.vector.size() == b.vector.size() &&
         std::memcmp(a.vector.data(), b.vector.data(), a.vector.size() * sizeof(float)) == 0 && a.metadata == b.metadata;
}

// One line of answers: each hit's id and score (`score_of`) in hex, or the
// search's error.
template <class Hits, class Score>
void append_answers(std::string& out, const Hits& hits, Score score_of) {
  if (!hits.ok()) {
    out.append(" error ").append(hits.error().message()).append("\n");
    return;
  }
  for (const auto& h : hits.value()) {
    char score[32];
    std::snprintf(score, sizeof score, "%a", static_cast<double>(score_of(h)));
    out.append(" ").append(h.id).append("=").append(score);
  }
  out.append("\n");
}

// The answers of a few text searches, one line each.
std::string text_answers(const store::VectorStore& s) {
  std::string out;
  for (const char* q : {"amber", "birch cedar", "\"dune ember\"", "+fjord -amber", "w5 w7 w9", "id:t"}) {
    out.append(q).append(":");
    append_answers(out, s.search_text(q, 8), [](const auto& h) { return h.score; });
  }
  return out;
}

// The child's peak resident memory, KiB.
long peak_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Runs `body` in a child (60 s at most); gives its outcome code and message,
// or -1 and how the child ended when it crashed.
std::pair<int, std::string> in_child(const std::function<int(std::string&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);
    std::string message;
    const int code = body(message);
    (void)!::write(fds[1], message.data(), message.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string message;
  char buf[512];
  ssize_t r;
  while ((r = ::read(fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<std::size_t>(r));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) >= CLEAN_ERROR && WEXITSTATUS(status) <= LEFT_OUT_WARNED)
    return {WEXITSTATUS(status), message};
  return {-1, std::string(WIFSIGNALED(status) ? "signal " : "exit ")
                  .append(std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)))};
}

// Opens the database in a child; gives the outcome and, for a clean error,
// its message. `expected` is the whole database, `checkpointed` what the
// data file alone holds: a record in its checkpointed form is a log entry
// left out.
// `answers` are the undamaged database's text answers (null: the child
// reports its own as the message of a consistent open). With `growth_kib`,
// how much the child's peak resident memory grew during the open itself.
std::pair<int, std::string> probe(const std::string& db, const Model& expected, const Model& checkpointed,
                                  const std::string* answers, long* growth_kib = nullptr) {
  auto [code, message] = in_child([&](std::string& message) {
    int code;
    long growth = 0;
    {
      const long before = peak_rss_kib();
      auto opened = store::VectorStore::open(db);
      growth = peak_rss_kib() - before;
      if (!opened.ok()) {
        code = CLEAN_ERROR;
        message = opened.error().message();
      } else {
        const Model got = snapshot(*opened);
        bool wrong = false;
        bool older = false;
        for (const auto& [id, e] : got) {
          auto now = expected.find(id);
          auto then = checkpointed.find(id);
          if (now != expected.end() && same_entry(now->second, e)) continue;
          if (then != checkpointed.end() && same_entry(then->second, e)) {
            older = true;
            continue;
          }
          wrong = true;
        }
        std::size_t missing = 0;
        for (const auto& [id, e] : expected) missing += !got.contains(id);
        Verdict v;
        check_store_consistency(*opened, v);
        const bool said = warned(*opened);
        code = wrong                                            ? WRONG
               : (v.not_rank1 > 0 || v.filter_mismatch > 0) ? INCONSISTENT
               : (missing > 0 || older)                     ? (said ? LEFT_OUT_WARNED : LEFT_OUT)
               : said                                       ? CONSISTENT_WARNED
                                                            : CONSISTENT;
        if (code == INCONSISTENT) message = v.detail;
        if (code == CONSISTENT || code == CONSISTENT_WARNED) {
          const std::string got_answers = opened->has_text_search() ? text_answers(*opened) : "no text search";
          if (answers == nullptr) {
            message = got_answers;
          } else if (got_answers != *answers) {
            code = WRONG;
            message = "text search answers differ:\n" + got_answers + "expected:\n" + *answers;
          }
        }
      }
    }
    // The growth goes first.
    message.insert(0, reinterpret_cast<const char*>(&growth), sizeof growth);
    return code;
  });
  long growth = 0;
  if (code >= 0 && message.size() >= sizeof growth) {
    std::memcpy(&growth, message.data(), sizeof growth);
    message.erase(0, sizeof growth);
  }
  if (growth_kib != nullptr) *growth_kib = growth;
  return {code, message};
}

// The multi-vector database's documents: token sets of TOKEN_DIMS floats.
std::vector<store::DocumentItem> multi_documents(std::size_t count) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<store::DocumentItem> docs;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::vector<float>> tokens(3 + i % 4, std::vector<float>(TOKEN_DIMS));
    for (auto& t : tokens)
      for (float& x : t) x = unit(rng);
    docs.push_back({std::string("m").append(std::to_string(i)), std::move(tokens),
                    Json::object({{"n", static_cast<int>(i)}})});
  }
  return docs;
}

// The MaxSim answers of a few queries, one line each.
std::string multi_answers(const store::VectorStore& s, std::size_t count) {
  std::string out;
  const auto docs = multi_documents(count);
  for (std::size_t q = 0; q < docs.size(); q += 3)
    append_answers(out, s.search_multi(docs[q].tokens, 4, store::SearchOptions{}),
                   [](const auto& h) { return h.distance; });
  return out;
}

// Opens the multi-vector database in a child: a clean error, or its
// answers against `answers` (none: the child gives its own).
std::pair<int, std::string> probe_multi(const std::string& db, std::size_t count, const std::string* answers) {
  return in_child([&](std::string& message) {
    auto opened = store::VectorStore::open(db);
    if (!opened.ok()) {
      message = opened.error().message();
      return static_cast<int>(CLEAN_ERROR);
    }
    message = multi_answers(*opened, count);
    if (answers != nullptr && message != *answers) return static_cast<int>(WRONG);
    return static_cast<int>(warned(*opened) ? CONSISTENT_WARNED : CONSISTENT);
  });
}

// The data file's last manifest: where its header lies and its bytes
// (header included).
std::pair<std::uint64_t, std::uint64_t> last_manifest_range(const Bytes& kelv) {
  const std::uint64_t footer = kelv.size() - kelv::FOOTER_SIZE;
  std::uint64_t at = 0;
  for (int i = 0; i < 8; ++i) at |= std::uint64_t{kelv[footer + kelv::footer_offset::MANIFEST_OFFSET + i]} << (8 * i);
  std::uint64_t len = 0;
  for (int i = 0; i < 4; ++i) len |= std::uint64_t{kelv[at + i]} << (8 * i);
  return {at, kelv::MANIFEST_HEADER_SIZE + len};
}

// The data file with its last manifest's settings changed as `edit` says
// and every checksum recomputed (manifest header, footer); `header` edits
// the same settings in the file's header. Nothing a check of bytes could
// catch: only the settings against the records can.
void craft_settings(Bytes& kelv, const std::function<void(std::map<std::string, std::uint64_t, std::less<>>&)>& edit,
                    const std::function<void(Bytes&)>& header) {
  const auto [at, len] = last_manifest_range(kelv);
  auto manifest = kelv::KelvManifest::decode(std::span(kelv).subspan(at + kelv::MANIFEST_HEADER_SIZE,
                                                                     len - kelv::MANIFEST_HEADER_SIZE));
  if (!manifest.ok()) std::abort();
  edit(manifest->config);
  const std::vector<std::uint8_t> bytes = manifest->encode();
  Bytes out(kelv.begin(), kelv.begin() + static_cast<std::ptrdiff_t>(at));
  header(out);
  const auto mh = kelv::ManifestHeader::make(bytes).to_bytes();
  out.insert(out.end(), mh.begin(), mh.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
  const auto footer = kelv::KelvFooter::make(at, out.size()).to_bytes();
  out.insert(out.end(), footer.begin(), footer.end());
  kelv = std::move(out);
}

// What an open may take beyond twice its files' bytes: the process's own
// start-up cost (allocator arenas, worker threads, the text engine).
constexpr long MEMORY_ALLOWANCE_KIB = 64 * 1024;

// One count, size or dimension field: `width` bytes little-endian at `at`
// of a binary file, or the first number after `"key": ` of a JSON file.
struct HeaderField {
  std::string name;
  fs::path rel;
  std::uint64_t at = 0;
  int width = 0;
  std::string json_key;
};

void set_field(Bytes& b, const HeaderField& f, std::uint64_t value) {
  if (f.json_key.empty()) {
    for (int i = 0; i < f.width; ++i) b[f.at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    return;
  }
  std::string text(b.begin(), b.end());
  const std::string key = "\"" + f.json_key + "\": ";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return;
  const std::size_t from = at + key.size();
  std::size_t to = from;
  while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
  text.replace(from, to - from, std::to_string(value));
  b.assign(text.begin(), text.end());
}

std::uint64_t get_le(const Bytes& b, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width && at + static_cast<std::uint64_t>(i) < b.size(); ++i)
    v |= std::uint64_t{b[at + static_cast<std::uint64_t>(i)]} << (8 * i);
  return v;
}

// The header fields of the database's files at `dir` ("db").
std::vector<HeaderField> header_fields(const fs::path& dir) {
  std::vector<HeaderField> out;
  // Data file: header, footer and the manifest's length.
  const Bytes kelv = read_file(dir / "db.kelv");
  for (const auto& [name, at, width] : std::vector<std::tuple<const char*, std::uint64_t, int>>{
           {"dimensions", 8, 4}, {"count", 12, 8}, {"hnsw_m", 24, 4}, {"hnsw_ef_construction", 28, 4},
           {"hnsw_ef_search", 32, 4}})
    out.push_back({std::string("db.kelv header ") + name, "db.kelv", at, width, ""});
  const std::uint64_t footer = kelv.size() - kelv::FOOTER_SIZE;
  out.push_back({"db.kelv footer manifest_offset", "db.kelv", footer + 8, 8, ""});
  out.push_back({"db.kelv footer total_len", "db.kelv", footer + 16, 8, ""});
  out.push_back({"db.kelv manifest length", "db.kelv", get_le(kelv, footer + 8, 8), 4, ""});
  // The first checkpoint's manifest and footer, inside the file since a
  // checkpoint was appended.
  {
    const std::uint64_t at = get_le(kelv, footer + 8, 8);
    auto last = kelv::KelvManifest::decode(std::span(kelv).subspan(at + 8, get_le(kelv, at, 4)));
    if (last.ok() && last->prev_manifest) {
      out.push_back({"db.kelv earlier manifest length", "db.kelv", *last->prev_manifest, 4, ""});
      const std::uint64_t first_end = last->nodes.empty() ? at : last->nodes.front().offset;
      out.push_back({"db.kelv earlier footer manifest_offset", "db.kelv", first_end - kelv::FOOTER_SIZE + 8, 8, ""});
      out.push_back({"db.kelv earlier footer total_len", "db.kelv", first_end - kelv::FOOTER_SIZE + 16, 8, ""});
    }
  }
  // Log: the data length of its first entries.
  const Bytes wal = read_file(dir / "db.wal");
  for (std::uint64_t at = 0, n = 0; at + kelv::WAL_HEADER_SIZE <= wal.size() && n < 4; ++n) {
    out.push_back({"db.wal entry " + std::to_string(n) + " data length", "db.wal", at + kelv::WAL_DATA_LEN_OFFSET, 4,
                   ""});
    at += kelv::WAL_HEADER_SIZE + get_le(wal, at + kelv::WAL_DATA_LEN_OFFSET, 4);
  }
  // Segment files: both lengths of the head, the seven layout values and
  // the auxiliary blob's length.
  for (const auto& e : fs::directory_iterator(dir / "db.segments")) {
    const std::string file = e.path().filename().string();
    if (!file.ends_with(".bin")) continue;
    const fs::path rel = fs::path("db.segments") / file;
    const Bytes seg = read_file(e.path());
    const std::uint64_t entry = seg[20] == 1 ? 4 : 0;
    const std::uint64_t metric_len = get_le(seg, 21 + entry, 4);
    const std::uint64_t params_at = 25 + entry + metric_len;
    const std::uint64_t layout_at = params_at + 4 + get_le(seg, params_at, 4);
    out.push_back({file + " metric length", rel, 21 + entry, 4, ""});
    out.push_back({file + " params length", rel, params_at, 4, ""});
    const char* layout[] = {"len", "node_size", "neighbors_offset", "vector_offset", "metadata_offset",
                            "dimensions", "max_neighbors"};
    for (std::uint64_t i = 0; i < 7; ++i) out.push_back({file + " " + layout[i], rel, layout_at + 4 * i, 4, ""});
    const std::uint64_t records_at = (layout_at + 28 + 63) / 64 * 64;
    const std::uint64_t aux_at = records_at + get_le(seg, layout_at, 4) * get_le(seg, layout_at + 4, 4);
    out.push_back({file + " auxiliary length", rel, aux_at, 8, ""});
  }
  for (const char* key : {"dimensions", "m", "ef_construction", "max_level", "segment_capacity", "capacity",
                          "next_segment_id", "generation"})
    out.push_back({std::string("manifest.json ") + key, "db.segments/manifest.json", 0, 0, key});
  for (const char* key : {"documents", "revision", "bytes"})
    out.push_back({std::string("text meta.json ") + key, "db/text_index/meta.json", 0, 0, key});
  return out;
}

void restore(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

}  // namespace

int run_damage_campaign(std::size_t stride, std::size_t records, std::uint64_t seed) {
  const fs::path base = fs::temp_directory_path() / (std::string("kelvara_damage_").append(std::to_string(::getpid())));
  const fs::path pristine = base / "pristine";
  const fs::path work = base / "work";
  fs::remove_all(base);
  fs::create_directories(pristine);
  fs::create_directories(base / "other");
  const std::string pristine_db = (pristine / "db").string();
  const auto calls = base_calls(records);
  Model expected, checkpointed;
  for (const auto& c : calls) {
    apply_call(c, expected);
    if (c.kind == Call::Flush) checkpointed = expected;
  }

  // Build the database in a child; it reports where the metadata index
  // bytes lie in the data file (found right after the checkpoint).
  std::uint64_t index_at = 0, index_len = 0;
  {
    int fds[2];
    if (::pipe(fds) != 0) return 2;
    const pid_t pid = ::fork();
    if (pid == 0) {
      Stores stores;  // the main database only
      store::VectorStoreOptions options;
      options.dimensions = DIMS;
      // Even seeds damage an SQ8 database, whose segment files hold codes.
      options.quantization = seed % 2 == 0;
      options.text_search_config = text::TextSearchConfig::default_config();
      auto opened = store::VectorStore::open_with_options(pristine_db, options);
      if (!opened.ok()) ::_exit(3);
      stores.main.emplace(std::move(opened).value());
      std::optional<store::VectorStore>& s = stores.main;
      std::uint64_t found[2] = {0, 0};
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!run(calls[i], stores, pristine_db).empty()) ::_exit(4);
        if (calls[i].kind == Call::Flush) {
          const auto index = inspect(*s).metadata_index.to_bytes();
          const Bytes file = read_file(pristine / "db.kelv");
          if (index.ok() && !index->empty()) {
            auto it = std::search(file.begin(), file.end(), index->begin(), index->end());
            if (it != file.end()) {
              found[0] = static_cast<std::uint64_t>(it - file.begin());
              found[1] = index->size();
            }
          }
        }
      }
      (void)!::write(fds[1], found, sizeof found);
      stores = Stores();
      // The same database one flush later, and another database that made
      // the same calls: the sources of the history cases.
      fs::copy(pristine, base / "advanced", fs::copy_options::recursive);
      {
        auto advanced = store::VectorStore::open((base / "advanced" / "db").string());
        if (!advanced.ok() || !advanced->flush().ok()) ::_exit(5);
      }
      {
        // The workload's multi-vector database (its main one stays empty):
        // a file with tokens is written whole at each checkpoint.
        fs::create_directories(base / "multi");
        auto opened = open_stores((base / "multi" / "mv").string(), false);
        if (!opened.ok()) ::_exit(8);
        Stores both = std::move(opened).value();
        if (!both.multi->store_multi_batch(multi_documents(records)).ok() || !both.multi->close().ok() ||
            !both.main->close().ok())
          ::_exit(8);
      }
      {
        Stores others;
        auto other = store::VectorStore::open_with_options((base / "other" / "db").string(), options);
        if (!other.ok()) ::_exit(6);
        others.main.emplace(std::move(other).value());
        for (const auto& c : calls)
          if (!run(c, others, (base / "other" / "db").string()).empty()) ::_exit(7);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::uint64_t found[2] = {0, 0};
    (void)!::read(fds[0], found, sizeof found);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("damage campaign: building the database failed (status %d)\n", status);
      return 2;
    }
    index_at = found[0];
    index_len = found[1];
  }
  std::string answers;
  {
    auto [code, msg] = probe(pristine_db, expected, checkpointed, nullptr);
    if (code != CONSISTENT || msg.find(" b") == std::string::npos) {
      std::printf("damage campaign: the undamaged database does not check out (%d %s)\n", code, msg.c_str());
      return 2;
    }
    answers = std::move(msg);
  }

  struct Target {
    std::string name;
    fs::path rel;
    std::uint64_t from = 0, to = 0;  // the byte range damaged
  };
  std::vector<Target> targets;
  for (const auto& e : fs::recursive_directory_iterator(pristine)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), pristine);
    const auto size = fs::file_size(e.path());
    if (size == 0) continue;  // lock files: nothing to damage
    std::string name = rel.string();
    targets.push_back({name, rel, 0, size});
  }
  if (index_len > 0) targets.push_back({"metadata index (in db.kelv)", "db.kelv", index_at, index_at + index_len});
  {
    const auto [at, len] = last_manifest_range(read_file(pristine / "db.kelv"));
    targets.push_back({"last manifest (in db.kelv)", "db.kelv", at, at + len});
  }
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.name < b.name; });

  std::mt19937_64 rng(seed);
  std::map<std::string, Tally> tallies;  // "<target> <kind>"
  std::size_t crashes = 0, silent = 0;
  std::size_t reported = 0;
  std::size_t refusals_that_wrote = 0;
  // The outcome of one damaged copy at `dir` (restored from `from`): a
  // refusal must leave every file as it was.
  auto tally_case = [&](const std::string& key, const fs::path& dir, int code, const std::string& msg,
                        const std::map<std::string, Bytes>& before, std::uint64_t at) {
    Tally& tally = tallies[key];
    tally.count(code, msg);
    if (code == WRONG || code == INCONSISTENT) ++silent;
    if (code < 0) ++crashes;
    if (code == CLEAN_ERROR && files_of(dir) != before) {
      ++tally.refusals_that_wrote;
      if (refusals_that_wrote++ < 20)
        std::printf("  %s at %llu: refused, but files changed: %s\n", key.c_str(),
                    static_cast<unsigned long long>(at), msg.c_str());
    }
    if ((code < 0 || code == WRONG || code == INCONSISTENT) && reported++ < 20)
      std::printf("  %s at %llu: %s %s\n", key.c_str(), static_cast<unsigned long long>(at),
                  code < 0 ? "CRASH" : code == WRONG ? "wrong data" : "inconsistent", msg.c_str());
  };
  auto run_case = [&](const Target& t, const char* kind, const std::function<void(Bytes&)>& damage,
                      std::uint64_t at, long* growth_kib = nullptr) {
    restore(pristine, work);
    Bytes bytes = read_file(pristine / t.rel);
    damage(bytes);
    write_file(work / t.rel, bytes);
    const auto before = files_of(work);
    auto [code, msg] = probe((work / "db").string(), expected, checkpointed, &answers, growth_kib);
    tally_case(std::string(t.name).append(" | ").append(kind), work, code, msg, before, at);
  };

  for (const auto& t : targets) {
    const bool whole_file = t.from == 0 && t.to == fs::file_size(pristine / t.rel);
    // The text engine's small control file (its version file) is damaged
    // at every byte.
    const bool engine_control = t.rel.filename() == "iamglass";
    // The graph's manifest and the data file's last manifest: every byte.
    const bool every_byte = (engine_control && t.to - t.from <= 512) || t.rel.filename() == "manifest.json" ||
                            t.name == "last manifest (in db.kelv)";
    const std::size_t step = every_byte ? 1 : stride;
    if (whole_file) {
      for (std::uint64_t len = 0; len < t.to; len += step)
        run_case(t, "truncate", [len](Bytes& b) { b.resize(len); }, len);
    }
    for (std::uint64_t at = t.from; at < t.to; at += step) {
      const auto mask = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, 255)(rng));
      run_case(t, "flip", [at, mask](Bytes& b) { b[at] ^= mask; }, at);
    }
    if (t.rel.filename() == "manifest.json") {
      for (const char* extra : {"x", "\xFF", "}", "\"", " ", "\n{}"}) {
        run_case(t, "append", [extra](Bytes& b) { b.insert(b.end(), extra, extra + std::strlen(extra)); }, t.to);
      }
    }
    if (whole_file) {
      for (int i = 0; i < 16; ++i) {
        const auto at = std::uniform_int_distribution<std::uint64_t>(0, t.to - 1)(rng);
        run_case(t, "zero 4 KiB", [at](Bytes& b) { std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(b.size(), at + 4096)), 0); }, at);
      }
    }
  }
  // Every count, size and dimension field of every header set to 0, 1,
  // 2^31-1 and 2^32-1: besides the outcome, the open's growth in peak
  // resident memory must stay within twice the bytes of the database's
  // files plus a fixed allowance for the process itself (allocator arenas,
  // the worker pool's threads, the text engine's caches).
  std::size_t over_memory = 0;
  {
    std::uint64_t files_bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(pristine))
      if (e.is_regular_file()) files_bytes += e.file_size();
    const long bound_kib = static_cast<long>(2 * files_bytes / 1024) + MEMORY_ALLOWANCE_KIB;
    long pristine_growth = 0;
    (void)probe(pristine_db, expected, checkpointed, &answers, &pristine_growth);
    const std::vector<HeaderField> fields = header_fields(pristine);
    long worst = 0;
    std::string worst_field;
    for (const HeaderField& f : fields) {
      for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x7FFFFFFF},
                                        std::uint64_t{0xFFFFFFFF}}) {
        const Target t{f.name, f.rel, 0, 0};
        long growth = 0;
        run_case(t, "header field", [&f, value](Bytes& b) { set_field(b, f, value); }, value, &growth);
        if (growth > worst) {
          worst = growth;
          worst_field = f.name + " = " + std::to_string(value);
        }
        if (growth > bound_kib && over_memory++ < 20)
          std::printf("  %s = %llu: the open grew by %ld KiB, above %ld KiB\n", f.name.c_str(),
                      static_cast<unsigned long long>(value), growth, bound_kib);
      }
    }
    std::printf("header fields: %zu fields x 4 values; files %llu bytes; open growth: undamaged %ld KiB, largest "
                "%ld KiB (%s), bound %ld KiB (2 x files + %ld KiB)\n",
                fields.size(), static_cast<unsigned long long>(files_bytes), pristine_growth, worst,
                worst_field.c_str(), bound_kib, MEMORY_ALLOWANCE_KIB);
  }

  // A NaN or an infinity in each stored vector: in the log the record may be
  // left out and the database must still open; in the data file the vector
  // region's checksum must refuse it.
  std::size_t unopenable = 0, unnoticed = 0;
  for (const char* file : {"db.kelv", "db.wal"}) {
    const Bytes original = read_file(pristine / file);
    for (const auto& [id, e] : expected) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(e.vector.data());
      auto it = std::search(original.begin(), original.end(), p, p + e.vector.size() * 4);
      if (it == original.end()) continue;
      const auto at = static_cast<std::uint64_t>(it - original.begin());
      const float bad = (at / 4) % 2 == 0 ? std::nanf("") : INFINITY;
      Target t{std::string(file), file, 0, 0};
      run_case(t, "nan/inf vector", [at, bad](Bytes& b) { std::memcpy(b.data() + at, &bad, 4); }, at);
    }
    const Tally& tally = tallies[std::string(file).append(" | nan/inf vector")];
    if (std::string_view(file) == "db.wal") {
      for (const auto& [m, n] : tally.errors) unopenable += n;
    } else {
      for (const auto& [m, n] : tally.errors)
        if (!m.ends_with(kelv::MSG_VECTORS_CHECKSUM)) unnoticed += n;
      unnoticed += tally.cases - [&] {
        std::size_t errors = 0;
        for (const auto& [m, n] : tally.errors) errors += n;
        return errors;
      }();
    }
  }
  if (unopenable > 0) std::printf("  a NaN/inf vector in the log made the database unopenable %zu times\n", unopenable);

  // Settings that contradict the records, every checksum recomputed: each
  // must be refused. Settings a database may have (another metric, another
  // m) cannot be told from real ones; they open, with the graph rebuilt to
  // them.
  std::size_t settings_taken = 0;
  {
    using Config = std::map<std::string, std::uint64_t, std::less<>>;
    const auto u32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    struct Crafted {
      std::string name;
      std::function<void(Config&)> edit;
      std::function<void(Bytes&)> header;
      bool refused;
    };
    const std::vector<Crafted> crafted = {
        {"dimensions 0", [](Config& c) { c["dimensions"] = 0; },
         [&](Bytes& b) { u32(b, kelv::header_offset::DIMENSIONS, 0); }, true},
        {"dimensions one below", [](Config& c) { c["dimensions"] = DIMS - 1; },
         [&](Bytes& b) { u32(b, kelv::header_offset::DIMENSIONS, DIMS - 1); }, true},
        {"dimensions one above", [](Config& c) { c["dimensions"] = DIMS + 1; },
         [&](Bytes& b) { u32(b, kelv::header_offset::DIMENSIONS, DIMS + 1); }, true},
        {"dimensions 2^32", [](Config& c) { c["dimensions"] = std::uint64_t{1} << 32; }, [](Bytes&) {}, true},
        {"m 40000", [](Config& c) { c["hnsw_m"] = 40000; c["hnsw_ef_construction"] = 40000; },
         [&](Bytes& b) { u32(b, kelv::header_offset::HNSW_M, 40000); }, true},
        {"m 2^32 + 16", [](Config& c) { c["hnsw_m"] = (std::uint64_t{1} << 32) + 16; }, [](Bytes&) {}, true},
        {"ef_construction below m", [](Config& c) { c["hnsw_ef_construction"] = 8; },
         [&](Bytes& b) { u32(b, kelv::header_offset::HNSW_EF_CONSTRUCTION, 8); }, true},
        {"ef_search 70000", [](Config& c) { c["hnsw_ef_search"] = 70000; }, [](Bytes&) {}, true},
        {"metric code 7", [](Config& c) { c["metric"] = 7; }, [](Bytes& b) { b[kelv::header_offset::METRIC] = 7; },
         true},
        {"m 2 (a value a database may have)", [](Config& c) { c["hnsw_m"] = 2; },
         [&](Bytes& b) { u32(b, kelv::header_offset::HNSW_M, 2); }, false},
        {"metric cosine (a value a database may have)", [](Config& c) { c["metric"] = 1; },
         [](Bytes& b) { b[kelv::header_offset::METRIC] = 1; }, false},
    };
    for (const Crafted& c : crafted) {
      restore(pristine, work);
      Bytes bytes = read_file(pristine / "db.kelv");
      craft_settings(bytes, c.edit, c.header);
      write_file(work / "db.kelv", bytes);
      const auto before = files_of(work);
      auto [code, msg] = probe((work / "db").string(), expected, checkpointed, &answers);
      tally_case("crafted settings | " + c.name, work, code, msg, before, 0);
      if (c.refused && code != CLEAN_ERROR) {
        ++settings_taken;
        std::printf("  crafted settings '%s' were taken (outcome %d)\n", c.name.c_str(), code);
      }
    }
  }

  // The multi-vector database's token vectors flipped at a stride, and its
  // data file cut and flipped at the campaign's stride: a clean error or
  // the same MaxSim answers.
  {
    const fs::path multi_pristine = base / "multi", multi_work = base / "multi_work";
    const std::string mv = multi_path((multi_work / "mv").string());
    const auto mv_answers = probe_multi(multi_path((multi_pristine / "mv").string()), records, nullptr);
    if (mv_answers.first != CONSISTENT || mv_answers.second.find(" m") == std::string::npos) {
      std::printf("damage campaign: the undamaged multi-vector database does not check out (%d %s)\n",
                  mv_answers.first, mv_answers.second.c_str());
      return 2;
    }
    const fs::path mv_file = multi_path("mv") + ".kelv";
    const Bytes kelv = read_file(multi_pristine / mv_file);
    const auto [at, len] = last_manifest_range(kelv);
    auto manifest = kelv::KelvManifest::decode(
        std::span(kelv).subspan(at + kelv::MANIFEST_HEADER_SIZE, len - kelv::MANIFEST_HEADER_SIZE));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> token_ranges;
    if (manifest.ok())
      for (const auto& n : manifest->nodes)
        if (n.segment_type == kelv::SegmentType::MultiVectors) token_ranges.push_back({n.offset, n.offset + n.length});
    if (token_ranges.empty()) {
      std::printf("damage campaign: the multi-vector database holds no token sections\n");
      return 2;
    }
    const std::size_t token_stride = std::max<std::size_t>(1, stride / 16);
    auto run_multi = [&](const std::string& key, const std::function<void(Bytes&)>& damage, std::uint64_t where) {
      restore(multi_pristine, multi_work);
      Bytes bytes = kelv;
      damage(bytes);
      write_file(multi_work / mv_file, bytes);
      const auto before = files_of(multi_work);
      auto [code, msg] = probe_multi(mv, records, &mv_answers.second);
      tally_case(key, multi_work, code, msg, before, where);
    };
    for (const auto& [from, to] : token_ranges) {
      for (std::uint64_t p = from; p < to; p += token_stride) {
        const auto mask = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, 255)(rng));
        run_multi("mv.kelv token vectors | flip", [p, mask](Bytes& b) { b[p] ^= mask; }, p);
      }
    }
    for (std::uint64_t p = 0; p < kelv.size(); p += stride) {
      const auto mask = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, 255)(rng));
      run_multi("mv.kelv | flip", [p, mask](Bytes& b) { b[p] ^= mask; }, p);
      run_multi("mv.kelv | truncate", [p](Bytes& b) { b.resize(p); }, p);
    }
    fs::remove_all(multi_work);
  }

  // Files of other histories.
  const fs::path advanced = base / "advanced", other = base / "other";
  // Answers: the whole database (with or without a warning). LossSaid: the
  // data file's checkpoint, the writes after it lost with a warning.
  enum class Want { Answers, Refused, LossSaid };
  struct HistoryCase {
    std::string name;
    fs::path source;                                      // the database the case starts from
    std::vector<fs::path> removed;                        // relative paths removed
    std::vector<std::pair<fs::path, fs::path>> replaced;  // relative path, taken from this database
    Want want;
    std::function<void(const fs::path&)> edit = {};       // then applied to the copy
  };
  std::vector<HistoryCase> history;
  history.push_back({"data file removed (log holds writes)", pristine, {"db.kelv"}, {}, Want::Refused});
  history.push_back({"data file removed (log holds none)", advanced, {"db.kelv"}, {}, Want::Refused});
  history.push_back({"data file older copy", advanced, {}, {{"db.kelv", pristine}}, Want::Refused});
  history.push_back({"data file of another database", pristine, {}, {{"db.kelv", other}}, Want::Refused});
  history.push_back({"log older copy (a crash before it was emptied)", advanced, {}, {{"db.wal", pristine}},
                     Want::Answers});
  history.push_back({"log of another database", pristine, {}, {{"db.wal", other}}, Want::Refused});
  // The log lost after a checkpoint that writes followed: said aloud.
  history.push_back({"log removed (writes after the checkpoint)", pristine, {"db.wal"}, {}, Want::LossSaid});
  history.push_back({"log zeroed (writes after the checkpoint)", pristine, {}, {}, Want::LossSaid,
                     [](const fs::path& dir) {
                       Bytes b = read_file(dir / "db.wal");
                       std::fill(b.begin(), b.end(), 0);
                       write_file(dir / "db.wal", b);
                     }});
  for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, kelv::WAL_HEADER_SIZE - 1}) {
    history.push_back({std::string("log cut to ").append(std::to_string(keep)).append(" bytes (writes after the checkpoint)"), pristine, {}, {},
                       Want::LossSaid, [keep](const fs::path& dir) {
                         Bytes b = read_file(dir / "db.wal");
                         b.resize(keep);
                         write_file(dir / "db.wal", b);
                       }});
  }
  // A data file copied alone after a clean close: everything is there.
  history.push_back({"log removed after a clean close", advanced, {"db.wal"}, {}, Want::Answers});
  history.push_back({"data file alone after a clean close", advanced,
                     {"db.wal", "db.segments", fs::path("db") / "text_index"}, {}, Want::Answers});
  // An older data file whose log is gone, the graph beside it newer.
  history.push_back({"data file older copy, log removed, graph newer", advanced, {"db.wal"}, {{"db.kelv", pristine}},
                     Want::Refused});
  for (const fs::path& derived : {fs::path("db.segments"), fs::path("db") / "text_index"}) {
    history.push_back({derived.string() + " removed", advanced, {derived}, {}, Want::Answers});
    history.push_back({derived.string() + " older copy", advanced, {}, {{derived, pristine}}, Want::Answers});
    history.push_back({derived.string() + " of another database", pristine, {}, {{derived, other}}, Want::Answers});
    for (const auto& e : fs::directory_iterator(pristine / derived)) {
      if (!e.is_regular_file() || fs::file_size(e.path()) == 0) continue;  // lock files
      const fs::path rel = derived / e.path().filename();
      history.push_back({rel.string() + " removed", advanced, {rel}, {}, Want::Answers});
      if (fs::exists(advanced / rel))
        history.push_back({rel.string() + " older copy", advanced, {}, {{rel, pristine}}, Want::Answers});
      if (fs::exists(other / rel))
        history.push_back({rel.string() + " of another database", pristine, {}, {{rel, other}}, Want::Answers});
    }
  }
  std::size_t history_failures = 0;
  for (const HistoryCase& c : history) {
    restore(c.source, work);
    for (const fs::path& rel : c.removed) fs::remove_all(work / rel);
    for (const auto& [rel, from] : c.replaced) {
      fs::remove_all(work / rel);
      fs::copy(from / rel, work / rel, fs::copy_options::recursive);
    }
    if (c.edit) c.edit(work);
    const auto before = files_of(work);
    // Every write reached the data file of `advanced`.
    const Model& then = c.source == advanced ? expected : checkpointed;
    auto [code, msg] = probe((work / "db").string(), expected, then, &answers);
    const bool unchanged = files_of(work) == before;
    const bool ok = c.want == Want::Refused  ? code == CLEAN_ERROR && unchanged
                    : c.want == Want::Answers ? code == CONSISTENT || code == CONSISTENT_WARNED
                                              : code == LEFT_OUT_WARNED;
    Tally& tally = tallies["history | " + c.name];
    tally.count(code, msg);
    if (code == CLEAN_ERROR && !unchanged) {
      ++tally.refusals_that_wrote;
      ++refusals_that_wrote;
    }
    if (!ok) {
      ++history_failures;
      std::printf("  history case '%s': want %s, got %d%s %s\n", c.name.c_str(),
                  c.want == Want::Refused   ? "a clean error writing nothing"
                  : c.want == Want::Answers ? "the whole database"
                                            : "the checkpoint with a warning",
                  code, code == CLEAN_ERROR && !unchanged ? " (files changed)" : "", msg.c_str());
    }
  }
  if (unnoticed > 0) std::printf("  a NaN/inf vector in the data file escaped its checksum %zu times\n", unnoticed);

  std::printf("damage campaign (stride %zu, %zu records)\n", stride, records);
  Tally total;
  for (const auto& [key, t] : tallies) {
    std::printf("  %-48s cases %5zu: clean errors %zu, warned %zu, silent %zu, left out warned %zu, left out "
                "silently %zu, wrong %zu, inconsistent %zu, crash %zu, refusals that wrote %zu\n",
                key.c_str(), t.cases, t.clean_errors(), t.warned, t.consistent, t.left_out_warned, t.left_out,
                t.wrong, t.inconsistent, t.crash, t.refusals_that_wrote);
    for (const auto& [m, n] : t.errors) std::printf("      %5zu  %s\n", n, m.c_str());
    total.cases += t.cases;
    total.errors["all"] += t.clean_errors();
    total.warned += t.warned;
    total.consistent += t.consistent;
    total.left_out_warned += t.left_out_warned;
    total.left_out += t.left_out;
    total.wrong += t.wrong;
    total.inconsistent += t.inconsistent;
    total.crash += t.crash;
  }
  std::printf("  crashes %zu, silent wrong answers a check could catch %zu, history cases failed %zu of %zu, "
              "refusals that wrote %zu, crafted settings taken %zu\n",
              crashes, silent, history_failures, history.size(), refusals_that_wrote, settings_taken);
  std::printf("\n| cases | clean error | warning, same answers | silent, same answers | warning, log writes left "
              "out | log tail cut as a crash cuts it | different answers | crash | memory |\n"
              "|---|---|---|---|---|---|---|---|---|\n| %zu | %zu | %zu | %zu | %zu | %zu | %zu | %zu | %zu |\n",
              total.cases, total.clean_errors(), total.warned, total.consistent, total.left_out_warned,
              total.left_out, total.wrong + total.inconsistent, total.crash, over_memory);
  std::fflush(stdout);
  fs::remove_all(base);
  if (over_memory > 0) std::printf("  %zu opens took more memory than their bound\n", over_memory);
  return crashes == 0 && silent == 0 && unopenable == 0 && unnoticed == 0 && over_memory == 0 &&
                 history_failures == 0 && refusals_that_wrote == 0 && settings_taken == 0
             ? 0
             : 1;
}

}  // namespace kelvara::crash
