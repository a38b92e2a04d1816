/*
 * Turns inserts, deletes and checkpoints into checksummed entries and keeps them in a log file
 * that is scanned and cut to its last whole group when opened. Appended entries gather in buf_,
 * whose first byte belongs at file_end_; a sync or a group commit writes them out and makes them
 * durable. A failed write or sync records in repair_to_ where the file must be cut, and appends
 * are refused until that cut has succeeded. A group runs from begin_group through its appends to
 * commit_group or abandon_group. Until the commit, its first header in the file is a pending
 * pattern, by which a later open recognizes a group that was not committed.
 */
#include "kelv/wal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "kelv/format.h"
#include "kelv/wal_format.h"
#include "types/coding.h"

namespace kelvara::kelv {

using io::IoError;
using io::IoResult;

// The header writer casts the enumerator to a byte, so each number here must equal its
// enumerator's value, or an entry would read back as another type. Unlisted bytes give nullopt
// instead of an enum value without a name.
std::optional<WalEntryType> wal_entry_type_from_byte(std::uint8_t b) {
  switch (b) {
    case 1: return WalEntryType::InsertNode;
    case 2: return WalEntryType::DeleteNode;
    case 3: return WalEntryType::UpdateNeighbors;
    case 4: return WalEntryType::UpdateMetadata;
    case 100: return WalEntryType::Checkpoint;
    default: return std::nullopt;
  }
}

// Bytes that no field covers stay zero, among them the group flag and the reserved bytes that
// plain_flags checks. A header is therefore that of a group of one unless append sets the flag
// afterwards.
std::array<std::uint8_t, WAL_HEADER_SIZE> WalEntryHeader::to_bytes() const {
  std::array<std::uint8_t, WAL_HEADER_SIZE> b{};
  b[WAL_TYPE_OFFSET] = static_cast<std::uint8_t>(entry_type);
  coding::put_fixed64(b.data() + WAL_TIMESTAMP_OFFSET, timestamp);
  coding::put_fixed32(b.data() + WAL_DATA_LEN_OFFSET, data_len);
  coding::put_fixed32(b.data() + WAL_CHECKSUM_OFFSET, checksum);
  return b;
}

// The span must hold at least WAL_HEADER_SIZE bytes; the length is not checked here. data_len is
// returned as read, so the caller has to bound it before allocating.
IoResult<WalEntryHeader> WalEntryHeader::from_bytes(std::span<const std::uint8_t> b) {
  const auto type = wal_entry_type_from_byte(b[WAL_TYPE_OFFSET]);
  if (!type) return Err(IoError::invalid_data("Unknown WAL entry type: " + std::to_string(b[WAL_TYPE_OFFSET])));
  WalEntryHeader h;
  h.entry_type = *type;
  h.timestamp = coding::decode_fixed64(b.data() + WAL_TIMESTAMP_OFFSET);
  h.data_len = coding::decode_fixed32(b.data() + WAL_DATA_LEN_OFFSET);
  h.checksum = coding::decode_fixed32(b.data() + WAL_CHECKSUM_OFFSET);
  return h;
}

// ---- payloads --------------------------------------------------------------------

namespace {

IoError over_limit(std::string_view what, std::uint64_t value, std::uint64_t max) {
  return IoError::invalid_data(std::string(what) + " " + std::to_string(value) + " exceeds maximum " +
                               std::to_string(max));
}

// The checksum covers the payload alone, and an empty payload has checksum 0, the same convention
// verify and check_entry use. Size and checksum are taken before the move empties `data`. The
// timestamp is left to append.
WalEntry make_entry(WalEntryType type, std::vector<std::uint8_t> data) {
  WalEntry e;
  e.header.entry_type = type;
  e.header.data_len = static_cast<std::uint32_t>(data.size());
  e.header.checksum = data.empty() ? 0 : crc32_of(data);
  e.data = std::move(data);
  return e;
}

// A four-byte length comes first, so a three-byte id takes seven bytes.
void put_id(std::vector<std::uint8_t>& out, std::string_view id) {
  coding::encode_fixed32(out, static_cast<std::uint32_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
}

// Reads a payload without ever reading past it.
struct PayloadReader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;

  // pos stays at or below in.size(), so this subtraction cannot wrap. Code that moves pos directly
  // must check remaining() first, as parse_wal_insert does for the marker.
  std::size_t remaining() const { return in.size() - pos; }
  IoResult<std::uint32_t> u32() {
    if (remaining() < 4) return Err(IoError::unexpected_eof());
    const std::uint32_t v = coding::decode_fixed32(in.data() + pos);
    pos += 4;
    return v;
  }
  // Comparing with what remains avoids a pos + n that could overflow, and makes the narrowing to
  // size_t lossless. The result is a view into the caller's bytes, not a copy.
  IoResult<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > remaining()) return Err(IoError::unexpected_eof());
    auto s = in.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return s;
  }
  // The length is held to its limit before the bytes are taken, so an absurd length is reported as
  // such rather than as an early end of data.
  IoResult<std::string> string_id() {
    auto len = u32();
    if (!len.ok()) return Err(std::move(len).error());
    if (len.value() > MAX_ID_LENGTH) return Err(over_limit("String ID length", len.value(), MAX_ID_LENGTH));
    auto bytes = take(len.value());
    if (!bytes.ok()) return Err(std::move(bytes).error());
    if (!coding::is_valid_utf8(bytes.value()))
      return Err(IoError::invalid_data("String ID is not valid UTF-8"));
    return std::string(bytes.value().begin(), bytes.value().end());
  }
};

}  // namespace

// These are the limits the parsers apply when reading. An entry that broke one could be written
// but would fail check_entry at the next open. vector_len counts floats, not bytes.
IoResult<void> check_insert_limits(std::string_view id, std::size_t vector_len, std::size_t metadata_len) {
  if (id.size() > MAX_ID_LENGTH) return Err(over_limit("String ID length", id.size(), MAX_ID_LENGTH));
  if (vector_len > MAX_VECTOR_LENGTH) return Err(over_limit("Vector dimension", vector_len, MAX_VECTOR_LENGTH));
  if (metadata_len > MAX_METADATA_LENGTH)
    return Err(over_limit("Metadata length", metadata_len, MAX_METADATA_LENGTH));
  if (!coding::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size())))
    return Err(IoError::invalid_data("String ID is not valid UTF-8"));
  return {};
}

// The payload is id, marker, float count, floats, metadata length, metadata, then tail;
// parse_wal_insert reads the same order. The tail has no length field and is simply what is left.
// A 3-byte id, 2 floats, 5 metadata bytes and no tail make 4+3+1+4+8+4+5 = 29 bytes.
IoResult<WalEntry> WalEntry::insert_node(std::string_view id, std::span<const float> vector,
                                         std::span<const std::uint8_t> metadata, std::uint8_t marker,
                                         std::span<const std::uint8_t> tail) {
  KELVARA_TRY(check_insert_limits(id, vector.size(), metadata.size()));
  // The tail has no limit of its own, so the total is checked too. A payload over MAX_WAL_DATA_LEN
  // would be refused by check_entry when the log is next opened.
  const std::uint64_t size = wal_insert_size(id.size(), vector.size(), metadata.size(), tail.size());
  if (size > MAX_WAL_DATA_LEN)
    return Err(IoError::invalid_data("Log entry of " + std::to_string(size) + " bytes exceeds maximum " +
                                     std::to_string(MAX_WAL_DATA_LEN)));
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(size));
  put_id(data, id);
  data.push_back(marker);
  coding::encode_fixed32(data, static_cast<std::uint32_t>(vector.size()));
  // Floats are stored by bit pattern, so NaNs and negative zero come back exactly.
  for (float f : vector) coding::encode_fixed32(data, std::bit_cast<std::uint32_t>(f));
  coding::encode_fixed32(data, static_cast<std::uint32_t>(metadata.size()));
  data.insert(data.end(), metadata.begin(), metadata.end());
  data.insert(data.end(), tail.begin(), tail.end());
  return make_entry(WalEntryType::InsertNode, std::move(data));
}

IoResult<WalEntry> WalEntry::delete_node(std::string_view id) {
  KELVARA_TRY(check_insert_limits(id, 0, 0));
  std::vector<std::uint8_t> data;
  put_id(data, id);
  return make_entry(WalEntryType::DeleteNode, std::move(data));
}

// Without a stamp the payload is empty and the checksum 0. With one, the three fields must be
// written in the order of the offsets parse_wal_checkpoint reads.
WalEntry WalEntry::checkpoint(std::optional<HistoryStamp> stamp) {
  std::vector<std::uint8_t> data;
  if (stamp) {
    coding::encode_fixed64(data, stamp->id.high);
    coding::encode_fixed64(data, stamp->id.low);
    coding::encode_fixed64(data, stamp->generation);
  }
  return make_entry(WalEntryType::Checkpoint, std::move(data));
}

// A bare checkpoint and a payload of any other size both give nullopt; check_entry is what tells a
// valid empty payload from a wrong size.
std::optional<HistoryStamp> parse_wal_checkpoint(std::span<const std::uint8_t> data) {
  if (data.size() != WAL_CHECKPOINT_STAMP_SIZE) return std::nullopt;
  HistoryStamp stamp;
  stamp.id.high = coding::decode_fixed64(data.data() + WAL_STAMP_ID_HIGH_OFFSET);
  stamp.id.low = coding::decode_fixed64(data.data() + WAL_STAMP_ID_LOW_OFFSET);
  stamp.generation = coding::decode_fixed64(data.data() + WAL_STAMP_GENERATION_OFFSET);
  return stamp;
}

bool WalEntry::verify() const {
  if (data.empty()) return header.checksum == 0;
  return crc32_of(data) == header.checksum;
}

// Reads the fields in the order insert_node wrote them and copies them out, so the result does not
// depend on `data` staying alive. Whatever follows the metadata becomes the tail, so extra bytes
// are not an error.
IoResult<WalInsertData> parse_wal_insert(std::span<const std::uint8_t> data) {
  PayloadReader r{data};
  WalInsertData out;
  {
    auto id = r.string_id();
    if (!id.ok()) return Err(std::move(id).error());
    out.id = std::move(id).value();
  }
  // Marker and float count are checked together, which makes the direct read of the marker and the
  // step over it stay inside the payload.
  if (r.remaining() < WAL_MARKER_SIZE + WAL_LENGTH_FIELD_SIZE) return Err(IoError::unexpected_eof());
  out.marker = data[r.pos];
  r.pos += WAL_MARKER_SIZE;
  auto n = r.u32();
  if (!n.ok()) return Err(std::move(n).error());
  if (n.value() > MAX_VECTOR_LENGTH) return Err(over_limit("Vector dimension", n.value(), MAX_VECTOR_LENGTH));
  // The count is widened first so the product is formed in 64 bits. The bytes are claimed before
  // the vector is resized, so a count larger than the payload fails without allocating for it.
  auto floats = r.take(std::uint64_t{n.value()} * WAL_FLOAT_SIZE);
  if (!floats.ok()) return Err(std::move(floats).error());
  out.vector.resize(n.value());
  for (std::size_t i = 0; i < out.vector.size(); ++i)
    out.vector[i] = std::bit_cast<float>(coding::decode_fixed32(floats.value().data() + WAL_FLOAT_SIZE * i));
  auto m = r.u32();
  if (!m.ok()) return Err(std::move(m).error());
  if (m.value() > MAX_METADATA_LENGTH) return Err(over_limit("Metadata length", m.value(), MAX_METADATA_LENGTH));
  // A zero length leaves metadata unset, so empty metadata given to insert_node comes back as
  // none.
  if (m.value() > 0) {
    auto meta = r.take(m.value());
    if (!meta.ok()) return Err(std::move(meta).error());
    out.metadata.emplace(meta.value().begin(), meta.value().end());
  }
  out.tail.assign(data.begin() + static_cast<std::ptrdiff_t>(r.pos), data.end());
  return out;
}

// Bytes after the id are ignored, so a delete with trailing data still parses.
IoResult<WalDeleteData> parse_wal_delete(std::span<const std::uint8_t> data) {
  PayloadReader r{data};
  auto id = r.string_id();
  if (!id.ok()) return Err(std::move(id).error());
  return WalDeleteData{std::move(id).value()};
}

// ---- the log ---------------------------------------------------------------------------

namespace {

// What a whole, checked entry occupies.
struct Frame {
  // Header and data together: the offset of an entry plus this is where the next one starts.
  std::uint64_t length = 0;
  std::uint64_t timestamp = 0;
  bool continues = false;  // more entries of its group follow
};

// Only the pattern's own bytes are compared. The length and checksum fields of a pending head keep
// their real values, which lets check_entry still verify its data.
bool is_pending_head(std::span<const std::uint8_t> header) {
  return std::equal(WAL_PENDING_GROUP.begin(), WAL_PENDING_GROUP.end(), header.begin());
}

// A group flag the writer sets and zero reserved bytes.
bool plain_flags(const std::uint8_t* header) {
  return header[WAL_GROUP_FLAG_OFFSET] <= WAL_GROUP_CONTINUES && header[WAL_RESERVED_OFFSET] == 0 &&
         header[WAL_RESERVED_OFFSET + 1] == 0;
}

// The entry at `offset` of a file of `length` bytes when it passes every
// check: a whole header of a type that is written (insert, delete,
// checkpoint; 3 and 4 never are) with zero reserved bytes, data within the
// limit and the file, a matching CRC-32, and a payload that decodes (a
// checkpoint carries none or a history stamp). As the head of a pending group the header must
// start with WAL_PENDING_GROUP instead, and only length and CRC are checked.
IoResult<std::optional<Frame>> check_entry(const io::File& file, std::uint64_t offset, std::uint64_t length,
                                           std::vector<std::uint8_t>& data, bool pending_head) {
  // An empty optional means the entry fails a check, while an error means the file could not be
  // read. Callers depend on the difference: open cuts the log for the first but not for the
  // second. `offset` must not exceed `length`, or the subtraction wraps.
  if (length - offset < WAL_HEADER_SIZE) return std::optional<Frame>();
  std::uint8_t raw[WAL_HEADER_SIZE];
  KELVARA_TRY(file.read_exact_at(offset, raw));
  // Stays empty for a pending head, whose type byte is overwritten, so none of the payload checks
  // below apply to it.
  std::optional<WalEntryType> type;
  if (pending_head) {
    if (!is_pending_head(raw)) return std::optional<Frame>();
  } else {
    type = wal_entry_type_from_byte(raw[WAL_TYPE_OFFSET]);
    if (!type || *type == WalEntryType::UpdateNeighbors || *type == WalEntryType::UpdateMetadata)
      return std::optional<Frame>();
    if (!plain_flags(raw)) return std::optional<Frame>();
  }
  const std::uint32_t data_len = coding::decode_fixed32(raw + WAL_DATA_LEN_OFFSET);
  const std::uint32_t checksum = coding::decode_fixed32(raw + WAL_CHECKSUM_OFFSET);
  // The header is known to fit, so the subtraction cannot wrap. This comes before the resize so
  // that a corrupt length cannot cause a huge allocation.
  if (data_len > MAX_WAL_DATA_LEN || data_len > length - offset - WAL_HEADER_SIZE) return std::optional<Frame>();
  data.resize(data_len);
  KELVARA_TRY(file.read_exact_at(offset + WAL_HEADER_SIZE, data));
  if (checksum != (data.empty() ? 0 : crc32_of(data))) return std::optional<Frame>();
  if (type == WalEntryType::InsertNode && !parse_wal_insert(data).ok()) return std::optional<Frame>();
  if (type == WalEntryType::DeleteNode && !parse_wal_delete(data).ok()) return std::optional<Frame>();
  if (type == WalEntryType::Checkpoint && data_len != 0 && data_len != WAL_CHECKPOINT_STAMP_SIZE)
    return std::optional<Frame>();
  // For a pending head the timestamp and flag may be pattern bytes; is_uncommitted_group uses only
  // the length.
  return std::optional<Frame>(
      Frame{WAL_HEADER_SIZE + data_len, coding::decode_fixed64(raw + WAL_TIMESTAMP_OFFSET),
            raw[WAL_GROUP_FLAG_OFFSET] == WAL_GROUP_CONTINUES});
}

// Scans and copies go through a buffer of at most 1 MiB, however long the log is.
constexpr std::size_t COPY_CHUNK = std::size_t{1} << 20;

// Whether every byte from `from` to `length` is zero.
IoResult<bool> all_zero(const io::File& file, std::uint64_t from, std::uint64_t length) {
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK, length - from)));
  for (std::uint64_t at = from; at < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - at));
    KELVARA_TRY(file.read_exact_at(at, std::span(chunk).first(n)));
    const auto end = chunk.begin() + static_cast<std::ptrdiff_t>(n);
    if (std::any_of(chunk.begin(), end, [](std::uint8_t b) { return b != 0; })) return false;
    at += n;
  }
  return true;
}

// Whether `from` starts a group that was never committed, left as a killed
// process leaves one: the pending head, then whole entries, the last of
// which may be cut short by the end of the file.
IoResult<bool> is_uncommitted_group(const io::File& file, std::uint64_t from, std::uint64_t length,
                                    std::vector<std::uint8_t>& data) {
  for (std::uint64_t offset = from; offset < length;) {
    // After at least one whole entry, a few leftover bytes are a header whose write was cut off.
    // Open handles a tail that starts out this short before calling here.
    if (length - offset < WAL_HEADER_SIZE) return true;
    std::uint8_t raw[WAL_HEADER_SIZE];
    KELVARA_TRY(file.read_exact_at(offset, raw));
    const std::uint32_t data_len = coding::decode_fixed32(raw + WAL_DATA_LEN_OFFSET);
    // Only a length within the limit can be an entry cut short. A larger one falls through to
    // check_entry, which refuses it, and the tail counts as damage.
    if (data_len <= MAX_WAL_DATA_LEN && data_len > length - offset - WAL_HEADER_SIZE) {
      // Cut short by the end of the file; its header must still be one.
      if (offset == from) return is_pending_head(raw);
      auto type = wal_entry_type_from_byte(raw[WAL_TYPE_OFFSET]);
      return (type == WalEntryType::InsertNode || type == WalEntryType::DeleteNode) && plain_flags(raw);
    }
    // Only the first entry carries the pending pattern; those after it must pass the ordinary
    // checks.
    auto frame = check_entry(file, offset, length, data, offset == from);
    if (!frame.ok()) return Err(std::move(frame).error());
    if (!frame.value()) return false;
    offset += frame.value()->length;
  }
  // The file ends exactly between entries. The group is still uncommitted, because its head was
  // not replaced by the real header.
  return true;
}

// How many entries the bytes from `from` hold, framed by their headers'
// lengths alone; at least 1.
IoResult<std::uint64_t> count_frames(const io::File& file, std::uint64_t from, std::uint64_t length) {
  // No type or checksum is looked at, since these bytes may be damaged; the number is only as good
  // as the lengths found in them.
  std::uint64_t count = 0;
  for (std::uint64_t offset = from; offset < length; ++count) {
    if (length - offset < WAL_HEADER_SIZE) {
      // Leaving by break skips the loop's own increment, so the partial entry is counted here.
      ++count;
      break;
    }
    std::uint8_t raw[WAL_HEADER_SIZE];
    KELVARA_TRY(file.read_exact_at(offset, raw));
    const std::uint64_t data_len = coding::decode_fixed32(raw + WAL_DATA_LEN_OFFSET);
    if (data_len > length - offset - WAL_HEADER_SIZE) {
      ++count;
      break;
    }
    offset += WAL_HEADER_SIZE + data_len;
  }
  return std::max<std::uint64_t>(count, 1);
}

// Copies the bytes from `from` on into a new "{path}.damaged-{n}" (synced,
// then moved to the first free n, its directory synced).
IoResult<WalSetAside> set_aside(const io::File& file, const std::string& path, std::uint64_t from,
                                std::uint64_t length) {
  WalSetAside out;
  out.offset = from;
  out.bytes = length - from;
  auto entries = count_frames(file, from, length);
  if (!entries.ok()) return Err(std::move(entries).error());
  out.entries = entries.value();
  auto opened = io::AtomicFile::create(path, io::AtomicFile::Temp::Plain, path + ".damaged.tmp");
  if (!opened.ok()) return Err(std::move(opened).error());
  io::AtomicFile& copy = opened.value();
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK, out.bytes)));
  for (std::uint64_t at = from; at < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - at));
    const std::span<std::uint8_t> part = std::span(chunk).first(n);
    KELVARA_TRY(file.read_exact_at(at, part));
    // The copy starts at 0: log byte `from` becomes its first byte, and out.offset keeps the
    // original position.
    KELVARA_TRY(copy.file().write_at(at - from, part));
    at += n;
  }
  // A taken name fails with EEXIST and the next number is tried, so earlier copies are not
  // overwritten. Any other error ends the search, as does the millionth name.
  for (std::uint64_t n = 1;; ++n) {
    out.path = path + ".damaged-" + std::to_string(n);
    auto moved = copy.commit_keeping_open(io::AtomicFile::Target::MustNotExist, /*sync_directory=*/false, out.path);
    if (moved.ok()) break;
    if (moved.error().os_errno() != EEXIST || n == 1000000) return Err(std::move(moved).error());
  }
  // The name must be durable before open truncates the log, or a crash could lose the bytes from
  // both files.
  KELVARA_TRY(io::sync_parent_dir(out.path));
  return out;
}

}  // namespace

Wal& Wal::operator=(Wal&& o) noexcept {
  if (this != &o) {
    // Entries this log still buffers are handed to its file before the file is replaced. There is
    // no way to report an error from here. With a repair due, nothing may be added past the point
    // to be cut.
    if (file_.is_open() && !needs_repair()) (void)write_out_buffer();
    file_ = std::move(o.file_);
    path_ = std::move(o.path_);
    next_timestamp_ = o.next_timestamp_;
    entry_count_ = o.entry_count_;
    buf_ = std::move(o.buf_);
    // A moved-from vector has unspecified contents; clearing it leaves `o` nothing to write out
    // when it is destroyed.
    o.buf_.clear();
    file_end_ = o.file_end_;
    synced_end_ = o.synced_end_;
    repair_to_ = o.repair_to_;
    group_start_ = o.group_start_;
    group_head_ = o.group_head_;
    group_last_ = o.group_last_;
    group_entries_ = o.group_entries_;
    report_ = std::move(o.report_);
  }
  return *this;
}

// Writes the buffer but does not sync it. A group still open at this point keeps its pending head
// in the file, so the next open drops it.
Wal::~Wal() {
  if (file_.is_open() && !needs_repair()) (void)write_out_buffer();
}

// Creates the file if it is absent. A read error returns before anything is cut, so the log is
// shortened only on the evidence of bytes actually read.
IoResult<Wal> Wal::open(std::string path) {
  auto file = io::File::open(path, io::OpenMode::ReadWriteCreate);
  if (!file.ok()) return Err(std::move(file).error());
  Wal wal;
  wal.file_ = std::move(file).value();
  wal.path_ = std::move(path);
  wal.buf_.reserve(WAL_BUFFER_SIZE);
  auto size = wal.file_.size();
  if (!size.ok()) return Err(std::move(size).error());
  const std::uint64_t length = size.value();
  wal.report_.original_length = length;

  // Entry by entry up to the first that fails a check; the log is kept up
  // to the end of the last whole group before it, so no group is split.
  std::uint64_t offset = 0;  // the entry being checked
  std::uint64_t kept = 0;    // the end of the last whole group
  std::uint64_t count = 0, group_count = 0;
  std::uint64_t highest = 0, group_highest = 0;
  std::vector<std::uint8_t> data;
  while (offset < length) {
    auto frame = check_entry(wal.file_, offset, length, data, false);
    if (!frame.ok()) return Err(std::move(frame).error());
    if (!frame.value()) break;
    offset += frame.value()->length;
    // These stay provisional until the group ends. group_highest need not be reset, because
    // `highest` has already taken in the values of earlier groups.
    group_highest = std::max(group_highest, frame.value()->timestamp);
    ++group_count;
    // An entry without the flag closes its group, and a lone entry is a group of one. Take a lone
    // entry at bytes 0-100 and a group of two at 100 and 160: if the second of the group fails,
    // offset is 160 but kept is 100 and count is 1.
    if (!frame.value()->continues) {
      kept = offset;
      count += std::exchange(group_count, 0);
      highest = std::max(highest, group_highest);
    }
  }
  if (kept < length) {
    // From the failing entry on, a crash leaves a partial header, zeros, or
    // a group never committed; anything else (also a log ending inside a
    // group) is damage, moved aside before the log is cut.
    bool torn = offset < length && length - offset < WAL_HEADER_SIZE;
    // The tests look from the failing entry on, while the copy and the cut start at `kept`. When
    // offset equals length, no entry failed but the last group has no end, so the tests are
    // skipped and the tail is set aside.
    if (!torn && offset < length) {
      auto zero = all_zero(wal.file_, offset, length);
      if (!zero.ok()) return Err(std::move(zero).error());
      torn = zero.value();
    }
    if (!torn && offset < length) {
      auto group = is_uncommitted_group(wal.file_, offset, length, data);
      if (!group.ok()) return Err(std::move(group).error());
      torn = group.value();
    }
    if (!torn) {
      auto moved = set_aside(wal.file_, wal.path_, kept, length);
      if (!moved.ok()) {
        // Returning here leaves the log uncut, so the damaged bytes still exist somewhere. Kind
        // and errno are passed on so the caller can still tell the cause.
        const IoError& e = moved.error();
        return Err(IoError(e.kind(),
                           "Could not set aside the damaged end of the write-ahead log " + wal.path_ + ": " +
                               e.message(),
                           e.os_errno()));
      }
      wal.report_.set_aside = std::move(moved).value();
    }
    // Synced before any append, so that new entries written at `kept` do not mix with old bytes
    // after a crash.
    KELVARA_TRY(wal.file_.truncate(kept));
    KELVARA_TRY(wal.file_.sync());
  }
  wal.report_.kept_length = kept;
  wal.file_end_ = kept;
  wal.synced_end_ = kept;
  wal.entry_count_ = count;
  // An empty file starts at 0; otherwise numbering goes on one past the highest kept timestamp, so
  // 7 gives 8. A file that held bytes but kept no entry starts at 1.
  wal.next_timestamp_ = length == 0 ? 0 : highest + 1;
  return wal;
}

// Marks the log as needing repair and hands the error back for the caller to return. The cut point
// only moves backwards: with 300 recorded, a later failure at 400 leaves 300. Buffered entries are
// dropped, as they would follow bytes that are to be cut.
io::IoError Wal::fail(io::IoError e, std::uint64_t good_end) {
  buf_.clear();
  repair_to_ = repair_to_ ? std::min(*repair_to_, good_end) : good_end;
  return e;
}

// The mark is lifted only after both the truncate and the sync succeed. If either fails, the log
// stays marked and a later call can try again.
IoResult<void> Wal::cut_back(std::uint64_t end) {
  buf_.clear();
  auto t = file_.truncate(end);
  if (!t.ok()) return Err(fail(std::move(t).error(), end));
  auto s = file_.sync();
  if (!s.ok()) return Err(fail(std::move(s).error(), end));
  file_end_ = end;
  synced_end_ = end;
  repair_to_.reset();
  return {};
}

// On failure file_end_ and buf_ are unchanged; callers that go on using the log must then call
// fail. Nothing is synced here.
IoResult<void> Wal::write_out_buffer() {
  if (buf_.empty()) return {};
  KELVARA_TRY(file_.write_at(file_end_, buf_));
  file_end_ += buf_.size();
  buf_.clear();
  return {};
}

IoResult<void> Wal::append(WalEntry entry) {
  // The number is used up even if the append is refused, so timestamps can have gaps.
  entry.header.timestamp = next_timestamp_++;
  if (needs_repair()) return Err(IoError(io::ErrorKind::Os, std::string(MSG_NEEDS_REPAIR)));
  // Where to cut if a write fails: the start of the open group, or else the last synced end, which
  // also gives up lone entries appended since that sync.
  const std::uint64_t good_end = group_start_.value_or(synced_end_);
  auto header = entry.header.to_bytes();
  const std::size_t total = WAL_HEADER_SIZE + entry.data.size();
  // An entry too big for the buffer makes this true as well, so everything buffered reaches the
  // file before the direct write below and the order of entries holds.
  if (buf_.size() + total > WAL_BUFFER_SIZE) {
    auto w = write_out_buffer();
    if (!w.ok()) return Err(fail(std::move(w).error(), good_end));
  }
  if (group_start_.has_value()) {
    // Every entry says more follow until the commit marks the last one.
    header[WAL_GROUP_FLAG_OFFSET] = WAL_GROUP_CONTINUES;
    group_last_ = file_end_ + buf_.size();
    // The real first header is kept in memory and the pending pattern takes its place in the file.
    // Only commit_group writes the real one back.
    if (group_entries_++ == 0) {
      std::copy_n(header.begin(), group_head_.size(), group_head_.begin());
      std::copy(WAL_PENDING_GROUP.begin(), WAL_PENDING_GROUP.end(), header.begin());
    }
  }
  if (total > WAL_BUFFER_SIZE) {
    // Too big for the buffer: header and data go out as one write.
    std::vector<std::uint8_t> whole;
    whole.reserve(total);
    whole.insert(whole.end(), header.begin(), header.end());
    whole.insert(whole.end(), entry.data.begin(), entry.data.end());
    auto w = file_.write_at(file_end_, whole);
    if (!w.ok()) return Err(fail(std::move(w).error(), good_end));
    file_end_ += whole.size();
  } else {
    buf_.insert(buf_.end(), header.begin(), header.end());
    buf_.insert(buf_.end(), entry.data.begin(), entry.data.end());
  }
  ++entry_count_;
  return {};
}

IoResult<void> Wal::sync() {
  // Inside a group a sync is its commit, since syncing alone would leave the pending head in
  // place.
  if (group_start_.has_value()) return commit_group();
  if (needs_repair()) return Err(IoError(io::ErrorKind::Os, std::string(MSG_NEEDS_REPAIR)));
  auto w = write_out_buffer();
  if (!w.ok()) return Err(fail(std::move(w).error(), synced_end_));
  // After a failed fsync the kernel may have dropped the dirty pages and a
  // retry can report success: what was written since the last sync cannot
  // be trusted.
  auto s = file_.sync();
  if (!s.ok()) return Err(fail(std::move(s).error(), synced_end_));
  // Moves only after the sync succeeded, because it is the point a later failure cuts back to.
  synced_end_ = file_end_;
  return {};
}

// Expects no open group, as start and count are simply overwritten. Lone entries may still be
// buffered: with file_end_ at 1000 and 200 bytes waiting, the group starts at 1200.
IoResult<void> Wal::begin_group() {
  if (needs_repair()) KELVARA_TRY(cut_back(*repair_to_));
  group_start_ = file_end_ + buf_.size();
  group_entries_ = 0;
  return {};
}

IoResult<void> Wal::commit_group() {
  if (!group_start_.has_value()) return sync();
  const std::uint64_t start = *group_start_;
  // Records the group's start as the cut point, then closes the group and tries the cut at once.
  // That result is dropped because a failed cut leaves repair_to_ set, and the caller needs the
  // first error.
  auto roll_back = [&](IoError e) {
    (void)fail(IoError(e), start);
    (void)abandon_group();
    return Err(std::move(e));
  };
  if (needs_repair()) return roll_back(IoError(io::ErrorKind::Os, std::string(MSG_NEEDS_REPAIR)));
  // The last entry ends the group: in the buffer, in the head, or in the
  // file when it was too big for the buffer.
  bool end_in_file = false;
  if (group_entries_ > 0) {
    // Must run before the buffer is written out, which empties buf_ and moves file_end_. A group
    // of one has its flag in the saved head. Otherwise, with file_end_ at 1000 and the last entry
    // at 1040, the flag lies in the entry at buf_[40].
    if (group_last_ == start) {
      group_head_[WAL_GROUP_FLAG_OFFSET] = 0;
    } else if (group_last_ >= file_end_) {
      buf_[static_cast<std::size_t>(group_last_ - file_end_) + WAL_GROUP_FLAG_OFFSET] = 0;
    } else {
      end_in_file = true;
    }
  }
  if (auto w = write_out_buffer(); !w.ok()) return roll_back(std::move(w).error());
  if (end_in_file) {
    static constexpr std::uint8_t ENDS[1] = {0};
    if (auto w = file_.write_at(group_last_ + WAL_GROUP_FLAG_OFFSET, ENDS); !w.ok())
      return roll_back(std::move(w).error());
  }
  // With no entries, group_head_ does not belong to this group and must not be written.
  if (group_entries_ > 0) {
    // The page cache keeps the order of writes for a killed process: the
    // first header is made real after the whole group is written, and the
    // one sync below makes both durable.
    if (auto w = file_.write_at(start, group_head_); !w.ok()) return roll_back(std::move(w).error());
  }
  // The real head may already be in the file if this fails, so the rollback has to cut the whole
  // group away.
  if (auto s = file_.sync(); !s.ok()) return roll_back(std::move(s).error());
  synced_end_ = file_end_;
  group_start_.reset();
  group_entries_ = 0;
  return {};
}

IoResult<void> Wal::abandon_group() {
  if (!group_start_.has_value()) return {};
  const std::uint64_t start = *group_start_;
  group_start_.reset();
  // Takes the group's entries off the total; the min keeps the unsigned count from wrapping.
  entry_count_ -= std::min(entry_count_, group_entries_);
  group_entries_ = 0;
  // Only the buffer has to shrink, and lone entries ahead of the group stay in it: file_end_ 1000
  // and start 1200 keep the first 200 bytes.
  if (!needs_repair() && start >= file_end_) {
    // Nothing of the group reached the file.
    buf_.resize(static_cast<std::size_t>(start - file_end_));
    return {};
  }
  // Part of the group is in the file, or an earlier failure asks for a cut; the lower of the two
  // points satisfies both.
  return cut_back(repair_to_ ? std::min(*repair_to_, start) : start);
}

// Drops everything, including buffered entries and an open group, and starts timestamps at 0
// again. The new length is not synced here. If the truncate fails, the log is marked to be cut to
// 0.
IoResult<void> Wal::truncate() {
  buf_.clear();
  group_start_.reset();
  group_entries_ = 0;
  auto t = file_.truncate(0);
  if (!t.ok()) return Err(fail(std::move(t).error(), 0));
  file_end_ = 0;
  synced_end_ = 0;
  repair_to_.reset();
  next_timestamp_ = 0;
  entry_count_ = 0;
  return {};
}

// Builds a new log from the checkpoint and the bytes after the cut, then renames it over the old
// one. Failures before the rename leave the old log in use. The cut must fall between groups,
// which is not checked here.
IoResult<void> Wal::restart_after(const WalCut& cut, WalEntry checkpoint) {
  if (group_start_.has_value()) return Err(IoError::invalid_data("The log cannot be restarted inside a group"));
  if (needs_repair()) KELVARA_TRY(cut_back(*repair_to_));
  // The copy reads from the file, so buffered entries have to be there first.
  if (auto w = write_out_buffer(); !w.ok()) return Err(fail(std::move(w).error(), synced_end_));
  const std::uint64_t end = file_end_;
  // Besides refusing a cut that does not fit this log, this keeps the later subtractions of length
  // and entries from wrapping.
  if (cut.length > end || cut.entries > entry_count_)
    return Err(IoError::invalid_data("The log's cut at byte " + std::to_string(cut.length) +
                                     " lies past its end at byte " + std::to_string(end)));
  checkpoint.header.timestamp = 0;
  const auto header = checkpoint.header.to_bytes();
  auto opened = io::AtomicFile::create(path_);
  if (!opened.ok()) return Err(std::move(opened).error());
  io::File& temp = opened->file();
  KELVARA_TRY(temp.write_at(0, header));
  KELVARA_TRY(temp.write_at(WAL_HEADER_SIZE, checkpoint.data));
  // The write position in the new file. With a stamped checkpoint and a cut at 4000 of 4600 bytes,
  // it goes from WAL_HEADER_SIZE + 24 to 600 more.
  std::uint64_t out = WAL_HEADER_SIZE + checkpoint.data.size();
  // The entries after the cut are whole groups: copied as they stand.
  if (end > cut.length) {
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK, end - cut.length)));
    for (std::uint64_t at = cut.length; at < end;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
      const std::span<std::uint8_t> part = std::span(chunk).first(n);
      KELVARA_TRY(file_.read_exact_at(at, part));
      KELVARA_TRY(temp.write_at(out, part));
      at += n;
      out += n;
    }
  }
  auto renamed = opened->commit_keeping_open(io::AtomicFile::Target::Replace, /*sync_directory=*/false);
  if (!renamed.ok()) return Err(std::move(renamed).error());
  // The new file is the log now. Its descriptor is taken by the log's own
  // name (what this object writes is then reported under it); the
  // temporary one serves if that fails.
  auto reopened = io::File::open(path_, io::OpenMode::ReadWrite);
  file_ = reopened.ok() ? std::move(reopened).value() : std::move(renamed).value();
  buf_.clear();
  file_end_ = out;
  synced_end_ = out;
  repair_to_.reset();
  // Ten entries with seven before the cut leave three, plus the checkpoint: four.
  entry_count_ = entry_count_ - cut.entries + 1;
  // An emptied log counts its timestamps from the checkpoint's, as a new
  // one does; a log that kept entries goes on past theirs.
  if (end == cut.length) next_timestamp_ = 1;
  // Comes last because the rename has already happened: even if this fails, the object must be
  // working on the new file with matching offsets.
  return io::sync_parent_dir(path_);
}

// Reads the file only, so entries still in buf_ are not included.
IoResult<std::vector<WalEntry>> Wal::pending_entries() const {
  auto size = file_.size();
  if (!size.ok()) return Err(std::move(size).error());
  const std::uint64_t length = size.value();
  std::vector<WalEntry> kept;
  std::uint64_t offset = 0;
  while (length - offset >= WAL_HEADER_SIZE) {
    std::uint8_t raw[WAL_HEADER_SIZE];
    KELVARA_TRY(file_.read_exact_at(offset, raw));
    auto header = WalEntryHeader::from_bytes(raw);
    if (!header.ok()) return Err(std::move(header).error());
    const std::uint32_t data_len = header.value().data_len;
    if (data_len > MAX_WAL_DATA_LEN)
      return Err(IoError::invalid_data("WAL entry has suspicious data_len: " + std::to_string(data_len) +
                                       " bytes"));
    offset += WAL_HEADER_SIZE;
    // Checked against the file before anything is allocated.
    if (data_len > length - offset) return Err(IoError::unexpected_eof());
    WalEntry entry;
    entry.header = header.value();
    entry.data.resize(data_len);
    KELVARA_TRY(file_.read_exact_at(offset, entry.data));
    offset += data_len;
    // The open checked every entry; one failing now was changed since.
    if (!entry.verify())
      return Err(IoError::invalid_data("WAL entry at byte " + std::to_string(offset - data_len - WAL_HEADER_SIZE) +
                                       " fails its checksum"));
    if (entry.header.entry_type == WalEntryType::Checkpoint) {
      // A checkpoint supersedes all before it: insert, delete, checkpoint, insert returns just the
      // last insert.
      kept.clear();
      continue;
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}

IoResult<WalSummary> inspect_wal(const std::string& path) {
  WalSummary out;
  // A missing file is not an error and is not created; the summary comes back as constructed.
  if (!io::path_exists(path)) return out;
  auto file = io::File::open(path, io::OpenMode::ReadOnly);
  if (!file.ok()) return Err(std::move(file).error());
  out.exists = true;
  auto size = file->size();
  if (!size.ok()) return Err(std::move(size).error());
  const std::uint64_t length = size.value();
  out.length = length;
  std::vector<std::uint8_t> data;
  // Stops at the first entry that is not a whole checkpoint. One that fails its checks counts as a
  // possible write, so a damaged log is not reported as holding none.
  for (std::uint64_t offset = 0; offset < length;) {
    auto frame = check_entry(file.value(), offset, length, data, false);
    if (!frame.ok()) return Err(std::move(frame).error());
    std::uint8_t type = 0;
    // A Frame carries no type, so the entry's first byte is read again.
    if (frame.value()) KELVARA_TRY(file->read_exact_at(offset, std::span(&type, 1)));
    if (!frame.value() || type != static_cast<std::uint8_t>(WalEntryType::Checkpoint)) {
      out.holds_no_writes = false;
      break;
    }
    // Only the first entry supplies the stamp; `data` still holds the payload check_entry read. A
    // bare checkpoint there leaves it unset.
    if (offset == 0) out.stamp = parse_wal_checkpoint(data);
    offset += frame.value()->length;
  }
  return out;
}

}  // namespace kelvara::kelv
