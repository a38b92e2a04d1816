#include "storage/database_paths.h"

#include <algorithm>

#include "io/file.h"
#include "kelv/format.h"

namespace kelvara::storage {

namespace {

constexpr std::string_view DATA_FILE_SUFFIX = ".kelv";

Error io_error(const io::IoError& e) { return Error(ErrorKind::Io, e.message()); }

}  // namespace

DatabasePaths DatabasePaths::of(std::string_view path) {
  DatabasePaths p;
  p.given = std::string(path);
  p.base = kelv::base_path(path);
  p.data_file = kelv::compute_kelv_path(path);
  p.log_file = kelv::compute_wal_path(path);
  p.segments_dir = kelv::segments_dir_for(path);
  p.text_index_dir = kelv::text_index_dir_for(path);
  p.collections_dir = p.base + "/collections";
  return p;
}

DatabasePaths DatabasePaths::collection(std::string_view name) const {
  return of(collections_dir + "/" + std::string(name));
}

PathState inspect(const DatabasePaths& paths) {
  if (io::path_kind(paths.data_file) != io::PathKind::Missing) return PathState::Database;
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
  if (auto removed = io::remove_file(c.data_file); !removed.ok()) return Err(io_error(removed.error()));
  // The rest may be missing.
  (void)io::remove_file(c.log_file, /*missing_ok=*/true);
  (void)io::remove_tree(c.segments_dir);
  (void)io::remove_tree(c.text_index_dir);
  (void)io::remove_empty_dir(c.base);
  (void)io::sync_dir(parent.collections_dir);
  return {};
}

}  // namespace kelvara::storage
