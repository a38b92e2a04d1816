#include "types/vector_rows.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace kelvara {
namespace {

// Rows of every chunk start on a cache line when a row is a whole number of
// lines, keep their values across chunks (the later ones on huge-page
// advised memory), and survive truncation and regrowth; a table of empty
// rows needs no memory at all.
TEST(VectorRows, RowsKeepValuesAndLineAlignmentAcrossChunks) {
  for (const std::size_t d : {std::size_t{16}, std::size_t{384}, std::size_t{3}}) {
    SCOPED_TRACE(d);
    VectorRows rows(d);
    const std::size_t n = 2 * rows.rows_per_chunk() + 7;
    std::vector<float> row(d);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < d; ++j) row[j] = static_cast<float>(i * d + j);
      ASSERT_EQ(rows.append(row), i);
    }
    ASSERT_EQ(rows.size(), n);
    for (std::size_t i = 0; i < n; i += rows.rows_per_chunk() / 2 + 1) {
      const auto r = rows.row(i);
      if (d * sizeof(float) % 64 == 0) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.data()) % 64, 0u);
      }
      EXPECT_EQ(r.front(), static_cast<float>(i * d));
      EXPECT_EQ(r.back(), static_cast<float>(i * d + d - 1));
    }
    rows.truncate(rows.rows_per_chunk() + 1);
    const std::size_t again = rows.append_zeros();
    EXPECT_EQ(again, rows.rows_per_chunk() + 1);
    EXPECT_EQ(rows.row(again).back(), 0.0f);
    EXPECT_EQ(rows.row(rows.rows_per_chunk()).front(), static_cast<float>(rows.rows_per_chunk() * d));
  }
  VectorRows empty(0);
  for (int i = 0; i < 3; ++i) empty.append_zeros();
  EXPECT_EQ(empty.size(), 3u);
  EXPECT_TRUE(empty.row(2).empty());
}

// Memory a test lends a table: rows it counts copies of, and can refuse to
// copy (the table then reads the row in place).
class LentRows : public RowBacking {
 public:
  explicit LentRows(std::vector<float> rows, bool copies) : rows_(std::move(rows)), copies_(copies) {}
  const float* data() const { return rows_.data(); }
  bool copy_out(const void* at, std::size_t bytes, void* out) const override {
    if (!copies_) return false;
    std::memcpy(out, at, bytes);
    ++copied;
    return true;
  }
  mutable int copied = 0;

 private:
  std::vector<float> rows_;
  bool copies_;
};

// Borrowed chunks read in place, come first and are never written: rows
// appended after them go to a chunk of the table's own, which alone counts
// as allocated; read_row copies a borrowed row out through its backing
// where the backing can, and reads every other row in place.
TEST(VectorRows, BorrowedChunksPrecedeTheTablesOwnAndAreReadOrCopiedOut) {
  constexpr std::size_t D = 16;
  for (const bool copies : {true, false}) {
    SCOPED_TRACE(copies);
    VectorRows rows(D);
    const std::size_t per_chunk = rows.rows_per_chunk();
    std::vector<float> lent(2 * per_chunk * D);
    for (std::size_t i = 0; i < lent.size(); ++i) lent[i] = static_cast<float>(i);
    auto backing = std::make_shared<LentRows>(std::move(lent), copies);
    const LentRows* b = backing.get();
    rows.append_borrowed_chunks(b->data(), 2, backing);
    ASSERT_EQ(rows.size(), 2 * per_chunk);
    EXPECT_EQ(rows.borrowed_rows(), 2 * per_chunk);
    EXPECT_EQ(rows.allocated_bytes(), 0u);
    EXPECT_EQ(rows.row(per_chunk + 1).data(), b->data() + (per_chunk + 1) * D);

    std::vector<float> mine(D, -1.0f);
    EXPECT_EQ(rows.append(mine), 2 * per_chunk);
    EXPECT_EQ(rows.borrowed_rows(), 2 * per_chunk);
    EXPECT_EQ(rows.allocated_bytes(), per_chunk * D * sizeof(float));

    float scratch[D];
    const float* borrowed = rows.read_row(per_chunk + 1, scratch);
    EXPECT_EQ(borrowed == scratch, copies);
    EXPECT_EQ(borrowed[D - 1], static_cast<float>((per_chunk + 2) * D - 1));
    EXPECT_EQ(b->copied, copies ? 1 : 0);
    EXPECT_EQ(rows.read_row(2 * per_chunk, scratch), rows.row(2 * per_chunk).data());

    VectorRows moved = std::move(rows);
    moved.truncate(per_chunk);
    EXPECT_EQ(moved.borrowed_rows(), per_chunk);
    EXPECT_EQ(moved.read_row(3, scratch)[0], static_cast<float>(3 * D));
  }
}

}  // namespace
}  // namespace kelvara
