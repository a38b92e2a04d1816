// The file layer: every byte kelvara writes or reads on disk goes through
// here. Move-only owners for descriptors and read-only maps, full positional
// reads and writes, syncs of files and of their directory, atomic replacement
// (temporary file, sync, rename, directory sync), truncation, mkdir -p,
// unlink, listing and the exclusive non-blocking lock. Every descriptor is
// opened with O_CLOEXEC, so a child process never inherits a lock.
//
// Durable operations pass the fault seam of fault.h first.
//
// Thread safety: a File or Mmap is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.h"

namespace kelvara::io {

// How File::open treats the path.
enum class OpenMode : std::uint8_t {
  ReadOnly,         // must exist
  ReadWrite,        // must exist
  ReadWriteCreate,  // created when missing, never truncated
};

class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes without reporting; call close() to see the error

  // `mode` bits (before the umask) apply only when the file is created.
  static IoResult<File> open(std::string path, OpenMode how, mode_t mode = 0666);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // The whole of `bytes` at `offset` (pwrite, resumed after short writes and
  // EINTR).
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Fills `out` from `offset`; an end of file first is UnexpectedEof
  // ("failed to fill whole buffer").
  IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Reads up to out.size() bytes from `offset`; fewer only at end of file.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  IoResult<std::uint64_t> size() const;
  // fsync, repeated while interrupted.
  IoResult<void> sync();
  // Asks the system to start writing [offset, offset + length) to the
  // device now, without waiting for it: a long write then overlaps its own
  // writeback, and the sync() that makes it durable has less left to do.
  // Only a hint: nothing is durable until sync(), and a failure is ignored.
  void start_writeback(std::uint64_t offset, std::uint64_t length) const;
  // ftruncate, repeated while interrupted.
  IoResult<void> truncate(std::uint64_t length);
  // flock(LOCK_EX | LOCK_NB). Held until the descriptor is closed. Any
  // failure is WouldBlock; the OS reason is kept in os_errno(). The files
  // this process holds locked are known process-wide (by device and inode):
  // a file locked through another File of this process fails with the
  // message IoError::LOCKED_IN_THIS_PROCESS without asking the system.
  IoResult<void> lock_exclusive();
  // (device, inode) of the open file, to check that a path still names it.
  IoResult<std::pair<std::uint64_t, std::uint64_t>> identity() const;

  IoResult<void> close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Closes the descriptor, forgetting its lock first.
  void release() noexcept;
  int fd_ = -1;
  std::string path_;
  // Device and inode of the file while this File holds its lock.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> locked_;
};

// A read-only shared map of a file's bytes. An empty range maps to an empty
// span (no mapping is made). The map holds its own reference to the open
// file: it stays readable after the descriptor is closed or the path is
// renamed over, but a map through a locked descriptor would keep that lock
// held until it is dropped (see File::lock_exclusive), so a long-lived map
// is made through a descriptor of its own. A read of a page that a later
// truncation of the file cut off raises SIGBUS: nothing here catches it, so
// a long-lived map lies only over bytes no writer of this system cuts.
class Mmap {
 public:
  // How the map's pages will be read.
  enum class Access : std::uint8_t {
    Normal,
    // A few bytes here and there: no read-ahead (MADV_RANDOM).
    Random,
  };

  Mmap() = default;
  Mmap(Mmap&& o) noexcept;
  Mmap& operator=(Mmap&& o) noexcept;
  Mmap(const Mmap&) = delete;
  Mmap& operator=(const Mmap&) = delete;
  ~Mmap();

  // Maps the first `length` bytes of `file` (its size when it was taken).
  static IoResult<Mmap> map(const File& file, std::uint64_t length) { return map(file, 0, length); }
  // Maps `length` bytes from `offset` (any offset: the map starts at the
  // page holding it). A range past the file's current end is refused
  // (InvalidData "map of {offset}+{length} bytes past the end of {size}").
  static IoResult<Mmap> map(const File& file, std::uint64_t offset, std::uint64_t length,
                            Access access = Access::Normal);

  std::span<const std::uint8_t> bytes() const { return {data_ + lead_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Lets go of the process's references to the pages read so far (they stay
  // in the page cache, and a later read faults them in again): resident
  // memory falls back to what the next reads touch. Safe while other
  // threads read the map.
  void release_resident() const noexcept;

 private:
  void reset();
  const std::uint8_t* data_ = nullptr;  // the page the range starts in
  std::size_t lead_ = 0;                // bytes of that page before the range
  std::size_t size_ = 0;
};

// The directory part of `path`, "." when there is none ("db" -> ".",
// "a/db" -> "a", "/db" -> "/").
std::string parent_dir(std::string_view path);

// fsync of a directory.
IoResult<void> sync_dir(const std::string& dir);
// fsync of the directory holding `path`.
inline IoResult<void> sync_parent_dir(std::string_view path) { return sync_dir(parent_dir(path)); }

// rename(2): replaces `to` when it exists.
IoResult<void> rename_file(const std::string& from, const std::string& to);
// Moves `from` to `to` only when `to` does not exist (EEXIST otherwise).
IoResult<void> rename_no_replace(const std::string& from, const std::string& to);
// link(2): `to` becomes a second name of `from`'s file (EEXIST when `to`
// exists); durable once the directory holding `to` is synced.
IoResult<void> link_file(const std::string& from, const std::string& to);

// A file that replaces `path` atomically: written under a temporary name
// ("{path}.tmp" unless given), and on commit() synced, closed, renamed over
// `path` and (unless the caller syncs the directory itself, once for several
// files) the directory synced. A reader sees the old contents or the new,
// never a mix; after a commit with the directory synced the new ones survive
// a power loss. Dropped without a commit (a failed write), the temporary file
// is removed (before its descriptor, and so its lock, is let go). Every
// write-then-rename of the system goes through here.
class AtomicFile {
 public:
  // How the temporary file is opened.
  enum class Temp : std::uint8_t {
    Plain,   // created or emptied
    Locked,  // its exclusive lock taken before it is emptied, so nothing
             // another holder of the lock wrote is ever cut (WouldBlock when
             // held)
  };
  // How a commit treats a file already at the target.
  enum class Target : std::uint8_t { Replace, MustNotExist };

  // Opens the temporary file ("{path}.tmp" when `temp` is empty).
  static IoResult<AtomicFile> create(std::string path, Temp how = Temp::Plain, std::string temp = {});
  AtomicFile(AtomicFile&& o) noexcept
      : path_(std::move(o.path_)), temp_(std::exchange(o.temp_, {})), file_(std::move(o.file_)),
        synced_(o.synced_) {}
  // Drops (removes) the temporary file this one held, then takes `o`'s.
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  File& file() { return file_; }
  const std::string& temp_path() const { return temp_; }
  // Syncs what was written so far; a commit with nothing written since does
  // not sync again.
  IoResult<void> sync();
  IoResult<void> commit(bool sync_directory = true);
  // Syncs the file (once) and renames it to `target` (the path given at
  // creation when empty), keeping it open: the caller gets the descriptor,
  // its lock still held, now naming the file at the target. A failed rename
  // leaves the temporary file in place and this object usable (another
  // target may be tried).
  IoResult<File> commit_keeping_open(Target mode = Target::Replace, bool sync_directory = true,
                                     std::string target = {});

 private:
  AtomicFile(std::string path, std::string temp, File file)
      : path_(std::move(path)), temp_(std::move(temp)), file_(std::move(file)) {}
  std::string path_;
  std::string temp_;  // emptied once renamed into place
  File file_;
  bool synced_ = false;
};

// Replaces the file at `path` with `bytes` through an AtomicFile.
IoResult<void> atomic_replace(const std::string& path, std::span<const std::uint8_t> bytes);
inline IoResult<void> atomic_replace(const std::string& path, std::string_view text) {
  return atomic_replace(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The whole file. Once it proves longer than `max_bytes` (checked as it is
// read, so a huge or growing file never fills memory) the read fails with
// InvalidData "file larger than {max_bytes} bytes".
IoResult<std::vector<std::uint8_t>> read_file(const std::string& path,
                                              std::uint64_t max_bytes = UINT64_MAX);

// mkdir -p (mode 0777 before the umask); existing directories are fine.
IoResult<void> create_dirs(const std::string& path);
// unlink(2); a missing file is NOT an error when `missing_ok`.
IoResult<void> remove_file(const std::string& path, bool missing_ok = false);
// rm -r: `path` and, when it is a directory, everything below it (symbolic
// links are removed, never followed). A missing path is fine.
IoResult<void> remove_tree(const std::string& path);
// Names in `dir` (without "." and ".."), unsorted.
IoResult<std::vector<std::string>> list_dir(const std::string& dir);
// True when `path` exists (any type). Errors other than ENOENT count as
// existing, so callers never create over something they cannot see.
bool path_exists(const std::string& path);

// What `path` is: stat(2), or lstat(2) without `follow_links`. Errors other
// than ENOENT count as Other (something is there).
enum class PathKind { Missing, RegularFile, Directory, Other };
PathKind path_kind(const std::string& path, bool follow_links = true);
// rmdir(2) of an empty directory; a missing or non-empty one is left as it
// is without an error.
IoResult<void> remove_empty_dir(const std::string& path);

}  // namespace kelvara::io
