// Counting and deleting by filter: the metadata index's answer and the
// record-by-record answer select the same records (a record without
// metadata judged as the empty object, as a search judges it), and deleted
// records are not selected again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/vector_store.h"
#include "store/store_inspector.h"

namespace kelvara::store {
namespace {

VectorStore filled() {
  auto built = VectorStoreOptions{}.with_dimensions(2).build();
  EXPECT_TRUE(built.ok());
  VectorStore s = std::move(built).value();
  for (int i = 0; i < 30; ++i) {
    std::string id = std::string("r").append(std::to_string(i));
    if (i % 10 == 9) {
      // Metadata absent, as a recovered record whose metadata was unreadable.
      EXPECT_TRUE(test_hooks(s).put_record(id, std::vector<float>{float(i), 1.0F}, std::nullopt).ok());
      continue;
    }
    Json meta = {{"g", i % 3}, {"name", std::string("n").append(std::to_string(i))}};
    EXPECT_TRUE(s.set(id, Vector({float(i), 1.0F}), meta).ok());
  }
  return s;
}

TEST(FilterOps, IndexAndScanAgreeAndJudgeRecordsWithoutMetadataAsEmpty) {
  VectorStore s = filled();
  // Records 9, 19 and 29 have no metadata; g = i % 3 for the rest.
  struct Case {
    MetadataFilter filter;
    std::size_t expected;
  };
  std::vector<Case> cases = {
      {MetadataFilter::eq("g", 0), 9},                              // index: 0,3,...,27 minus 9
      {MetadataFilter::ne("g", 0), 21},                             // record by record; 9, 19, 29 too
      {MetadataFilter::contains("name", "n1"), 10},                 // n1, n10..n18
      {MetadataFilter::and_({}), 30},                               // matches every record
      {MetadataFilter::gte("g", 1), 18},
      {MetadataFilter::or_({MetadataFilter::eq("g", 5), MetadataFilter::lt("g", 0)}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(s.count_by_filter(c.filter), c.expected);

  auto removed = s.delete_by_filter(MetadataFilter::eq("g", 0));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.value(), 9U);
  EXPECT_EQ(s.count_by_filter(MetadataFilter::eq("g", 0)), 0U);
  auto again = s.delete_by_filter(MetadataFilter::eq("g", 0));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 0U);
  auto rest = s.delete_by_filter(MetadataFilter::and_({}));
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value(), 21U);
  EXPECT_TRUE(s.ids().empty());
}

}  // namespace
}  // namespace kelvara::store
