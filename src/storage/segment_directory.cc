#include "storage/segment_directory.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "io/file.h"
#include "io/printable.h"
#include "types/checksum.h"
#include "vector/hnsw/node_storage_format.h"
#include "vector/hnsw/segment_persistence.h"

namespace kelvara::storage {
namespace fs = std::filesystem;
using namespace vector::hnsw;
namespace {

using nlohmann::json;


Result<io::File, HNSWError> open_file(const fs::path& path, io::OpenMode how) {
  return lift(io::File::open(path.string(), how, 0644));
}

Result<void, HNSWError> sync_directory(const fs::path& dir) { return lift(io::sync_dir(dir.string())); }

// The system's text of an OS failure, else the file layer's message.
std::string os_text(const io::IoError& e) {
  if (e.kind() != io::ErrorKind::Os) return e.message();
  return std::error_code(e.os_errno(), std::system_category()).message();
}

#define KELVARA_GET(var, expr)                              \
  auto var##_r = (expr);                                    \
  if (!var##_r.ok()) return Err(std::move(var##_r).error()); \
  auto var = std::move(var##_r).value()


// Writes under a temporary name, syncs and renames over `path`; gives the
// file's checksum. The caller syncs the directory once the files are in
// place.
Result<std::uint64_t, HNSWError> save_graph_file(const fs::path& path, const HNSWIndex& index, std::uint64_t id,
                                                 std::span<const std::uint32_t> slots) {
  KELVARA_GET(file, lift(io::AtomicFile::create(path.string())));
  KELVARA_GET(checksum, write_segment_graph(file.file(), index, id, slots));
  KELVARA_TRY(lift(file.commit(/*sync_directory=*/false)));
  return checksum;
}

// Gives the file at `from` the name `to` as well (a stale `to`, which no
// manifest names, is replaced); false when the file system keeps no second
// names, so the caller writes the file instead. The caller syncs the
// directory.
Result<bool, HNSWError> link_segment_file(const fs::path& from, const fs::path& to) {
  KELVARA_TRY(lift(io::remove_file(to.string(), /*missing_ok=*/true)));
  auto linked = io::link_file(from.string(), to.string());
  if (linked.ok()) return true;
  const io::IoError& e = linked.error();
  if (e.kind() == io::ErrorKind::Os && (e.os_errno() == EPERM || e.os_errno() == EOPNOTSUPP ||
                                        e.os_errno() == EMLINK || e.os_errno() == EXDEV))
    return false;
  return Err(from_io(e));
}

// Reads and checks a segment file; with `checksum`, the whole file must hash
// to it.
Result<SegmentGraph, HNSWError> read_graph_file(const fs::path& path, std::optional<std::uint64_t> checksum,
                                                const SegmentExpectation* expected = nullptr) {
  KELVARA_GET(file, open_file(path, io::OpenMode::ReadOnly));
  KELVARA_GET(graph, read_segment_graph(std::move(file), checksum.has_value(), expected));
  if (checksum && graph.checksum != checksum)
    return Err(HNSWError::storage("Segment file " + path.filename().string() + " checksum mismatch: expected " +
                                  checksum_text(*checksum) + ", found " + checksum_text(*graph.checksum)));
  return graph;
}

// The whole file, or an error once it proves longer than max_bytes (checked
// as it is read, so a huge or growing file never fills memory).
Result<std::string, HNSWError> read_whole_file(const fs::path& path, std::uint64_t max_bytes) {
  KELVARA_GET(file, lift(io::File::open(path.string(), io::OpenMode::ReadOnly)));
  std::string out;
  std::uint8_t buf[format::IO_BUFFER_SIZE];
  for (;;) {
    KELVARA_GET(got, lift(file.read_at(out.size(), std::span(buf, sizeof buf))));
    if (got == 0) break;
    if (got > max_bytes - out.size())
      return Err(HNSWError::storage("file larger than " + std::to_string(max_bytes) + " bytes"));
    out.append(reinterpret_cast<const char*>(buf), got);
  }
  return out;
}

// ---- manifest values ------------------------------------------------------------------

// The member `key` of `object` when it is a JSON non-negative integer.
std::optional<std::uint64_t> unsigned_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<bool> bool_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Nearest float, without the undefined conversion of out-of-range values.
float narrow_to_float(double d) {
  constexpr double max = std::numeric_limits<float>::max();
  // Half an ulp above FLT_MAX rounds to infinity.
  constexpr double overflow = max + 0x1p103;
  if (std::isfinite(d) && std::fabs(d) > max) {
    const float mag = std::fabs(d) >= overflow ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return d < 0 ? -mag : mag;
  }
  return static_cast<float>(d);
}

// Removes a manifest this manager did not write (a different generation, or
// one that does not parse), so no old manifest can name the segment files
// about to be replaced. Gives whether a manifest of `generation` stands.
Result<bool, HNSWError> fence_foreign_manifest(const fs::path& dir, std::uint64_t generation) {
  const fs::path manifest = dir / MANIFEST_FILE_NAME;
  auto text = read_whole_file(manifest, MAX_MANIFEST_BYTES);
  if (!text.ok()) {
    if (const auto* ec = text.error().io_cause(); ec != nullptr && *ec == std::errc::no_such_file_or_directory)
      return false;
  } else {
    auto parsed = parse_manifest(text.value());
    if (parsed.ok() && parsed->generation == generation) return true;
  }
  KELVARA_TRY(lift(io::remove_file(manifest.string(), /*missing_ok=*/true)));
  KELVARA_TRY(sync_directory(dir));
  return false;
}

// The number of a "{prefix}{n}.bin" name: an optional "+", then one or more
// ASCII digits whose value fits 64 bits; anything else gives none.
std::optional<std::uint64_t> parse_numbered_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(SEGMENT_FILE_SUFFIX)) return std::nullopt;
  if (name.size() < prefix.size() + SEGMENT_FILE_SUFFIX.size()) return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - SEGMENT_FILE_SUFFIX.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}


// Removes what no manifest names any more: segment files not in `ids`,
// mutable segment files other than `mutable_generation`'s, and our own
// temporary files. Other names are left alone.
void remove_stale_files(const fs::path& dir, std::span<const std::uint64_t> ids,
                        std::optional<std::uint64_t> mutable_generation) {
  auto names = io::list_dir(dir.string());
  if (!names.ok()) return;
  const std::unordered_set<std::uint64_t> keep(ids.begin(), ids.end());
  for (const std::string& name : names.value()) {
    std::string_view view = name;
    bool temp = false;
    if (view == std::string(MANIFEST_FILE_NAME) + std::string(TEMP_SUFFIX)) {
      temp = true;
    } else if (view.ends_with(TEMP_SUFFIX)) {
      // Our own leftovers: "segment_{id}.bin.tmp", "mutable_{g}.bin.tmp".
      view.remove_suffix(TEMP_SUFFIX.size());
      temp = parse_numbered_name(view, SEGMENT_FILE_PREFIX).has_value() ||
             parse_numbered_name(view, MUTABLE_FILE_PREFIX).has_value();
    }
    const auto id = parse_numbered_name(name, SEGMENT_FILE_PREFIX);
    const auto generation = parse_numbered_name(name, MUTABLE_FILE_PREFIX);
    if (temp || (id && !keep.contains(*id)) || (generation && generation != mutable_generation)) {
      (void)io::remove_file((dir / name).string(), /*missing_ok=*/true);
    }
  }
}

}  // namespace

// ---- names ---------------------------------------------------------------------------

std::string segment_file_name(std::uint64_t id) {
  return std::string(SEGMENT_FILE_PREFIX) + std::to_string(id) + std::string(SEGMENT_FILE_SUFFIX);
}

std::string mutable_file_name(std::uint64_t generation) {
  return std::string(MUTABLE_FILE_PREFIX) + std::to_string(generation) + std::string(SEGMENT_FILE_SUFFIX);
}

std::optional<std::uint64_t> parse_segment_file_id(std::string_view name) {
  return parse_numbered_name(name, SEGMENT_FILE_PREFIX);
}

// ---- segment file ------------------------------------------------------------------

Result<std::uint64_t, HNSWError> save_segment_file(const fs::path& path, const FrozenSegment& segment) {
  return save_graph_file(path, segment.index(), segment.id(), {});
}

Result<FrozenSegment, HNSWError> read_segment_file(const fs::path& path, std::optional<std::uint64_t> checksum) {
  KELVARA_GET(graph, read_graph_file(path, checksum));
  return FrozenSegment(std::move(graph.index), graph.id);
}

std::string checksum_text(std::uint64_t checksum) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, checksum >>= 4) out[static_cast<std::size_t>(i)] = HEX[checksum & 0xF];
  return out;
}

std::optional<std::uint64_t> parse_checksum_text(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// ---- manifest -----------------------------------------------------------------------

json build_manifest(const SegmentManager& manager, std::span<const std::uint64_t> segment_ids,
                    std::optional<std::span<const std::uint64_t>> checksums,
                    const std::optional<MutableSegmentEntry>& mutable_segment,
                    const std::optional<HistoryStamp>& stamp) {
  const SegmentConfig& config = manager.config();
  const MergePolicy& policy = manager.merge_policy();
  json policy_json = json::object();
  policy_json["enabled"] = policy.enabled;
  policy_json["max_segments"] = policy.max_segments;
  policy_json["min_segments"] = policy.min_segments;
  policy_json["min_vectors"] = policy.min_vectors;
  if (std::isfinite(policy.size_ratio_threshold))
    policy_json["size_ratio_threshold"] = static_cast<double>(policy.size_ratio_threshold);
  else
    policy_json["size_ratio_threshold"] = nullptr;
  json params = json::object();
  params["ef_construction"] = config.params.ef_construction;
  params["m"] = config.params.m;
  params["max_level"] = config.params.max_level;
  json ids = json::array();
  for (const std::uint64_t id : segment_ids) ids.push_back(id);

  json manifest = json::object();
  if (stamp) {
    manifest["checkpoint_generation"] = stamp->generation;
    manifest["database_id"] = stamp->id.hex();
  }
  manifest["dimensions"] = config.dimensions;
  manifest["distance_fn"] = std::string(config.distance_fn.name());
  manifest["generation"] = manager.generation();
  manifest["merge_policy"] = std::move(policy_json);
  if (mutable_segment) {
    json entry = json::object();
    entry["capacity"] = mutable_segment->capacity;
    entry["checksum"] = checksum_text(mutable_segment->checksum);
    entry["generation"] = mutable_segment->generation;
    entry["rng_state"] = mutable_segment->rng_state;
    manifest["mutable_segment"] = std::move(entry);
  }
  manifest["next_segment_id"] = manager.next_segment_id();
  manifest["params"] = std::move(params);
  manifest["quantization_mode"] = config.quantization ? "sq8" : "none";
  manifest["segment_capacity"] = config.segment_capacity;
  if (checksums) {
    json by_id = json::object();
    for (std::size_t i = 0; i < segment_ids.size() && i < checksums->size(); ++i)
      by_id[std::to_string(segment_ids[i])] = checksum_text((*checksums)[i]);
    manifest["segment_checksums"] = std::move(by_id);
  }
  manifest["segment_ids"] = std::move(ids);
  manifest["use_quantization"] = config.quantization;
  manifest["version"] = MANIFEST_VERSION;
  return manifest;
}

namespace {

// XXH3-64 of the manifest's text as rendered without its checksum member.
std::uint64_t manifest_text_checksum(const json& manifest) {
  json without = manifest;
  if (without.is_object()) without.erase(std::string(MANIFEST_CHECKSUM_KEY));
  const std::string text = without.dump(2);
  return xxh3_64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string render_manifest(const json& manifest) {
  json sealed = manifest;
  sealed[std::string(MANIFEST_CHECKSUM_KEY)] = checksum_text(manifest_text_checksum(manifest));
  return sealed.dump(2);
}

Result<SegmentConfig, HNSWError> parse_config(const json& manifest) {
  SegmentConfig config(unsigned_member(manifest, "dimensions").value_or(128));
  const json* params_json = member(manifest, "params");
  const json empty = json::object();
  const json& p = params_json != nullptr ? *params_json : empty;
  HNSWParams params;
  params.m = unsigned_member(p, "m").value_or(16);
  params.ef_construction = unsigned_member(p, "ef_construction").value_or(100);
  params.max_level = static_cast<std::uint8_t>(unsigned_member(p, "max_level").value_or(8) & 0xFF);
  params.ml = DEFAULT_ML;
  params.seed = 42;
  config = config.with_params(params);

  Metric metric = Metric::L2;
  if (const json* d = member(manifest, "distance_fn"); d != nullptr && d->is_string()) {
    const auto& name = d->get_ref<const std::string&>();
    if (name == "Cosine") metric = Metric::Cosine;
    else if (name == "InnerProduct" || name == "NegativeDotProduct") metric = Metric::InnerProduct;
  }
  config = config.with_distance(metric);
  config = config.with_capacity(unsigned_member(manifest, "segment_capacity").value_or(SEGMENT_CAPACITY_FLOOR));

  bool quantization = bool_member(manifest, "use_quantization").value_or(false);
  if (const json* q = member(manifest, "quantization_mode"); q != nullptr && q->is_string() && *q == "sq8")
    quantization = true;
  config = config.with_quantization(quantization);

  // Bounds: what the graph and the store accept.
  if (config.dimensions == 0 || config.dimensions > MAX_MANIFEST_DIMENSIONS)
    return Err(HNSWError::storage("Manifest dimensions " + std::to_string(config.dimensions) + " outside 1.." +
                                  std::to_string(MAX_MANIFEST_DIMENSIONS)));
  if (const auto invalid = config.params.validate())
    return Err(HNSWError::storage("Manifest parameters invalid: " + std::string(*invalid)));
  if (config.segment_capacity > MAX_MANIFEST_SEGMENT_CAPACITY)
    return Err(HNSWError::storage("Manifest segment_capacity " + std::to_string(config.segment_capacity) +
                                  " exceeds " + std::to_string(MAX_MANIFEST_SEGMENT_CAPACITY)));
  return config;
}

MergePolicy parse_merge_policy(const json* value) {
  MergePolicy policy;
  if (value == nullptr || !value->is_object()) return policy;
  policy.enabled = bool_member(*value, "enabled").value_or(policy.enabled);
  policy.max_segments = unsigned_member(*value, "max_segments").value_or(policy.max_segments);
  policy.min_segments = unsigned_member(*value, "min_segments").value_or(policy.min_segments);
  policy.min_vectors = unsigned_member(*value, "min_vectors").value_or(policy.min_vectors);
  if (const json* t = member(*value, "size_ratio_threshold"); t != nullptr && t->is_number())
    policy.size_ratio_threshold = narrow_to_float(t->get<double>());
  return policy;
}

Result<ManifestContents, HNSWError> parse_manifest(std::string_view text) {
  json manifest;
  try {
    manifest = json::parse(text);
  } catch (const json::exception& e) {
    // The parser quotes the bytes it stopped at.
    return Err(HNSWError::storage("Failed to parse manifest: " + io::printable(e.what())));
  } catch (const std::bad_alloc&) {
    return Err(HNSWError::storage("Failed to parse manifest: out of memory"));
  }
  // A manifest with its checksum is taken only whole: damage that still
  // parses (a changed digit) must not pass for a graph of another
  // checkpoint. One from before the checksum is taken as it reads.
  if (const json* sum = member(manifest, MANIFEST_CHECKSUM_KEY.data()); sum != nullptr) {
    std::optional<std::uint64_t> stored;
    if (sum->is_string()) stored = parse_checksum_text(sum->get_ref<const std::string&>());
    if (!stored || *stored != manifest_text_checksum(manifest))
      return Err(HNSWError::storage("Manifest checksum mismatch: the file is damaged"));
  }
  KELVARA_GET(config, parse_config(manifest));
  ManifestContents out;
  out.config = config;
  out.merge_policy = parse_merge_policy(member(manifest, "merge_policy"));
  out.next_segment_id = unsigned_member(manifest, "next_segment_id").value_or(0);
  out.generation = unsigned_member(manifest, "generation").value_or(0);
  const json* id = member(manifest, "database_id");
  const auto checkpoint = unsigned_member(manifest, "checkpoint_generation");
  if (id != nullptr && id->is_string() && checkpoint) {
    if (auto parsed = DatabaseId::parse_hex(id->get<std::string>())) out.stamp = HistoryStamp{*parsed, *checkpoint};
  }
  // The segment list is the one key without a safe default: read as empty,
  // a damaged list would make the next save delete every segment file.
  const json* ids = member(manifest, "segment_ids");
  if (ids == nullptr || !ids->is_array())
    return Err(HNSWError::storage("Manifest segment_ids missing or not an array"));
  out.segment_ids.reserve(ids->size());
  for (const json& id : *ids) {
    if (!id.is_number_unsigned())
      return Err(HNSWError::storage(std::string("Manifest segment_ids holds a ") + id.type_name() +
                                    " value, not a segment id"));
    out.segment_ids.push_back(id.get<std::uint64_t>());
  }
  // Written by newer saves; a directory without it carries no checksums.
  if (const json* sums = member(manifest, "segment_checksums"); sums != nullptr) {
    if (!sums->is_object()) return Err(HNSWError::storage("Manifest segment_checksums is not an object"));
    std::vector<std::uint64_t> checksums;
    checksums.reserve(out.segment_ids.size());
    for (const std::uint64_t id : out.segment_ids) {
      const json* text = member(*sums, std::to_string(id).c_str());
      std::optional<std::uint64_t> value;
      if (text != nullptr && text->is_string()) value = parse_checksum_text(text->get_ref<const std::string&>());
      if (!value) return Err(HNSWError::storage("Manifest has no valid checksum for segment " + std::to_string(id)));
      checksums.push_back(*value);
    }
    out.checksums = std::move(checksums);
  }
  if (const json* entry = member(manifest, "mutable_segment"); entry != nullptr) {
    const auto generation = unsigned_member(*entry, "generation");
    const auto capacity = unsigned_member(*entry, "capacity");
    const auto rng_state = unsigned_member(*entry, "rng_state");
    const json* sum = member(*entry, "checksum");
    std::optional<std::uint64_t> checksum;
    if (sum != nullptr && sum->is_string()) checksum = parse_checksum_text(sum->get_ref<const std::string&>());
    if (!generation || !capacity || !rng_state || !checksum)
      return Err(HNSWError::storage("Manifest mutable_segment is incomplete"));
    if (*capacity > MAX_MANIFEST_SEGMENT_CAPACITY)
      return Err(HNSWError::storage("Manifest mutable_segment capacity " + std::to_string(*capacity) + " exceeds " +
                                    std::to_string(MAX_MANIFEST_SEGMENT_CAPACITY)));
    out.mutable_segment = MutableSegmentEntry{*generation, *checksum, *capacity, *rng_state};
  }
  return out;
}

// ---- directory ------------------------------------------------------------------------

Result<void, HNSWError> save_segment_directory(SegmentManager& manager, const fs::path& dir,
                                               const std::optional<HistoryStamp>& stamp) {
  if (auto made = io::create_dirs(dir.string()); !made.ok())
    return Err(HNSWError::io(std::error_code(made.error().os_errno(), std::system_category()),
                             "Failed to create directory: " + os_text(made.error())));
  // An SQ8 mutable segment may still hold uncoded rows (it trains from its
  // first rows): it is frozen, and so coded, instead of saved as it is.
  if (manager.config().quantization) KELVARA_TRY(manager.flush());
  const std::uint64_t previous_generation = manager.generation();
  const std::uint64_t generation = previous_generation + 1;
  manager.set_generation(generation);

  // The files of the last save or load are reused only while its manifest
  // stands: otherwise nothing in the directory is known to be ours.
  SegmentManager::SavedFiles& saved = manager.saved_;
  KELVARA_GET(ours, fence_foreign_manifest(dir, previous_generation));
  if (!ours || saved.dir != dir) saved = SegmentManager::SavedFiles{};

  // Segment files: temporary name, synced, renamed into place; the manifest
  // records each file's checksum. A frozen segment's file already there is
  // the same bytes.
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> checksums;
  ids.reserve(manager.frozen_segments().size());
  checksums.reserve(ids.capacity());
  for (const auto& segment : manager.frozen_segments()) {
    ids.push_back(segment->id());
    if (auto it = saved.frozen_checksums.find(segment->id()); it != saved.frozen_checksums.end()) {
      checksums.push_back(it->second);
      continue;
    }
    // The freeze of the mutable segment whose file the last save or load
    // left: the same lineage and length (so the same nodes), and the file's
    // header carries the id the freeze gave it.
    if (saved.mutable_generation && saved.mutable_file_id == segment->id() && segment->lineage() != 0 &&
        segment->lineage() == saved.mutable_lineage && segment->len() == saved.mutable_len) {
      // The mutable segment saved last, frozen since: its file already holds
      // this segment's bytes under its id. A second name is all it takes.
      KELVARA_GET(linked, link_segment_file(dir / mutable_file_name(*saved.mutable_generation),
                                            dir / segment_file_name(segment->id())));
      if (linked) {
        checksums.push_back(saved.mutable_checksum);
        continue;
      }
    }
    KELVARA_GET(checksum, save_segment_file(dir / segment_file_name(segment->id()), *segment));
    checksums.push_back(checksum);
  }
  const MutableSegment& live = manager.mutable_segment();
  std::optional<MutableSegmentEntry> mutable_entry;
  std::optional<std::uint64_t> mutable_file_id = saved.mutable_file_id;
  if (!live.is_empty()) {
    MutableSegmentEntry entry{generation, 0, live.capacity(), live.index().rng_state()};
    if (saved.mutable_generation && saved.mutable_next_segment_id == manager.next_segment_id() &&
        saved.mutable_len == live.len()) {
      entry.generation = *saved.mutable_generation;
      entry.checksum = saved.mutable_checksum;
    } else {
      // Under the id the segment will have once frozen, so that its frozen
      // form can reuse this file.
      KELVARA_GET(checksum, save_graph_file(dir / mutable_file_name(generation), live.index(),
                                            manager.next_segment_id(), live.slots()));
      entry.checksum = checksum;
      mutable_file_id = manager.next_segment_id();
    }
    mutable_entry = entry;
  }
  // The renames are durable before the manifest names their files.
  KELVARA_TRY(sync_directory(dir));

  std::string text;
  try {
    text = render_manifest(build_manifest(manager, ids, std::span<const std::uint64_t>(checksums), mutable_entry, stamp));
  } catch (const nlohmann::json::exception& e) {
    return Err(HNSWError::storage(std::string("Failed to serialize manifest: ") + e.what()));
  }

  auto manifest_file = io::AtomicFile::create((dir / MANIFEST_FILE_NAME).string());
  if (!manifest_file.ok())
    return Err(HNSWError::io(std::error_code(manifest_file.error().os_errno(), std::system_category()),
                             "Failed to create manifest file: " + os_text(manifest_file.error())));
  KELVARA_TRY(lift(manifest_file->file().write_at(
      0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  KELVARA_TRY(lift(manifest_file->commit()));

  const std::optional<std::uint64_t> mutable_generation =
      mutable_entry ? std::optional<std::uint64_t>(mutable_entry->generation) : std::nullopt;
  remove_stale_files(dir, ids, mutable_generation);
  saved.dir = dir;
  saved.frozen_checksums.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) saved.frozen_checksums.emplace(ids[i], checksums[i]);
  saved.mutable_generation = mutable_generation;
  saved.mutable_checksum = mutable_entry ? mutable_entry->checksum : 0;
  saved.mutable_next_segment_id = manager.next_segment_id();
  saved.mutable_len = live.len();
  saved.mutable_lineage = live.lineage();
  saved.mutable_file_id = mutable_entry ? mutable_file_id : std::nullopt;
  return {};
}

namespace {

// What every graph file of the directory must hold: the manifest's
// dimension, metric and m.
SegmentExpectation expectation(std::string subject, const ManifestContents& manifest, const VectorRows* rows) {
  return SegmentExpectation{std::move(subject), manifest.config.dimensions, manifest.config.distance_fn,
                            manifest.config.params.m, rows};
}

// The settings a graph is built with, as the data file holds them.
bool same_build_settings(const SegmentConfig& saved, const SegmentConfig& wanted) {
  return saved.dimensions == wanted.dimensions && saved.distance_fn == wanted.distance_fn &&
         saved.params.m == wanted.params.m && saved.params.ef_construction == wanted.params.ef_construction &&
         saved.params.max_level == wanted.params.max_level && saved.quantization == wanted.quantization;
}

}  // namespace

Result<SegmentManager, HNSWError> load_segment_directory(const fs::path& dir, bool require_checksums,
                                                         const VectorRows* rows, const SegmentConfig* expected) {
  auto text = read_whole_file(dir / MANIFEST_FILE_NAME, MAX_MANIFEST_BYTES);
  if (!text.ok()) {
    // A manifest that is missing or too large is damage; one the device
    // cannot read is an I/O failure.
    const std::error_code* cause = text.error().io_cause();
    if (cause != nullptr && *cause != std::errc::no_such_file_or_directory)
      return Err(HNSWError::io(*cause, "Failed to read manifest: " + text.error().text()));
    return Err(HNSWError::storage("Failed to read manifest: " + text.error().text()));
  }
  KELVARA_GET(manifest, parse_manifest(text.value()));
  if (require_checksums && !manifest.checksums)
    return Err(HNSWError::storage("Manifest carries no segment checksums"));
  // Before any segment file is read: the files are checked against the
  // manifest, and the manifest against the settings of the records.
  if (expected != nullptr && !same_build_settings(manifest.config, *expected))
    return Err(HNSWError::storage("Manifest graph settings (dimension " + std::to_string(manifest.config.dimensions) +
                                  ", metric " + std::string(manifest.config.distance_fn.name()) + ", m " +
                                  std::to_string(manifest.config.params.m) + ") differ from the data file's (dimension " +
                                  std::to_string(expected->dimensions) + ", metric " +
                                  std::string(expected->distance_fn.name()) + ", m " +
                                  std::to_string(expected->params.m) + ")"));

  std::vector<FrozenSegmentPtr> frozen;
  frozen.reserve(std::min<std::size_t>(manifest.segment_ids.size(), 4096));
  std::unordered_set<std::uint64_t> seen;
  for (std::size_t i = 0; i < manifest.segment_ids.size(); ++i) {
    const std::uint64_t listed = manifest.segment_ids[i];
    std::optional<std::uint64_t> checksum;
    if (manifest.checksums) checksum = (*manifest.checksums)[i];
    const std::string which = "Segment " + std::to_string(listed);
    const SegmentExpectation expect = expectation(which, manifest, rows);
    KELVARA_GET(graph, read_graph_file(dir / segment_file_name(listed), checksum, &expect));
    FrozenSegment segment(std::move(graph.index), graph.id);
    // Ids stay unique and below next_segment_id, or a later freeze or save
    // would reuse one and overwrite another segment's file.
    if (!seen.insert(segment.id()).second)
      return Err(HNSWError::storage(which + " repeats segment id " + std::to_string(segment.id())));
    if (segment.id() >= manifest.next_segment_id)
      return Err(HNSWError::storage(which + " has id " + std::to_string(segment.id()) +
                                    ", not below next_segment_id " + std::to_string(manifest.next_segment_id)));
    if (rows == nullptr && segment.index().storage().borrows_vectors())
      return Err(HNSWError::storage(which + " reads its vectors from the record table, which this load was not given"));
    // An SQ8 directory holds SQ8 graphs (or, written by older builds,
    // full-precision ones holding decoded vectors, searched as they are); a
    // full-precision one never holds SQ8 graphs.
    if (segment.index().storage().is_sq8() && !manifest.config.quantization)
      return Err(HNSWError::storage(which + " is an SQ8 graph, the manifest a full-precision one"));
    if (rows != nullptr && !segment.index().storage().is_sq8()) {
      // Pointed at the table's rows here, before the segment is shared.
      const NodeStorage& storage = segment.index().storage();
      for (std::size_t v = 0; v < storage.len(); ++v) {
        const std::uint32_t slot = storage.slot(static_cast<NodeId>(v));
        if (slot >= rows->size() || rows->dimensions() != manifest.config.dimensions)
          return Err(HNSWError::storage(which + " names slot " + std::to_string(slot) + " past the record table"));
      }
      segment = std::move(segment).borrowing([rows](std::uint32_t slot) { return rows->row(slot).data(); });
    }
    frozen.push_back(std::make_shared<const FrozenSegment>(std::move(segment)));
  }
  KELVARA_GET(manager, SegmentManager::from_parts(manifest.config, std::move(frozen), manifest.next_segment_id,
                                                  manifest.merge_policy, manifest.generation));
  SegmentManager::SavedFiles& saved = manager.saved_;
  if (const auto& entry = manifest.mutable_segment) {
    if (manifest.config.quantization)
      return Err(HNSWError::storage("Manifest names a mutable segment file for an SQ8 configuration"));
    const SegmentExpectation expect = expectation("The mutable segment", manifest, rows);
    KELVARA_GET(graph, read_graph_file(dir / mutable_file_name(entry->generation), entry->checksum, &expect));
    if (rows == nullptr && graph.index.storage().borrows_vectors())
      return Err(HNSWError::storage(
          "The mutable segment reads its vectors from the record table, which this load was not given"));
    graph.index.set_rng_state(entry->rng_state);
    const std::uint64_t capacity = std::max<std::uint64_t>(entry->capacity, graph.index.len());
    manager.mutable_ = MutableSegment::from_saved(std::move(graph.index), capacity);
    saved.mutable_generation = entry->generation;
    saved.mutable_checksum = entry->checksum;
    saved.mutable_file_id = graph.id;
  }
  saved.dir = dir;
  if (manifest.checksums)
    for (std::size_t i = 0; i < manifest.segment_ids.size(); ++i)
      saved.frozen_checksums.emplace(manifest.segment_ids[i], (*manifest.checksums)[i]);
  saved.mutable_next_segment_id = manager.next_segment_id();
  saved.mutable_len = manager.mutable_segment().len();
  saved.mutable_lineage = manager.mutable_segment().lineage();
  if (rows != nullptr) KELVARA_TRY(manager.borrow_vectors(*rows));
  return manager;
}


std::optional<ManifestContents> saved_directory_manifest(const fs::path& dir) {
  auto text = read_whole_file(dir / MANIFEST_FILE_NAME, MAX_MANIFEST_BYTES);
  if (!text.ok()) return std::nullopt;
  auto parsed = parse_manifest(text.value());
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::uint64_t> saved_directory_generation(const fs::path& dir) {
  auto manifest = saved_directory_manifest(dir);
  if (!manifest) return std::nullopt;
  return manifest->generation;
}

}  // namespace kelvara::storage
