// The persisted form of the metadata index; its layout and constants are in
// metadata_index_format.h. No checksum of its own: the data file's manifest
// carries it. Fields and terms are written in hash-map order, which readers
// must not rely on.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "vector/metadata/metadata_index.h"

namespace kelvara::vector::metadata {

namespace {

// Largest count or length that the form's 32-bit fields can hold.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Appends to `out` in the order of the calls. A failed call may leave part of the form behind, so
// to_bytes hands out the buffer only after every step has succeeded.
class Writer {
 public:
  // Checks the full 64-bit size before narrowing it: 4294967295 is written, 4294967296 is an error
  // rather than a length of 0 that would shift everything after it.
  StoreResult<void> len(std::string_view subject, std::uint64_t n) {
    if (n > U32_MAX) return Err(Error(ErrorKind::InvalidArgument, std::string(subject) + " exceeds u32::MAX: " + std::to_string(n)));
    put_u32(static_cast<std::uint32_t>(n));
    return {};
  }
  // Lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00.
  void put_u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Stores the exact bit pattern, so a key reads back unchanged, including the sign of -0.0. For
  // example, 1.0 is written as six zero bytes, then F0 3F.
  void put_f64(double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void put_bytes(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
  void put_bytes(std::span<const std::uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); }
  // The length goes before the bytes, so the size is asked for first. Both calls pass true for the
  // portable form; if they differed, the length would not match what is written.
  StoreResult<void> bitmap(std::string_view subject, const Bitmap& b) {
    const std::size_t n = b.getSizeInBytes(true);
    KELVARA_TRY(len(subject, n));
    const std::size_t at = out.size();
    out.resize(at + n);
    b.write(reinterpret_cast<char*>(out.data() + at), true);
    return {};
  }
  std::vector<std::uint8_t> out;
};

// A forward cursor over bytes it does not own: the caller's buffer must outlive the reader and the
// spans that take() returns. pos_ never passes the end, which the subtractions in take() and
// next_is() rely on.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  StoreResult<std::span<const std::uint8_t>> take(std::uint64_t n) {
    // Compares with the bytes left instead of computing pos_ + n, which could wrap for a huge n.
    // On failure the position does not move.
    if (b_.size() - pos_ < n) return Err(Error(ErrorKind::Corruption, "failed to fill whole buffer"));
    auto s = b_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  StoreResult<std::uint32_t> u32() {
    auto s = take(4);
    if (!s) return Err(std::move(s).error());
    const auto& p = *s;
    // Each byte is widened to unsigned 32 bits before its shift; left as a promoted int, a top
    // byte of 0x80 or more would be shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  // A count or length, refused above `limit` before anything is read for it.
  StoreResult<std::uint32_t> len(std::string_view subject, std::uint64_t limit) {
    auto v = u32();
    if (!v) return v;
    // The limit itself is accepted; only larger values are refused.
    if (*v > limit) {
      return Err(Error(ErrorKind::Corruption, std::string(subject) + " too large: " + std::to_string(*v) + " > " + std::to_string(limit)));
    }
    return v;
  }
  StoreResult<std::string> utf8(std::string_view subject, std::uint64_t limit) {
    auto n = len(subject, limit);
    if (!n) return Err(std::move(n).error());
    // Taking the bytes first means the string is allocated only once they are known to be present.
    auto s = take(*n);
    if (!s) return Err(std::move(s).error());
    std::string text(reinterpret_cast<const char*>(s->data()), s->size());
    if (auto bad = first_invalid_utf8(text)) {
      return Err(Error(ErrorKind::Corruption, "invalid utf-8 sequence from index " + std::to_string(*bad)));
    }
    return text;
  }
  StoreResult<Bitmap> bitmap(std::string_view subject) {
    auto n = len(subject, MAX_BITMAP_LENGTH);
    if (!n) return Err(std::move(n).error());
    auto s = take(*n);
    if (!s) return Err(std::move(s).error());
    return read_portable_bitmap(*s);
  }
  // Whether the unread bytes begin with `prefix`; nothing is consumed.
  bool next_is(std::span<const std::uint8_t> prefix) const {
    // With fewer bytes left than the prefix has, this is false rather than an error, so input that
    // ends right after the fields is accepted.
    return b_.size() - pos_ >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b_.begin() + pos_);
  }

 private:
  // Position of the first byte that does not start a well-formed UTF-8
  // sequence (no overlongs, no surrogates, nothing above U+10FFFF).
  static std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    while (i < s.size()) {
      const std::uint8_t c = byte(i);
      std::size_t n;
      // Allowed range of the second byte. Four lead bytes narrow it below; later bytes use the
      // full 80..BF.
      std::uint8_t lo = 0x80, hi = 0xBF;
      if (c < 0x80) {
        ++i;
        continue;
      } else if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        // E0 followed by 80..9F would be an overlong form of a value below U+0800.
        if (c == 0xE0) lo = 0xA0;
        // ED followed by A0..BF would encode the surrogates U+D800 to U+DFFF.
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        // F0 followed by 80..8F would be an overlong form of a value below U+10000.
        if (c == 0xF0) lo = 0x90;
        // F4 followed by 90 or more would pass U+10FFFF.
        if (c == 0xF4) hi = 0x8F;
      } else {
        // Reached by stray continuation bytes 80..BF, by C0 and C1, which could only start
        // overlong forms, and by F5..FF.
        return i;
      }
      // A sequence needs n bytes after its lead. For E2 82 at the end of the text, two bytes
      // remain and n is 2, so the cut sequence is reported at its lead byte, and the reads below
      // stay in bounds.
      if (s.size() - i <= n) return i;
      if (byte(i + 1) < lo || byte(i + 1) > hi) return i;
      for (std::size_t k = 2; k <= n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return i;
      }
      i += n + 1;
    }
    return std::nullopt;
  }

  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Declares `var` with the value of `expr`, or returns its error from the enclosing function. It
// expands to several statements, so it needs a braced scope and cannot be the sole body of an if
// or a loop.
#define KELVARA_READ(var, expr)                 \
  auto var##_r = (expr);                        \
  if (!var##_r) return Err(std::move(var##_r).error()); \
  auto var = std::move(var##_r).value()

// Expects the name and kind byte to be consumed already, and consumes exactly the body, leaving
// the reader at the next field's name. The reads must mirror the writes in to_bytes.
StoreResult<FieldIndex> read_field_body(Reader& in, std::uint8_t kind) {
  switch (kind) {
    case FIELD_KIND_KEYWORD: {
      KELVARA_READ(count, in.len("term count", MAX_TERM_COUNT));
      KeywordIndex k;
      // The count is only a claim until the terms are read, so at most 1024 places are reserved up
      // front; the map grows as real terms arrive.
      k.terms.reserve(std::min<std::uint32_t>(count, 1024));
      for (std::uint32_t i = 0; i < count; ++i) {
        KELVARA_READ(term, in.utf8("term length", MAX_TERM_LENGTH));
        KELVARA_READ(bitmap, in.bitmap("bitmap length"));
        // If a term is repeated, the last bitmap replaces the earlier one; they are not merged.
        k.terms.insert_or_assign(std::move(term), std::move(bitmap));
      }
      return FieldIndex(std::move(k));
    }
    case FIELD_KIND_BOOLEAN: {
      BooleanIndex b;
      KELVARA_READ(t, in.bitmap("true bitmap"));
      KELVARA_READ(f, in.bitmap("false bitmap"));
      b.true_docs = std::move(t);
      b.false_docs = std::move(f);
      return FieldIndex(std::move(b));
    }
    case FIELD_KIND_NUMERIC: {
      KELVARA_READ(count, in.len("entries count", MAX_ENTRIES_COUNT));
      NumericIndex n;
      // Known once the representations section names the field.
      n.representations_known = false;
      for (std::uint32_t i = 0; i < count; ++i) {
        KELVARA_READ(raw, in.take(8));
        std::uint64_t bits = 0;
        for (int j = 0; j < 8; ++j) bits |= static_cast<std::uint64_t>(raw[j]) << (8 * j);
        const double key = std::bit_cast<double>(bits);
        // Under NumericKeyLess a NaN is neither below nor above any key, which would break the
        // ordering the map depends on.
        if (std::isnan(key)) return Err(Error(ErrorKind::Corruption, "Invalid numeric key: NaN"));
        KELVARA_READ(bitmap, in.bitmap("bitmap length"));
        // The map sorts, so entries need not arrive in ascending order. A repeated key keeps the
        // last bitmap, and -0.0 and +0.0 count as a repeat.
        n.entries.insert_or_assign(key, std::move(bitmap));
      }
      return FieldIndex(std::move(n));
    }
    default:
      return Err(Error(ErrorKind::Corruption, "Unknown field index type: " + std::to_string(kind)));
  }
}

// The representations section, which the caller found to start here.
StoreResult<void> read_number_representations(Reader& in, MetadataIndex& index) {
  // next_is() only looked at the tag, so it is skipped here.
  KELVARA_TRY(in.take(sizeof NUMBER_REPRESENTATIONS_TAG));
  KELVARA_READ(count, in.len("numeric field count", MAX_FIELD_COUNT));
  for (std::uint32_t i = 0; i < count; ++i) {
    KELVARA_READ(name, in.utf8("field name length", MAX_NAME_LENGTH));
    KELVARA_READ(bitmap, in.bitmap("bitmap length"));
    // Names are resolved against fields already read, so this section can only be processed after
    // all of them. Numeric fields it does not name keep representations_known false.
    auto it = index.fields.find(name);
    auto* n = it == index.fields.end() ? nullptr : std::get_if<NumericIndex>(&it->second);
    if (n == nullptr) return Err(Error(ErrorKind::Corruption, "Number representations for a field that is not numeric: " + name));
    n->integral_float_docs = std::move(bitmap);
    n->representations_known = true;
  }
  return {};
}

// Anything neither keyword nor boolean is written as numeric, so a new alternative in FieldIndex
// needs its own branch here, in to_bytes and in read_field_body.
std::uint8_t kind_byte(const FieldIndex& field) {
  if (std::holds_alternative<KeywordIndex>(field)) return FIELD_KIND_KEYWORD;
  if (std::holds_alternative<BooleanIndex>(field)) return FIELD_KIND_BOOLEAN;
  return FIELD_KIND_NUMERIC;
}

}  // namespace

StoreResult<std::vector<std::uint8_t>> MetadataIndex::to_bytes() const {
  Writer w;
  // The header comes to eight bytes: the magic, then 01 00 for version 1, then two zeros.
  w.put_bytes(INDEX_MAGIC);
  w.out.push_back(static_cast<std::uint8_t>(INDEX_FORMAT_VERSION & 0xFF));
  w.out.push_back(static_cast<std::uint8_t>(INDEX_FORMAT_VERSION >> 8));
  w.out.push_back(0);
  w.out.push_back(0);
  KELVARA_TRY(w.len("field count", fields.size()));
  for (const auto& [name, field] : fields) {
    KELVARA_TRY(w.len("field name", name.size()));
    w.put_bytes(name);
    w.out.push_back(kind_byte(field));
    if (const auto* k = std::get_if<KeywordIndex>(&field)) {
      KELVARA_TRY(w.len("term count", k->terms.size()));
      for (const auto& [term, bitmap] : k->terms) {
        KELVARA_TRY(w.len("term length", term.size()));
        w.put_bytes(term);
        KELVARA_TRY(w.bitmap("bitmap length", bitmap));
      }
    } else if (const auto* b = std::get_if<BooleanIndex>(&field)) {
      KELVARA_TRY(w.bitmap("true bitmap", b->true_docs));
      KELVARA_TRY(w.bitmap("false bitmap", b->false_docs));
    } else {
      const auto& n = std::get<NumericIndex>(field);
      KELVARA_TRY(w.len("entries count", n.entries.size()));
      // Map iteration supplies the ascending key order that the layout promises.
      for (const auto& [key, bitmap] : n.entries) {
        w.put_f64(key);
        KELVARA_TRY(w.bitmap("bitmap length", bitmap));
      }
    }
  }
  // Gathered first because the section's count precedes its entries. The pointers refer into
  // `fields`, which does not change during this call.
  std::vector<std::pair<const std::string*, const NumericIndex*>> numeric;
  for (const auto& [name, field] : fields) {
    const auto* n = std::get_if<NumericIndex>(&field);
    // A field that does not know its representations is left out, so it reads back as still
    // unknown instead of as having no integral floats.
    if (n != nullptr && n->representations_known) numeric.emplace_back(&name, n);
  }
  if (numeric.empty()) return std::move(w.out);
  w.put_bytes(NUMBER_REPRESENTATIONS_TAG);
  KELVARA_TRY(w.len("numeric field count", numeric.size()));
  for (const auto& [name, n] : numeric) {
    KELVARA_TRY(w.len("field name", name->size()));
    w.put_bytes(*name);
    KELVARA_TRY(w.bitmap("bitmap length", n->integral_float_docs));
  }
  return std::move(w.out);
}

StoreResult<MetadataIndex> MetadataIndex::from_bytes(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  MetadataIndex index;
  // The header is consumed only when the magic is there; otherwise the same first four bytes are
  // read below as the field count.
  if (in.next_is(INDEX_MAGIC)) {
    KELVARA_READ(header, in.take(INDEX_HEADER_SIZE));
    const auto version = static_cast<std::uint16_t>(header[index_offset::VERSION] | header[index_offset::VERSION + 1] << 8);
    if (version != INDEX_FORMAT_VERSION)
      return Err(Error(ErrorKind::Corruption, "Unknown metadata index format version " + std::to_string(version)));
  }
  KELVARA_READ(count, in.len("field count", MAX_FIELD_COUNT));
  for (std::uint32_t i = 0; i < count; ++i) {
    KELVARA_READ(name, in.utf8("field name length", MAX_NAME_LENGTH));
    KELVARA_READ(kind, in.take(1));
    KELVARA_READ(field, read_field_body(in, kind[0]));
    // A repeated field name replaces the earlier field, even one of another kind.
    index.fields.insert_or_assign(std::move(name), std::move(field));
  }
  if (in.next_is(NUMBER_REPRESENTATIONS_TAG)) KELVARA_TRY(read_number_representations(in, index));
  return index;
}

}  // namespace kelvara::vector::metadata
