#include "vector/muvera/storage.h"
#include "vector/muvera/token_tail.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kelvara::vector::muvera {
namespace {

using Bytes = std::vector<std::uint8_t>;

// n tokens of `dim` floats; token t holds base + t*dim + i.
std::vector<std::vector<float>> tokens(std::size_t n, std::size_t dim, float base) {
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t i = 0; i < dim; ++i) out[t][i] = base + static_cast<float>(t * dim + i);
  return out;
}

std::vector<TokenView> views(const std::vector<std::vector<float>>& set) { return {set.begin(), set.end()}; }

std::vector<std::vector<float>> read(const TokenMatrix& m) {
  std::vector<std::vector<float>> out;
  for (std::size_t j = 0; j < m.count; ++j) out.emplace_back(m[j].begin(), m[j].end());
  return out;
}

// Storage of dim 4 holding documents A (3 tokens), B (2), C (1).
struct ThreeDocs {
  std::vector<std::vector<float>> a = tokens(3, 4, 0), b = tokens(2, 4, 100), c = tokens(1, 4, 200);
  MultiVecStorage s{4};
  ThreeDocs() {
    EXPECT_EQ(*s.add(views(a)), 0u);
    EXPECT_EQ(*s.add(views(b)), 1u);
    EXPECT_EQ(*s.add(views(c)), 2u);
  }
};

TEST(MultiVecStorageTest, AddAppendsConsecutiveRangesAndGetReadsThemInPlace) {
  ThreeDocs f;
  EXPECT_EQ(f.s.len(), 3u);
  EXPECT_EQ(f.s.vectors().size(), 24u);
  const std::vector<TokenEntry> entries = {{0, 3}, {3, 2}, {5, 1}};
  EXPECT_EQ(std::vector<TokenEntry>(f.s.offsets().begin(), f.s.offsets().end()), entries);
  EXPECT_EQ(read(*f.s.get(0)), f.a);
  EXPECT_EQ(read(*f.s.get(1)), f.b);
  EXPECT_EQ(f.s.get(1)->floats.data(), f.s.vectors().data() + 12);  // a view, not a copy
  EXPECT_FALSE(f.s.get(3).has_value());
  EXPECT_TRUE(f.s.get_tokens(3).empty());
  // The flat form of add stores the same.
  MultiVecStorage flat(4);
  const std::vector<float> floats = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(*flat.add(TokenMatrix{floats, 4, 2}), 0u);
  EXPECT_EQ(read(flat.get_tokens(0)), (std::vector<std::vector<float>>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
}

TEST(MultiVecStorageTest, AddRefusesMoreThan65535TokensUnchanged) {
  MultiVecStorage s(1);
  const std::vector<float> floats(65536, 1.0f);
  EXPECT_EQ(*s.add(TokenMatrix{std::span(floats).first(65535), 1, 65535}), 0u);
  auto over = s.add(TokenMatrix{floats, 1, 65536});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "Token count overflow (>65K tokens per doc)");
  EXPECT_EQ(s.len(), 1u);
  EXPECT_EQ(s.vectors().size(), 65535u);
}

// Entries stay aligned with record slots: padding fills the slots written
// without tokens, and more entries than slots is refused before any change.
TEST(MultiVecStorageTest, PadToAlignsEntriesWithSlots) {
  ThreeDocs f;
  ASSERT_TRUE(f.s.pad_to(5).ok());
  EXPECT_EQ(f.s.len(), 5u);
  EXPECT_TRUE(f.s.get(4)->empty());
  EXPECT_EQ(*f.s.add(views(f.a)), 5u);
  ASSERT_TRUE(f.s.pad_to(6).ok());  // already aligned: nothing added
  EXPECT_EQ(f.s.len(), 6u);

  auto behind = f.s.pad_to(4);
  ASSERT_FALSE(behind.ok());
  EXPECT_EQ(behind.error().message(), "Multi-vector token entries (6) outnumber the record slots (4)");
  EXPECT_FALSE(f.s.check_slot_count(5).ok());
  EXPECT_TRUE(f.s.check_slot_count(6).ok());
  EXPECT_EQ(f.s.len(), 6u);
  auto overflow = f.s.pad_to(std::size_t{1} << 33);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message(), "Multi-vector slot overflow (>4B docs)");
}

// Compaction renumbers by the record table's map and keeps only the floats
// of mapped entries, densely, in new-slot order.
TEST(MultiVecStorageTest, CompactRenumbersAndRewritesFloatsDensely) {
  {
    ThreeDocs f;
    f.s.compact(std::map<std::uint32_t, std::uint32_t>{{0, 1}, {2, 0}});
    ASSERT_EQ(f.s.len(), 2u);
    EXPECT_EQ(read(f.s.get_tokens(0)), f.c);
    EXPECT_EQ(read(f.s.get_tokens(1)), f.a);
    EXPECT_EQ(f.s.vectors().size(), 16u);  // B's floats are gone
    EXPECT_EQ(f.s.offsets()[0], (TokenEntry{0, 1}));
    EXPECT_EQ(f.s.offsets()[1], (TokenEntry{1, 3}));
  }
  {
    ThreeDocs f;  // an old slot without entry leaves its new slot empty
    f.s.compact(std::map<std::uint32_t, std::uint32_t>{{5, 0}});
    ASSERT_EQ(f.s.len(), 1u);
    EXPECT_EQ(f.s.offsets()[0], (TokenEntry{0, 0}));
    EXPECT_TRUE(f.s.vectors().empty());
  }
  {
    ThreeDocs f;
    f.s.compact(std::map<std::uint32_t, std::uint32_t>{});
    EXPECT_EQ(f.s.len(), 0u);
    EXPECT_TRUE(f.s.vectors().empty());
    EXPECT_EQ(f.s.dim(), 4u);
  }
  {
    // A document replaced ten times: after compaction only its last tokens
    // remain, so the flushed blob is no larger than a fresh store's.
    MultiVecStorage s(8);
    for (int version = 0; version < 10; ++version)
      ASSERT_TRUE(s.add(views(tokens(100, 8, static_cast<float>(version)))).ok());
    s.compact(std::map<std::uint32_t, std::uint32_t>{{9, 0}});
    MultiVecStorage fresh(8);
    ASSERT_TRUE(fresh.add(views(tokens(100, 8, 9))).ok());
    EXPECT_EQ(s, fresh);
  }
}

TEST(MultiVecStorageTest, BlobsAreLittleEndianAndRoundTrip) {
  MultiVecStorage s(2);
  ASSERT_TRUE(s.pad_to(258).ok());
  const std::vector<float> floats(258 * 2 + 14, 0.0f);
  // Entry 258 starts at token 258 once 258 tokens precede it.
  MultiVecStorage t(2);
  ASSERT_TRUE(t.add(TokenMatrix{std::span(floats).first(516), 2, 258}).ok());
  std::vector<float> seven(14);
  for (std::size_t i = 0; i < seven.size(); ++i) seven[i] = static_cast<float>(i) - 3.5f;
  seven[0] = 1.0f;
  ASSERT_TRUE(t.add(TokenMatrix{seven, 2, 7}).ok());
  const Bytes offsets = t.offsets_to_bytes();
  ASSERT_EQ(offsets.size(), 12u);
  EXPECT_EQ(Bytes(offsets.begin() + 6, offsets.end()), (Bytes{0x02, 0x01, 0x00, 0x00, 0x07, 0x00}));
  const Bytes vectors = t.vectors_to_bytes();
  ASSERT_EQ(vectors.size(), (516u + 14u) * 4u);
  EXPECT_EQ(Bytes(vectors.begin() + 516 * 4, vectors.begin() + 517 * 4), (Bytes{0x00, 0x00, 0x80, 0x3F}));  // 1.0f

  auto back = MultiVecStorage::from_bytes(vectors, offsets, 2);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, t);
  auto empty = MultiVecStorage::from_bytes({}, {}, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->len(), 0u);
}

// Damaged blobs are refused with a message: misaligned lengths, floats that
// do not divide into tokens, and (so rerank never reads another document's
// tokens or beyond the list) entries reaching past the stored tokens.
TEST(MultiVecStorageTest, FromBytesRefusesDamagedBlobs) {
  auto entry = [](std::uint32_t first, std::uint16_t count) {
    return Bytes{static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(first >> 8),
                 static_cast<std::uint8_t>(first >> 16), static_cast<std::uint8_t>(first >> 24),
                 static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
  };
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes six_floats(24, 0);
  struct Case {
    Bytes vectors, offsets;
    std::size_t dim;
    std::string message;
  };
  const Case cases[] = {
      {Bytes(7, 0), Bytes(5, 0), 1, "Vector bytes not aligned to f32"},
      {six_floats, Bytes(5, 0), 3, "Offset bytes not aligned to (u32, u16)"},
      {Bytes(32, 0), {}, 3, "Vector count 8 not divisible by dimension 3"},
      {six_floats, {}, 0, "Vector count 6 not divisible by dimension 0"},
      {six_floats, join(entry(0, 1), entry(2, 2)), 2,
       "Multi-vector offset entry 1 (first token 2, 2 tokens) reaches beyond the 3 stored tokens"},
      {six_floats, entry(0xFFFFFFFF, 0xFFFF), 2,
       "Multi-vector offset entry 0 (first token 4294967295, 65535 tokens) reaches beyond the 3 stored tokens"},
      {{}, entry(0, 1), 4, "Multi-vector offset entry 0 (first token 0, 1 tokens) reaches beyond the 0 stored tokens"},
  };
  for (const Case& c : cases) {
    auto s = MultiVecStorage::from_bytes(c.vectors, c.offsets, c.dim);
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
  }
  // Entries that end exactly at the last token, and empty entries anywhere,
  // are sound.
  auto ok = MultiVecStorage::from_bytes(six_floats, join(entry(1, 2), entry(77, 0)), 2);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->get_tokens(0).count, 2u);
  EXPECT_TRUE(ok->get_tokens(1).empty());
}

// Damaged blobs either fail to load or load into a storage whose every
// entry reads inside its floats (the sanitizer build checks the reads).
TEST(MultiVecStorageTest, MutatedBlobsNeverLoadIntoUnsafeStorage) {
  ThreeDocs f;
  const Bytes vectors = f.s.vectors_to_bytes();
  const Bytes offsets = f.s.offsets_to_bytes();
  std::uint64_t state = 99;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>(state >> 33);
  };
  std::size_t loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes v = vectors, o = offsets;
    for (int flips = 1 + static_cast<int>(next() % 3); flips > 0; --flips) {
      Bytes& target = next() % 2 ? v : o;
      if (!target.empty()) target[next() % target.size()] = static_cast<std::uint8_t>(next());
    }
    if (next() % 4 == 0) v.resize(next() % (v.size() + 1));
    if (next() % 4 == 0) o.resize(next() % (o.size() + 1));
    auto s = MultiVecStorage::from_bytes(v, o, 4);
    if (!s.ok()) continue;
    ++loaded;
    for (std::uint32_t i = 0; i < s->len(); ++i) {
      const TokenMatrix m = s->get_tokens(i);
      ASSERT_EQ(m.floats.size(), m.count * 4);
      for (std::size_t j = 0; j < m.count; ++j) (void)m[j][3];
    }
  }
  EXPECT_GT(loaded, 0u);
}

TEST(TokenTailTest, EncodesDimCountAndFloatsAndRoundTrips) {
  const std::vector<float> floats = {1.0f, -2.0f, 0.5f, 3.0f, 0.0f, -0.0f};
  Bytes tail = {0xAA};  // appended after what the entry already holds
  append_token_tail(tail, TokenMatrix{floats, 2, 3});
  ASSERT_EQ(tail.size(), 1u + 8u + 24u);
  EXPECT_EQ(Bytes(tail.begin() + 1, tail.begin() + 13), (Bytes{2, 0, 0, 0, 3, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F}));
  auto back = decode_token_tail(std::span(tail).subspan(1), 2);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->count, 3u);
  EXPECT_EQ(back->dim, 2u);
  EXPECT_EQ(back->floats, floats);
}

// A torn or damaged tail is refused before anything is allocated.
TEST(TokenTailTest, RefusesDamagedTails) {
  auto header = [](std::uint32_t dim, std::uint32_t count) {
    Bytes b(8);
    for (int i = 0; i < 4; ++i) {
      b[i] = static_cast<std::uint8_t>(dim >> (8 * i));
      b[4 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
    return b;
  };
  auto with_floats = [](Bytes b, std::size_t n) {
    b.resize(b.size() + 4 * n);
    return b;
  };
  struct Case {
    Bytes tail;
    std::string message;
  };
  const Case cases[] = {
      {Bytes(7, 0), "Token tail too short: 7 bytes"},
      {with_floats(header(3, 1), 3), "Token tail dimension 3 does not match token dimension 2"},
      {header(2, 0), "Token tail count 0 out of range"},
      {with_floats(header(2, 65536), 2 * 65536), "Token tail count 65536 out of range"},
      {with_floats(header(2, 2), 3), "Token tail length 20 does not match 2 tokens of dimension 2"},
      {with_floats(header(2, 65535), 1), "Token tail length 12 does not match 65535 tokens of dimension 2"},
  };
  for (const Case& c : cases) {
    auto r = decode_token_tail(c.tail, 2);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kelvara::vector::muvera
