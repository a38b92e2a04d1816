/*
 * Derives a database's file names from one path by string work alone, then answers questions about
 * them through the io layer. DatabasePaths::of() never touches the disk, so it serves databases
 * that do not exist yet. collection() feeds a longer path back into of(), which gives a collection
 * the same layout as its parent. The other functions look at the disk on each call and keep
 * nothing between calls.
 */
#include "storage/database_paths.h"

#include <algorithm>

#include "io/file.h"

namespace kelvara::storage {

namespace {

constexpr std::string_view DATA_FILE_SUFFIX = ".kelv";

Error io_error(const io::IoError& e) { return Error(ErrorKind::Io, e.message()); }

// Stops at one character, so "/" and "///" both give "/" and not an empty path.
std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The last component of `path`, trailing separators ignored ("a/b/" -> "b").
std::string_view last_component(std::string_view path) {
  path = trim_trailing_slashes(path);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether the last component has the extension "kelv" (case-sensitive;
// ".kelv" and ".." have none).
bool has_data_file_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "kelv";
}

}  // namespace

DatabasePaths DatabasePaths::of(std::string_view path) {
  DatabasePaths p;
  p.given = std::string(path);
  if (has_data_file_extension(path)) {
    p.data_file = std::string(path);
    const std::string_view trimmed = trim_trailing_slashes(path);
    // The suffix is cut from the trimmed path, the form whose last five characters the extension
    // check matched: "a/db.kelv/" gives "a/db".
    p.base = std::string(trimmed.substr(0, trimmed.size() - DATA_FILE_SUFFIX.size()));
  } else {
    p.data_file = std::string(path) + std::string(DATA_FILE_SUFFIX);
    p.base = std::string(path);
  }
  p.log_file = p.base + ".wal";
  p.segments_dir = p.base + ".segments";
  p.text_index_dir = p.base + "/text_index";
  p.text_index_staging_dir = p.text_index_dir + ".new";
  p.collections_dir = p.base + "/collections";
  return p;
}

DatabasePaths DatabasePaths::collection(std::string_view name) const {
  // For base "db" and name "docs" the data file is "db/collections/docs.kelv". A name ending in
  // ".kelv" would lose that ending in of(), so it must hold no dot.
  return of(collections_dir + "/" + std::string(name));
}

PathState inspect(const DatabasePaths& paths) {
  // The data file is asked about first because a database "db" may also have a directory "db" for
  // its text index and collections; that directory alone must not hide "db.kelv".
  switch (io::path_kind(paths.data_file)) {
    case io::PathKind::Missing: break;
    case io::PathKind::Directory: return PathState::DataFileIsDirectory;
    default: return PathState::Database;
  }
  switch (io::path_kind(paths.given)) {
    case io::PathKind::Missing: return PathState::Missing;
    case io::PathKind::Directory: return PathState::Directory;
    default: return PathState::NotADatabase;
  }
}

StoreResult<std::vector<std::string>> list_collections(const DatabasePaths& parent) {
  std::vector<std::string> names;
  if (io::path_kind(parent.collections_dir) == io::PathKind::Missing) return names;
  auto entries = io::list_dir(parent.collections_dir);
  if (!entries.ok()) return Err(io_error(entries.error()));
  for (std::string& file : entries.value()) {
    // The size test drops a file named just ".kelv", which would yield an empty collection name.
    if (file.size() <= DATA_FILE_SUFFIX.size() || !file.ends_with(DATA_FILE_SUFFIX)) continue;
    // The entry's own type: a link is not a collection.
    if (io::path_kind(parent.collections_dir + "/" + file, /*follow_links=*/false) != io::PathKind::RegularFile)
      continue;
    file.resize(file.size() - DATA_FILE_SUFFIX.size());
    names.push_back(std::move(file));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool collection_exists(const DatabasePaths& parent, std::string_view name) {
  return io::path_kind(parent.collection(name).data_file) != io::PathKind::Missing;
}

StoreResult<void> remove_collection(const DatabasePaths& parent, std::string_view name) {
  const DatabasePaths c = parent.collection(name);
  // Listing and existence checks go by the data file, so from here on the collection is gone for
  // both. The base directory comes after the text index directories, since it contains them and is
  // removed only when empty.
  if (auto removed = io::remove_file(c.data_file); !removed.ok()) return Err(io_error(removed.error()));
  // The rest may be missing.
  (void)io::remove_file(c.log_file, /*missing_ok=*/true);
  (void)io::remove_file(c.log_file + ".tmp", /*missing_ok=*/true);
  (void)io::remove_tree(c.segments_dir);
  (void)io::remove_tree(c.text_index_dir);
  (void)io::remove_tree(c.text_index_staging_dir);
  (void)io::remove_empty_dir(c.base);
  (void)io::sync_dir(parent.collections_dir);
  return {};
}

}  // namespace kelvara::storage
