// Shared pieces of the store's tests: a per-test scratch directory, child
// processes of the test binary (for kill and lock tests), and opening a store
// right after such a child was killed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/vector_store.h"
#include "store/store_inspector.h"

extern char** environ;

namespace kelvara::store::test_support {

// a + b, built without operator+ on a literal, which GCC 12 misreads under
// -Wrestrict.
inline std::string cat(std::string_view a, std::string_view b) { return std::string(a).append(b); }

// The variable's value, or "" when it is not set.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// An empty directory of its own for the running test (pid + test name),
// removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() / "kelvara_store_tests" /
            cat(cat(std::to_string(::getpid()), "_"), info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string db(std::string_view name = "db") const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs the (disabled) test `child_test` of this binary in a new process with
// `extra_env` added to the environment; gives the wait status.
inline int run_test_child(const std::string& child_test, std::vector<std::string> extra_env) {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (auto& e : extra_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = cat("--gtest_filter=", child_test);
  std::string also = "--gtest_also_run_disabled_tests";
  std::string brief = "--gtest_brief=1";
  char* argv[] = {self.data(), filter.data(), also.data(), brief.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

inline bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// Every live record is found at rank 1 among the live slots by its own
// vector, through the graph (a replaced record's old node, with the same
// vector, may tie with it).
inline void expect_graph_serves_every_record(const VectorStore& store) {
  ASSERT_TRUE(inspect(store).segments.has_value());
  const auto live = [&](std::uint32_t slot) { return inspect(store).records.is_live(slot); };
  inspect(store).records.for_each_live([&](std::uint32_t slot, const Record& r) {
    auto hits = inspect(store).segments->search_with_filter(r.vector, 1, 64, live);
    ASSERT_TRUE(hits.ok());
    ASSERT_FALSE(hits->empty()) << r.id;
    EXPECT_EQ(hits->front().slot, slot) << r.id;
  });
}

// Opens a store, also right after a child holding it was killed: the kernel
// drops a killed process's file lock when the last reference to its open
// file goes, which can trail the parent's waitpid by a few milliseconds.
// Only that error is retried, for at most five seconds.
inline VectorStore open_ok(const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto opened = VectorStore::open(path);
  while (!opened.ok() && opened.error().message() == "Database is locked by another process" &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    opened = VectorStore::open(path);
  }
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
  return std::move(opened).value();
}

// Every node of the graph reads its vector from its record's row of the
// table: the graph holds no copy of its own.
inline void expect_vectors_held_once(const hnsw::SegmentManager& graph, const RecordStore& records) {
  ASSERT_TRUE(graph.borrows_vectors());
  const hnsw::MutableSegment& live = graph.mutable_segment();
  const hnsw::NodeStorage& storage = live.index().storage();
  ASSERT_TRUE(storage.borrows_vectors());
  EXPECT_EQ(storage.vector_offset(), storage.metadata_offset());  // no vector area in the records
  for (hnsw::NodeId v = 0; v < storage.len(); ++v)
    ASSERT_EQ(storage.vector(v).data(), records.vectors().row(live.slot_or_id(v)).data()) << v;
  for (const auto& segment : graph.frozen_segments()) {
    const hnsw::NodeStorage& frozen = segment->index().storage();
    ASSERT_TRUE(frozen.borrows_vectors());
    for (hnsw::NodeId v = 0; v < frozen.len(); ++v)
      ASSERT_EQ(frozen.vector(v).data(), records.vectors().row(frozen.slot(v)).data()) << v;
  }
}

}  // namespace kelvara::store::test_support
