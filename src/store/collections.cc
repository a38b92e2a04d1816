// Named collections: a collection called N of the database at P is the
// database at P/collections/N, with its own data file and log. The store
// opens, lists and removes them through the storage module.
#include <string>

#include "io/file.h"
#include "storage/database_paths.h"
#include "store/vector_store.h"

namespace kelvara::store {

std::string VectorStore::collection_path(const std::string& parent, std::string_view name) {
  return storage::DatabasePaths::of(parent).collection(name).given;
}

StoreResult<VectorStore> VectorStore::open_collection(const std::string& parent, std::string_view name,
                                                      std::uint64_t dimensions) {
  if (auto made = io::create_dirs(storage::DatabasePaths::of(parent).collections_dir); !made.ok()) {
    return Err(Error(ErrorKind::Io, "Failed to create collections directory: " + made.error().message()));
  }
  const std::string path = collection_path(parent, name);
  return dimensions != 0 ? open_with_dimensions(path, dimensions) : open(path);
}

StoreResult<std::vector<std::string>> VectorStore::list_collections(const std::string& parent) {
  auto names = storage::list_collections(storage::DatabasePaths::of(parent));
  if (!names.ok()) return Err(Error(ErrorKind::Io, "Failed to read collections: " + names.error().message()));
  return names;
}

StoreResult<void> VectorStore::delete_collection(const std::string& parent, std::string_view name) {
  const storage::DatabasePaths paths = storage::DatabasePaths::of(parent);
  if (!storage::collection_exists(paths, name))
    return Err(Error(ErrorKind::NotFound, "Collection '" + std::string(name) + "' not found"));
  if (auto removed = storage::remove_collection(paths, name); !removed.ok())
    return Err(Error(ErrorKind::Io, "Failed to delete collection: " + removed.error().message()));
  return {};
}

}  // namespace kelvara::store
