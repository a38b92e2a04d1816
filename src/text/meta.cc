#include "text/meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kelvara::text {

namespace {

constexpr const char* FORMAT = "kelvara-text";
constexpr std::uint64_t VERSION = 1;

nlohmann::json schema_json() {
  return nlohmann::json::array({{{"name", "id"}, {"tokenizer", "raw"}},
                                {{"name", "text"}, {"tokenizer", "default"}}});
}

Error invalid_meta(const std::string& why) { return Error("Invalid text index meta.json: " + why); }

// The file layer's contract, kept in one place: full writes, fsync of the file,
// rename over the target, fsync of the directory.
StoreResult<void> replace_file_atomically(const std::string& dir, const std::string& name,
                                          std::string_view bytes) {
  std::string target = dir + "/" + name;
  std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(os_error(err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Err(os_error(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Err(os_error(err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Err(os_error(errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return Err(os_error(err));
  return {};
}

StoreResult<std::string> read_small_file(const std::string& path, std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Err(os_error(err));
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Err(invalid_meta("file of " + std::to_string(st.st_size) + " bytes"));
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      ::close(fd);
      if (err != 0) return Err(os_error(err));
      return Err(Error("failed to fill whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

}  // namespace

Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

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

bool meta_exists(const std::string& dir) {
  struct stat st {};
  return ::stat((dir + "/" + META_FILE_NAME).c_str(), &st) == 0;
}

StoreResult<MetaInfo> read_meta(const std::string& dir) {
  auto bytes = read_small_file(dir + "/" + META_FILE_NAME, META_MAX_BYTES);
  if (!bytes.ok()) return Err(std::move(bytes).error());
  return decode_meta(*bytes);
}

StoreResult<void> write_meta(const std::string& dir, const MetaInfo& meta) {
  return replace_file_atomically(dir, META_FILE_NAME, encode_meta(meta));
}

}  // namespace kelvara::text
