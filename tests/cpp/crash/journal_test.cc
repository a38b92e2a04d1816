// The power-loss replay must drop exactly what was never synced, or the
// power-loss trials prove nothing.
#include "crash/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvara::crash {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory named after the process id, so test processes running at once
// don't share one.
class PowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kelvara_powerloss_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string at(const std::string& name) const { return (root_ / name).string(); }
  // Builds an event with paths below the test root. `length` follows from `bytes`, and `offset`
  // doubles as the new size for a Truncate; an empty `target` is left empty instead of becoming
  // the root.
  JournalEvent ev(io::Op op, const std::string& name, std::uint64_t offset = 0, std::string bytes = {},
                  const std::string& target = {}) const {
    JournalEvent e{op, at(name), target.empty() ? std::string() : at(target), offset, bytes.size(), {}};
    e.data.assign(bytes.begin(), bytes.end());
    return e;
  }
  std::string dir_sync() const { return root_.string(); }
  // A missing file also reads as an empty string, so absence has to be tested with fs::exists.
  std::string content(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
};

TEST_F(PowerLoss, KeepsOnlyWhatASyncMadeDurable) {
  using Op = io::Op;
  // Uses the bare root path: at("") would end in a slash, and the replay compares a SyncDir path
  // exactly with the parent of each name.
  const JournalEvent sync_root{Op::SyncDir, root_.string(), {}, 0, 0, {}};
  struct Case {
    const char* name;
    std::vector<JournalEvent> events;
    std::vector<std::pair<std::string, std::string>> files;  // name -> content; "-" absent
  };
  // In the dropped-writes case the process would see "Qyzz", yet the disk keeps "xy". In the
  // undone rename, the durable "a" still points at the old inode, while the inode holding "new"
  // has no durable name. In the handle case the name "a" is durable before its contents are; the
  // later Sync on "t" still reaches that inode through its last binding.
  const std::vector<Case> cases = {
      {"unsynced create is lost", {ev(Op::Create, "a"), ev(Op::Write, "a", 0, "xy"), ev(Op::Sync, "a")}, {{"a", "-"}}},
      {"synced file and directory survive",
       {ev(Op::Create, "a"), ev(Op::Write, "a", 0, "xy"), ev(Op::Sync, "a"), sync_root},
       {{"a", "xy"}}},
      {"writes after the last sync are dropped",
       {ev(Op::Create, "a"), ev(Op::Write, "a", 0, "xy"), ev(Op::Sync, "a"), sync_root, ev(Op::Write, "a", 2, "zz"),
        ev(Op::Write, "a", 0, "Q")},
       {{"a", "xy"}}},
      {"a truncation counts once synced",
       {ev(Op::Create, "a"), ev(Op::Write, "a", 0, "xyz"), ev(Op::Sync, "a"), sync_root, ev(Op::Truncate, "a", 1),
        ev(Op::Sync, "a")},
       {{"a", "x"}}},
      {"rename without a directory sync is undone",
       {ev(Op::Create, "a"), ev(Op::Write, "a", 0, "old"), ev(Op::Sync, "a"), sync_root, ev(Op::Create, "t"),
        ev(Op::Write, "t", 0, "new"), ev(Op::Sync, "t"), ev(Op::Rename, "t", 0, {}, "a")},
       {{"a", "old"}, {"t", "-"}}},
      {"rename with a directory sync replaces",
       {ev(Op::Create, "a"), ev(Op::Write, "a", 0, "old"), ev(Op::Sync, "a"), sync_root, ev(Op::Create, "t"),
        ev(Op::Write, "t", 0, "new"), ev(Op::Sync, "t"), ev(Op::Rename, "t", 0, {}, "a"), sync_root},
       {{"a", "new"}, {"t", "-"}}},
      {"a synced handle keeps its file across the rename",
       {ev(Op::Create, "t"), ev(Op::Write, "t", 0, "ab"), ev(Op::Rename, "t", 0, {}, "a"), sync_root,
        ev(Op::Sync, "t")},
       {{"a", "ab"}}},
      {"a file in an unsynced directory is lost",
       {ev(Op::Mkdir, "d"), ev(Op::Create, "d/f"), ev(Op::Write, "d/f", 0, "1"), ev(Op::Sync, "d/f"),
        JournalEvent{Op::SyncDir, at("d"), {}, 0, 0, {}}},
       {{"d/f", "-"}}},
  };
  for (const auto& c : cases) {
    // Empties the root first, so files left by the previous case can't satisfy this one.
    reconstruct(c.events, root_);
    for (const auto& [name, want] : c.files) {
      if (want == "-") {
        EXPECT_FALSE(fs::exists(at(name))) << c.name << ": " << name;
      } else {
        EXPECT_EQ(content(name), want) << c.name << ": " << name;
      }
    }
  }
}

TEST_F(PowerLoss, JournalRoundTripsAndDropsATornRecord) {
  const std::string file = at("journal");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  // The paths need not exist, as they are only recorded. They are already in normal form, so
  // reading returns them unchanged, and offset 8 differs from length 3 so that swapped fields
  // would show.
  journal_append(fd, io::OpEvent{io::Op::Write, "/x/a", {}, 8, 3, bytes, {}});
  journal_append(fd, io::OpEvent{io::Op::Rename, "/x/t", "/x/a", 0, 0, {}, {}});
  ::close(fd);
  auto events = read_journal(file);
  // Must stop the test on a mismatch, since the checks below index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].op, io::Op::Write);
  EXPECT_EQ(events[0].offset, 8u);
  EXPECT_EQ(events[0].data, bytes);
  EXPECT_EQ(events[1].target, "/x/a");
  // The records take 44 and 49 bytes. Cutting one leaves 7 of the 8 bytes of the rename's data
  // size, the last field of a record without data, so reading stops there and keeps the write.
  fs::resize_file(file, fs::file_size(file) - 1);
  EXPECT_EQ(read_journal(file).size(), 1u);
}

}  // namespace
}  // namespace kelvara::crash
