// Where the files of one database live and what lies at a database path.
// A database is named by the path its caller gives; "db" and "db.kelv" name
// the same database. Every file derives from the base path (the given path
// without a trailing ".kelv" extension: the last component's, case-sensitive,
// so "db.KELV", ".kelv" and ".." keep theirs):
//
//   {base}.kelv                 the data file (kelv/format.h); a given path
//                               ending in ".kelv" is the data file as given
//   {base}.wal                  the write-ahead log
//   {base}.wal.tmp              a log a checkpoint is restarting, renamed
//                               over it when complete
//   {base}.segments/            the saved graph
//   {base}/text_index/          the text index
//   {base}/text_index.new/      a text index being built, renamed into place
//                               when complete
//   {base}/collections/{name}   collection {name}: a database of its own
//
// Collections are listed and removed here, through the file layer (src/io),
// so every change on disk passes its fault seam.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace kelvara::storage {

struct DatabasePaths {
  std::string given;            // as the caller gave it
  std::string base;             // without a trailing ".kelv"
  std::string data_file;
  std::string log_file;
  std::string segments_dir;
  std::string text_index_dir;
  std::string text_index_staging_dir;
  std::string collections_dir;

  static DatabasePaths of(std::string_view path);
  // The paths of collection `name` (a name the caller checked: letters,
  // digits and "_" only, so it never leaves the collections directory).
  DatabasePaths collection(std::string_view name) const;
};

// What lies at a database path, links followed.
enum class PathState {
  Missing,          // nothing at the path and no data file: a new database
  Database,         // its data file exists
  DataFileIsDirectory,  // a directory stands where the data file would be
  Directory,        // a directory without a data file: a new database goes in it
  NotADatabase,     // something else (a file that is not a data file)
};
PathState inspect(const DatabasePaths& paths);

// The collections of a database: the names N of the regular files "N.kelv"
// (not links) directly in its collections directory, sorted bytewise; none
// when the directory does not exist. The error carries the file layer's text.
StoreResult<std::vector<std::string>> list_collections(const DatabasePaths& parent);
// Whether collection `name` has a data file.
bool collection_exists(const DatabasePaths& parent, std::string_view name);
// Removes collection `name` from disk: its data file first (an error leaves
// everything else), then whatever else it has (log, graph, text index and
// the directory holding it, when empty), so that a collection created again
// under the name finds nothing old; the collections directory is synced.
StoreResult<void> remove_collection(const DatabasePaths& parent, std::string_view name);

}  // namespace kelvara::storage
