/*
 * Wraps the POSIX file calls in owners and functions that return errors as values, retrying
 * interrupted calls where that is sound. Operations with a durable effect first ask the fault
 * hook, through gate or, for writes, directly in write_at, and touch the disk only when it lets
 * them. AtomicFile builds on File and the path functions: it writes a temporary file, syncs it,
 * renames it into place and then syncs the directory, and that order is what makes a replacement
 * survive a power loss. Exclusive locks are also noted in a process-wide set, which lock_exclusive
 * fills and release and close empty.
 */
#include "io/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "io/fault.h"

namespace kelvara::io {

IoError IoError::os(int err) {
  return {ErrorKind::Os, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", err};
}

// The path is set between single quotes here, so callers with two paths pass "a' to 'b" and the
// message reads 'a' to 'b'.
IoError IoError::os(int err, std::string_view operation, std::string_view path) {
  return {ErrorKind::Os, "Failed to " + std::string(operation) + " '" + std::string(path) + "': " + os(err).message(),
          err};
}

namespace {

// errno of the failing call, naming the operation and the path.
IoError last_os_error(std::string_view operation, std::string_view path) {
  return IoError::os(errno, operation, path);
}

std::string_view op_verb(Op op) {
  switch (op) {
    case Op::Write: return "write";
    case Op::Sync: return "sync";
    case Op::SyncDir: return "sync directory";
    case Op::Rename: return "rename";
    case Op::Truncate: return "truncate";
    case Op::Create: return "create";
    case Op::Unlink: return "remove";
    case Op::Mkdir: return "create directory";
    case Op::Link: return "link";
  }
  return "change";
}

// Asks the seam about one durable operation. Returns an error to report
// instead of doing it; a crash decision never returns.
IoResult<void> gate(Op op, std::string_view path, std::uint64_t offset = 0, std::uint64_t length = 0,
                    std::string_view target = {}) {
  // Without a hook this returns before the event's strings are built, so the usual path allocates
  // nothing.
  if (!fault_hook_installed()) return {};
  OpEvent event{op, std::string(path), std::string(target), offset, length, {}, {}};
  const Decision d = detail::consult_hook(event);
  switch (d.action) {
    case Decision::Proceed:
    case Decision::TornCrash:  // handled by the writer itself
      return {};
    case Decision::Fail:
      // A Fail decision that names no errno is reported as EIO.
      return Err(IoError::os(d.error != 0 ? d.error : EIO, op_verb(op),
                             target.empty() ? std::string(path) : std::string(path) + "' to '" + std::string(target)));
    case Decision::Crash:
      ::kill(::getpid(), SIGKILL);
      ::_exit(137);
  }
  return {};
}

// pwrite may take fewer bytes than asked, so pointer, count and offset advance together. For 10
// bytes at offset 100, a first call that writes 4 leaves 6 to write at offset 104.
IoResult<void> pwrite_all(int fd, std::string_view path, std::uint64_t offset, const std::uint8_t* p,
                          std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error("write", path));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return {};
}

IoResult<void> fsync_fd(int fd, std::string_view what, std::string_view path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Err(last_os_error(what, path));
  }
  return {};
}

}  // namespace

// ---- File --------------------------------------------------------------------

namespace {

// The files some File of this process holds locked, by device and inode,
// and the process that filled the set: a child made by fork() inherits the
// set but none of the locks is its own (guarded by LOCKED_FILES_MUTEX).
std::mutex LOCKED_FILES_MUTEX;
// flock ties a lock to the open file description, so a second open of the same file conflicts even
// inside one process. The set lets lock_exclusive tell that case from a lock held by another
// process.
std::set<std::pair<std::uint64_t, std::uint64_t>> LOCKED_FILES;
pid_t LOCKED_FILES_PID = 0;

}  // namespace

// The source is left with descriptor -1 and no lock entry, so its destructor neither closes the
// descriptor nor forgets the lock that has moved here.
File::File(File&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), locked_(std::exchange(o.locked_, std::nullopt)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // What this object held goes first; overwriting fd_ without this would leak the descriptor and
    // leave its lock entry in the set.
    release();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    locked_ = std::exchange(o.locked_, std::nullopt);
  }
  return *this;
}

File::~File() { release(); }

void File::release() noexcept {
  if (locked_) {
    const std::lock_guard guard(LOCKED_FILES_MUTEX);
    // Between this erase and the close below, another thread gets past the set but is still
    // refused by flock, so the file never has two holders.
    LOCKED_FILES.erase(*locked_);
    locked_.reset();
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

IoResult<File> File::open(std::string path, OpenMode how, mode_t mode) {
  int flags = O_CLOEXEC;
  switch (how) {
    case OpenMode::ReadOnly: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::ReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
  }
  if (how == OpenMode::ReadWriteCreate && fault_hook_installed()) {
    // Only a creation is a durable effect; opening an existing file is not.
    struct stat st;
    // The stat tells a creation from a plain open: a path that already resolves is opened without
    // asking the hook, so it does not count as a Create.
    if (::stat(path.c_str(), &st) != 0) KELVARA_TRY(gate(Op::Create, path));
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(last_os_error("open", path));
  return File(fd, std::move(path));
}

IoResult<void> File::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Writes consult the hook here rather than through gate, because the event must carry the bytes
  // and a torn write needs them to leave a partial result.
  if (fault_hook_installed()) {
    OpEvent event{Op::Write, path_, {}, offset, bytes.size(), bytes, {}};
    const Decision d = detail::consult_hook(event);
    if (d.action == Decision::TornCrash) {
      // The torn length is capped at the request: torn_bytes of 4096 on a 100-byte write puts down
      // all 100 before the kill.
      const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(d.torn_bytes, bytes.size()));
      (void)pwrite_all(fd_, path_, offset, bytes.data(), keep);
      ::kill(::getpid(), SIGKILL);
      ::_exit(137);
    }
    if (d.action == Decision::Crash) {
      ::kill(::getpid(), SIGKILL);
      ::_exit(137);
    }
    if (d.action == Decision::Fail) return Err(IoError::os(d.error != 0 ? d.error : EIO, "write", path_));
  }
  return pwrite_all(fd_, path_, offset, bytes.data(), bytes.size());
}

IoResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t r = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    // Zero from pread means end of file, the one way to return short without an error. Asking for
    // 100 bytes at offset 50 of a 120-byte file yields 70.
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error("read", path_));
    }
    done += static_cast<std::size_t>(r);
  }
  return done;
}

IoResult<void> File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  auto n = read_at(offset, out);
  if (!n.ok()) return Err(std::move(n).error());
  if (n.value() != out.size()) return Err(IoError::unexpected_eof());
  return {};
}

IoResult<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Err(last_os_error("stat", path_));
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> File::sync() {
  KELVARA_TRY(gate(Op::Sync, path_));
  return fsync_fd(fd_, "sync", path_);
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) const {
  // A zero length must stop here: sync_file_range takes 0 to mean everything up to the end of the
  // file.
  if (fd_ < 0 || length == 0) return;
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

IoResult<void> File::truncate(std::uint64_t length) {
  // The new length travels in the event's offset field, as Op::Truncate defines; the event's
  // length stays 0.
  KELVARA_TRY(gate(Op::Truncate, path_, length));
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return Err(last_os_error("truncate", path_));
  }
  return {};
}

IoResult<void> File::lock_exclusive() {
  // Locking again through the same File succeeds at once; without this test it would find its own
  // entry in the set and be refused.
  if (locked_) return {};
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Err(IoError(ErrorKind::WouldBlock, std::strerror(errno), errno));
  const std::pair<std::uint64_t, std::uint64_t> id(st.st_dev, st.st_ino);
  // Held from the lookup to the insert, so two threads locking the same file through different
  // Files cannot both pass the check.
  const std::lock_guard guard(LOCKED_FILES_MUTEX);
  // After a fork the recorded pid differs from the child's, and the inherited entries are dropped.
  // The initial pid of 0 sends the first call through here too, with an empty set.
  if (LOCKED_FILES_PID != ::getpid()) {
    LOCKED_FILES.clear();
    LOCKED_FILES_PID = ::getpid();
  }
  if (LOCKED_FILES.contains(id)) return Err(IoError::would_block(std::string(IoError::LOCKED_IN_THIS_PROCESS)));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since building the message could change errno.
    const int err = errno;
    return Err(IoError(ErrorKind::WouldBlock, std::strerror(err), err));
  }
  LOCKED_FILES.insert(id);
  locked_ = id;
  return {};
}

IoResult<std::pair<std::uint64_t, std::uint64_t>> File::identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Err(last_os_error("stat", path_));
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

IoResult<void> File::close() {
  if (locked_) {
    const std::lock_guard guard(LOCKED_FILES_MUTEX);
    LOCKED_FILES.erase(*locked_);
    locked_.reset();
  }
  // The descriptor is given up whatever close reports, so a second call does nothing and succeeds.
  // EINTR is not retried: Linux has already freed the number, and another thread may have been
  // given it.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Err(last_os_error("close", path_));
  return {};
}

// ---- Mmap --------------------------------------------------------------------

Mmap::Mmap(Mmap&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), lead_(std::exchange(o.lead_, 0)), size_(std::exchange(o.size_, 0)) {}

Mmap& Mmap::operator=(Mmap&& o) noexcept {
  if (this != &o) {
    reset();
    data_ = std::exchange(o.data_, nullptr);
    lead_ = std::exchange(o.lead_, 0);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Mmap::~Mmap() { reset(); }

void Mmap::reset() {
  // data_ is the page start, not the start of the range, so the length to unmap includes the lead
  // bytes.
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), lead_ + size_);
  data_ = nullptr;
  lead_ = 0;
  size_ = 0;
}

IoResult<Mmap> Mmap::map(const File& file, std::uint64_t offset, std::uint64_t length, Access access) {
  Mmap m;
  // mmap rejects a zero length, so an empty range returns an empty map without looking at the
  // file.
  if (length == 0) return m;
  auto file_size = file.size();
  if (!file_size.ok()) return Err(std::move(file_size).error());
  // Testing the offset first keeps the subtraction from wrapping, and comparing length with the
  // remainder avoids the overflow that offset + length could have.
  if (offset > file_size.value() || length > file_size.value() - offset)
    return Err(IoError::invalid_data("map of " + std::to_string(offset) + "+" + std::to_string(length) +
                                     " bytes past the end of " + std::to_string(file_size.value())));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap needs a page-aligned offset. With 4096-byte pages, offset 10000 and length 500, the map
  // starts at 8192, covers 2308 bytes, and lead_ is 1808, which bytes() skips.
  const std::uint64_t start = offset / page * page;
  const std::uint64_t mapped = length + (offset - start);
  if (mapped > SIZE_MAX) return Err(IoError::os(EFBIG, "map", file.path()));
  void* p = ::mmap(nullptr, static_cast<std::size_t>(mapped), PROT_READ, MAP_SHARED, file.fd(),
                   static_cast<off_t>(start));
  if (p == MAP_FAILED) return Err(last_os_error("map", file.path()));
  // Advice only: a map that cannot take it is still a map.
  if (access == Access::Random) (void)::madvise(p, static_cast<std::size_t>(mapped), MADV_RANDOM);
  m.data_ = static_cast<const std::uint8_t*>(p);
  m.lead_ = static_cast<std::size_t>(offset - start);
  m.size_ = static_cast<std::size_t>(length);
  return m;
}

void Mmap::release_resident() const noexcept {
  // On a shared read-only file map MADV_DONTNEED only drops page table
  // entries: the bytes stay the file's, and the next read faults them in.
  if (data_ != nullptr) (void)::madvise(const_cast<std::uint8_t*>(data_), lead_ + size_, MADV_DONTNEED);
}

// ---- paths and directories ---------------------------------------------------

std::string parent_dir(std::string_view path) {
  // Trailing separators belong to the last component.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "a//b/" the trailing slash is already cut, the last separator is at index 2, and the loop
  // below drops the doubled one, giving "a".
  const std::size_t slash = path.substr(0, end).rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::size_t dir_end = slash;
  while (dir_end > 1 && path[dir_end - 1] == '/') --dir_end;
  return std::string(path.substr(0, dir_end));
}

// Syncing a file does not by itself make its name durable; a creation, rename or link also needs
// its directory synced, which is done through a descriptor opened on it.
IoResult<void> sync_dir(const std::string& dir) {
  KELVARA_TRY(gate(Op::SyncDir, dir));
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(last_os_error("open directory", dir));
  auto r = fsync_fd(fd, "sync directory", dir);
  ::close(fd);
  return r;
}

IoResult<void> rename_file(const std::string& from, const std::string& to) {
  KELVARA_TRY(gate(Op::Rename, from, 0, 0, to));
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(last_os_error("rename", from + "' to '" + to));
  return {};
}

IoResult<void> link_file(const std::string& from, const std::string& to) {
  KELVARA_TRY(gate(Op::Link, from, 0, 0, to));
  if (::link(from.c_str(), to.c_str()) != 0) return Err(last_os_error("link", from + "' to '" + to));
  return {};
}

IoResult<void> rename_no_replace(const std::string& from, const std::string& to) {
  KELVARA_TRY(gate(Op::Rename, from, 0, 0, to));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL and ENOSYS mean the flag or the call is not supported and lead to the fallback. Others,
  // EEXIST among them, are final answers. In the fallback both names exist between the link and
  // the unlink.
  if (errno != EINVAL && errno != ENOSYS) return Err(last_os_error("rename", from + "' to '" + to));
  // File systems without RENAME_NOREPLACE: link() refuses an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return Err(last_os_error("link", from + "' to '" + to));
  ::unlink(from.c_str());
  return {};
}

IoResult<AtomicFile> AtomicFile::create(std::string path, Temp how, std::string temp) {
  if (temp.empty()) temp = path + ".tmp";
  auto file = File::open(temp, OpenMode::ReadWriteCreate, 0644);
  if (!file.ok()) return Err(std::move(file).error());
  // A refused lock returns before the AtomicFile exists, so no destructor removes a temporary file
  // that belongs to the other holder. Truncation waits until the lock is held for the same reason.
  if (how == Temp::Locked) KELVARA_TRY(file->lock_exclusive());
  // Ours from here on: removed on every way out.
  AtomicFile out(std::move(path), std::move(temp), std::move(file).value());
  KELVARA_TRY(out.file_.truncate(0));
  return out;
}

AtomicFile::~AtomicFile() {
  // An empty temp_ means the file was renamed into place or moved to another object, so there is
  // nothing to remove.
  if (temp_.empty()) return;
  // Unlinked while its lock is still held: no one else takes a file about
  // to go.
  (void)remove_file(temp_, /*missing_ok=*/true);
  if (file_.is_open()) (void)file_.close();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this == &o) return *this;
  // Removed before file_ is assigned, because that assignment closes the old descriptor and with
  // it lets go of the lock.
  if (!temp_.empty()) (void)remove_file(temp_, /*missing_ok=*/true);
  path_ = std::move(o.path_);
  temp_ = std::exchange(o.temp_, {});
  file_ = std::move(o.file_);
  synced_ = o.synced_;
  return *this;
}

IoResult<void> AtomicFile::commit(bool sync_directory) {
  // The contents are synced before the rename, so after a power loss the target name cannot lead
  // to data that never reached the disk. If a step up to the rename fails, temp_ is still set and
  // the destructor removes the file.
  KELVARA_TRY(file_.sync());
  KELVARA_TRY(file_.close());
  KELVARA_TRY(rename_file(temp_, path_));
  // Cleared before the directory sync: if that sync fails, the error is returned but the rename
  // stands.
  temp_.clear();
  if (!sync_directory) return {};
  return sync_parent_dir(path_);
}

IoResult<void> AtomicFile::sync() {
  KELVARA_TRY(file_.sync());
  synced_ = true;
  return {};
}

IoResult<File> AtomicFile::commit_keeping_open(Target mode, bool sync_directory, std::string target) {
  if (target.empty()) target = path_;
  // synced_ stays set when the rename fails, so trying another target does not sync again. Writes
  // through file() do not clear it, so all writing must come before sync().
  if (!synced_) {
    KELVARA_TRY(file_.sync());
    synced_ = true;
  }
  KELVARA_TRY(mode == Target::Replace ? rename_file(temp_, target) : rename_no_replace(temp_, target));
  temp_.clear();
  File out = std::move(file_);
  if (sync_directory) KELVARA_TRY(sync_parent_dir(target));
  return out;
}

IoResult<void> atomic_replace(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto file = AtomicFile::create(path);
  if (!file.ok()) return Err(std::move(file).error());
  // An error here drops the AtomicFile, which removes the temporary file and leaves the old
  // contents at the path.
  KELVARA_TRY(file->file().write_at(0, bytes));
  return file->commit();
}

IoResult<std::vector<std::uint8_t>> read_file(const std::string& path, std::uint64_t max_bytes) {
  auto file = File::open(path, OpenMode::ReadOnly);
  if (!file.ok()) return Err(std::move(file).error());
  std::vector<std::uint8_t> out;
  std::uint8_t buf[8192];
  std::uint64_t offset = 0;
  for (;;) {
    auto n = file.value().read_at(offset, buf);
    if (!n.ok()) return Err(std::move(n).error());
    if (n.value() == 0) break;
    // out never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10000, the
    // first 8192 bytes leave 1808, and a second chunk of 1809 or more fails before it is stored.
    if (n.value() > max_bytes - out.size())
      return Err(IoError::invalid_data("file larger than " + std::to_string(max_bytes) + " bytes"));
    out.insert(out.end(), buf, buf + n.value());
    offset += n.value();
  }
  return out;
}

IoResult<void> create_dirs(const std::string& path) {
  if (path.empty()) return {};
  std::size_t pos = 0;
  for (;;) {
    // Searching from pos + 1 passes over a leading slash: "/a/b" gives the prefixes "/a" and then
    // "/a/b", where the search finds nothing and the loop ends.
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && prefix != "/") {
      struct stat st;
      if (::stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return Err(IoError::os(ENOTDIR, "create directory", path));
      } else {
        KELVARA_TRY(gate(Op::Mkdir, prefix));
        // EEXIST is accepted because another process may create the directory between the stat and
        // this call.
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return Err(last_os_error("create directory", prefix));
      }
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

IoResult<void> remove_file(const std::string& path, bool missing_ok) {
  KELVARA_TRY(gate(Op::Unlink, path));
  if (::unlink(path.c_str()) != 0) {
    if (missing_ok && errno == ENOENT) return {};
    return Err(last_os_error("remove", path));
  }
  return {};
}

IoResult<std::vector<std::string>> list_dir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(last_os_error("list directory", dir));
  DIR* d = ::fdopendir(fd);  // owns fd from here
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Err(IoError::os(err, "list directory", dir));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno, zeroed beforehand, is what tells
  // them apart. It is read before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Err(IoError::os(err, "list directory", dir));
  return names;
}

IoResult<void> remove_tree(const std::string& path) {
  struct stat st;
  // lstat describes a symbolic link itself, so a link to a directory takes the remove_file branch
  // and what it points to is left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err(last_os_error("stat", path));
  }
  if (!S_ISDIR(st.st_mode)) return remove_file(path, true);
  auto names = list_dir(path);
  if (!names.ok()) return Err(std::move(names).error());
  // Children go first, since rmdir needs an empty directory. list_dir has closed its descriptor by
  // now, so deep trees do not hold one open per level. The first failure stops the walk, and what
  // was removed stays removed.
  for (const std::string& name : names.value()) KELVARA_TRY(remove_tree(path + "/" + name));
  // Removing a directory is announced as an Unlink, so the hook counts it together with file
  // removals.
  KELVARA_TRY(gate(Op::Unlink, path));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Err(last_os_error("remove directory", path));
  return {};
}

bool path_exists(const std::string& path) {
  struct stat st;
  // Because of lstat, a symbolic link whose target is gone still counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

PathKind path_kind(const std::string& path, bool follow_links) {
  struct stat st;
  // A dangling symbolic link is Missing when links are followed and Other when they are not.
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return errno == ENOENT ? PathKind::Missing : PathKind::Other;
  if (S_ISREG(st.st_mode)) return PathKind::RegularFile;
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  return PathKind::Other;
}

IoResult<void> remove_empty_dir(const std::string& path) {
  KELVARA_TRY(gate(Op::Unlink, path));
  // POSIX lets rmdir report a non-empty directory as either ENOTEMPTY or EEXIST, so both are
  // accepted.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
    return Err(last_os_error("remove directory", path));
  return {};
}

}  // namespace kelvara::io
