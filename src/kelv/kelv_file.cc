#include "kelv/kelv_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "types/checksum.h"

namespace kelvara::kelv {

using io::IoError;
using io::IoResult;

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// The open reads a run of records in pieces of this size and hashes each as
// it arrives, while it is still in the processor's cache.
constexpr std::size_t HASHED_PIECE_BYTES = std::size_t{256} << 10;

IoError locked_error() { return IoError::would_block(std::string(MSG_LOCKED)); }

// The refusal of a lock on `path` that `failed`: held by another object of
// this process, or by another process.
IoError locked_error(const IoError& failed, const std::string& path) {
  if (failed.message() == IoError::LOCKED_IN_THIS_PROCESS)
    return IoError::would_block(std::string(MSG_OPEN_IN_THIS_PROCESS) + ": '" + path + "'");
  return locked_error();
}

IoResult<void> check_dimensions(std::uint64_t d) {
  if (d >= MAX_DIMENSIONS_EXCLUSIVE)
    return Err(IoError::invalid_data("Vector size overflow: dim=" + std::to_string(d)));
  return {};
}

IoResult<void> check_hnsw_setting(std::string_view name, std::uint64_t value) {
  if (value > MAX_HNSW_SETTING)
    return Err(IoError::invalid_data(std::string(name) + " " + std::to_string(value) + " exceeds maximum " +
                                     std::to_string(MAX_HNSW_SETTING)));
  return {};
}

void put_muvera_keys(std::map<std::string, std::uint64_t, std::less<>>& config, const PersistedMuveraConfig& m) {
  config[std::string(config_key::MUVERA_REPETITIONS)] = m.repetitions;
  config[std::string(config_key::MUVERA_PARTITION_BITS)] = m.partition_bits;
  config[std::string(config_key::MUVERA_SEED)] = m.seed;
  config[std::string(config_key::MUVERA_TOKEN_DIM)] = m.token_dim;
  if (m.d_proj) config[std::string(config_key::MUVERA_D_PROJ)] = *m.d_proj;
  if (m.pool_factor) config[std::string(config_key::MUVERA_POOL_FACTOR)] = *m.pool_factor;
}

std::optional<std::uint64_t> lookup(const std::map<std::string, std::uint64_t, std::less<>>& config,
                                    std::string_view key) {
  const auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  return it->second;
}

// Manifest header, manifest and footer for a manifest at `manifest_offset`.
std::vector<std::uint8_t> manifest_tail(const std::vector<std::uint8_t>& manifest, std::uint64_t manifest_offset) {
  const ManifestHeader mh = ManifestHeader::make(manifest);
  const KelvFooter footer = KelvFooter::make(manifest_offset, manifest_offset + MANIFEST_HEADER_SIZE + manifest.size());
  std::vector<std::uint8_t> out;
  out.reserve(MANIFEST_HEADER_SIZE + manifest.size() + FOOTER_SIZE);
  const auto mh_bytes = mh.to_bytes();
  out.insert(out.end(), mh_bytes.begin(), mh_bytes.end());
  out.insert(out.end(), manifest.begin(), manifest.end());
  const auto footer_bytes = footer.to_bytes();
  out.insert(out.end(), footer_bytes.begin(), footer_bytes.end());
  return out;
}

// Lets go of what a written manifest listed per record (its encoding holds
// it now); the configuration and max_node_id stay.
void release_records(KelvManifest& m) {
  m.nodes = {};
  m.id_to_index = {};
  m.index_to_id = {};
  m.flat_ids = {};
  m.flat_id_ends = {};
  m.metadata = {};
  m.deleted = Bitmap();
}

// Writes a run of the file from `start` on, in order, and hashes every byte
// as it goes (XXH3-64, the same digest whatever the pieces). A piece of at
// least DIRECT_BYTES goes out straight from the caller's memory; smaller ones
// are gathered into a buffer of about RUN_BYTES first, so a run of small
// records costs few system calls. Every WRITEBACK_BYTES the device is asked
// to start writing what is done (a hint), so the sync that ends the write
// finds little left. "*out" must outlive the writer.
class RegionWriter {
 public:
  static constexpr std::size_t DIRECT_BYTES = std::size_t{256} << 10;
  static constexpr std::size_t RUN_BYTES = std::size_t{4} << 20;
  static constexpr std::uint64_t WRITEBACK_BYTES = std::uint64_t{32} << 20;

  RegionWriter(io::File& out, std::uint64_t start) : out_(out), offset_(start), buffer_start_(start),
                                                     writeback_from_(start) {}

  // Where the next byte goes.
  std::uint64_t offset() const { return offset_; }
  std::uint64_t digest() const { return checksum_.digest(); }

  IoResult<void> append(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= DIRECT_BYTES) {
      KELVARA_TRY(flush());
      KELVARA_TRY(put(bytes));
      buffer_start_ = offset_;
      return {};
    }
    if (buffer_.size() + bytes.size() > RUN_BYTES) KELVARA_TRY(flush());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    offset_ += bytes.size();
    return {};
  }
  IoResult<void> append_zeros(std::size_t n) {
    if (buffer_.size() + n > RUN_BYTES) KELVARA_TRY(flush());
    buffer_.resize(buffer_.size() + n, 0);
    offset_ += n;
    return {};
  }
  // Writes what the buffer holds; call before the region is read or synced.
  IoResult<void> flush() {
    if (buffer_.empty()) return {};
    checksum_.update(buffer_);
    KELVARA_TRY(out_.write_at(buffer_start_, buffer_));
    buffer_start_ += buffer_.size();
    buffer_.clear();
    kick_writeback();
    return {};
  }

 private:
  IoResult<void> put(std::span<const std::uint8_t> bytes) {
    checksum_.update(bytes);
    KELVARA_TRY(out_.write_at(offset_, bytes));
    offset_ += bytes.size();
    kick_writeback();
    return {};
  }
  void kick_writeback() {
    const std::uint64_t written = buffer_.empty() ? offset_ : buffer_start_;
    if (written - writeback_from_ < WRITEBACK_BYTES) return;
    out_.start_writeback(writeback_from_, written - writeback_from_);
    writeback_from_ = written;
  }

  io::File& out_;
  std::uint64_t offset_;          // end of everything appended
  std::uint64_t buffer_start_;    // file offset of buffer_[0]
  std::uint64_t writeback_from_;  // writeback asked for below this
  std::vector<std::uint8_t> buffer_;
  Xxh3Stream checksum_;
};

// The records of slots [first, slot_count) through `region`, back to back,
// one of `record_bytes` each: a live record's vector, a dead slot's kept
// vector, else zeros. Runs of rows that lie next to each other in memory
// (the record table keeps them in chunks) are written as one piece. Calls
// `on_record(slot, record)` for every slot holding a record.
template <class OnRecord>
IoResult<void> write_vector_region(RegionWriter& region, const CheckpointData& data, std::uint64_t first,
                                   std::uint64_t slot_count, std::uint32_t d, OnRecord&& on_record) {
  const std::size_t record_bytes = std::size_t{d} * 4;
  const std::uint8_t* pending = nullptr;  // memory not yet handed to `region`
  std::size_t pending_len = 0;
  const auto flush_pending = [&]() -> IoResult<void> {
    if (pending_len == 0) return {};
    KELVARA_TRY(region.append(std::span(pending, pending_len)));
    pending_len = 0;
    return {};
  };
  for (std::uint64_t k = first; k < slot_count; ++k) {
    const auto slot = static_cast<std::uint32_t>(k);
    const bool dead = data.deleted != nullptr && data.deleted->contains(slot);
    const std::optional<SlotRecord> r = !dead && data.record_at ? data.record_at(slot) : std::nullopt;
    std::span<const float> row;
    if (r) {
      if (r->vector.size() != d)
        return Err(IoError::invalid_data("Vector of slot " + std::to_string(k) + " has " +
                                         std::to_string(r->vector.size()) + " floats, expected " + std::to_string(d)));
      row = r->vector;
      on_record(slot, *r);
    } else if (data.dead_vector_at) {
      // A slot without a live record keeps its vector when it has one, else
      // stays zeros.
      row = data.dead_vector_at(slot);
    }
    if (record_bytes == 0) continue;
    if (row.size() != d) {
      KELVARA_TRY(flush_pending());
      KELVARA_TRY(region.append_zeros(record_bytes));
      continue;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(row.data());
    if (pending_len != 0 && pending + pending_len == bytes) {
      pending_len += record_bytes;
    } else {
      KELVARA_TRY(flush_pending());
      pending = bytes;
      pending_len = record_bytes;
    }
    if (pending_len >= RegionWriter::DIRECT_BYTES) KELVARA_TRY(flush_pending());
  }
  KELVARA_TRY(flush_pending());
  return region.flush();
}

// Opens "{data}.tmp" with its lock taken before it is emptied (a holder of
// the lock elsewhere is refused as the data file's lock is).
IoResult<io::AtomicFile> create_locked_temp(const std::string& data_path) {
  auto temp = io::AtomicFile::create(data_path, io::AtomicFile::Temp::Locked);
  if (!temp.ok() && temp.error().kind() == io::ErrorKind::WouldBlock)
    return Err(locked_error(temp.error(), data_path + ".tmp"));
  return temp;
}

// Positional reads of sections through one window: a section ahead of the
// window refills it from there with at least 4 MiB, so a run of sections in
// file order costs one read per window; a section behind it is read alone.
// The caller checks every section against the file's size first.
class SectionReader {
 public:
  SectionReader(const io::File& file, std::uint64_t size) : file_(file), size_(size) {}

  IoResult<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint32_t length) {
    const std::uint64_t end = start_ + window_.size();
    if (offset < start_ || offset > end || end - offset < length) {
      constexpr std::uint64_t WINDOW = std::uint64_t{4} << 20;
      const std::uint64_t want =
          offset >= end ? std::min(std::max<std::uint64_t>(length, WINDOW), size_ - offset) : length;
      window_.resize(static_cast<std::size_t>(want));
      KELVARA_TRY(file_.read_exact_at(offset, window_));
      start_ = offset;
    }
    return std::span<const std::uint8_t>(window_.data() + (offset - start_), length);
  }

 private:
  const io::File& file_;
  std::uint64_t size_;
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> window_;
};

// A read-only map the record table borrows rows from.
class MappedRows final : public RowBacking {
 public:
  explicit MappedRows(io::Mmap map) : map_(std::move(map)) {}
  void release_resident() const noexcept override { map_.release_resident(); }

 private:
  io::Mmap map_;
};

// Feeds `length` bytes of `file` from `offset` to `checksum` through
// `buffer` (a few MiB at a time), so that nothing of them stays in memory.
IoResult<void> hash_range(const io::File& file, std::uint64_t offset, std::uint64_t length, Xxh3Stream& checksum,
                          std::vector<std::uint8_t>& buffer) {
  constexpr std::size_t PIECE = std::size_t{4} << 20;
  while (length > 0) {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, PIECE)));
    KELVARA_TRY(file.read_exact_at(offset, buffer));
    checksum.update(buffer);
    offset += buffer.size();
    length -= buffer.size();
  }
  return {};
}

// The manifest whose header lies at `p`, which must end at or before
// `limit`: bounds, CRC and decoding checked.
IoResult<KelvManifest> read_manifest_at(const io::File& file, std::uint64_t p, std::uint64_t limit) {
  if (p > UINT64_MAX - MANIFEST_HEADER_SIZE)
    return Err(IoError::invalid_data(std::string(MSG_MANIFEST_OFFSET_OVERFLOW)));
  if (p + MANIFEST_HEADER_SIZE > limit) return Err(IoError::invalid_data(std::string(MSG_MANIFEST_HEADER_OOB)));
  std::uint8_t mh_bytes[MANIFEST_HEADER_SIZE];
  KELVARA_TRY(file.read_exact_at(p, mh_bytes));
  const ManifestHeader mh = ManifestHeader::from_bytes(mh_bytes);
  const std::uint64_t start = p + MANIFEST_HEADER_SIZE;
  if (start > UINT64_MAX - mh.length) return Err(IoError::invalid_data(std::string(MSG_MANIFEST_LENGTH_OVERFLOW)));
  if (start + mh.length > limit) return Err(IoError::invalid_data(std::string(MSG_MANIFEST_DATA_OOB)));
  std::vector<std::uint8_t> manifest_bytes(mh.length);
  KELVARA_TRY(file.read_exact_at(start, manifest_bytes));
  if (!mh.verify(manifest_bytes)) return Err(IoError::invalid_data(std::string(MSG_MANIFEST_CRC)));
  // The slot -> id pairs repeat id_to_index: an open reads only those.
  auto manifest = KelvManifest::decode(manifest_bytes, /*keep_index_to_id=*/false);
  if (!manifest.ok()) return Err(IoError::invalid_data("its manifest does not decode: " + manifest.error().message));
  return std::move(manifest).value();
}

// A whole checkpoint: a footer and the manifest it names.
struct CheckpointAt {
  KelvManifest manifest;
  std::uint64_t manifest_offset = 0;
  std::uint64_t end = 0;  // just past the footer
};

// The checkpoint whose footer lies at `at` in a file of `length` bytes.
IoResult<CheckpointAt> read_checkpoint_at(const io::File& file, std::uint64_t at, std::uint64_t length) {
  std::uint8_t footer_bytes[FOOTER_SIZE];
  KELVARA_TRY(file.read_exact_at(at, footer_bytes));
  const KelvFooter footer = KelvFooter::from_bytes(footer_bytes);
  // The footer at the file's end, as every checkpoint leaves it, or one
  // inside the file that says it ends there.
  if (!footer.verify() || (at + FOOTER_SIZE != length && footer.total_len != at))
    return Err(IoError::invalid_data(std::string(MSG_BAD_FOOTER)));
  auto manifest = read_manifest_at(file, footer.manifest_offset, at);
  if (!manifest.ok()) return Err(std::move(manifest).error());
  return CheckpointAt{std::move(manifest).value(), footer.manifest_offset, at + FOOTER_SIZE};
}

// The last whole checkpoint whose footer starts before `before` (none when
// there is none): the file is searched backwards for the footer's magic.
IoResult<std::optional<CheckpointAt>> find_earlier_checkpoint(const io::File& file, std::uint64_t before) {
  constexpr std::uint64_t WINDOW = std::uint64_t{4} << 20;
  std::uint8_t magic[4];
  coding::put_fixed32(magic, FOOTER_MAGIC);
  std::vector<std::uint8_t> window;
  // Footers start at or after the header and end at or before `before` + 63.
  std::uint64_t hi = before;  // candidates below hi
  while (hi > HEADER_SIZE) {
    const std::uint64_t lo = hi - std::min<std::uint64_t>(WINDOW, hi - HEADER_SIZE);
    window.resize(static_cast<std::size_t>(hi - lo + 3));
    auto read = file.read_at(lo, window);
    if (!read.ok()) return Err(std::move(read).error());
    window.resize(read.value());
    for (std::uint64_t i = std::min<std::uint64_t>(hi - lo, window.size()); i-- > 0;) {
      if (i + 4 > window.size() || std::memcmp(window.data() + i, magic, 4) != 0) continue;
      auto found = read_checkpoint_at(file, lo + i, UINT64_MAX);
      if (found.ok()) return std::optional<CheckpointAt>(std::move(found).value());
    }
    hi = lo;
  }
  return std::optional<CheckpointAt>();
}

}  // namespace

std::optional<nlohmann::json> parse_json_bounded(std::span<const std::uint8_t> bytes) {
  // The text of a record written without metadata, once per record at open.
  if (bytes.size() == 2 && bytes[0] == '{' && bytes[1] == '}') return nlohmann::json::object();
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const std::uint8_t c : bytes) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return std::nullopt;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  try {
    nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- create and open -------------------------------------------------------------------

IoResult<KelvFile> KelvFile::create(std::string_view data_path, const KelvCreateOptions& options) {
  KELVARA_TRY(check_dimensions(options.dimensions));
  KELVARA_TRY(check_hnsw_setting("m", options.hnsw_m));
  KELVARA_TRY(check_hnsw_setting("ef_construction", options.hnsw_ef_construction));
  KELVARA_TRY(check_hnsw_setting("ef_search", options.hnsw_ef_search));

  KelvFile f;
  f.path_ = std::string(data_path);
  if (io::path_exists(f.path_)) return Err(IoError::os(EEXIST, "create", f.path_));

  f.header_.dimensions = options.dimensions;
  f.header_.metric = options.metric;
  f.header_.hnsw_m = options.hnsw_m;
  f.header_.hnsw_ef_construction = options.hnsw_ef_construction;
  f.header_.hnsw_ef_search = options.hnsw_ef_search;
  if (options.sq8) {
    f.header_.quantization = QuantizationCode::Sq8;
    f.manifest_.config[std::string(config_key::QUANTIZATION)] = 1;
  }
  if (options.muvera) put_muvera_keys(f.manifest_.config, *options.muvera);
  if (options.database_id) {
    f.manifest_.config[std::string(config_key::DATABASE_ID_HIGH)] = options.database_id->high;
    f.manifest_.config[std::string(config_key::DATABASE_ID_LOW)] = options.database_id->low;
  }

  const std::vector<std::uint8_t> manifest = f.manifest_.encode();
  const auto header = f.header_.to_bytes();
  std::vector<std::uint8_t> image(header.begin(), header.end());
  const std::vector<std::uint8_t> tail = manifest_tail(manifest, HEADER_SIZE);
  image.insert(image.end(), tail.begin(), tail.end());

  // Written whole under a temporary name, then moved to a path that must
  // still be free: a racing creator's file is never overwritten, and a
  // crash leaves no half-written data file.
  auto temp = create_locked_temp(f.path_);
  if (!temp.ok()) return Err(std::move(temp).error());
  KELVARA_TRY(temp->file().write_at(0, image));
  auto file = temp->commit_keeping_open(io::AtomicFile::Target::MustNotExist);
  if (!file.ok()) return Err(std::move(file).error());

  f.file_size_ = image.size();
  f.manifest_offset_ = HEADER_SIZE;
  f.file_ = std::move(file).value();
  f.config_ = f.manifest_.config;
  f.config_[std::string(config_key::DIMENSIONS)] = options.dimensions;
  return f;
}

IoResult<KelvFile> KelvFile::open(std::string_view data_path) {
  KelvFile f;
  f.path_ = std::string(data_path);
  auto opened = io::File::open(f.path_, io::OpenMode::ReadOnly);
  if (!opened.ok()) return Err(std::move(opened).error());
  f.file_ = std::move(opened).value();
  if (auto locked = f.file_.lock_exclusive(); !locked.ok()) return Err(locked_error(locked.error(), f.path_));
  // A checkpoint may have replaced the file between our open and our lock;
  // the file now at the path is then locked by its writer.
  {
    auto locked = f.file_.identity();
    auto current = io::File::open(f.path_, io::OpenMode::ReadOnly);
    if (!locked.ok() || !current.ok()) return Err(locked_error());
    auto now = current.value().identity();
    if (!now.ok() || now.value() != locked.value()) return Err(locked_error());
  }

  auto size = f.file_.size();
  if (!size.ok()) return Err(std::move(size).error());
  const std::uint64_t length = size.value();
  if (length < MIN_FILE_SIZE) return Err(IoError::invalid_data(std::string(MSG_BAD_FOOTER)));
  // The checkpoint the footer at the end names; when it is not whole (an
  // appended checkpoint cut short), the last earlier one that is.
  auto last = read_checkpoint_at(f.file_, length - FOOTER_SIZE, length);
  if (!last.ok()) {
    auto earlier = find_earlier_checkpoint(f.file_, length - FOOTER_SIZE);
    if (!earlier.ok()) return Err(std::move(earlier).error());
    if (!earlier.value()) return Err(std::move(last).error());
    last = std::move(*earlier.value());
    f.torn_tail_ = true;
  }
  std::vector<std::uint8_t> header_bytes(HEADER_SIZE);
  KELVARA_TRY(f.file_.read_exact_at(0, header_bytes));
  auto header = KelvHeader::from_bytes(header_bytes);
  if (!header.ok()) return Err(std::move(header).error());
  f.header_ = header.value();
  f.file_size_ = last->end;
  f.manifest_offset_ = last->manifest_offset;
  f.manifest_ = std::move(last->manifest);

  // The manifests before it, each wholly before the one it precedes.
  std::uint64_t next_start = f.manifest_offset_;
  std::optional<std::uint64_t> prev = f.manifest_.prev_manifest;
  std::vector<KelvManifest> earlier;
  while (prev) {
    const std::uint64_t at = *prev;
    if (at < HEADER_SIZE || at >= next_start) return Err(IoError::invalid_data(std::string(MSG_MANIFEST_CHAIN)));
    auto link = read_manifest_at(f.file_, at, next_start);
    if (!link.ok()) return Err(std::move(link).error());
    prev = link->prev_manifest;
    earlier.push_back(std::move(link).value());
    next_start = at;
  }
  std::reverse(earlier.begin(), earlier.end());
  f.chain_length_ = earlier.size() + 1;
  // Each appended manifest's first slot follows the slots of those before.
  std::uint64_t slots = 0;
  const auto follows = [&](const KelvManifest& m, bool first) -> bool {
    const auto first_slot = lookup(m.config, config_key::FIRST_SLOT);
    if (first ? first_slot.has_value() && *first_slot != 0 : first_slot != std::optional<std::uint64_t>(slots))
      return false;
    for (const NodeLocation& n : m.nodes) slots += n.segment_type == SegmentType::Vectors ? 1 : 0;
    return true;
  };
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    if (!follows(earlier[i], i == 0)) return Err(IoError::invalid_data(std::string(MSG_MANIFEST_CHAIN)));
  }
  if (!follows(f.manifest_, earlier.empty())) return Err(IoError::invalid_data(std::string(MSG_MANIFEST_CHAIN)));
  f.slots_in_file_ = slots;
  f.earlier_manifests_ = std::move(earlier);
  f.config_ = f.manifest_.config;

  // Settings: the configuration wins over the header's fields.
  KelvHeader& h = f.header_;
  h.count = lookup(f.config_, config_key::COUNT).value_or(f.manifest_.id_to_index.size());
  const auto take32 = [&](std::string_view key, std::uint32_t& field) {
    if (auto v = lookup(f.config_, key); v && *v <= U32_MAX) field = static_cast<std::uint32_t>(*v);
  };
  take32(config_key::DIMENSIONS, h.dimensions);
  take32(config_key::HNSW_M, h.hnsw_m);
  take32(config_key::HNSW_EF_CONSTRUCTION, h.hnsw_ef_construction);
  take32(config_key::HNSW_EF_SEARCH, h.hnsw_ef_search);
  if (auto v = lookup(f.config_, config_key::METRIC)) {
    if (*v > static_cast<std::uint8_t>(Metric::InnerProduct))
      return Err(IoError::invalid_data("its settings name metric code " + std::to_string(*v) +
                                       ", which is no known metric"));
    h.metric = Metric::from_byte(static_cast<std::uint8_t>(*v));
  }
  for (const std::string_view key : {config_key::HNSW_M, config_key::HNSW_EF_CONSTRUCTION, config_key::HNSW_EF_SEARCH}) {
    if (auto v = lookup(f.config_, key); v && *v > MAX_HNSW_SETTING)
      return Err(IoError::invalid_data("its settings give " + std::string(key) + " " + std::to_string(*v) +
                                       ", beyond the largest a database keeps (" + std::to_string(MAX_HNSW_SETTING) +
                                       ")"));
  }
  // The settings against the records: a checkpoint writes every slot's d
  // floats, so a record of any other length means the dimension read is
  // not the one the records were written with.
  if (auto v = lookup(f.config_, config_key::DIMENSIONS); v && *v >= MAX_DIMENSIONS_EXCLUSIVE)
    return Err(IoError::invalid_data("its settings give dimensions " + std::to_string(*v) + ", beyond any record"));
  const std::uint64_t record_bytes = std::uint64_t{h.dimensions} * 4;
  const auto check_records = [&](const KelvManifest& m) -> IoResult<void> {
    for (const NodeLocation& n : m.nodes) {
      if (n.segment_type != SegmentType::Vectors || n.length == record_bytes) continue;
      if (h.dimensions == 0)
        return Err(IoError::invalid_data("its settings give dimensions 0, but it holds records"));
      return Err(IoError::invalid_data("its settings give dimensions " + std::to_string(h.dimensions) +
                                       ", but it holds a record of " + std::to_string(n.length) + " bytes (" +
                                       std::to_string(n.length / 4) + " floats)"));
    }
    return {};
  };
  for (const KelvManifest& m : f.earlier_manifests_) KELVARA_TRY(check_records(m));
  KELVARA_TRY(check_records(f.manifest_));

  return f;
}

// ---- snapshot ------------------------------------------------------------------------------

IoResult<KelvSnapshot> KelvFile::load_persisted_snapshot(RowSource source) {
  // Whatever happens below, the handle keeps only the configuration.
  KelvManifest manifest = std::exchange(manifest_, KelvManifest{});
  manifest_.config = manifest.config;
  manifest_.max_node_id = manifest.max_node_id;
  // The chain, first manifest first; the last is `manifest`.
  std::vector<KelvManifest> chain = std::exchange(earlier_manifests_, {});
  chain.push_back(std::move(manifest));
  KelvSnapshot s;
  const std::uint32_t d = header_.dimensions;
  s.dimensions = d;
  const std::uint64_t size = file_size_;
  const auto in_file = [&](const NodeLocation& n) {
    const auto end = n.end();
    return end && *end <= size;
  };
  SectionReader reader(file_, size);

  // The vector region, in one pass, straight into the chunked rows: sections
  // in manifest order are in file order in every file a checkpoint wrote,
  // and so are the manifests of a chain. Every slot, with or without a
  // whole vector, takes d floats of the table and of a budget of what the
  // file holds, so overlapping or missing sections cannot make a small file
  // decode to a huge table: a checkpoint writes every slot's d floats, so
  // only damage reaches the budget's end, and the slots past it are left
  // out.
  // With a checksum every section is read whole and hashed; sections of a
  // file the checkpoint wrote never overlap, so more bytes than the file
  // holds is damage. Without one only each vector's own bytes are read.
  // Each manifest's checksum covers its own sections.
  const auto damaged = [] { return IoError::invalid_data(std::string(MSG_VECTORS_CHECKSUM)); };
  std::uint64_t hashed = 0;
  std::uint64_t float_budget = size / 4;
  const std::uint32_t vector_bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{d} * 4, U32_MAX));
  s.vectors = VectorRows(d);
  const auto add_missing = [&](std::uint64_t up_to) -> bool {
    while (s.vectors.size() < up_to) {
      if (d > float_budget) return false;
      float_budget -= d;
      s.missing_vectors.add(static_cast<std::uint32_t>(s.vectors.append_zeros()));
    }
    return true;
  };
  bool budget_left = true;
  std::uint64_t first = 0;  // the slot of the link's first section
  // Rows borrowed from a map (RowSource::Mapped): the descriptor the maps
  // are made through, opened at the first run that can be borrowed, and
  // whether borrowing goes on (a map that failed leaves the rest to
  // memory). Borrowed chunks precede the table's own: once a row went to
  // memory, so do all after it.
  std::optional<io::File> map_file;
  bool borrowing = source == RowSource::Mapped && d > 0;
  std::vector<std::uint8_t> hash_buffer;
  // Whole chunks of the run of `rows` records at `offset`, starting at the
  // table's end, borrowed from a map and hashed; 0 when none is.
  const auto borrow_chunks = [&](std::uint64_t offset, std::size_t rows, Xxh3Stream* checksum) -> IoResult<std::size_t> {
    const std::size_t per_chunk = s.vectors.rows_per_chunk();
    const std::size_t chunks = rows / per_chunk;
    if (!borrowing || chunks == 0 || s.vectors.borrowed_rows() != s.vectors.size() ||
        s.vectors.size() % per_chunk != 0 || offset % 64 != 0)
      return std::size_t{0};
    const std::uint64_t bytes = std::uint64_t{chunks} * per_chunk * vector_bytes;
    if (!map_file) {
      // The file at the path is the one this handle locked: the checkpoint
      // that could replace it needs the lock.
      auto opened = io::File::open(path_, io::OpenMode::ReadOnly);
      const bool same = opened.ok() && opened->identity().ok() && file_.identity().ok() &&
                        opened->identity().value() == file_.identity().value();
      if (!same) {
        borrowing = false;
        return std::size_t{0};
      }
      map_file.emplace(std::move(opened).value());
    }
    auto map = io::Mmap::map(*map_file, offset, bytes, io::Mmap::Access::Random);
    if (!map.ok()) {
      borrowing = false;
      return std::size_t{0};
    }
    if (checksum != nullptr) KELVARA_TRY(hash_range(file_, offset, bytes, *checksum, hash_buffer));
    const auto* rows_at = reinterpret_cast<const float*>(map->bytes().data());
    s.vectors.append_borrowed_chunks(rows_at, chunks, std::make_shared<MappedRows>(std::move(map).value()));
    return chunks * per_chunk;
  };
  for (const KelvManifest& link : chain) {
    const std::optional<std::uint64_t> expected = lookup(link.config, config_key::VECTORS_CHECKSUM);
    Xxh3Stream checksum;
    std::uint64_t link_slots = 0;
    const std::size_t count =
        first >= U32_MAX ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(link.nodes.size(), U32_MAX - first));
    for (std::size_t p = 0; p < count; ++p) {
      const NodeLocation& n = link.nodes[p];
      if (n.segment_type != SegmentType::Vectors) continue;
      link_slots = p + 1;
      const std::uint64_t slot = first + p;
      // A run of whole records back to back in the file (every checkpoint
      // writes them so) is read straight into its rows and hashed there,
      // bounded by the budgets and the file's end like a single record.
      if (budget_left && d > 0 && n.length == vector_bytes && s.vectors.size() == slot && in_file(n)) {
        std::uint64_t most = std::min<std::uint64_t>((size - n.offset) / vector_bytes, float_budget / d);
        if (expected) most = std::min<std::uint64_t>(most, (size - hashed) / vector_bytes);
        if (most > 0) {
          std::size_t run = 1;
          while (run < most && p + run < count) {
            const NodeLocation& next = link.nodes[p + run];
            if (next.segment_type != SegmentType::Vectors || next.length != vector_bytes ||
                next.offset != n.offset + std::uint64_t{run} * vector_bytes)
              break;
            ++run;
          }
          auto borrowed = borrow_chunks(n.offset, run, expected ? &checksum : nullptr);
          if (!borrowed.ok()) return Err(std::move(borrowed).error());
          if (const std::size_t taken = borrowed.value(); taken > 0) {
            if (expected) hashed += std::uint64_t{taken} * vector_bytes;
            float_budget -= std::uint64_t{taken} * d;
            link_slots = p + taken;
            p += taken - 1;
            continue;
          }
          const std::span<float> rows = s.vectors.append_uninitialized_run(run);
          run = rows.size() / d;
          const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(rows.data()), rows.size_bytes());
          // Read in pieces, each hashed while it is still in the cache: one
          // pass over the rows' memory.
          for (std::size_t at = 0; at < bytes.size(); at += HASHED_PIECE_BYTES) {
            const std::span<std::uint8_t> piece = bytes.subspan(at, std::min(HASHED_PIECE_BYTES, bytes.size() - at));
            KELVARA_TRY(file_.read_exact_at(n.offset + at, piece));
            if (expected) checksum.update(piece);
          }
          if (expected) hashed += bytes.size();
          float_budget -= std::uint64_t{run} * d;
          link_slots = p + run;
          p += run - 1;
          continue;
        }
      }
      if (!in_file(n)) {
        if (expected) return Err(damaged());
        budget_left = budget_left && add_missing(slot + 1);
        continue;
      }
      // A section too short for a whole vector gives none, never a short one.
      const bool whole = n.length / 4 >= d;
      std::span<const std::uint8_t> bytes;
      if (expected) {
        if (n.length > size - hashed) return Err(damaged());
        hashed += n.length;
        auto read = reader.read(n.offset, n.length);
        if (!read.ok()) return Err(std::move(read).error());
        bytes = read.value();
        checksum.update(bytes);
      } else if (whole && budget_left) {
        auto read = reader.read(n.offset, vector_bytes);
        if (!read.ok()) return Err(std::move(read).error());
        bytes = read.value();
      }
      if (!budget_left) continue;
      budget_left = add_missing(slot);
      if (!budget_left) continue;
      if (!whole) {
        budget_left = add_missing(slot + 1);
        continue;
      }
      if (d > float_budget) {
        budget_left = false;
        continue;
      }
      float_budget -= d;
      float* row = s.vectors.append_uninitialized();
      if (d > 0) std::memcpy(row, bytes.data(), std::size_t{d} * 4);
    }
    if (expected && checksum.digest() != *expected) return Err(damaged());
    first += link_slots;
  }
  // An append needs every slot the manifests list, each read whole.
  slots_whole_ = budget_left && s.missing_vectors.isEmpty() && s.vectors.size() == slots_in_file_;

  // Token data (the last manifest's: a file with tokens is written whole)
  // may span several sections, concatenated in manifest order.
  KelvManifest& last = chain.back();
  for (const NodeLocation& n : last.nodes) {
    if (n.segment_type != SegmentType::MultiVectors) continue;
    if (!in_file(n)) {
      s.multivec_incomplete = true;
      s.multivec_bytes.reset();
      break;
    }
    auto bytes = reader.read(n.offset, n.length);
    if (!bytes.ok()) return Err(std::move(bytes).error());
    if (!s.multivec_bytes) s.multivec_bytes.emplace();
    s.multivec_bytes->insert(s.multivec_bytes->end(), bytes.value().begin(), bytes.value().end());
  }
  // The token vectors are primary data, checked as the record vectors are
  // (a file written before the key is not).
  if (const auto expected = lookup(last.config, config_key::MULTIVEC_CHECKSUM); expected && !s.multivec_incomplete) {
    static const std::vector<std::uint8_t> none;
    if (xxh3_64(s.multivec_bytes ? *s.multivec_bytes : none) != *expected)
      return Err(IoError::invalid_data(std::string(MSG_TOKENS_CHECKSUM)));
  }

  // Ids and metadata texts of every manifest in order (a later text of a
  // slot wins); the tombstones, the metadata index and the token offsets
  // are the last manifest's.
  for (KelvManifest& link : chain) {
    link.nodes = {};
    if (s.id_to_slot.empty()) {
      s.id_to_slot = std::move(link.id_to_index);
    } else {
      s.id_to_slot.insert(s.id_to_slot.end(), std::make_move_iterator(link.id_to_index.begin()),
                          std::make_move_iterator(link.id_to_index.end()));
      link.id_to_index = {};
    }
  }
  // Slots past the last record cannot be tombstones of anything.
  const std::uint64_t slot_count = s.slot_count();
  for (auto it = last.deleted.begin(); it != last.deleted.end(); ++it) {
    if (*it >= slot_count) break;
    s.deleted.push_back(*it);
  }
  // Each text is let go once parsed: the texts and their values are never
  // all held at once. "{}" stands for no metadata: the first manifest's are
  // skipped unparsed (they replace nothing), a later one's kept as the
  // empty object (it replaces an earlier text of its slot).
  bool ascending = true;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    KelvManifest& link = chain[i];
    for (auto& [slot, text] : link.metadata) {
      const bool empty_object = text.size() == 2 && text[0] == '{' && text[1] == '}';
      if (!(empty_object && i == 0)) {
        if (auto value = parse_json_bounded(text)) {
          ascending = ascending && (s.metadata.empty() || s.metadata.back().first < slot);
          s.metadata.emplace_back(slot, std::move(*value));
        }
      }
      text = {};
    }
    link.metadata = {};
  }
  if (!ascending) {
    // Slots out of order or listed again (metadata replaced in place, or a
    // damaged list): by slot, the last text of a slot winning.
    std::stable_sort(s.metadata.begin(), s.metadata.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < s.metadata.size(); ++i) {
      if (i + 1 < s.metadata.size() && s.metadata[i + 1].first == s.metadata[i].first) continue;
      if (kept != i) s.metadata[kept] = std::move(s.metadata[i]);
      ++kept;
    }
    s.metadata.erase(s.metadata.begin() + static_cast<std::ptrdiff_t>(kept), s.metadata.end());
  }
  s.metadata_index_bytes = std::move(last.metadata_index);
  s.multivec_offsets = std::move(last.multivec_offsets);

  const auto rep = get_config(config_key::MUVERA_REPETITIONS);
  const auto bits = get_config(config_key::MUVERA_PARTITION_BITS);
  const auto seed = get_config(config_key::MUVERA_SEED);
  const auto token_dim = get_config(config_key::MUVERA_TOKEN_DIM);
  if (rep && bits && seed && token_dim) {
    PersistedMuveraConfig m;
    m.repetitions = static_cast<std::uint8_t>(*rep);
    m.partition_bits = static_cast<std::uint8_t>(*bits);
    m.seed = *seed;
    m.token_dim = static_cast<std::size_t>(*token_dim);
    if (auto v = get_config(config_key::MUVERA_D_PROJ)) m.d_proj = static_cast<std::uint8_t>(*v);
    if (auto v = get_config(config_key::MUVERA_POOL_FACTOR)) m.pool_factor = static_cast<std::uint8_t>(*v);
    s.multivec_config = m;
  }
  return s;
}

// ---- settings ----------------------------------------------------------------------------------

std::optional<std::uint64_t> KelvFile::get_config(std::string_view key) const { return lookup(config_, key); }

std::optional<DatabaseId> KelvFile::database_id() const {
  const auto high = get_config(config_key::DATABASE_ID_HIGH);
  const auto low = get_config(config_key::DATABASE_ID_LOW);
  if (!high || !low) return std::nullopt;
  return DatabaseId{*high, *low};
}

void KelvFile::put_database_id(const DatabaseId& id) {
  config_[std::string(config_key::DATABASE_ID_HIGH)] = id.high;
  config_[std::string(config_key::DATABASE_ID_LOW)] = id.low;
}

IoResult<void> KelvFile::put_config(std::string_view key, std::uint64_t value) {
  config_[std::string(key)] = value;
  if (key == config_key::DIMENSIONS) {
    if (value > U32_MAX) return Err(IoError::invalid_data("dimensions overflow u32"));
    header_.dimensions = static_cast<std::uint32_t>(value);
  }
  return {};
}

void KelvFile::put_quantization_mode() {
  config_[std::string(config_key::QUANTIZATION)] = 1;
  header_.quantization = QuantizationCode::Sq8;
}

IoResult<void> KelvFile::set_hnsw_params(std::uint32_t m, std::uint32_t ef_construction, std::uint32_t ef_search) {
  KELVARA_TRY(check_hnsw_setting("m", m));
  KELVARA_TRY(check_hnsw_setting("ef_construction", ef_construction));
  KELVARA_TRY(check_hnsw_setting("ef_search", ef_search));
  header_.hnsw_m = m;
  header_.hnsw_ef_construction = ef_construction;
  header_.hnsw_ef_search = ef_search;
  return {};
}

// ---- log -----------------------------------------------------------------------------------------

// ---- checkpoint --------------------------------------------------------------------------------------

std::map<std::string, std::uint64_t, std::less<>> KelvFile::checkpoint_config(const KelvHeader& header,
                                                                             std::uint64_t live) const {
  std::map<std::string, std::uint64_t, std::less<>> c;
  c[std::string(config_key::COUNT)] = live;
  c[std::string(config_key::DIMENSIONS)] = header.dimensions;
  c[std::string(config_key::HNSW_M)] = header.hnsw_m;
  c[std::string(config_key::HNSW_EF_CONSTRUCTION)] = header.hnsw_ef_construction;
  c[std::string(config_key::HNSW_EF_SEARCH)] = header.hnsw_ef_search;
  c[std::string(config_key::METRIC)] = header.metric.to_byte();
  // SQ8 mode and the saved graph's generation travel with the state they
  // describe, so a reopen restores them.
  if (auto q = get_config(config_key::QUANTIZATION)) {
    c[std::string(config_key::QUANTIZATION)] = *q;
  } else if (header.quantization == QuantizationCode::Sq8) {
    c[std::string(config_key::QUANTIZATION)] = 1;
  }
  if (auto g = get_config(config_key::SEGMENTS_GENERATION)) c[std::string(config_key::SEGMENTS_GENERATION)] = *g;
  // 1: text search is on, so an open finding no text index rebuilds it.
  if (auto t = get_config(config_key::TEXT_SEARCH)) c[std::string(config_key::TEXT_SEARCH)] = *t;
  // So does the history token.
  for (const std::string_view key :
       {config_key::DATABASE_ID_HIGH, config_key::DATABASE_ID_LOW, config_key::CHECKPOINT_GENERATION}) {
    if (auto v = get_config(key)) c[std::string(key)] = *v;
  }
  return c;
}

bool KelvFile::can_append(const CheckpointData& data) const {
  return data.keeps_file_slots && slots_whole_ && chain_length_ < MAX_MANIFEST_CHAIN &&
         data.slot_count >= slots_in_file_ && data.slot_count <= U32_MAX && header_.dimensions > 0 &&
         !get_config(config_key::MUVERA_TOKEN_DIM).has_value();
}

namespace {

IoResult<void> check_slot_count(std::uint64_t slot_count) {
  if (slot_count > U32_MAX)
    return Err(IoError::invalid_data("Slot count " + std::to_string(slot_count) +
                                     " exceeds the u32 maximum 4294967295"));
  return {};
}

}  // namespace

bool KelvFile::appends(const CheckpointData& data, const CheckpointOptions& options) const {
  return can_append(data) && !options.multivec_bytes;
}

IoResult<void> KelvFile::write_checkpoint(const CheckpointData& data, const CheckpointOptions& options) {
  KELVARA_TRY(check_dimensions(header_.dimensions));
  KELVARA_TRY(check_slot_count(data.slot_count));
  if (appends(data, options)) return append_checkpoint(data);
  KELVARA_TRY(stage_whole_checkpoint(data, options));
  return publish_staged_checkpoint();
}

IoResult<void> KelvFile::stage_whole_checkpoint(const CheckpointData& data, const CheckpointOptions& options) {
  discard_staged_checkpoint();
  const std::uint32_t d = header_.dimensions;
  KELVARA_TRY(check_dimensions(d));
  KELVARA_TRY(check_slot_count(data.slot_count));
  const std::uint64_t slot_count = data.slot_count;

  auto temp = create_locked_temp(path_);
  if (!temp.ok()) return Err(std::move(temp).error());
  io::File& out = temp->file();

  KelvManifest m;
  m.nodes.reserve(static_cast<std::size_t>(slot_count));
  m.flat_id_ends.reserve(static_cast<std::size_t>(data.live_count));
  m.index_to_id_mirrors = true;
  const std::uint64_t record_bytes = std::uint64_t{d} * 4;
  // The vector region: records back to back from the end of the header,
  // dead slots with the vector they keep (zeros when none).
  for (std::uint64_t k = 0; k < slot_count; ++k)
    m.nodes.push_back({HEADER_SIZE + k * record_bytes, static_cast<std::uint32_t>(record_bytes), SegmentType::Vectors});
  RegionWriter region(out, HEADER_SIZE);
  std::uint64_t live = 0;  // slots holding a record that is not tombstoned
  KELVARA_TRY(write_vector_region(region, data, 0, slot_count, d, [&](std::uint32_t slot, const SlotRecord& r) {
    ++live;
    m.add_id(r.id, slot);
    if (r.metadata != nullptr) {
      try {
        const std::string text = r.metadata->dump();
        m.metadata.emplace_back(slot, std::vector<std::uint8_t>(text.begin(), text.end()));
      } catch (const nlohmann::json::exception&) {
        // Not representable as text (invalid UTF-8): left out.
      }
    }
  }));
  std::uint64_t offset = region.offset();
  if (options.multivec_bytes && !options.multivec_bytes->empty()) {
    // Sections under the 32-bit length limit, each a whole number of tokens.
    const std::span<const std::uint8_t> blob = *options.multivec_bytes;
    const std::uint64_t token_bytes =
        options.multivec_config ? std::uint64_t{options.multivec_config->token_dim} * 4 : std::uint64_t{4};
    const std::uint64_t limit = std::min<std::uint64_t>(options.multivec_section_limit, U32_MAX);
    if (token_bytes == 0 || token_bytes > limit)
      return Err(IoError::invalid_data("Token of " + std::to_string(token_bytes) +
                                       " bytes exceeds the section limit of " + std::to_string(limit)));
    const std::uint64_t chunk = limit / token_bytes * token_bytes;
    for (std::uint64_t from = 0; from < blob.size(); from += chunk) {
      const std::uint64_t len = std::min<std::uint64_t>(chunk, blob.size() - from);
      const std::uint64_t at = offset;
      KELVARA_TRY(out.write_at(at, blob.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(len))));
      m.nodes.push_back({at, static_cast<std::uint32_t>(len), SegmentType::MultiVectors});
      offset = at + len;
    }
  }
  m.max_node_id = slot_count == 0 ? 0 : static_cast<std::uint32_t>(slot_count - 1);
  if (data.deleted != nullptr) m.deleted = *data.deleted;
  m.metadata_index = options.metadata_index_bytes;
  m.multivec_offsets = options.multivec_offsets;

  // The header goes last: its count is known only now.
  KelvHeader header = header_;
  header.count = live;
  {
    const auto image = header.to_bytes();
    KELVARA_TRY(out.write_at(0, image));
  }

  m.config = checkpoint_config(header, live);
  auto& c = m.config;
  if (options.multivec_config) put_muvera_keys(c, *options.multivec_config);
  c[std::string(config_key::VECTORS_CHECKSUM)] = region.digest();
  if (options.multivec_bytes) c[std::string(config_key::MULTIVEC_CHECKSUM)] = xxh3_64(*options.multivec_bytes);

  std::vector<std::uint8_t> manifest = m.encode();
  release_records(m);
  if (manifest.size() > MAX_MANIFEST_BYTES)
    return Err(IoError::invalid_data("Manifest of " + std::to_string(manifest.size()) +
                                     " bytes exceeds the 4 GiB limit of its length field"));
  const std::uint64_t manifest_offset = offset;
  const std::vector<std::uint8_t> tail = manifest_tail(manifest, manifest_offset);
  std::vector<std::uint8_t>().swap(manifest);
  KELVARA_TRY(out.write_at(manifest_offset, tail));
  KELVARA_TRY(temp->sync());

  staged_.emplace(StagedWhole{std::move(temp).value(), manifest_offset + tail.size(), manifest_offset, slot_count,
                              live, m.max_node_id, std::move(m.config)});
  return {};
}

IoResult<void> KelvFile::publish_staged_checkpoint() {
  if (!staged_) return Err(IoError::invalid_data("No checkpoint is staged"));
  StagedWhole staged = std::move(*staged_);
  staged_.reset();
  // The new file carries our lock already; the old descriptor keeps the old
  // inode locked until the rename is done. A failed rename removes the
  // temporary file.
  auto renamed = staged.file.commit_keeping_open(io::AtomicFile::Target::Replace, /*sync_directory=*/false);
  if (!renamed.ok()) return Err(std::move(renamed).error());
  io::File old = std::exchange(file_, std::move(renamed).value());
  auto dir_synced = io::sync_parent_dir(path_);
  (void)old.close();
  file_size_ = staged.size;
  header_.count = staged.live;
  manifest_offset_ = staged.manifest_offset;
  chain_length_ = 1;
  slots_in_file_ = staged.slot_count;
  slots_whole_ = true;
  torn_tail_ = false;
  for (const auto& [key, value] : staged.config) config_[key] = value;
  // The ids, locations and texts just written live on in the store's own
  // tables; the handle keeps only the configuration.
  manifest_ = KelvManifest{};
  manifest_.config = std::move(staged.config);
  manifest_.max_node_id = staged.max_node_id;
  // Until the directory is synced the rename may be undone by a power loss.
  return dir_synced;
}

KelvFile::~KelvFile() { discard_staged_checkpoint(); }

void KelvFile::discard_staged_checkpoint() {
  // A moved-from handle's staged file is closed and no longer its own.
  if (!staged_ || staged_->file.temp_path().empty()) return;
  staged_.reset();  // the temporary file unlinked while still locked
}

IoResult<void> KelvFile::append_checkpoint(const CheckpointData& data) {
  const std::uint32_t d = header_.dimensions;
  const std::uint64_t record_bytes = std::uint64_t{d} * 4;
  const std::uint64_t slot_count = data.slot_count;
  const std::uint64_t first = slots_in_file_;
  // Written through a descriptor of its own; the handle's keeps the lock.
  auto opened = io::File::open(path_, io::OpenMode::ReadWrite);
  if (!opened.ok()) return Err(std::move(opened).error());
  io::File& out = opened.value();
  const std::uint64_t start = file_size_;
  // Bytes a cut-short append left past the last footer go first, so the
  // new footer ends the file.
  if (torn_tail_) {
    KELVARA_TRY(out.truncate(start));
    torn_tail_ = false;
  }
  // Until the new footer is durable the file may end in a partial append;
  // a failure cuts it back (or leaves it for the next append to cut).
  bool done = false;
  struct CutBack {
    io::File& out;
    std::uint64_t start;
    bool& done;
    bool& torn;
    ~CutBack() {
      if (!done && !out.truncate(start).ok()) torn = true;
    }
  } cut_back{out, start, done, torn_tail_};

  const auto is_dead = [&](std::uint32_t slot) { return data.deleted != nullptr && data.deleted->contains(slot); };
  KelvManifest m;
  m.prev_manifest = manifest_offset_;
  m.nodes.reserve(static_cast<std::size_t>(slot_count - first));
  const auto add_metadata = [&](std::uint32_t slot, const nlohmann::json& metadata) {
    try {
      const std::string text = metadata.dump();
      m.metadata.emplace_back(slot, std::vector<std::uint8_t>(text.begin(), text.end()));
    } catch (const nlohmann::json::exception&) {
      // Not representable as text (invalid UTF-8): left out.
    }
  };
  // Metadata replaced in place on the file's slots.
  if (data.rewritten_metadata != nullptr && data.record_at) {
    for (auto it = data.rewritten_metadata->begin(); it != data.rewritten_metadata->end(); ++it) {
      if (*it >= first) break;
      if (is_dead(*it)) continue;
      const std::optional<SlotRecord> r = data.record_at(*it);
      // Metadata replaced by none is written as "{}", which replaces the
      // text an earlier manifest holds for the slot.
      static const nlohmann::json empty_object = nlohmann::json::object();
      if (r) add_metadata(*it, r->metadata != nullptr ? *r->metadata : empty_object);
    }
  }
  // The new slots' records, back to back after the old footer.
  for (std::uint64_t k = first; k < slot_count; ++k)
    m.nodes.push_back({start + (k - first) * record_bytes, static_cast<std::uint32_t>(record_bytes),
                       SegmentType::Vectors});
  RegionWriter region(out, start);
  m.index_to_id_mirrors = true;
  KELVARA_TRY(write_vector_region(region, data, first, slot_count, d, [&](std::uint32_t slot, const SlotRecord& r) {
    m.add_id(r.id, slot);
    if (r.metadata != nullptr) add_metadata(slot, *r.metadata);
  }));
  const std::uint64_t offset = region.offset();
  m.max_node_id = slot_count == 0 ? 0 : static_cast<std::uint32_t>(slot_count - 1);
  if (data.deleted != nullptr) m.deleted = *data.deleted;
  KelvHeader header = header_;
  header.count = data.live_count;
  m.config = checkpoint_config(header, data.live_count);
  m.config[std::string(config_key::FIRST_SLOT)] = first;
  m.config[std::string(config_key::VECTORS_CHECKSUM)] = region.digest();

  std::vector<std::uint8_t> manifest = m.encode();
  release_records(m);
  if (manifest.size() > MAX_MANIFEST_BYTES)
    return Err(IoError::invalid_data("Manifest of " + std::to_string(manifest.size()) +
                                     " bytes exceeds the 4 GiB limit of its length field"));
  // The records and the manifest are durable before the footer that names
  // them is written: a footer on disk always has its checkpoint whole.
  const std::uint64_t manifest_offset = offset;
  std::vector<std::uint8_t> tail = manifest_tail(manifest, manifest_offset);
  std::vector<std::uint8_t>().swap(manifest);
  const std::uint64_t footer_at = manifest_offset + tail.size() - FOOTER_SIZE;
  KELVARA_TRY(out.write_at(manifest_offset, std::span(tail.data(), tail.size() - FOOTER_SIZE)));
  KELVARA_TRY(out.sync());
  KELVARA_TRY(out.write_at(footer_at, std::span(tail.data() + (tail.size() - FOOTER_SIZE), FOOTER_SIZE)));
  KELVARA_TRY(out.sync());
  done = true;

  file_size_ = footer_at + FOOTER_SIZE;
  manifest_offset_ = manifest_offset;
  ++chain_length_;
  slots_in_file_ = slot_count;
  header_.count = data.live_count;
  for (const auto& [key, value] : m.config) config_[key] = value;
  manifest_ = KelvManifest{};
  manifest_.config = std::move(m.config);
  manifest_.max_node_id = m.max_node_id;
  return {};
}

}  // namespace kelvara::kelv
