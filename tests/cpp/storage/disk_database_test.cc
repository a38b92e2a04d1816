// The database on disk as one owner runs it: the flush's durable order across
// the text commit, the segment directory, the data file and the log, what a
// failed step leaves, and the graph's generations.
#include "storage/disk_database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "io/fault.h"
#include "io/file.h"
#include "storage/segment_directory.h"
#include "vector/hnsw/segment_manager.h"

namespace kelvara::storage {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using vector::hnsw::HNSWParams;
using vector::hnsw::SegmentConfig;
using vector::hnsw::SegmentManager;

constexpr std::uint32_t DIMS = 4;
constexpr std::uint32_t RECORDS = 20;

class DiskDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / "kelvara_disk_database_tests" /
           (std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (std::uint32_t i = 0; i < RECORDS; ++i) {
      std::string id = "r";
      id += std::to_string(i);
      ids_.push_back(std::move(id));
      vectors_.push_back({static_cast<float>(i), 1.0f, static_cast<float>(i % 3), -1.0f});
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string db() const { return (dir_ / "db").string(); }
  std::string text_file() const { return (dir_ / "text.commit").string(); }

  static Bytes read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  DiskDatabase create() {
    kelv::KelvCreateOptions options;
    options.dimensions = DIMS;
    auto disk = DiskDatabase::create(db(), options);
    EXPECT_TRUE(disk.ok()) << disk.error().message();
    return std::move(disk).value();
  }

  SegmentManager graph() const {
    auto config = SegmentConfig(DIMS).with_params(HNSWParams{4, 8, vector::hnsw::DEFAULT_ML, 42, 8});
    auto m = SegmentManager::create(config);
    EXPECT_TRUE(m.ok());
    SegmentManager manager = std::move(m).value();
    for (std::uint32_t i = 0; i < RECORDS; ++i) EXPECT_TRUE(manager.insert_with_slot(vectors_[i], i).ok());
    return manager;
  }

  // A plan whose text commit writes and syncs a file of its own (so that it
  // shows in the fault seam's record) and whose records are the fixture's.
  FlushPlan plan(SegmentManager* g) {
    FlushPlan p;
    p.commit_text = [this]() -> StoreResult<void> {
      auto f = io::File::open(text_file(), io::OpenMode::ReadWriteCreate);
      if (!f.ok()) return Err(Error(ErrorKind::Io, f.error().message()));
      const Bytes bytes = {1, 2, 3};
      if (auto w = f->write_at(0, bytes); !w.ok()) return Err(Error(ErrorKind::Io, w.error().message()));
      if (auto s = f->sync(); !s.ok()) return Err(Error(ErrorKind::Io, s.error().message()));
      return {};
    };
    p.graph = g;
    p.data.slot_count = RECORDS;
    p.data.record_at = [this](std::uint32_t slot) -> std::optional<kelv::SlotRecord> {
      return kelv::SlotRecord{ids_[slot], vectors_[slot], nullptr};
    };
    return p;
  }

  // Two writes in the log, as a store leaves them before its flush.
  static void log_two_writes(DiskDatabase& disk) {
    const std::vector<float> v(DIMS, 0.5f);
    for (const char* id : {"x", "y"}) {
      auto entry = kelv::WalEntry::insert_node(id, v, {});
      ASSERT_TRUE(entry.ok());
      ASSERT_TRUE(disk.log().append(std::move(entry).value()).ok());
    }
    ASSERT_TRUE(disk.log().sync().ok());
  }

  fs::path dir_;
  std::vector<std::string> ids_;
  std::vector<std::vector<float>> vectors_;
};

TEST_F(DiskDatabaseTest, AFlushCommitsTextThenGraphThenDataFileThenEmptiesTheLog) {
  DiskDatabase disk = create();
  log_two_writes(disk);
  SegmentManager g = graph();
  FlushPlan p = plan(&g);
  io::FaultInjector recorder;
  recorder.install();
  ASSERT_TRUE(disk.flush(p).ok());
  recorder.uninstall();
  const std::vector<io::OpEvent> events = recorder.events();

  const DatabasePaths& paths = disk.paths();
  auto first = [&](auto match) {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (match(events[i])) return static_cast<long>(i);
    return -1L;
  };
  auto last = [&](auto match) {
    for (std::size_t i = events.size(); i-- > 0;)
      if (match(events[i])) return static_cast<long>(i);
    return -1L;
  };
  auto in_segments = [&](const io::OpEvent& e) { return e.path.rfind(paths.segments_dir, 0) == 0; };
  const long text_synced = last([&](const io::OpEvent& e) { return e.op == io::Op::Sync && e.path == text_file(); });
  const long segments_first = first(in_segments);
  const long segments_synced =
      last([&](const io::OpEvent& e) { return e.op == io::Op::SyncDir && e.path == paths.segments_dir; });
  const long data_first = first([&](const io::OpEvent& e) { return e.path == paths.data_file + ".tmp"; });
  const long data_renamed = first([&](const io::OpEvent& e) {
    return e.op == io::Op::Rename && e.path == paths.data_file + ".tmp" && e.target == paths.data_file;
  });
  long data_dir_synced = -1;
  for (long i = std::max(data_renamed, 0L); data_dir_synced < 0 && i < static_cast<long>(events.size()); ++i) {
    const io::OpEvent& e = events[static_cast<std::size_t>(i)];
    if (e.op == io::Op::SyncDir && e.path == io::parent_dir(paths.data_file)) data_dir_synced = i;
  }
  // The log is restarted through a new file renamed over it.
  const long log_first = first([&](const io::OpEvent& e) { return e.path == paths.log_file + ".tmp"; });
  const long log_renamed = first([&](const io::OpEvent& e) {
    return e.op == io::Op::Rename && e.path == paths.log_file + ".tmp" && e.target == paths.log_file;
  });

  ASSERT_GE(text_synced, 0);
  ASSERT_GE(log_first, 0);
  EXPECT_LT(text_synced, segments_first);
  EXPECT_EQ(last(in_segments), segments_synced);  // the directory's sync ends its save
  // The new data file is written beside the directory's save, and renamed
  // into place only after it.
  ASSERT_GE(data_first, 0);
  EXPECT_LT(segments_synced, data_renamed);
  EXPECT_LT(data_renamed, data_dir_synced);
  EXPECT_LT(data_dir_synced, log_first);
  EXPECT_LT(log_first, log_renamed);
  EXPECT_EQ(first([&](const io::OpEvent& e) { return e.path == paths.log_file; }), -1);
  EXPECT_EQ(disk.recorded_generation(), g.generation());
  EXPECT_TRUE(disk.log().pending_entries().value().empty());
}

TEST_F(DiskDatabaseTest, AFailedStepLeavesEveryLaterOneUndone) {
  struct Case {
    const char* name;
    io::Op op;
    std::function<bool(const DatabasePaths&, const std::string&)> is_target;  // the failing operation's path
    bool segments_saved;  // a manifest names the new generation
    bool data_file_new;   // the new data file is in place
  };
  const Case cases[] = {
      {"text commit", io::Op::Sync, [&](const DatabasePaths&, const std::string& p) { return p == text_file(); },
       false, false},
      {"segment file", io::Op::Sync,
       [](const DatabasePaths& d, const std::string& p) { return p.rfind(d.segments_dir + "/segment_", 0) == 0; },
       false, false},
      {"segment directory", io::Op::SyncDir,
       [](const DatabasePaths& d, const std::string& p) { return p == d.segments_dir; }, false, false},
      {"data file", io::Op::Sync,
       [](const DatabasePaths& d, const std::string& p) { return p == d.data_file + ".tmp"; }, true, false},
      {"data file's directory", io::Op::SyncDir,
       [](const DatabasePaths& d, const std::string& p) { return p == io::parent_dir(d.data_file); }, true, true},
      {"log", io::Op::Sync, [](const DatabasePaths& d, const std::string& p) { return p == d.log_file + ".tmp"; },
       true, true},
      {"log's rename", io::Op::Rename,
       [](const DatabasePaths& d, const std::string& p) { return p == d.log_file + ".tmp"; }, true, true},
  };
  struct Setup {
    std::optional<DiskDatabase> disk;
    std::optional<SegmentManager> graph;
  };
  const auto fresh = [&](Setup& s) {
    s = Setup{};
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    s.disk.emplace(create());
    log_two_writes(*s.disk);
    s.graph.emplace(graph());
    ASSERT_TRUE(s.graph->flush().ok());  // one frozen segment, so a segment file is written
  };
  // Fails the first operation of the case's kind on its target; the
  // directory's save and a whole data file are written on two threads, so
  // the target is found by its path, not by its place among all operations.
  struct FailFirst {
    FailFirst(const Case* c, const DatabasePaths* paths) : c(c), paths(paths) {}
    const Case* c;
    const DatabasePaths* paths;
    std::mutex mutex;
    bool failed = false;  // guarded by mutex
    static io::Decision hook(void* self, const io::OpEvent& e) {
      auto& f = *static_cast<FailFirst*>(self);
      const std::lock_guard lock(f.mutex);
      if (f.failed || e.op != f.c->op || !f.c->is_target(*f.paths, e.path)) return {};
      f.failed = true;
      return io::Decision{io::Decision::Fail, EIO, 0};
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setup s;
    fresh(s);
    DiskDatabase& disk = *s.disk;
    const Bytes data_before = read(disk.paths().data_file);
    const Bytes log_before = read(disk.paths().log_file);
    FlushPlan p = plan(&*s.graph);
    {
      FailFirst faults(&c, &disk.paths());
      io::set_fault_hook(&FailFirst::hook, &faults);
      EXPECT_FALSE(disk.flush(p).ok());
      io::clear_fault_hook();
      EXPECT_TRUE(faults.failed);
    }
    EXPECT_EQ(saved_directory_generation(disk.paths().segments_dir) == s.graph->generation(), c.segments_saved);
    EXPECT_EQ(read(disk.paths().data_file) != data_before, c.data_file_new);
    // Whatever stopped, the log still holds both writes and a second flush
    // completes.
    EXPECT_EQ(read(disk.paths().log_file), log_before);
    EXPECT_EQ(disk.log().pending_entries().value().size(), 2u);
    ASSERT_TRUE(disk.flush(p).ok());
    EXPECT_TRUE(disk.log().pending_entries().value().empty());
    EXPECT_EQ(disk.recorded_generation(), s.graph->generation());
  }
}

TEST_F(DiskDatabaseTest, ASaveGoesPastEveryGenerationTheFilesHaveShown) {
  std::uint64_t recorded = 0;
  {
    DiskDatabase disk = create();
    SegmentManager g = graph();
    FlushPlan p = plan(&g);
    ASSERT_TRUE(disk.flush(p).ok());
    recorded = disk.recorded_generation();
    ASSERT_GT(recorded, 0u);
    // A later save whose checkpoint never happened: the directory shows a
    // generation the data file does not record.
    g.set_generation(recorded + 5);
    ASSERT_TRUE(save_segment_directory(g, disk.paths().segments_dir).ok());
  }
  auto reopened = DiskDatabase::open(db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->recorded_generation(), recorded);
  EXPECT_EQ(reopened->generation_floor(), recorded + 6);
  // A graph rebuilt from nothing (generation 0) is saved past both.
  SegmentManager fresh = graph();
  FlushPlan p = plan(&fresh);
  ASSERT_TRUE(reopened->flush(p).ok());
  EXPECT_EQ(reopened->recorded_generation(), recorded + 7);
  EXPECT_EQ(saved_directory_generation(reopened->paths().segments_dir), recorded + 7);
}

TEST_F(DiskDatabaseTest, CreateRefusesAMissingDirectoryByName) {
  kelv::KelvCreateOptions options;
  options.dimensions = DIMS;
  const std::string path = (dir_ / "absent" / "db").string();
  auto disk = DiskDatabase::create(path, options);
  ASSERT_FALSE(disk.ok());
  EXPECT_EQ(disk.error().message(), "Directory '" + (dir_ / "absent").string() + "' does not exist");
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}


TEST_F(DiskDatabaseTest, DbAndDbKelvShareOneLog) {
  {
    DiskDatabase disk = create();
    auto entry = kelv::WalEntry::insert_node("x", std::vector<float>(DIMS, 1.0f), {});
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(disk.log().append(std::move(entry).value()).ok());
    ASSERT_TRUE(disk.log().sync().ok());
  }
  EXPECT_FALSE(fs::exists(db() + ".kelv.wal"));
  auto disk = DiskDatabase::open(db() + ".kelv");
  ASSERT_TRUE(disk.ok()) << disk.error().message();
  auto pending = disk->log().pending_entries();
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(kelv::parse_wal_insert(pending->front().data).value().id, "x");
}

TEST_F(DiskDatabaseTest, CreateMakesTheDataFileDurableThenTheLog) {
  io::FaultInjector recorder;
  recorder.install();
  create();
  recorder.uninstall();
  std::vector<std::string> order;
  for (const io::OpEvent& e : recorder.events()) {
    std::string s = std::string(io::op_name(e.op)) + " " + fs::path(e.path).filename().string();
    if (order.empty() || order.back() != s) order.push_back(std::move(s));
  }
  const std::string dir = dir_.filename().string();
  EXPECT_EQ(order, (std::vector<std::string>{"create db.kelv.tmp", "truncate db.kelv.tmp", "write db.kelv.tmp",
                                             "sync db.kelv.tmp", "rename db.kelv.tmp", "syncdir " + dir,
                                             "create db.wal", "truncate db.wal", "write db.wal", "sync db.wal",
                                             "syncdir " + dir}));
}

namespace crash {

// Kills the process at the Nth durable operation of any kind; counts them
// all when nth is 0.
struct KillAt {
  std::uint64_t nth = 0;
  std::uint64_t seen = 0;
};
io::Decision kill_at_hook(void* context, const io::OpEvent&) {
  auto* k = static_cast<KillAt*>(context);
  if (++k->seen == k->nth) return {io::Decision::Crash, 0, 0};
  return {};
}

using State = std::map<std::string, float>;  // id -> first component

// The state after each step of run_steps.
const std::vector<State>& states() {
  static const std::vector<State> s = {
      {},                              // 0 create
      {{"a", 1}},                      // 1 set a
      {{"a", 1}, {"b", 2}},            // 2 set b
      {{"a", 1}, {"b", 2}},            // 3 checkpoint
      {{"a", 1}, {"b", 2}, {"c", 3}},  // 4 set c
      {{"b", 2}, {"c", 3}},            // 5 delete a
      {{"b", 2}, {"c", 3}},            // 6 checkpoint
      {{"a", 4}, {"b", 2}, {"c", 3}},  // 7 set a again
  };
  return s;
}

bool checkpoint(DiskDatabase& disk, const State& state) {
  std::vector<std::pair<std::string, std::vector<float>>> records;
  for (const auto& [id, x] : state) records.push_back({id, {x, x}});
  FlushPlan plan;
  plan.data.slot_count = records.size();
  plan.data.record_at = [&](std::uint32_t slot) -> std::optional<kelv::SlotRecord> {
    return kelv::SlotRecord{records[slot].first, records[slot].second, nullptr};
  };
  return disk.flush(plan).ok();
}

bool logged(DiskDatabase& disk, io::IoResult<kelv::WalEntry> entry) {
  return entry.ok() && disk.log().append(std::move(entry).value()).ok() && disk.log().sync().ok();
}

// Runs the steps, reporting each finished one (its number) on report_fd
// when it is not -1. False on any failure.
bool run_steps(const std::string& db, int report_fd) {
  const auto done = [&](char step) { return report_fd < 0 || ::write(report_fd, &step, 1) == 1; };
  kelv::KelvCreateOptions options;
  options.dimensions = 2;
  auto disk = DiskDatabase::create(db, options);
  if (!disk.ok() || !done(0)) return false;
  const auto set = [&](const char* id, float x) {
    return logged(*disk, kelv::WalEntry::insert_node(id, std::vector<float>{x, x}, {}));
  };
  const auto del = [&](const char* id) { return logged(*disk, kelv::WalEntry::delete_node(id)); };
  return set("a", 1) && done(1) && set("b", 2) && done(2) && checkpoint(*disk, states()[2]) && done(3) &&
         set("c", 3) && done(4) && del("a") && done(5) && checkpoint(*disk, states()[5]) && done(6) &&
         set("a", 4) && done(7);
}

// What a reopen sees: the snapshot's live records, then the log replayed.
std::optional<State> recovered(const std::string& db) {
  auto disk = DiskDatabase::open(db);
  if (!disk.ok()) return std::nullopt;
  auto loaded = disk->file().load_persisted_snapshot();
  if (!loaded.ok()) return std::nullopt;
  const kelv::KelvSnapshot& s = loaded.value();
  State state;
  for (const auto& [id, slot] : s.id_to_slot) {
    if (std::find(s.deleted.begin(), s.deleted.end(), slot) != s.deleted.end()) continue;
    if (auto v = s.vector(slot); v && !v->empty()) state[id] = (*v)[0];
  }
  auto replayed = disk->replay_log([&](const kelv::WalEntry& e) -> StoreResult<void> {
    if (e.header.entry_type == kelv::WalEntryType::InsertNode) {
      auto r = kelv::parse_wal_insert(e.data);
      if (r.ok()) state[r->id] = r->vector.at(0);
    } else if (e.header.entry_type == kelv::WalEntryType::DeleteNode) {
      auto r = kelv::parse_wal_delete(e.data);
      if (r.ok()) state.erase(r->id);
    }
    return {};
  });
  if (!replayed.ok()) return std::nullopt;
  return state;
}

}  // namespace crash

// A process killed at any durable operation (create, log appends and syncs,
// flushes) leaves a database that opens with every acknowledged step and
// at most the one in flight.
TEST_F(DiskDatabaseTest, AKillAtAnyDurableStepLosesNoAcknowledgedWrite) {
  crash::KillAt counter;
  io::set_fault_hook(&crash::kill_at_hook, &counter);
  const bool dry_run = crash::run_steps((dir_ / "dry").string(), -1);
  io::clear_fault_hook();
  ASSERT_TRUE(dry_run);
  const std::uint64_t total = counter.seen;
  ASSERT_GT(total, 20u);

  for (std::uint64_t n = 1; n <= total; ++n) {
    const std::string db = (dir_ / ("db" + std::to_string(n))).string();
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      static crash::KillAt kill;
      kill.nth = n;
      io::set_fault_hook(&crash::kill_at_hook, &kill);
      ::_exit(crash::run_steps(db, report[1]) ? 0 : 1);
    }
    ::close(report[1]);
    int finished = -1;
    char step;
    while (::read(report[0], &step, 1) == 1) finished = step;
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill point " << n;

    if (finished < 0) {
      // Killed inside create: no database, or a complete empty one.
      if (!std::filesystem::exists(db + ".kelv")) continue;
    }
    const auto state = crash::recovered(db);
    ASSERT_TRUE(state.has_value()) << "kill point " << n << " after step " << finished;
    const auto& s = crash::states();
    const std::size_t acked = static_cast<std::size_t>(std::max(finished, 0));
    const bool ok = *state == s[acked] || (acked + 1 < s.size() && *state == s[acked + 1]);
    EXPECT_TRUE(ok) << "kill point " << n << " after step " << finished;
  }
}

// ---- history: which files an open pairs ----

class DiskHistoryTest : public DiskDatabaseTest {
 protected:
  using Files = std::map<std::string, Bytes>;

  // Every file under the test directory with its bytes.
  Files files() const {
    Files out;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) out[fs::relative(e.path(), dir_).string()] = read(e.path().string());
    return out;
  }
  // The database's files as `saved` holds them, everything else removed.
  void put_back(const Files& saved) const {
    for (const char* name : {"db.kelv", "db.wal", "db.segments"}) fs::remove_all(dir_ / name);
    for (const auto& [name, bytes] : saved) {
      fs::create_directories((dir_ / name).parent_path());
      std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
    }
  }
  // How many entries the log hands to a replay (0 when the replay fails).
  static std::size_t replayed_entries(DiskDatabase& disk) {
    std::size_t replayed = 0;
    auto done = disk.replay_log([&](const kelv::WalEntry&) -> StoreResult<void> {
      ++replayed;
      return {};
    });
    return done.ok() ? replayed : 0;
  }
  // `files` with its segment directory taken from `graph_from`.
  static Files with_segments_of(Files files, const Files& graph_from) {
    std::erase_if(files, [](const auto& f) { return f.first.starts_with("db.segments"); });
    for (const auto& [name, bytes] : graph_from)
      if (name.starts_with("db.segments")) files[name] = bytes;
    return files;
  }
  void flush(DiskDatabase& disk) {
    SegmentManager g = graph();
    FlushPlan p = plan(&g);
    p.commit_text = nullptr;
    ASSERT_TRUE(disk.flush(p).ok());
  }
  // Refused with kind Corruption and a message starting `prefix`, and not a
  // byte of the directory changed.
  void expect_refused(const std::string& prefix) {
    const Files before = files();
    auto opened = DiskDatabase::open_or_create(db(), kelv::KelvCreateOptions{});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), ErrorKind::Corruption);
    EXPECT_TRUE(opened.error().message().starts_with(prefix)) << opened.error().message();
    EXPECT_EQ(files(), before);
  }
};

TEST_F(DiskHistoryTest, EveryFileCarriesTheStampOfItsCheckpoint) {
  std::optional<DiskDatabase> held(create());
  DiskDatabase& disk = *held;
  const DatabaseId id = *disk.file().database_id();
  EXPECT_EQ(disk.stamp(), (HistoryStamp{id, 0}));
  auto log = kelv::inspect_wal(disk.paths().log_file);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->stamp, (HistoryStamp{id, 0}));
  EXPECT_EQ(log->length, kelv::WAL_HEADER_SIZE + kelv::WAL_CHECKPOINT_STAMP_SIZE);
  EXPECT_TRUE(log->holds_no_writes);
  log_two_writes(disk);
  flush(disk);
  flush(disk);
  EXPECT_EQ(disk.stamp(), (HistoryStamp{id, 2}));
  EXPECT_EQ(disk.next_stamp(), (HistoryStamp{id, 3}));
  log = kelv::inspect_wal(disk.paths().log_file);
  EXPECT_EQ(log->stamp, (HistoryStamp{id, 2}));
  EXPECT_EQ(saved_directory_manifest(disk.paths().segments_dir)->stamp, (HistoryStamp{id, 2}));
  log_two_writes(disk);
  log = kelv::inspect_wal(disk.paths().log_file);
  EXPECT_FALSE(log->holds_no_writes);
  held.reset();
  auto again = DiskDatabase::open(db());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->stamp(), (HistoryStamp{id, 2}));
  EXPECT_FALSE(again->segments_set_aside().has_value());
  // The text index: another database's, or one committed before the data
  // file's checkpoint, is not this data file's; a later one is (a crash
  // after the text commit of a flush).
  EXPECT_EQ(again->text_index_out_of_history(HistoryStamp{DatabaseId{1, 2}, 2}),
            std::optional<std::string>("it belongs to another database"));
  EXPECT_EQ(again->text_index_out_of_history(HistoryStamp{id, 1}),
            std::optional<std::string>(
                "it is older than the data file (committed for checkpoint 1, the data file is at 2)"));
  EXPECT_EQ(again->text_index_out_of_history(HistoryStamp{id, 3}), std::nullopt);
  EXPECT_EQ(again->text_index_out_of_history(std::nullopt), std::nullopt);
}

TEST_F(DiskHistoryTest, AnOpenRefusesFilesOfAnotherHistoryAndWritesNothing) {
  Files first, second, other;
  {
    DiskDatabase disk = create();
    log_two_writes(disk);
    flush(disk);
    first = files();  // checkpoint 1
    log_two_writes(disk);
    flush(disk);
    flush(disk);
    log_two_writes(disk);
    second = files();  // checkpoint 3, two writes in the log
  }
  fs::remove_all(dir_ / "db.kelv");
  fs::remove_all(dir_ / "db.wal");
  fs::remove_all(dir_ / "db.segments");
  fs::remove(text_file());
  {
    DiskDatabase disk = create();
    log_two_writes(disk);
    flush(disk);
    other = files();
  }
  const std::string data = db() + ".kelv", log = db() + ".wal", segments = db() + ".segments";
  const std::string missing = "The data file '" + data + "' is missing, but ";

  // The data file missing: the log holds writes, the graph is there.
  put_back(second);
  fs::remove(data);
  expect_refused(missing + "'" + log + "' and '" + segments +
                 "' of the database remain: restore the data file, or remove them to create a new database");
  fs::remove(log);
  expect_refused(missing + "'" + segments + "' of the database remains");
  fs::remove_all(segments);
  fs::create_directories(db() + "/text_index");
  expect_refused(missing + "'" + db() + "/text_index' of the database remains");
  fs::remove_all(db());

  // An older copy of the data file, before the log's checkpoint.
  put_back(second);
  std::ofstream(data, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(first.at("db.kelv").data()),
             static_cast<std::streamsize>(first.at("db.kelv").size()));
  expect_refused("The data file '" + data + "' (checkpoint 1) is older than its write-ahead log '" + log +
                 "' (checkpoint 3): restore the latest data file; opening this one would answer from stale data");
  // Without the log, the segment directory (saved for checkpoint 3) tells.
  fs::remove(log);
  expect_refused("The data file '" + data + "' (checkpoint 1) is older than its segment directory '" + segments +
                 "' (checkpoint 3)");

  // Another database's data file beside this log.
  put_back(second);
  std::ofstream(data, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(other.at("db.kelv").data()),
             static_cast<std::streamsize>(other.at("db.kelv").size()));
  expect_refused("The write-ahead log '" + log + "' belongs to another database (id ");
}

TEST_F(DiskHistoryTest, FilesACrashLeavesOpenAndDerivedFilesOfAnotherHistoryAreSetAside) {
  Files before_reset, older_graph, second;
  {
    DiskDatabase disk = create();
    log_two_writes(disk);
    flush(disk);
    older_graph = files();
    log_two_writes(disk);
    before_reset = files();  // the log of checkpoint 1 with two writes
    flush(disk);
    second = files();
    flush(disk);
  }
  const Files current = files();
  // A crash after the checkpoint, before the log was emptied: its writes are
  // already in the data file, and the open replays them again.
  Files crashed = current;
  crashed["db.wal"] = before_reset.at("db.wal");
  put_back(crashed);
  {
    auto disk = DiskDatabase::open(db());
    ASSERT_TRUE(disk.ok()) << disk.error().message();
    EXPECT_EQ(replayed_entries(*disk), 2u);
    EXPECT_FALSE(disk->segments_set_aside().has_value());
  }
  // A crash after the graph's save, before the checkpoint: the directory is
  // one checkpoint ahead.
  put_back(with_segments_of(before_reset, second));
  {
    auto disk = DiskDatabase::open(db());
    ASSERT_TRUE(disk.ok()) << disk.error().message();
    EXPECT_FALSE(disk->segments_set_aside().has_value());
  }
  // An older copy of the segment directory.
  put_back(with_segments_of(current, older_graph));
  {
    auto disk = DiskDatabase::open(db());
    ASSERT_TRUE(disk.ok()) << disk.error().message();
    EXPECT_EQ(disk->segments_set_aside(),
              std::optional<std::string>(
                  "it is older than the data file (saved for checkpoint 1, the data file is at 3)"));
  }
  // Another database's segment directory.
  put_back(current);
  fs::remove_all(db() + ".segments");
  {
    kelv::KelvCreateOptions options;
    options.dimensions = DIMS;
    auto made = DiskDatabase::create((dir_ / "other").string(), options);
    ASSERT_TRUE(made.ok());
    SegmentManager g = graph();
    FlushPlan p = plan(&g);
    p.commit_text = nullptr;
    ASSERT_TRUE(made->flush(p).ok());
  }
  fs::rename(dir_ / "other.segments", db() + ".segments");
  {
    auto disk = DiskDatabase::open(db());
    ASSERT_TRUE(disk.ok()) << disk.error().message();
    EXPECT_EQ(disk->segments_set_aside(), std::optional<std::string>("it belongs to another database"));
  }
}

// A log lost after a checkpoint is said (the writes after it may be lost),
// and stamped again so that it is said once; without a log a segment
// directory ahead of the data file shows an older data file. A manifest
// that fails its own checksum decides nothing.
TEST_F(DiskHistoryTest, ALostLogIsSaidAndAGraphAheadOfALoglessDataFileIsRefused) {
  Files first, second;
  DatabaseId id;
  {
    DiskDatabase disk = create();
    id = *disk.file().database_id();
    log_two_writes(disk);
    flush(disk);
    log_two_writes(disk);
    first = files();  // checkpoint 1, two writes in the log
    flush(disk);
    second = files();  // checkpoint 2, its graph
  }
  const std::string data = db() + ".kelv", log = db() + ".wal", segments = db() + ".segments";
  const std::string lost = ": writes made after checkpoint 1 of the data file '" + data + "' may be lost";
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string said;
  };
  const auto cut_log = [&](std::size_t keep, std::uint8_t fill) {
    return [this, keep, fill, &log] {
      Bytes b = read(log);
      b.resize(keep);
      std::fill(b.begin(), b.end(), fill);
      std::ofstream(log, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
  };
  const std::string unstamped = "The write-ahead log '" + log + "' holds no checkpoint stamp (it was emptied, zeroed or cut short)";
  const Case cases[] = {
      {"removed", [&] { fs::remove(log); }, "The write-ahead log '" + log + "' is missing" + lost},
      {"zeroed", cut_log(first.at("db.wal").size(), 0), unstamped + lost},
      {"emptied", cut_log(0, 0), unstamped + lost},
      {"cut to 1 byte", [&] { Bytes b = first.at("db.wal"); cut_log(1, b[0])(); }, unstamped + lost},
  };
  for (const Case& c : cases) {
    put_back(first);
    c.damage();
    {
      // Up to the log nothing is written: an open refused after this step
      // (the snapshot, the token data) leaves the files as they were.
      const Files before = files();
      auto unlogged = DiskDatabase::open_unlogged(db());
      ASSERT_TRUE(unlogged.ok()) << c.what;
      EXPECT_EQ(unlogged->log_lost(), std::optional<std::string>(c.said)) << c.what;
      unlogged = Err(Error(ErrorKind::Corruption, "refused"));
      EXPECT_EQ(files(), before) << c.what;
    }
    {
      auto disk = DiskDatabase::open(db());
      ASSERT_TRUE(disk.ok()) << c.what << ": " << disk.error().message();
      EXPECT_EQ(disk->log_lost(), std::optional<std::string>(c.said)) << c.what;
      EXPECT_EQ(replayed_entries(*disk), 0u);
    }
    EXPECT_EQ(kelv::inspect_wal(log)->stamp, (HistoryStamp{id, 1})) << c.what;
    auto again = DiskDatabase::open(db());
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->log_lost().has_value()) << c.what;
  }

  // The graph of checkpoint 2 beside the data file of checkpoint 1: with its
  // log, a crash between the two (it opens); without, an older data file.
  Files ahead = with_segments_of(first, second);
  put_back(ahead);
  EXPECT_TRUE(DiskDatabase::open(db()).ok());
  put_back(ahead);
  fs::remove(log);
  expect_refused("The data file '" + data + "' (checkpoint 1) is older than its segment directory '" + segments +
                 "' (checkpoint 2)");

  // A manifest whose stamp was changed by damage fails its checksum and
  // decides nothing: the open goes on (the opener rebuilds the graph).
  Files damaged = second;
  std::string text(damaged.at("db.segments/manifest.json").begin(), damaged.at("db.segments/manifest.json").end());
  const std::string stamp = "\"checkpoint_generation\": 2";
  ASSERT_NE(text.find(stamp), std::string::npos);
  text.replace(text.find(stamp), stamp.size(), "\"checkpoint_generation\": 9");
  damaged["db.segments/manifest.json"] = Bytes(text.begin(), text.end());
  put_back(damaged);
  auto disk = DiskDatabase::open(db());
  ASSERT_TRUE(disk.ok()) << disk.error().message();
  EXPECT_FALSE(disk->segments_set_aside().has_value());
}

TEST_F(DiskHistoryTest, AFileMadeBeforeIdsWereKeptOpensAndGetsOneAtItsNextCheckpoint) {
  {
    // A data file without an id and a log with an unstamped checkpoint, as
    // earlier versions left them.
    kelv::KelvCreateOptions options;
    options.dimensions = DIMS;
    ASSERT_TRUE(kelv::KelvFile::create(db() + ".kelv", options).ok());
    auto log = kelv::Wal::open(db() + ".wal");
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE(log->append(kelv::WalEntry::checkpoint()).ok());
    ASSERT_TRUE(log->append(kelv::WalEntry::delete_node("x").value()).ok());
    ASSERT_TRUE(log->sync().ok());
  }
  DatabaseId id;
  {
    auto disk = DiskDatabase::open(db());
    ASSERT_TRUE(disk.ok()) << disk.error().message();
    EXPECT_EQ(replayed_entries(*disk), 1u);
    // Any text index is accepted until the id is on disk.
    EXPECT_EQ(disk->text_index_out_of_history(HistoryStamp{DatabaseId{1, 2}, 0}), std::nullopt);
    // Even a flush with nothing changed writes the checkpoint that records it.
    FlushPlan p = plan(nullptr);
    p.commit_text = nullptr;
    p.unchanged = [] { return true; };
    ASSERT_TRUE(disk->flush(p).ok());
    id = *disk->file().database_id();
  }
  auto disk = DiskDatabase::open(db());
  ASSERT_TRUE(disk.ok()) << disk.error().message();
  EXPECT_EQ(disk->stamp(), (HistoryStamp{id, 1}));
  EXPECT_EQ(kelv::inspect_wal(db() + ".wal")->stamp, (HistoryStamp{id, 1}));
}

}  // namespace
}  // namespace kelvara::storage
