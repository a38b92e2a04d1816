#include "text/meta.h"

#include <nlohmann/json.hpp>

#include "io/file.h"

namespace kelvara::text {

namespace {

constexpr const char* FORMAT = "kelvara-text";
constexpr std::uint64_t VERSION = 1;

nlohmann::json schema_json() {
  return nlohmann::json::array({{{"name", "id"}, {"tokenizer", "raw"}},
                                {{"name", "text"}, {"tokenizer", "default"}}});
}

Error invalid_meta(const std::string& why) { return Error("Invalid text index meta.json: " + why); }

}  // namespace

Error os_error(int err) { return Error(io::IoError::os(err).message()); }

std::string encode_meta(const MetaInfo& meta) {
  nlohmann::json j = {{"documents", meta.documents},
                      {"format", FORMAT},
                      {"revision", meta.revision},
                      {"schema", schema_json()},
                      {"version", VERSION}};
  return j.dump() + "\n";
}

StoreResult<MetaInfo> decode_meta(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Err(invalid_meta("not a JSON object"));
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const auto* format = field("format");
  if (format == nullptr || !format->is_string() || format->get<std::string>() != FORMAT) {
    return Err(invalid_meta("unknown format"));
  }
  const auto* version = field("version");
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
  return MetaInfo{documents->get<std::uint64_t>(), revision->get<std::uint64_t>()};
}

bool meta_exists(const std::string& dir) { return io::path_exists(dir + "/" + META_FILE_NAME); }

StoreResult<MetaInfo> read_meta(const std::string& dir) {
  auto bytes = io::read_file(dir + "/" + META_FILE_NAME, META_MAX_BYTES);
  if (!bytes.ok()) return Err(Error(bytes.error().message()));
  return decode_meta(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

StoreResult<void> write_meta(const std::string& dir, const MetaInfo& meta) {
  auto written = io::atomic_replace(dir + "/" + META_FILE_NAME, encode_meta(meta));
  if (!written.ok()) return Err(Error(written.error().message()));
  return {};
}

}  // namespace kelvara::text
