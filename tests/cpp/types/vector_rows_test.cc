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

// Memory a test lends a table, which counts the calls to let its pages go.
class LentRows : public RowBacking {
 public:
  explicit LentRows(std::vector<float> rows) : rows_(std::move(rows)) {}
  const float* data() const { return rows_.data(); }
  void release_resident() const noexcept override { ++released; }
  mutable int released = 0;

 private:
  std::vector<float> rows_;
};

// Borrowed chunks are read in place, come first and are never written: rows
// appended after them go to a chunk of the table's own, which alone counts
// as allocated; the backing lives as long as the table, moved or truncated.
TEST(VectorRows, BorrowedChunksPrecedeTheTablesOwnAndAreReadInPlace) {
  constexpr std::size_t D = 16;
  VectorRows rows(D);
  const std::size_t per_chunk = rows.rows_per_chunk();
  std::vector<float> lent(2 * per_chunk * D);
  for (std::size_t i = 0; i < lent.size(); ++i) lent[i] = static_cast<float>(i);
  auto backing = std::make_shared<LentRows>(std::move(lent));
  const std::weak_ptr<LentRows> alive = backing;
  const float* base = backing->data();
  rows.append_borrowed_chunks(base, 2, std::move(backing));
  ASSERT_EQ(rows.size(), 2 * per_chunk);
  EXPECT_EQ(rows.borrowed_rows(), 2 * per_chunk);
  EXPECT_EQ(rows.allocated_bytes(), 0u);
  EXPECT_EQ(rows.row(per_chunk + 1).data(), base + (per_chunk + 1) * D);

  const std::vector<float> mine(D, -1.0f);
  EXPECT_EQ(rows.append(mine), 2 * per_chunk);
  EXPECT_EQ(rows.borrowed_rows(), 2 * per_chunk);
  EXPECT_EQ(rows.allocated_bytes(), per_chunk * D * sizeof(float));
  EXPECT_EQ(rows.row(2 * per_chunk).front(), -1.0f);
  rows.release_resident();
  EXPECT_EQ(alive.lock()->released, 1);

  VectorRows moved = std::move(rows);
  moved.truncate(per_chunk + 3);
  EXPECT_EQ(moved.borrowed_rows(), per_chunk + 3);
  EXPECT_EQ(moved.row(per_chunk + 2).back(), static_cast<float>((per_chunk + 3) * D - 1));
  EXPECT_FALSE(alive.expired());
  moved = VectorRows(D);
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace kelvara
