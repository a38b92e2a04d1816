#include "types/vector_rows.h"

#include <cstdint>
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

}  // namespace
}  // namespace kelvara
