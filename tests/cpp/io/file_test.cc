/*
 * Runs the file layer against real files: positional reads and writes, locks, directories,
 * mappings and atomic replacement. The tests build their files in a directory owned by the fixture
 * and check the outcome by reading back through the same layer or through std::filesystem.
 * Failures that a disk will not produce on demand come from a FaultInjector, which must be set up
 * before it is installed and acts on the operations that follow. Two tests fork, because exclusion
 * between processes and death by SIGKILL have to be seen from a parent that survives.
 */
#include "io/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "io/fault.h"

namespace kelvara::io {
namespace {

namespace fs = std::filesystem;

// The directory name joins the process id and the test name, so tests running at the same time in
// separate processes do not meet in one directory.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvara_io_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that died before TearDown may have left files under
    // this very name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Uses EXPECT because ASSERT macros return without a value and do not compile in a function that
// returns a string. After a failed read the caller gets an empty string and carries on.
std::string read_text(const std::string& p) {
  auto r = read_file(p);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::string(r.value().begin(), r.value().end()) : std::string();
}

TEST_F(IoTest, PositionalWritesAndReadsAreFullAndShortReadsAreReported) {
  auto f = File::open(path("a"), OpenMode::ReadWriteCreate);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_at(0, bytes_of("hello")).ok());
  // Bytes 0 to 4 hold "hello", 5 to 9 were never written and 10 to 14 hold "world", hence the size
  // of 15.
  ASSERT_TRUE(f->write_at(10, bytes_of("world")).ok());  // leaves a hole of zeros
  EXPECT_EQ(f->size().value(), 15u);

  std::vector<std::uint8_t> out(15);
  ASSERT_TRUE(f->read_exact_at(0, out).ok());
  // The length is given because the text contains zeros; without it the expected string would end
  // after "hello".
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("hello\0\0\0\0\0world", 15));

  std::vector<std::uint8_t> too_much(6);
  // Six bytes are asked for where five remain (15 - 10). The exact read turns that into an error,
  // while read_at further down reports the count of 5.
  auto r = f->read_exact_at(10, too_much);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
  EXPECT_EQ(f->read_at(10, too_much).value(), 5u);

  ASSERT_TRUE(f->truncate(3).ok());
  EXPECT_EQ(read_text(path("a")), "hel");
  // The limit is inclusive: three bytes pass a limit of 3 and fail a limit of 2.
  EXPECT_TRUE(read_file(path("a"), 3).ok());
  auto capped = read_file(path("a"), 2);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(), "file larger than 2 bytes");
}

TEST_F(IoTest, OpenModesAndOsErrors) {
  auto missing = File::open(path("missing"), OpenMode::ReadWrite);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Os);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  EXPECT_EQ(missing.error().message(), "Failed to open '" + path("missing") + "': No such file or directory (os error 2)");
  // ReadWrite must not leave an empty file behind when it fails to find one.
  EXPECT_FALSE(fs::exists(path("missing")));

  // Create never truncates what is there.
  ASSERT_TRUE(atomic_replace(path("keep"), std::string_view("abc")).ok());
  ASSERT_TRUE(File::open(path("keep"), OpenMode::ReadWriteCreate).ok());
  EXPECT_EQ(read_text(path("keep")), "abc");
}

TEST_F(IoTest, EveryDescriptorIsCloseOnExec) {
  auto f = File::open(path("a"), OpenMode::ReadWriteCreate);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
  auto ro = File::open(path("a"), OpenMode::ReadOnly);
  ASSERT_TRUE(ro.ok());
  EXPECT_TRUE(::fcntl(ro->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(IoTest, ExclusiveLockExcludesOtherHandlesAndProcessesUntilClosed) {
  auto first = File::open(path("db"), OpenMode::ReadWriteCreate);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->lock_exclusive().ok());

  // A second handle in the same process is refused too, so the lock belongs to the open file and
  // not to the process. Classic POSIX record locks would let this one through.
  auto second = File::open(path("db"), OpenMode::ReadWrite);
  ASSERT_TRUE(second.ok());
  auto denied = second->lock_exclusive();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind(), ErrorKind::WouldBlock);

  // The child answers through its exit status: 0 means it opened the file and was denied the lock,
  // 1 means that either part went differently.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the path anew, because a descriptor inherited through fork shares the
    // parent's open file and would not stand for a stranger. It leaves by _exit so that it does
    // not go on running the parent's tests.
    auto f = File::open(path("db"), OpenMode::ReadWrite);
    ::_exit(f.ok() && !f->lock_exclusive().ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the lock";

  // The child has been waited for by now, so its inherited copy of this descriptor is gone and
  // close() drops the last one.
  ASSERT_TRUE(first->close().ok());
  EXPECT_TRUE(second->lock_exclusive().ok());
}

TEST_F(IoTest, ParentDirOfPaths) {
  // A bare name gives "." so that there is a directory to open, the root is its own parent, and
  // doubled or trailing slashes do not count as an empty last component.
  const std::pair<const char*, const char*> cases[] = {
      {"db", "."}, {"a/db", "a"}, {"/db", "/"}, {"a/b/c.kelv", "a/b"}, {"a//db", "a"}, {"a/db/", "a"}, {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parent_dir(in), want) << in;
}

TEST_F(IoTest, DirectoriesListAndRemove) {
  const std::string nested = path("x/y/z");
  ASSERT_TRUE(create_dirs(nested).ok());
  // The repeat is deliberate: directories that already exist count as success.
  ASSERT_TRUE(create_dirs(nested).ok());
  EXPECT_TRUE(fs::is_directory(nested));
  ASSERT_TRUE(atomic_replace(path("x/f1"), std::string_view("1")).ok());
  auto names = list_dir(path("x"));
  ASSERT_TRUE(names.ok());
  // Directory order is not fixed, so the names are sorted before comparing. They are bare names of
  // direct children, without "z" from further down.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(names.value(), (std::vector<std::string>{"f1", "y"}));
  EXPECT_FALSE(create_dirs(path("x/f1/sub")).ok());

  ASSERT_TRUE(remove_file(path("x/f1")).ok());
  EXPECT_FALSE(remove_file(path("x/f1")).ok());
  EXPECT_TRUE(remove_file(path("x/f1"), /*missing_ok=*/true).ok());
  EXPECT_FALSE(list_dir(path("nope")).ok());

  // rm -r: a tree with files and a link (removed, not followed).
  ASSERT_TRUE(atomic_replace(path("x/y/z/f2"), std::string_view("2")).ok());
  ASSERT_TRUE(atomic_replace(path("kept"), std::string_view("k")).ok());
  // The link points out of the tree at "kept", so following it during removal would destroy a file
  // that the last checks expect to find.
  fs::create_symlink(path("kept"), path("x/y/link"));
  ASSERT_TRUE(remove_tree(path("x")).ok());
  EXPECT_FALSE(path_exists(path("x")));
  EXPECT_TRUE(path_exists(path("kept")));
  // Removing a tree that is already gone succeeds, unlike remove_file without missing_ok.
  EXPECT_TRUE(remove_tree(path("x")).ok());
}

TEST_F(IoTest, MapReadsTheFileAndAnEmptyFileMapsToNothing) {
  ASSERT_TRUE(atomic_replace(path("m"), std::string_view("mapped")).ok());
  auto f = File::open(path("m"), OpenMode::ReadOnly);
  ASSERT_TRUE(f.ok());
  auto m = Mmap::map(f.value(), f->size().value());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::string(m->bytes().begin(), m->bytes().end()), "mapped");
  Mmap moved = std::move(m.value());
  EXPECT_EQ(moved.size(), 6u);

  auto e = File::open(path("e"), OpenMode::ReadWriteCreate);
  ASSERT_TRUE(e.ok());
  // POSIX mmap refuses a length of zero, so an empty file needs a path of its own that yields an
  // empty map instead of an error.
  auto empty = Mmap::map(e.value(), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// A range from any offset (across a page boundary, too) maps exactly its
// bytes, stays readable after its descriptor is closed and the path renamed
// over; a range past the file's end is refused.
TEST_F(IoTest, MapOfARangeReadsItsBytesAndOutlivesItsDescriptor) {
  // The content is 12388 bytes with a pattern of period 23. As 4096 leaves a remainder of 2 when
  // divided by 23, a mapping that is off by one 4096-byte page shows different letters.
  std::string content(3 * 4096 + 100, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(atomic_replace(path("m"), content).ok());
  std::optional<Mmap> kept;
  {
    auto f = File::open(path("m"), OpenMode::ReadOnly);
    ASSERT_TRUE(f.ok());
    // mmap takes only page-aligned offsets, so 4090 and 5000 check that the start is rounded down
    // and the difference skipped again. The range 4090 to 4109 straddles byte 4096, and zero bytes
    // at the very end are still a valid range.
    for (const auto& [offset, length] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 10}, {4096, 4096}, {4090, 20}, {5000, content.size() - 5000}, {content.size(), 0}}) {
      SCOPED_TRACE(offset);
      auto m = Mmap::map(f.value(), offset, length, Mmap::Access::Random);
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(std::string(m->bytes().begin(), m->bytes().end()), content.substr(offset, length));
      // The bytes must read the same afterwards, so a caller may release a map and go on using it.
      m->release_resident();
      EXPECT_EQ(std::string(m->bytes().begin(), m->bytes().end()), content.substr(offset, length));
    }
    // The length alone would fit; it is offset plus length, 4096 + 12388 = 16484, that passes the
    // end at 12388.
    auto past = Mmap::map(f.value(), 4096, content.size());
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message(),
              "map of 4096+" + std::to_string(content.size()) + " bytes past the end of " +
                  std::to_string(content.size()));
    // The map is moved out of the block so that it outlives f, which closes at the brace. The
    // rename that follows gives the path a new file, while the map keeps showing the old one.
    kept.emplace(std::move(Mmap::map(f.value(), 4000, 200)).value());
  }
  ASSERT_TRUE(atomic_replace(path("m"), std::string_view("replaced")).ok());
  EXPECT_EQ(std::string(kept->bytes().begin(), kept->bytes().end()), content.substr(4000, 200));
}

TEST_F(IoTest, AtomicReplaceSyncsBeforeAndAfterTheRename) {
  // Written before the injector is installed, so that the recorded events belong to the second
  // replacement alone.
  ASSERT_TRUE(atomic_replace(path("cfg"), std::string_view("old")).ok());
  FaultInjector faults;
  faults.record_data(true);
  faults.install();
  ASSERT_TRUE(atomic_replace(path("cfg"), std::string_view("new")).ok());
  faults.uninstall();
  EXPECT_EQ(read_text(path("cfg")), "new");
  EXPECT_FALSE(fs::exists(path("cfg.tmp")));

  std::vector<std::string> order;
  for (const OpEvent& e : faults.events()) {
    // Emptying the temporary file is left out of the comparison, so the expected order does not
    // depend on whether or when that happens.
    if (e.op == Op::Truncate) continue;
    order.push_back(std::string(op_name(e.op)) + " " + fs::path(e.path).filename().string());
  }
  const std::string dir_name = fs::path(dir_).filename().string();
  const std::vector<OpEvent> events = faults.events();
  const auto write = std::find_if(events.begin(), events.end(), [](const OpEvent& e) { return e.op == Op::Write; });
  ASSERT_NE(write, events.end());
  EXPECT_EQ(std::string(write->data.begin(), write->data.end()), "new");
  EXPECT_TRUE(write->bytes.empty());  // the view does not outlive the call
  // Syncing the data before the rename keeps the name from pointing at unwritten content after a
  // crash, and syncing the directory afterwards makes the rename itself last. A rename is recorded
  // under its source name.
  EXPECT_EQ(order, (std::vector<std::string>{"create cfg.tmp", "write cfg.tmp", "sync cfg.tmp", "rename cfg.tmp", "syncdir " + dir_name}));
}

TEST_F(IoTest, RenameWithoutReplaceNeverOverwrites) {
  ASSERT_TRUE(atomic_replace(path("a"), std::string_view("A")).ok());
  ASSERT_TRUE(atomic_replace(path("b"), std::string_view("B")).ok());
  auto r = rename_no_replace(path("a"), path("b"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_errno(), EEXIST);
  EXPECT_EQ(read_text(path("a")), "A");
  EXPECT_EQ(read_text(path("b")), "B");
  ASSERT_TRUE(rename_no_replace(path("a"), path("c")).ok());
  EXPECT_EQ(read_text(path("c")), "A");
  EXPECT_FALSE(fs::exists(path("a")));
}

// The forms the data file and the log use: a temporary file locked before
// it is emptied, a commit that keeps the descriptor (and its lock) and one
// that never replaces a file, tried again under another name.
TEST_F(IoTest, AtomicFilesKeptOpenLockedAndWithoutReplacing) {
  {
    auto held = AtomicFile::create(path("data"), AtomicFile::Temp::Locked);
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held->file().write_at(0, bytes_of("mine")).ok());
    // Another writer cannot take (or empty) the locked temporary file.
    auto other = AtomicFile::create(path("data"), AtomicFile::Temp::Locked);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().kind(), ErrorKind::WouldBlock);
    EXPECT_EQ(read_text(path("data.tmp")), "mine");
    // The returned file has to stay in scope through the last check of the block, as closing it
    // would give up the lock.
    auto file = held->commit_keeping_open(AtomicFile::Target::MustNotExist);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(read_text(path("data")), "mine");
    EXPECT_FALSE(fs::exists(path("data.tmp")));
    // The descriptor names the file now at the path, its lock still held.
    auto again = File::open(path("data"), OpenMode::ReadOnly);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->lock_exclusive().ok());
  }
  // A target that exists is refused and the temporary file stays for
  // another name; dropped uncommitted, it is removed.
  ASSERT_TRUE(atomic_replace(path("aside-1"), std::string_view("earlier")).ok());
  {
    auto copy = AtomicFile::create(path("log"), AtomicFile::Temp::Plain, path("log.aside.tmp"));
    ASSERT_TRUE(copy.ok());
    ASSERT_TRUE(copy->file().write_at(0, bytes_of("tail")).ok());
    // The last argument replaces the target named at creation, so the content goes to an "aside"
    // name and never to "log". A refused commit leaves the object usable for the second try.
    auto first = copy->commit_keeping_open(AtomicFile::Target::MustNotExist, false, path("aside-1"));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().os_errno(), EEXIST);
    EXPECT_TRUE(fs::exists(path("log.aside.tmp")));
    ASSERT_TRUE(copy->commit_keeping_open(AtomicFile::Target::MustNotExist, true, path("aside-2")).ok());
  }
  EXPECT_EQ(read_text(path("aside-1")), "earlier");
  EXPECT_EQ(read_text(path("aside-2")), "tail");
  {
    auto dropped = AtomicFile::create(path("gone"));
    ASSERT_TRUE(dropped.ok());
    EXPECT_TRUE(fs::exists(path("gone.tmp")));
  }
  EXPECT_FALSE(fs::exists(path("gone.tmp")));
  EXPECT_FALSE(fs::exists(path("gone")));
}

TEST_F(IoTest, InjectedFailuresLeaveTheOldFileAndReportTheError) {
  ASSERT_TRUE(atomic_replace(path("cfg"), std::string_view("old")).ok());
  // These stages all come before the new content is visible under the final name, so a failure in
  // any of them must leave "old" readable.
  const struct {
    Op op;
    int error;
  } cases[] = {{Op::Write, ENOSPC}, {Op::Sync, EIO}, {Op::Rename, EXDEV}};
  for (const auto& c : cases) {
    // A fresh injector for each case starts its count from zero, so the 1 means the first such
    // operation of this replacement.
    FaultInjector faults;
    faults.fail_at(c.op, 1, c.error);
    faults.install();
    auto r = atomic_replace(path("cfg"), std::string_view("new"));
    faults.uninstall();
    ASSERT_FALSE(r.ok()) << op_name(c.op);
    EXPECT_EQ(r.error().os_errno(), c.error);
    EXPECT_EQ(read_text(path("cfg")), "old") << op_name(c.op);
  }
  // The fault is one-shot unless sticky.
  FaultInjector faults;
  faults.fail_at(Op::Sync, 1, EIO);
  faults.install();
  EXPECT_FALSE(atomic_replace(path("cfg"), std::string_view("x")).ok());
  EXPECT_TRUE(atomic_replace(path("cfg"), std::string_view("y")).ok());
}

TEST_F(IoTest, PathFilterCountsOnlyMatchingFiles) {
  FaultInjector faults;
  // Matching is by path, and the directory carries the test's name, so that name must not contain
  // "target" or the other file would match as well.
  faults.only_paths_containing("target");
  faults.fail_at(Op::Write, 1, EIO);
  faults.install();
  EXPECT_TRUE(atomic_replace(path("other"), std::string_view("1")).ok());
  EXPECT_FALSE(atomic_replace(path("target"), std::string_view("1")).ok());
  // Had the write to "other" been counted, it would have taken the fault meant for the first
  // write. The failed write itself counts.
  EXPECT_EQ(faults.count(Op::Write), 1u);
}

TEST_F(IoTest, CrashStopsTheProcessBeforeTheOperation) {
  ASSERT_TRUE(atomic_replace(path("cfg"), std::string_view("old")).ok());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static FaultInjector faults;
    faults.crash_at(Op::Rename, 1);
    // Installed after the fork, so the parent's own operations are untouched.
    faults.install();
    (void)atomic_replace(path("cfg"), std::string_view("new"));
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by signal shows that the child never got as far as its _exit(0). SIGKILL cannot be
  // caught, so no destructor ran to remove the temporary file, which is why it is still there
  // below.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(read_text(path("cfg")), "old");
  EXPECT_EQ(read_text(path("cfg.tmp")), "new");  // written and synced, never renamed
}

}  // namespace
}  // namespace kelvara::io
