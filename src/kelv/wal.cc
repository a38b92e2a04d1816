#include "kelv/wal.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kelv/format.h"
#include "types/coding.h"

namespace kelvara::kelv {

using io::IoError;
using io::IoResult;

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

std::array<std::uint8_t, WAL_HEADER_SIZE> WalEntryHeader::to_bytes() const {
  std::array<std::uint8_t, WAL_HEADER_SIZE> b{};
  b[0] = static_cast<std::uint8_t>(entry_type);
  coding::put_fixed64(b.data() + 4, timestamp);
  coding::put_fixed32(b.data() + 12, data_len);
  coding::put_fixed32(b.data() + 16, checksum);
  return b;
}

IoResult<WalEntryHeader> WalEntryHeader::from_bytes(std::span<const std::uint8_t> b) {
  const auto type = wal_entry_type_from_byte(b[0]);
  if (!type) return Err(IoError::invalid_data("Unknown WAL entry type: " + std::to_string(b[0])));
  WalEntryHeader h;
  h.entry_type = *type;
  h.timestamp = coding::decode_fixed64(b.data() + 4);
  h.data_len = coding::decode_fixed32(b.data() + 12);
  h.checksum = coding::decode_fixed32(b.data() + 16);
  return h;
}

// ---- payloads --------------------------------------------------------------------

namespace {

IoError over_limit(std::string_view what, std::uint64_t value, std::uint64_t max) {
  return IoError::invalid_data(std::string(what) + " " + std::to_string(value) + " exceeds maximum " +
                               std::to_string(max));
}

WalEntry make_entry(WalEntryType type, std::vector<std::uint8_t> data) {
  WalEntry e;
  e.header.entry_type = type;
  e.header.data_len = static_cast<std::uint32_t>(data.size());
  e.header.checksum = data.empty() ? 0 : crc32_of(data);
  e.data = std::move(data);
  return e;
}

void put_id(std::vector<std::uint8_t>& out, std::string_view id) {
  coding::encode_fixed32(out, static_cast<std::uint32_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
}

// Reads a payload without ever reading past it.
struct PayloadReader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;

  std::size_t remaining() const { return in.size() - pos; }
  IoResult<std::uint32_t> u32() {
    if (remaining() < 4) return Err(IoError::unexpected_eof());
    const std::uint32_t v = coding::decode_fixed32(in.data() + pos);
    pos += 4;
    return v;
  }
  IoResult<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > remaining()) return Err(IoError::unexpected_eof());
    auto s = in.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return s;
  }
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

IoResult<void> check_insert_limits(std::string_view id, std::size_t vector_len, std::size_t metadata_len) {
  if (id.size() > MAX_ID_LENGTH) return Err(over_limit("String ID length", id.size(), MAX_ID_LENGTH));
  if (vector_len > MAX_VECTOR_LENGTH) return Err(over_limit("Vector dimension", vector_len, MAX_VECTOR_LENGTH));
  if (metadata_len > MAX_METADATA_LENGTH)
    return Err(over_limit("Metadata length", metadata_len, MAX_METADATA_LENGTH));
  if (!coding::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size())))
    return Err(IoError::invalid_data("String ID is not valid UTF-8"));
  return {};
}

IoResult<WalEntry> WalEntry::insert_node(std::string_view id, std::span<const float> vector,
                                         std::span<const std::uint8_t> metadata, std::uint8_t marker,
                                         std::span<const std::uint8_t> tail) {
  KELVARA_TRY(check_insert_limits(id, vector.size(), metadata.size()));
  const std::uint64_t size = 4 + std::uint64_t{id.size()} + 1 + 4 + 4 * std::uint64_t{vector.size()} + 4 +
                             metadata.size() + tail.size();
  if (size > MAX_WAL_DATA_LEN)
    return Err(IoError::invalid_data("Log entry of " + std::to_string(size) + " bytes exceeds maximum " +
                                     std::to_string(MAX_WAL_DATA_LEN)));
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(size));
  put_id(data, id);
  data.push_back(marker);
  coding::encode_fixed32(data, static_cast<std::uint32_t>(vector.size()));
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

WalEntry WalEntry::checkpoint() { return make_entry(WalEntryType::Checkpoint, {}); }

bool WalEntry::verify() const {
  if (data.empty()) return header.checksum == 0;
  return crc32_of(data) == header.checksum;
}

IoResult<WalInsertData> parse_wal_insert(std::span<const std::uint8_t> data) {
  PayloadReader r{data};
  WalInsertData out;
  {
    auto id = r.string_id();
    if (!id.ok()) return Err(std::move(id).error());
    out.id = std::move(id).value();
  }
  if (r.remaining() < 5) return Err(IoError::unexpected_eof());
  out.marker = data[r.pos];
  r.pos += 1;
  auto n = r.u32();
  if (!n.ok()) return Err(std::move(n).error());
  if (n.value() > MAX_VECTOR_LENGTH) return Err(over_limit("Vector dimension", n.value(), MAX_VECTOR_LENGTH));
  auto floats = r.take(std::uint64_t{n.value()} * 4);
  if (!floats.ok()) return Err(std::move(floats).error());
  out.vector.resize(n.value());
  for (std::size_t i = 0; i < out.vector.size(); ++i)
    out.vector[i] = std::bit_cast<float>(coding::decode_fixed32(floats.value().data() + 4 * i));
  auto m = r.u32();
  if (!m.ok()) return Err(std::move(m).error());
  if (m.value() > MAX_METADATA_LENGTH) return Err(over_limit("Metadata length", m.value(), MAX_METADATA_LENGTH));
  if (m.value() > 0) {
    auto meta = r.take(m.value());
    if (!meta.ok()) return Err(std::move(meta).error());
    out.metadata.emplace(meta.value().begin(), meta.value().end());
  }
  out.tail.assign(data.begin() + static_cast<std::ptrdiff_t>(r.pos), data.end());
  return out;
}

IoResult<WalDeleteData> parse_wal_delete(std::span<const std::uint8_t> data) {
  PayloadReader r{data};
  auto id = r.string_id();
  if (!id.ok()) return Err(std::move(id).error());
  return WalDeleteData{std::move(id).value()};
}

// ---- the log ---------------------------------------------------------------------------

Wal& Wal::operator=(Wal&& o) noexcept {
  if (this != &o) {
    if (file_.is_open() && !poisoned_) (void)write_out_buffer();
    file_ = std::move(o.file_);
    path_ = std::move(o.path_);
    next_timestamp_ = o.next_timestamp_;
    entry_count_ = o.entry_count_;
    buf_ = std::move(o.buf_);
    o.buf_.clear();
    file_end_ = o.file_end_;
    poisoned_ = o.poisoned_;
    group_start_ = o.group_start_;
    group_type_ = o.group_type_;
    group_entries_ = o.group_entries_;
    report_ = o.report_;
  }
  return *this;
}

Wal::~Wal() {
  if (file_.is_open() && !poisoned_) (void)write_out_buffer();
}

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

  // Frame entry by entry from the headers alone; the first thing that does
  // not frame as a whole entry ends the log.
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::uint64_t highest = 0;
  while (length - offset >= WAL_HEADER_SIZE) {
    std::uint8_t raw[WAL_HEADER_SIZE];
    KELVARA_TRY(wal.file_.read_exact_at(offset, raw));
    const auto header = WalEntryHeader::from_bytes(raw);
    if (!header.ok()) break;
    const std::uint32_t data_len = header.value().data_len;
    if (data_len > MAX_WAL_DATA_LEN) break;
    if (data_len > length - offset - WAL_HEADER_SIZE) break;
    offset += WAL_HEADER_SIZE + data_len;
    highest = std::max(highest, header.value().timestamp);
    ++count;
  }
  if (offset < length) {
    KELVARA_TRY(wal.file_.truncate(offset));
    KELVARA_TRY(wal.file_.sync());
  }
  wal.report_.kept_length = offset;
  wal.file_end_ = offset;
  wal.entry_count_ = count;
  wal.next_timestamp_ = length == 0 ? 0 : highest + 1;
  return wal;
}

io::IoError Wal::poison(io::IoError e) {
  poisoned_ = true;
  buf_.clear();
  return e;
}

IoResult<void> Wal::write_out_buffer() {
  if (buf_.empty()) return {};
  auto w = file_.write_at(file_end_, buf_);
  if (!w.ok()) return Err(poison(std::move(w).error()));
  file_end_ += buf_.size();
  buf_.clear();
  return {};
}

IoResult<void> Wal::append(WalEntry entry) {
  entry.header.timestamp = next_timestamp_++;
  if (poisoned_) return Err(IoError::invalid_data(std::string(MSG_POISONED)));
  auto header = entry.header.to_bytes();
  if (group_start_.has_value() && group_entries_++ == 0) {
    group_type_ = header[0];
    header[0] = 0;
  }
  const std::size_t total = WAL_HEADER_SIZE + entry.data.size();
  if (buf_.size() + total > WAL_BUFFER_SIZE) KELVARA_TRY(write_out_buffer());
  if (total > WAL_BUFFER_SIZE) {
    // Too big for the buffer: header and data go out as one write.
    std::vector<std::uint8_t> whole;
    whole.reserve(total);
    whole.insert(whole.end(), header.begin(), header.end());
    whole.insert(whole.end(), entry.data.begin(), entry.data.end());
    auto w = file_.write_at(file_end_, whole);
    if (!w.ok()) return Err(poison(std::move(w).error()));
    file_end_ += whole.size();
  } else {
    buf_.insert(buf_.end(), header.begin(), header.end());
    buf_.insert(buf_.end(), entry.data.begin(), entry.data.end());
  }
  ++entry_count_;
  return {};
}

void Wal::begin_group() {
  group_start_ = file_end_ + buf_.size();
  group_entries_ = 0;
}

IoResult<void> Wal::abandon_group() {
  if (!group_start_.has_value()) return {};
  const std::uint64_t start = *group_start_;
  group_start_.reset();
  entry_count_ -= std::min(entry_count_, group_entries_);
  group_entries_ = 0;
  if (start >= file_end_) {
    buf_.resize(static_cast<std::size_t>(start - file_end_));
    return {};
  }
  buf_.clear();
  auto t = file_.truncate(start);
  if (!t.ok()) return Err(poison(std::move(t).error()));
  file_end_ = start;
  return {};
}

IoResult<void> Wal::sync() {
  if (poisoned_) return Err(IoError::invalid_data(std::string(MSG_POISONED)));
  KELVARA_TRY(write_out_buffer());
  if (group_start_.has_value()) {
    const std::uint64_t start = *group_start_;
    const std::uint64_t entries = std::exchange(group_entries_, 0);
    group_start_.reset();
    if (entries > 0) {
      // The page cache keeps the order of writes for a killed process: the
      // type byte is written after the whole group, and one sync below
      // makes both durable.
      const std::uint8_t type[1] = {group_type_};
      auto w = file_.write_at(start, type);
      if (!w.ok()) return Err(poison(std::move(w).error()));
    }
  }
  auto s = file_.sync();
  // After a failed fsync the kernel may have dropped the dirty pages and a
  // retry can report success: the log cannot be trusted until emptied.
  if (!s.ok()) return Err(poison(std::move(s).error()));
  return {};
}

IoResult<void> Wal::truncate() {
  buf_.clear();
  group_start_.reset();
  group_entries_ = 0;
  auto t = file_.truncate(0);
  if (!t.ok()) return Err(poison(std::move(t).error()));
  file_end_ = 0;
  next_timestamp_ = 0;
  entry_count_ = 0;
  poisoned_ = false;
  return {};
}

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
    if (!entry.verify()) continue;
    if (entry.header.entry_type == WalEntryType::Checkpoint) {
      kept.clear();
      continue;
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}

}  // namespace kelvara::kelv
