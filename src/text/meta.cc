/*
 * Converts the commit record between MetaInfo and JSON, and measures the engine files whose sizes
 * and checksums that record carries. encode_meta and decode_meta work purely in memory, while
 * read_meta and write_meta wrap them with file access. Encoding and decoding share the same
 * format, version and schema values, so what one writes the other accepts. is_engine_file decides
 * both which directory entries are summed and which names a decoded record may list. Failures come
 * back as error results: Corruption for a malformed record, Io for a failed scan of the directory.
 */
#include "text/meta.h"

#include <nlohmann/json.hpp>

#include <array>
#include <span>

#include "io/file.h"
#include "types/checksum.h"

namespace kelvara::text {

namespace {

constexpr const char* FORMAT = "kelvara-text";
// Compared for equality in decode_meta, so changing it makes every record already on disk
// unreadable.
constexpr std::uint64_t VERSION = 1;

// Used for writing and for checking. Comparison ignores the order of keys within an object but not
// the order of the two fields in the array.
nlohmann::json schema_json() {
  return nlohmann::json::array({{{"name", "id"}, {"tokenizer", "raw"}},
                                {{"name", "text"}, {"tokenizer", "default"}}});
}

Error invalid_meta(const std::string& why) { return Error(ErrorKind::Corruption, "Invalid text index meta.json: " + why); }

}  // namespace

Error os_error(int err) { return Error(ErrorKind::Io, io::IoError::os(err).message()); }

std::string encode_meta(const MetaInfo& meta) {
  nlohmann::json files = nlohmann::json::object();
  // Both numbers stay unsigned 64-bit integers in the JSON, so a checksum above 2^53 loses no
  // digits.
  for (const auto& [name, sum] : meta.files) files[name] = {{"bytes", sum.bytes}, {"xxh3", sum.xxh3}};
  nlohmann::json j = {{"documents", meta.documents},
                      {"files", std::move(files)},
                      {"format", FORMAT},
                      {"revision", meta.revision},
                      {"schema", schema_json()},
                      {"version", VERSION}};
  // The two keys are written together or not at all, because decode_meta refuses a record holding
  // just one.
  if (meta.history) {
    j["checkpoint_generation"] = meta.history->generation;
    j["database_id"] = meta.history->id.hex();
  }
  return j.dump() + "\n";
}

StoreResult<MetaInfo> decode_meta(std::string_view bytes) {
  // With exceptions off, bad syntax yields a discarded value, which the next line turns into an
  // error result.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Err(invalid_meta("not a JSON object"));
  // The returned pointer refers into j, so it stays valid only while j lives unmodified.
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const auto* format = field("format");
  if (format == nullptr || !format->is_string() || format->get<std::string>() != FORMAT) {
    return Err(invalid_meta("unknown format"));
  }
  const auto* version = field("version");
  // The type is tested before get, which would throw on a string. The parser marks only
  // non-negative integers as unsigned, so 1 passes while 1.0 and -1 are refused.
  if (version == nullptr || !version->is_number_unsigned() || version->get<std::uint64_t>() != VERSION) {
    return Err(invalid_meta("unsupported version"));
  }
  const auto* schema = field("schema");
  if (schema == nullptr || *schema != schema_json()) return Err(invalid_meta("unexpected schema"));
  const auto* documents = field("documents");
  const auto* revision = field("revision");
  if (documents == nullptr || !documents->is_number_unsigned() || revision == nullptr ||
      !revision->is_number_unsigned()) {
    return Err(invalid_meta("missing commit state"));
  }
  MetaInfo meta{documents->get<std::uint64_t>(), revision->get<std::uint64_t>(), {}, std::nullopt};
  // The history stamp is optional (records written before it was kept);
  // one that is there must be whole.
  const auto* id = field("database_id");
  const auto* generation = field("checkpoint_generation");
  if (id != nullptr || generation != nullptr) {
    // A missing id, a non-string id and unparsable hex all leave this empty, so one test below
    // covers them.
    const auto parsed =
        id != nullptr && id->is_string() ? DatabaseId::parse_hex(id->get<std::string>()) : std::nullopt;
    if (!parsed || generation == nullptr || !generation->is_number_unsigned())
      return Err(invalid_meta("bad history stamp"));
    meta.history = HistoryStamp{*parsed, generation->get<std::uint64_t>()};
  }
  // Without the sums (a record written before they were kept) nothing the
  // engine would read can be vouched for.
  const auto* files = field("files");
  if (files == nullptr || !files->is_object()) return Err(invalid_meta("missing file checksums"));
  for (const auto& [name, sum] : files->items()) {
    // An unexpected name rejects the whole record rather than being skipped.
    if (!is_engine_file(name) || !sum.is_object()) return Err(invalid_meta("bad file checksums"));
    auto bytes = sum.find("bytes");
    auto xxh3 = sum.find("xxh3");
    if (bytes == sum.end() || !bytes->is_number_unsigned() || xxh3 == sum.end() || !xxh3->is_number_unsigned()) {
      return Err(invalid_meta("bad file checksums"));
    }
    meta.files[name] = FileSum{bytes->get<std::uint64_t>(), xxh3->get<std::uint64_t>()};
  }
  return meta;
}

bool is_engine_file(std::string_view name) {
  // The suffix is six characters long, so the size test demands something before it: "a.glass"
  // passes, ".glass" alone does not.
  return name == "iamglass" || (name.size() > 6 && name.ends_with(".glass"));
}

StoreResult<FileSums> sum_engine_files(const std::string& dir) {
  auto names = io::list_dir(dir);
  if (!names.ok()) return Err(Error(ErrorKind::Io, names.error().message()));
  FileSums sums;
  // One 1 MiB buffer serves every file, keeping memory use independent of file size.
  std::vector<std::uint8_t> buffer(1 << 20);
  for (const std::string& name : names.value()) {
    if (!is_engine_file(name)) continue;
    auto file = io::File::open(dir + "/" + name, io::OpenMode::ReadOnly);
    if (!file.ok()) return Err(Error(ErrorKind::Io, file.error().message()));
    Xxh3Stream stream;
    std::uint64_t at = 0;
    for (;;) {
      auto got = file->read_at(at, buffer);
      if (!got.ok()) return Err(Error(ErrorKind::Io, got.error().message()));
      // Only a read of zero bytes ends the file; a short read just advances the offset. With full
      // reads, 1,500,000 bytes arrive as 1,048,576, then 451,424, then 0, leaving at equal to the
      // size recorded.
      if (*got == 0) break;
      stream.update(std::span<const std::uint8_t>(buffer.data(), *got));
      at += *got;
    }
    // The engine makes its lazy tables as empty files when it opens an
    // index; an empty file holds nothing it reads, so it is left out.
    if (at != 0) sums[name] = FileSum{at, stream.digest()};
  }
  return sums;
}

bool meta_exists(const std::string& dir) { return io::path_exists(dir + "/" + META_FILE_NAME); }

StoreResult<MetaInfo> read_meta(const std::string& dir) {
  // The size cap bounds how much is read before any of the content has been checked.
  auto bytes = io::read_file(dir + "/" + META_FILE_NAME, META_MAX_BYTES);
  if (!bytes.ok()) return Err(io::to_store_error(bytes.error()));
  return decode_meta(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

StoreResult<void> write_meta(const std::string& dir, const MetaInfo& meta) {
  auto written = io::atomic_replace(dir + "/" + META_FILE_NAME, encode_meta(meta));
  if (!written.ok()) return Err(io::to_store_error(written.error()));
  return {};
}

}  // namespace kelvara::text
