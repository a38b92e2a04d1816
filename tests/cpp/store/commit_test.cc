// Every write kind of the store through the file layer's fault seam: each
// durable operation the write makes (log writes, the sync, a rollback, a
// checkpoint's steps) fails in turn, once or from then on. A write that
// fails must leave the store, a reopen and a second reopen exactly as they
// were before the call, must leave no checkpoint's temporary file behind,
// and the store must take the same write once the disk is healthy again.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "io/fault.h"
#include "store_test_util.h"
#include "store/vector_store.h"
#include "store/store_inspector.h"

namespace kelvara::store {
namespace {

namespace fs = std::filesystem;
using test_support::cat;
using test_support::open_ok;
using test_support::TempDir;

// DIMS sizes the vectors of the single-vector store, TOKEN_DIM each token of the multi-vector one.
// The two happen to be equal but are set independently.
constexpr std::size_t DIMS = 8;
constexpr std::size_t TOKEN_DIM = 8;
// The probe words must cover every text the base and the write kinds store. state_of sees text
// only through them, so a new word in a write needs an entry here.
const char* const WORDS[] = {"alpha", "bravo", "charlie", "delta"};

// The seed fixes the values, so a retry or another trial writes identical floats and states can be
// compared with exact equality.
std::vector<float> vec(std::uint32_t seed, std::size_t dim = DIMS) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = unit(rng);
  return v;
}

// Token i gets seed * 100 + i, so tokens(8, 3) uses 800, 801 and 802. Two documents with different
// seeds share no token seed while counts stay at 100 or below.
std::vector<std::vector<float>> tokens(std::uint32_t seed, std::size_t count) {
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(vec(seed * 100 + static_cast<std::uint32_t>(i), TOKEN_DIM));
  return out;
}

std::string id(const char* prefix, std::size_t i) { return cat(prefix, std::to_string(i)); }

// Even numbers are red, which decides what the delete_by_filter write removes.
Json meta(std::size_t i) { return Json::object({{"color", i % 2 == 0 ? "red" : "blue"}, {"n", i}}); }

// A record with text, as the Python module writes one: the text is also
// in the metadata.
StoreItem text_item(std::string item_id, std::uint32_t seed, const char* text) {
  return StoreItem{std::move(item_id), Vector(vec(seed)), Json::object({{"text", text}}), std::string(text)};
}

// Everything a store answers for, by id: vector and metadata, tokens, and
// (when `with_text`) the ids the text index finds for each probe word.
struct State {
  // Keyed by id and not by slot, so two stores with the same content compare equal even when their
  // records lie in different slots.
  std::map<std::string, std::pair<std::vector<float>, Json>> records;
  std::map<std::string, std::vector<float>> tokens;
  std::map<std::string, std::vector<std::string>> text;
  bool operator==(const State&) const = default;
};

// Reads records and tokens straight from the inspected internals, but text through search_text.
// Without `with_text` the text map stays empty, so such a state equals only one that also has no
// text.
State state_of(const VectorStore& s, bool with_text) {
  State out;
  inspect(s).records.for_each_live([&](std::uint32_t slot, const Record& r) {
    // Missing metadata is stored as a default Json, so the comparison does not tell the two apart.
    out.records[r.id] = {std::vector<float>(r.vector.begin(), r.vector.end()), r.metadata.value_or(Json())};
    if (inspect(s).multivec_storage.has_value()) {
      const muvera::TokenMatrix t = inspect(s).multivec_storage->get_tokens(slot);
      out.tokens[r.id].assign(t.floats.begin(), t.floats.end());
    }
  });
  if (with_text && inspect(s).text_index.has_value()) {
    for (const char* word : WORDS) {
      // The limit has to stay above the number of records holding one word, or the lists would be
      // cut and could hide a difference.
      auto hits = s.search_text(word, 100);
      EXPECT_TRUE(hits.ok());
      if (!hits.ok()) continue;
      for (const auto& h : *hits) out.text[word].push_back(h.id);
      // Sorting drops the ranking, so only the set of ids found is compared. A word without hits
      // still gets an empty entry here.
      std::sort(out.text[word].begin(), out.text[word].end());
    }
  }
  return out;
}

// Lists ids only. When two states differ just in a vector or in metadata, this text looks the same
// for both.
std::string dump(const State& s) {
  std::string out;
  for (const auto& [k, v] : s.records) out.append(k).append(" ");
  return out;
}

// A database with a checkpoint and writes logged after it: single-vector
// with text search, or multi-vector.
void build_base(const std::string& path, bool multi) {
  VectorStoreOptions options;
  if (multi) {
    muvera::MultiVectorConfig config;
    config.repetitions = 2;
    config.partition_bits = 3;
    config.d_proj = 4;
    options.multi_vector = MultiVectorOptions{TOKEN_DIM, config};
  } else {
    options.dimensions = DIMS;
  }
  auto opened = VectorStore::open_with_options(path, options);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  VectorStore& s = opened.value();
  if (multi) {
    std::vector<DocumentItem> docs;
    // Token counts cycle through 2, 3 and 4, so documents differ in length; m1, for example, has 3
    // tokens.
    for (std::uint32_t i = 0; i < 8; ++i) docs.push_back({id("m", i), tokens(i, 2 + i % 3), meta(i)});
    ASSERT_TRUE(s.store_multi_batch(std::move(docs)).ok());
    // The flush comes before the last write so that m8 is still in the log when the base is
    // copied. Each trial then opens a checkpoint plus a log to replay.
    ASSERT_TRUE(s.flush().ok());
    ASSERT_TRUE(s.store_multi(id("m", 8), tokens(8, 3), meta(8)).ok());
    return;
  }
  ASSERT_TRUE(s.enable_text_search().ok());
  std::vector<StoreItem> items;
  for (std::uint32_t i = 0; i < 10; ++i) items.push_back({id("r", i), Vector(vec(i)), meta(i)});
  items.push_back(text_item("t0", 50, "alpha"));
  ASSERT_TRUE(s.set_batch(std::move(items)).ok());
  ASSERT_TRUE(s.flush().ok());
  // r10 and t1 follow the flush for the same reason: one plain and one text record have to come
  // back from the log.
  ASSERT_TRUE(s.set("r10", Vector(vec(10)), meta(10)).ok());
  ASSERT_TRUE(s.set_with_text("t1", Vector(vec(51)), "bravo", Json::object({{"text", "bravo"}})).ok());
}

struct WriteKind {
  const char* name;
  bool multi;
  // Called several times per kind: in the dry run, in each trial and again as the retry. The
  // lambdas therefore build their items afresh on every call, since the store takes them by move.
  std::function<StoreResult<void>(VectorStore&)> call;
};

// Brings calls with different result types to one signature. The value, such as a count, is
// dropped; the tests judge a write by the state it leaves.
template <typename T>
StoreResult<void> drop_value(StoreResult<T> r) {
  if (!r.ok()) return Err(std::move(r).error());
  return {};
}

std::vector<WriteKind> write_kinds() {
  std::vector<WriteKind> kinds;
  kinds.push_back({"set (new id)", false, [](VectorStore& s) {
                     return drop_value(s.set("new", Vector(vec(100)), meta(100)));
                   }});
  kinds.push_back({"set (replacement)", false, [](VectorStore& s) {
                     return drop_value(s.set("r3", Vector(vec(101)), meta(101)));
                   }});
  kinds.push_back({"set_batch (spills past the log buffer)", false, [](VectorStore& s) {
                     std::vector<StoreItem> items;
                     for (std::uint32_t i = 0; i < 120; ++i)
                       items.push_back({id("b", i), Vector(vec(200 + i)), meta(i)});
                     // r0 to r2 are replaced in the same batch as 120 new ids, so a failure must
                     // bring back old versions as well as drop new records.
                     for (std::uint32_t i = 0; i < 3; ++i) items.push_back({id("r", i), Vector(vec(400 + i)), meta(i)});
                     return drop_value(s.set_batch(std::move(items)));
                   }});
  kinds.push_back({"item list with text", false, [](VectorStore& s) {
                     std::vector<StoreItem> items;
                     items.push_back(text_item("t2", 60, "charlie"));
                     items.push_back({"plain", Vector(vec(61)), meta(61)});
                     items.push_back(text_item("t0", 62, "delta"));  // replaces alpha
                     return drop_value(s.set_batch(std::move(items)));
                   }});
  // t1 exists only in the base's log. Its text changes from bravo to charlie, so afterwards a
  // search for bravo must no longer find it.
  kinds.push_back({"set_with_text", false, [](VectorStore& s) {
                     return drop_value(
                         s.set_with_text("t1", Vector(vec(70)), "charlie", Json::object({{"text", "charlie"}})));
                   }});
  kinds.push_back({"delete_batch", false, [](VectorStore& s) {
                     // Mixes a repeated id and an unknown one with live ones. Three records go:
                     // r0, t0 (which also has text) and r5.
                     const std::vector<std::string> ids = {"r0", "t0", "r5", "missing", "r0"};
                     return drop_value(s.delete_batch(ids));
                   }});
  kinds.push_back({"delete_by_filter", false, [](VectorStore& s) {
                     // Matches r0, r2, r4, r6, r8 and r10, the last of them from the log. t0 and
                     // t1 have no color and stay.
                     return drop_value(s.delete_by_filter(MetadataFilter::eq("color", "red")));
                   }});
  kinds.push_back({"update (vector)", false, [](VectorStore& s) {
                     return s.update("r4", Vector(vec(104)), std::nullopt);
                   }});
  kinds.push_back({"update_metadata", false, [](VectorStore& s) {
                     // The new object replaces the old metadata whole, so r6 loses its "n" as
                     // well.
                     return s.update_metadata("r6", Json::object({{"color", "green"}}));
                   }});
  kinds.push_back({"merge_from", false, [](VectorStore& s) {
                     VectorStoreOptions options;
                     options.dimensions = DIMS;
                     auto other = options.build();
                     // The error is wrapped explicitly because all returns of a lambda without a
                     // declared return type must deduce the same type, here StoreResult<void>.
                     if (!other.ok()) return StoreResult<void>(Err(std::move(other).error()));
                     std::vector<StoreItem> items;
                     for (std::uint32_t i = 0; i < 5; ++i) items.push_back({id("o", i), Vector(vec(300 + i)), meta(i)});
                     items.push_back({"r1", Vector(vec(399)), meta(1)});  // live here: skipped
                     if (auto r = other->set_batch(std::move(items)); !r.ok()) return StoreResult<void>(Err(r.error()));
                     return drop_value(s.merge_from(*other));
                   }});
  // A flush changes no record, so the states before and after are equal. What is under test is
  // each step of writing the checkpoint.
  kinds.push_back({"flush", false, [](VectorStore& s) { return s.flush(); }});
  kinds.push_back({"store_multi", true, [](VectorStore& s) {
                     return s.store_multi(id("m", 20), tokens(20, 3), meta(20));
                   }});
  kinds.push_back({"multi-vector list", true, [](VectorStore& s) {
                     std::vector<DocumentItem> docs;
                     docs.push_back({id("m", 21), tokens(21, 2), meta(21)});
                     // m1 goes from 3 tokens to 4, so a failed call must restore a token matrix of
                     // another size.
                     docs.push_back({id("m", 1), tokens(22, 4), meta(22)});  // a replacement
                     return s.store_multi_batch(std::move(docs));
                   }});
  kinds.push_back({"update_metadata (multi-vector)", true, [](VectorStore& s) {
                     return s.update_metadata(id("m", 2), Json::object({{"color", "green"}}));
                   }});
  kinds.push_back({"flush (multi-vector)", true, [](VectorStore& s) { return s.flush(); }});
  return kinds;
}

// For each write kind, a dry run on a copy of the base records the durable operations. Each trial
// then repeats the write on a new copy with one of them failing. This relies on the same write on
// the same starting files making the same sequence of operations.
TEST(WritePipeline, AWriteFailingAtAnyDurableOperationChangesNothingAndTheStoreRecovers) {
  TempDir dir;
  const std::string single_base = dir.db("single/db");
  const std::string multi_base = dir.db("multi/db");
  // Each base has a directory of its own, so copying that directory takes the database together
  // with its log and any other file beside it.
  fs::create_directories(fs::path(single_base).parent_path());
  fs::create_directories(fs::path(multi_base).parent_path());
  build_base(single_base, false);
  build_base(multi_base, true);

  for (const WriteKind& kind : write_kinds()) {
    SCOPED_TRACE(kind.name);
    const fs::path base_dir = fs::path(kind.multi ? multi_base : single_base).parent_path();
    // Gives each run an untouched copy of the base. It deletes what the last run left under that
    // name, so no store may still be open there; the callers' inner blocks see to that.
    auto fresh = [&](const std::string& name) {
      const fs::path to = fs::path(dir.db(name));
      fs::remove_all(to);
      fs::copy(base_dir, to, fs::copy_options::recursive);
      return (to / "db").string();
    };

    // The write on a healthy disk: the state it leaves, and the durable
    // operations it makes.
    State before, after_memory, after;
    // `nth` counts from 1 within one kind of operation, as fail_at expects it.
    struct Point {
      io::Op op;
      std::uint64_t nth;
      bool on_log;
    };
    std::vector<Point> points;
    {
      const std::string db = fresh("dry");
      {
        VectorStore s = open_ok(db);
        // The state is read and the store opened before the recorder is installed, so that only
        // operations of the write itself become failure points.
        before = state_of(s, true);
        io::FaultInjector recorder;
        recorder.only_paths_containing(fs::path(db).parent_path().string());
        recorder.install();
        auto r = kind.call(s);
        recorder.uninstall();
        ASSERT_TRUE(r.ok()) << r.error().message();
        after_memory = state_of(s, false);
        std::map<io::Op, std::uint64_t> seen;
        // Turns the event list into numbered points: write, write, sync becomes (write, 1),
        // (write, 2), (sync, 1).
        for (const io::OpEvent& e : recorder.events())
          points.push_back({e.op, ++seen[e.op], e.path.ends_with(".wal")});
      }
      // The first store is closed by now, so this state, text included, comes from the files
      // alone.
      after = state_of(open_ok(db), true);
    }
    // Without a recorded operation the loop below would run no trial and the test would pass
    // without checking anything.
    ASSERT_FALSE(points.empty());

    std::size_t failed_calls = 0;
    for (const auto& [op, nth, on_log] : points) {
      // A failure that persists matters where the log rolls a group back.
      for (const bool sticky : {false, true}) {
        if (sticky && !on_log) continue;
        SCOPED_TRACE(cat(cat(io::op_name(op), " #"), std::to_string(nth)) + (sticky ? " and every later one" : ""));
        const std::string db = fresh("trial");
        const std::string copy_dir = dir.db("trial_after_failure");
        {
          VectorStore s = open_ok(db);
          // Taken before the call, to show later that a failed write leaves no text queued in the
          // index.
          const std::size_t pending_text = inspect(s).text_index ? inspect(s).text_index->pending_mark() : 0;
          io::FaultInjector faults;
          faults.only_paths_containing(fs::path(db).parent_path().string());
          faults.fail_at(op, nth, ENOSPC, sticky);
          faults.install();
          auto r = kind.call(s);
          // The faults end before anything is checked, so the copy, the retry and the reopens
          // below meet a healthy disk.
          faults.uninstall();
          if (r.ok()) {
            // A failure the write may ignore (a stale file not removed).
            EXPECT_EQ(state_of(s, false), after_memory);
            // Leaves the block, which closes the store, and goes on to the next `sticky` value.
            // The checks after a failure and the reopens are skipped for a write that succeeded.
            continue;
          }
          ++failed_calls;
          State now = state_of(s, false);
          // `now` was read without text while `before` has it, so the text is borrowed to compare
          // only records and tokens. Text is covered by the pending mark and by the reopened
          // copies.
          now.text = before.text;
          EXPECT_EQ(now, before) << r.error().message() << " | " << dump(now);
          if (inspect(s).text_index) {
            EXPECT_EQ(inspect(s).text_index->pending_mark(), pending_text);
          }
          // Has to be checked before the retry, which may run a checkpoint of its own.
          EXPECT_FALSE(fs::exists(cat(db, ".kelv.tmp")));
          fs::remove_all(copy_dir);
          // Keeps the files as the failed call left them, before the retry changes them. The
          // reopens at the end of the trial use this copy.
          fs::copy(fs::path(db).parent_path(), copy_dir, fs::copy_options::recursive);
          // The disk is healthy again: the same write goes through.
          auto retried = kind.call(s);
          ASSERT_TRUE(retried.ok()) << retried.error().message();
          EXPECT_EQ(state_of(s, false), after_memory);
        }
        EXPECT_EQ(state_of(open_ok(db), true), after);
        // Opening may itself repair the files, so the second round checks what the first one left
        // on disk.
        for (int round = 0; round < 2; ++round) {
          EXPECT_EQ(state_of(open_ok(cat(copy_dir, "/db")), true), before) << "reopen " << round;
        }
      }
    }
    // Guards against a kind whose calls all succeed despite the faults, in which case none of the
    // failure checks would have run.
    EXPECT_GT(failed_calls, 0u);
  }
}

// Every byte of a small log flipped in turn: the reopened store holds the
// state before the write whose group the byte lies in (never a later write
// without an earlier one), the bytes from that group on are set aside
// exactly, and a second open finds the log clean. Only a flipped timestamp,
// which no state depends on, goes unnoticed.
TEST(LogRecovery, EveryFlippedByteRecoversTheStateBeforeItsWrite) {
  TempDir dir;
  const std::string db = dir.db();
  const std::string wal = cat(db, ".wal");
  std::vector<State> states;           // after the checkpoint, then after each write
  std::vector<std::uint64_t> ends;     // the log's length at the same points
  {
    VectorStoreOptions options;
    options.dimensions = 4;
    auto opened = VectorStore::open_with_options(db, options);
    ASSERT_TRUE(opened.ok());
    VectorStore& s = opened.value();
    auto v4 = [](std::uint32_t seed) { return Vector(vec(seed, 4)); };
    ASSERT_TRUE(s.set_batch({{"x", v4(1), meta(1)}, {"y", v4(2), meta(2)}}).ok());
    ASSERT_TRUE(s.flush().ok());
    // Each call is one log group, so a byte's position in the log tells which write it belongs to.
    // Together they cover an insert, a mixed batch, a delete, a metadata update and the return of
    // a deleted id.
    const std::vector<std::function<bool()>> writes = {
        [&] { return s.set("a", v4(3), meta(3)).ok(); },
        [&] { return s.set_batch({{"b", v4(4), meta(4)}, {"c", v4(5), meta(5)}, {"x", v4(6), meta(6)}}).ok(); },
        [&] { return s.delete_batch(std::vector<std::string>{"a", "c"}).ok(); },
        [&] { return s.update_metadata("b", Json::object({{"color", "green"}})).ok(); },
        [&] { return s.set("c", v4(7), Json::object()).ok(); },
    };
    // Index 0 is the checkpointed state and the log length at that moment; index k belongs to the
    // k-th write. Both lists must grow together.
    states.push_back(state_of(s, false));
    ends.push_back(fs::file_size(wal));
    for (const auto& write : writes) {
      ASSERT_TRUE(write());
      states.push_back(state_of(s, false));
      ends.push_back(fs::file_size(wal));
    }
  }
  std::vector<std::uint8_t> log;
  {
    std::ifstream in(wal, std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Closing the store must not have changed the log's length, or the recorded group ends would not
  // fit the bytes read here.
  ASSERT_EQ(log.size(), ends.back());
  // The timestamp bytes of every entry.
  std::vector<bool> timestamp(log.size(), false);
  // Walks the entries: a 20-byte header with the timestamp in bytes 4 to 11 and the payload length
  // in bytes 12 to 15, then the payload. With a length of 30 the next entry starts 50 bytes on.
  for (std::size_t at = 0; at + 20 <= log.size();) {
    for (std::size_t i = 4; i < 12; ++i) timestamp[at + i] = true;
    std::uint32_t len = 0;
    std::memcpy(&len, log.data() + at + 12, 4);
    at += 20 + len;
  }
  auto write_file = [](const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  auto read_file = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(cat("byte ", std::to_string(i)));
    std::vector<std::uint8_t> flipped = log;
    // Inverting all eight bits guarantees that the byte really changes, whatever its value.
    flipped[i] ^= 0xFF;
    write_file(wal, flipped);
    // Clears the file set aside in the previous round, so each round starts with the same files
    // apart from the flipped byte.
    fs::remove(cat(wal, ".damaged-1"));
    // The write whose group holds the byte (0: the checkpoint entry).
    std::size_t write = 0;
    while (write < ends.size() && ends[write] <= i) ++write;
    // The damaged group starts where the previous one ends. With ends of 40 and 100, byte 70 gives
    // write 1, a cut at 40 and states[0]; byte 100 already belongs to write 2, with a cut at 100
    // and states[1].
    const std::size_t cut = write == 0 ? 0 : ends[write - 1];
    // Damage in the checkpoint entry itself also yields states[0], because the checkpoint holds
    // that state without the log.
    const State expected = timestamp[i] ? states.back() : states[write == 0 ? 0 : write - 1];
    {
      VectorStore s = open_ok(db);
      EXPECT_EQ(state_of(s, false), expected);
      EXPECT_EQ(inspect(s).log_set_aside.has_value(), !timestamp[i]);
      if (inspect(s).log_set_aside.has_value()) {
        EXPECT_EQ(inspect(s).log_set_aside->offset, cut);
        // The expected bytes run to the end of the log and include the flipped one, so intact
        // groups after the damage are set aside too.
        EXPECT_EQ(read_file(inspect(s).log_set_aside->path),
                  std::vector<std::uint8_t>(flipped.begin() + static_cast<std::ptrdiff_t>(cut), flipped.end()));
      }
    }
    // The first store is closed before this open, so the result shows what recovery left on disk.
    VectorStore again = open_ok(db);
    EXPECT_EQ(state_of(again, false), expected);
    EXPECT_FALSE(inspect(again).log_set_aside.has_value());
  }
}

}  // namespace
}  // namespace kelvara::store
