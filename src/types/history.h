// The history token of one database: which database a file belongs to, and
// which checkpoint of it. A random 128-bit id is drawn when the data file is
// created and never changes; the checkpoint generation counts the data
// file's checkpoints (0 at creation, one more at each). The log, the segment
// directory's manifest and the text index's commit record carry both, so an
// open can tell a file of another database, or an older data file, from the
// files a crash leaves behind.
//
// The id's text form: 32 lower-case hex digits, the high half first.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace kelvara {

struct DatabaseId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  bool operator==(const DatabaseId&) const = default;

  // A fresh id from the system's random source.
  static DatabaseId random() {
    std::random_device source;
    auto draw64 = [&] { return (std::uint64_t{source()} << 32) ^ std::uint64_t{source()}; };
    DatabaseId id;
    id.high = draw64();
    id.low = draw64();
    return id;
  }

  std::string hex() const {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
      out[static_cast<std::size_t>(15 - i)] = DIGITS[(high >> (4 * i)) & 0xF];
      out[static_cast<std::size_t>(31 - i)] = DIGITS[(low >> (4 * i)) & 0xF];
    }
    return out;
  }

  // Exactly 32 lower-case hex digits; anything else gives none.
  static std::optional<DatabaseId> parse_hex(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    DatabaseId id;
    for (std::size_t i = 0; i < 32; ++i) {
      const char c = text[i];
      std::uint64_t digit = 0;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint64_t>(c - 'a' + 10);
      else return std::nullopt;
      std::uint64_t& half = i < 16 ? id.high : id.low;
      half = (half << 4) | digit;
    }
    return id;
  }
};

// A file's place in a database's history: the database, and the checkpoint
// generation the file belongs to.
struct HistoryStamp {
  DatabaseId id;
  std::uint64_t generation = 0;

  bool operator==(const HistoryStamp&) const = default;
};

}  // namespace kelvara
