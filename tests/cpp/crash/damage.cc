// The damaged-file campaign: a small real database (a checkpoint with a
// saved graph, then logged writes) is damaged one way at a time and opened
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
// Outcomes: a clean error (counted by message), opened and consistent,
// opened with damaged records left out, opened with wrong data, opened but
// inconsistent (searches or filters disagree), crash. Every byte of the data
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
};

struct Tally {
  std::map<std::string, std::size_t> errors;  // by message
  std::size_t consistent = 0, left_out = 0, wrong = 0, inconsistent = 0, crash = 0;
  std::size_t cases = 0;
};

// Opens the database in a child; gives the outcome and, for a clean error,
// its message.
bool same_entry(const Entry& a, const Entry& b) {
  return a.vector.size() == b.vector.size() &&
         std::memcmp(a.vector.data(), b.vector.data(), a.vector.size() * sizeof(float)) == 0 && a.metadata == b.metadata;
}

// The answers of a few text searches, one line each (ids and scores).
std::string text_answers(const store::VectorStore& s) {
  std::string out;
  for (const char* q : {"amber", "birch cedar", "\"dune ember\"", "+fjord -amber", "w5 w7 w9", "id:t"}) {
    out.append(q).append(":");
    auto hits = s.search_text(q, 8);
    if (!hits.ok()) {
      out.append(" error ").append(hits.error().message()).append("\n");
      continue;
    }
    for (const auto& h : hits.value()) {
      char score[32];
      std::snprintf(score, sizeof score, "%a", static_cast<double>(h.score));
      out.append(" ").append(h.id).append("=").append(score);
    }
    out.append("\n");
  }
  return out;
}

// The child's peak resident memory, KiB.
long peak_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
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
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);
    int code;
    std::string message;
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
        code = wrong                                            ? WRONG
               : (v.not_rank1 > 0 || v.filter_mismatch > 0) ? INCONSISTENT
               : (missing > 0 || older)                     ? LEFT_OUT
                                                            : CONSISTENT;
        if (code == INCONSISTENT) message = v.detail;
        if (code == CONSISTENT) {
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
    (void)!::write(fds[1], &growth, sizeof growth);
    (void)!::write(fds[1], message.data(), message.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string message;
  char buf[512];
  ssize_t r;
  while ((r = ::read(fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<std::size_t>(r));
  ::close(fds[0]);
  long growth = 0;
  if (message.size() >= sizeof growth) {
    std::memcpy(&growth, message.data(), sizeof growth);
    message.erase(0, sizeof growth);
  }
  if (growth_kib != nullptr) *growth_kib = growth;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) >= CLEAN_ERROR && WEXITSTATUS(status) <= INCONSISTENT)
    return {WEXITSTATUS(status), message};
  return {-1, std::string(WIFSIGNALED(status) ? "signal " : "exit ")
                  .append(std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)))};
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
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.name < b.name; });

  std::mt19937_64 rng(seed);
  std::map<std::string, Tally> tallies;  // "<target> <kind>"
  std::size_t crashes = 0, silent = 0;
  std::size_t reported = 0;
  auto run_case = [&](const Target& t, const char* kind, const std::function<void(Bytes&)>& damage,
                      std::uint64_t at, long* growth_kib = nullptr) {
    restore(pristine, work);
    Bytes bytes = read_file(pristine / t.rel);
    damage(bytes);
    write_file(work / t.rel, bytes);
    auto [code, msg] = probe((work / "db").string(), expected, checkpointed, &answers, growth_kib);
    Tally& tally = tallies[std::string(t.name).append(" | ").append(kind)];
    ++tally.cases;
    switch (code) {
      case CLEAN_ERROR: ++tally.errors[msg]; break;
      case CONSISTENT: ++tally.consistent; break;
      case LEFT_OUT: ++tally.left_out; break;
      case WRONG:
        ++tally.wrong;
        ++silent;
        break;
      case INCONSISTENT:
        ++tally.inconsistent;
        ++silent;
        break;
      default:
        ++tally.crash;
        ++crashes;
        break;
    }
    if ((code < 0 || code == WRONG || code == INCONSISTENT) && reported++ < 20)
      std::printf("  %s %s at %llu: %s %s\n", t.name.c_str(), kind, static_cast<unsigned long long>(at),
                  code < 0 ? "CRASH" : code == WRONG ? "wrong data" : "inconsistent", msg.c_str());
  };

  for (const auto& t : targets) {
    const bool whole_file = t.from == 0 && t.to == fs::file_size(pristine / t.rel);
    // The text engine's small control file (its version file) is damaged
    // at every byte.
    const bool engine_control = t.rel.filename() == "iamglass";
    const std::size_t step = engine_control && t.to - t.from <= 512 ? 1 : stride;
    if (whole_file) {
      for (std::uint64_t len = 0; len < t.to; len += step)
        run_case(t, "truncate", [len](Bytes& b) { b.resize(len); }, len);
    }
    for (std::uint64_t at = t.from; at < t.to; at += step) {
      const auto mask = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, 255)(rng));
      run_case(t, "flip", [at, mask](Bytes& b) { b[at] ^= mask; }, at);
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
        if (m != kelv::MSG_VECTORS_CHECKSUM) unnoticed += n;
      unnoticed += tally.cases - [&] {
        std::size_t errors = 0;
        for (const auto& [m, n] : tally.errors) errors += n;
        return errors;
      }();
    }
  }
  if (unopenable > 0) std::printf("  a NaN/inf vector in the log made the database unopenable %zu times\n", unopenable);

  // Files of other histories.
  const fs::path advanced = base / "advanced", other = base / "other";
  enum class Want { Answers, Refused };
  struct HistoryCase {
    std::string name;
    fs::path source;                                      // the database the case starts from
    std::vector<fs::path> removed;                        // relative paths removed
    std::vector<std::pair<fs::path, fs::path>> replaced;  // relative path, taken from this database
    Want want;
  };
  std::vector<HistoryCase> history;
  history.push_back({"data file removed (log holds writes)", pristine, {"db.kelv"}, {}, Want::Refused});
  history.push_back({"data file removed (log holds none)", advanced, {"db.kelv"}, {}, Want::Refused});
  history.push_back({"data file older copy", advanced, {}, {{"db.kelv", pristine}}, Want::Refused});
  history.push_back({"data file of another database", pristine, {}, {{"db.kelv", other}}, Want::Refused});
  history.push_back({"log older copy (a crash before it was emptied)", advanced, {}, {{"db.wal", pristine}},
                     Want::Answers});
  history.push_back({"log of another database", pristine, {}, {{"db.wal", other}}, Want::Refused});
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
  auto files_of = [](const fs::path& dir) {
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
    return out;
  };
  std::size_t history_failures = 0;
  for (const HistoryCase& c : history) {
    restore(c.source, work);
    for (const fs::path& rel : c.removed) fs::remove_all(work / rel);
    for (const auto& [rel, from] : c.replaced) {
      fs::remove_all(work / rel);
      fs::copy(from / rel, work / rel, fs::copy_options::recursive);
    }
    const auto before = files_of(work);
    // Every write reached the data file of `advanced`.
    const Model& then = c.source == advanced ? expected : checkpointed;
    auto [code, msg] = probe((work / "db").string(), expected, then, &answers);
    const bool unchanged = files_of(work) == before;
    const bool ok = c.want == Want::Refused ? code == CLEAN_ERROR && unchanged : code == CONSISTENT;
    Tally& tally = tallies["history | " + c.name];
    ++tally.cases;
    if (code == CLEAN_ERROR) ++tally.errors[msg];
    else if (code == CONSISTENT) ++tally.consistent;
    else if (code == LEFT_OUT) ++tally.left_out;
    else if (code == WRONG) ++tally.wrong;
    else if (code == INCONSISTENT) ++tally.inconsistent;
    else ++tally.crash;
    if (!ok) {
      ++history_failures;
      std::printf("  history case '%s': want %s, got %d%s %s\n", c.name.c_str(),
                  c.want == Want::Refused ? "a clean error writing nothing" : "the whole database", code,
                  code == CLEAN_ERROR && !unchanged ? " (files changed)" : "", msg.c_str());
    }
  }
  if (unnoticed > 0) std::printf("  a NaN/inf vector in the data file escaped its checksum %zu times\n", unnoticed);

  std::printf("damage campaign (stride %zu, %zu records)\n", stride, records);
  for (const auto& [key, t] : tallies) {
    std::printf("  %-40s cases %5zu: consistent %zu, left out %zu, wrong %zu, inconsistent %zu, crash %zu, "
                "clean errors %zu\n",
                key.c_str(), t.cases, t.consistent, t.left_out, t.wrong, t.inconsistent, t.crash,
                t.cases - t.consistent - t.left_out - t.wrong - t.inconsistent - t.crash);
    for (const auto& [m, n] : t.errors) std::printf("      %5zu  %s\n", n, m.c_str());
  }
  std::printf("  crashes %zu, silent wrong answers a check could catch %zu, history cases failed %zu of %zu\n",
              crashes, silent, history_failures, history.size());
  std::fflush(stdout);
  fs::remove_all(base);
  if (over_memory > 0) std::printf("  %zu opens took more memory than their bound\n", over_memory);
  return crashes == 0 && silent == 0 && unopenable == 0 && unnoticed == 0 && over_memory == 0 &&
                 history_failures == 0
             ? 0
             : 1;
}

}  // namespace kelvara::crash
