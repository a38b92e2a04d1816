// A structural check of the Roaring portable serialisation before CRoaring
// decodes it: the library's own reader bounds its reads but trusts the
// containers' contents (an unsorted array or a run past 65535 would break
// later operations), so nothing reaches it that this check has not passed.
#include "types/bitmap.h"

#include <roaring/roaring.h>

#include <bit>
#include <cstring>
#include <string>

namespace kelvara {

namespace {

constexpr std::uint32_t SERIAL_COOKIE_NO_RUNCONTAINER = 12346;
constexpr std::uint32_t SERIAL_COOKIE = 12347;
constexpr std::uint32_t NO_OFFSET_THRESHOLD = 4;
constexpr std::uint32_t MAX_ARRAY_CARDINALITY = 4096;
constexpr std::size_t BITSET_BYTES = 8192;

// Bounds-checked little-endian cursor. A failed read leaves pos_ where it was, and pos_ never
// exceeds the input size.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool take(std::size_t n, const std::uint8_t** out) {
    // Subtracting cannot wrap because pos_ <= size, whereas pos_ + n could for a huge n.
    if (b_.size() - pos_ < n) return false;
    *out = b_.data() + pos_;
    pos_ += n;
    return true;
  }
  bool u16(std::uint32_t* v) {
    const std::uint8_t* p;
    if (!take(2, &p)) return false;
    *v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
    return true;
  }
  bool u32(std::uint32_t* v) {
    const std::uint8_t* p;
    if (!take(4, &p)) return false;
    *v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

Error bad(std::string_view what) { return Error(ErrorKind::Corruption, "Invalid Roaring bitmap: " + std::string(what)); }

std::uint32_t le16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

// Checks the serialisation in `bytes`; gives the number of bytes it uses.
StoreResult<std::size_t> check_portable(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  std::uint32_t cookie;
  if (!r.u32(&cookie)) return Err(bad("truncated header"));
  std::uint32_t size = 0;
  const std::uint8_t* run_flags = nullptr;
  // With run containers the low 16 bits are the cookie and the high 16 the container count minus
  // one: 0x0002303B means three containers.
  const bool has_runs = (cookie & 0xFFFF) == SERIAL_COOKIE;
  if (has_runs) {
    size = (cookie >> 16) + 1;
    // One flag bit for each container, rounded up to whole bytes: 9 containers take 2.
    if (!r.take((size + 7) / 8, &run_flags)) return Err(bad("truncated run flags"));
  } else if (cookie == SERIAL_COOKIE_NO_RUNCONTAINER) {
    if (!r.u32(&size)) return Err(bad("truncated header"));
    // Keys are 16 bits wide and distinct, so no more than 65536 containers can exist.
    if (size > 65536) return Err(bad("too many containers"));
  } else {
    return Err(bad("unknown cookie"));
  }
  const std::uint8_t* descriptive;
  if (!r.take(std::size_t{size} * 4, &descriptive)) return Err(bad("truncated container headers"));
  // The offset table is left out only when there are run containers and fewer than 4 containers.
  // The walk below takes containers one after another, so it merely steps over the table.
  if (!has_runs || size >= NO_OFFSET_THRESHOLD) {
    const std::uint8_t* offsets;
    if (!r.take(std::size_t{size} * 4, &offsets)) return Err(bad("truncated offsets"));
  }
  // Starting at -1 lets the first container have key 0.
  std::int64_t last_key = -1;
  for (std::uint32_t i = 0; i < size; ++i) {
    const std::uint32_t key = le16(descriptive + 4 * i);
    // Stored minus one, so the range is 1 to 65536 and an empty container cannot be expressed.
    const std::uint32_t cardinality = le16(descriptive + 4 * i + 2) + 1;
    if (static_cast<std::int64_t>(key) <= last_key) return Err(bad("container keys not ascending"));
    last_key = key;
    // Container 10 has its flag in byte 1, bit 2.
    const bool is_run = has_runs && (run_flags[i / 8] >> (i % 8) & 1) != 0;
    if (is_run) {
      std::uint32_t n_runs;
      if (!r.u16(&n_runs)) return Err(bad("truncated run container"));
      if (n_runs == 0) return Err(bad("empty run container"));
      const std::uint8_t* runs;
      if (!r.take(std::size_t{n_runs} * 4, &runs)) return Err(bad("truncated run container"));
      std::uint32_t next_free = 0;  // smallest value a later run may start at
      std::uint32_t total = 0;
      for (std::uint32_t j = 0; j < n_runs; ++j) {
        const std::uint32_t start = le16(runs + 4 * j);
        // The second field is the run length minus one: start 10 with 4 covers 10 to 14, five
        // values. The sum is at most 131070, so it cannot wrap before the range test.
        const std::uint32_t end = start + le16(runs + 4 * j + 2);  // inclusive
        // After a run 0 to 5, next_free is 6: a run starting at 6 is accepted though it touches,
        // one starting at 5 is refused.
        if (j > 0 && start < next_free) return Err(bad("runs overlap or not sorted"));
        if (end > 0xFFFF) return Err(bad("run past the container"));
        next_free = end + 1;
        total += end - start + 1;
      }
      if (total != cardinality) return Err(bad("run container cardinality mismatch"));
    } else if (cardinality > MAX_ARRAY_CARDINALITY) {
      const std::uint8_t* words;
      if (!r.take(BITSET_BYTES, &words)) return Err(bad("truncated bitset container"));
      std::uint32_t count = 0;
      for (std::size_t w = 0; w < BITSET_BYTES; w += 8) {
        std::uint64_t word;
        // The copy avoids an unaligned read, since containers may start at any address.
        std::memcpy(&word, words + w, 8);
        count += static_cast<std::uint32_t>(std::popcount(word));
      }
      if (count != cardinality) return Err(bad("bitset container cardinality mismatch"));
    } else {
      const std::uint8_t* values;
      if (!r.take(std::size_t{cardinality} * 2, &values)) return Err(bad("truncated array container"));
      // Strict order also rules out duplicates, so the array really holds as many distinct values
      // as the header declares. A single value needs no comparison.
      for (std::uint32_t j = 1; j < cardinality; ++j) {
        if (le16(values + 2 * j) <= le16(values + 2 * (j - 1))) return Err(bad("array container not sorted"));
      }
    }
  }
  return r.pos();
}

}  // namespace

StoreResult<Bitmap> read_portable_bitmap(std::span<const std::uint8_t> bytes) {
  auto used = check_portable(bytes);
  if (!used) return Err(std::move(used).error());
  const char* data = reinterpret_cast<const char*>(bytes.data());
  // The library must agree on the extent it is about to read.
  if (roaring_bitmap_portable_deserialize_size(data, bytes.size()) != *used) {
    return Err(bad("inconsistent serialisation"));
  }
  try {
    // Passing *used rather than bytes.size() keeps the library away from trailing bytes. Its
    // exceptions become the same Corruption error as a failed check.
    return Bitmap::readSafe(data, *used);
  } catch (const std::exception& e) {
    return Err(bad(e.what()));
  }
}

std::vector<std::uint8_t> write_portable_bitmap(const Bitmap& bitmap) {
  // The flag true selects the portable format. Sizing and writing must use the same one, or the
  // buffer would not match what is written.
  std::vector<std::uint8_t> out(bitmap.getSizeInBytes(true));
  bitmap.write(reinterpret_cast<char*>(out.data()), true);
  return out;
}

}  // namespace kelvara
