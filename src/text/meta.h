// "meta.json", the commit record of an on-disk text index: its presence in the
// index directory decides between opening an existing index and creating a
// new one. It names the format and schema and the state of the last commit;
// it is replaced atomically (through the file layer) at creation and after
// every commit.
//
// Layout (JSON object, keys sorted):
//   "documents": live documents after the last commit
//   "files":     {name: {"bytes": size, "xxh3": XXH3-64}} of every non-empty
//                engine file ("iamglass", "*.glass") as the commit left it
//                (the engine makes its unused tables as empty files); checked
//                before the engine reads any of them
//   "checkpoint_generation", "database_id": the history stamp of the
//                database the index belongs to (types/history.h), as the
//                commit knew it; absent in records written without one
//   "format":    "kelvara-text"
//   "revision":  the engine's revision of the last commit
//   "schema":    [{"name":"id","tokenizer":"raw"},{"name":"text","tokenizer":"default"}]
//   "version":   1
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "types/error.h"
#include "types/history.h"

namespace kelvara::text {

inline constexpr const char* META_FILE_NAME = "meta.json";
inline constexpr std::uint64_t META_MAX_BYTES = 1 << 20;

struct FileSum {
  std::uint64_t bytes = 0;
  std::uint64_t xxh3 = 0;
  bool operator==(const FileSum&) const = default;
};
using FileSums = std::map<std::string, FileSum>;

struct MetaInfo {
  std::uint64_t documents = 0;
  std::uint64_t revision = 0;
  FileSums files;
  std::optional<HistoryStamp> history;
};

std::string encode_meta(const MetaInfo& meta);
// Refuses anything but a well-formed record of this format and schema.
StoreResult<MetaInfo> decode_meta(std::string_view bytes);

// Whether "{dir}/meta.json" exists (any entry whose metadata can be read).
bool meta_exists(const std::string& dir);
StoreResult<MetaInfo> read_meta(const std::string& dir);
StoreResult<void> write_meta(const std::string& dir, const MetaInfo& meta);

// Whether the engine reads "name": its version file and its tables.
bool is_engine_file(std::string_view name);
// Size and XXH3-64 of every non-empty engine file in "dir".
StoreResult<FileSums> sum_engine_files(const std::string& dir);

// "{strerror} (os error {errno})", the form of every operating-system error.
Error os_error(int err);

}  // namespace kelvara::text
