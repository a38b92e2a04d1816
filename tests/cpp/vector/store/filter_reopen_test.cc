// A reopened store answers every filter as the store that wrote it did.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vector/store/store_test_util.h"
#include "vector/store/vector_store.h"

namespace kelvara::vector::store {
namespace {

using namespace test_support;
using F = MetadataFilter;

constexpr std::size_t K = 10;

// A file whose stored index cannot tell 7 from 7.0 (the older byte form) is
// opened with the index rebuilt from the records, which can.
TEST(FilterReopenTest, AnIndexWithoutNumberRepresentationsIsRebuiltAtOpen) {
  TempDir dir;
  {
    VectorStoreOptions options;
    options.dimensions = 2;
    auto opened = VectorStore::open_with_options(dir.db(), options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    VectorStore store = std::move(opened).value();
    ASSERT_TRUE(store.set("int", Vector({1, 0}), Json{{"n", 7}}).ok());
    ASSERT_TRUE(store.set("float", Vector({0, 1}), Json{{"n", 7.0}}).ok());
    // What the older writer stored.
    for (auto& [name, field] : store.metadata_index.fields)
      std::get<metadata::NumericIndex>(field).representations_known = false;
    ASSERT_TRUE(store.flush().ok());
  }
  VectorStore store = open_ok(dir.db());
  EXPECT_TRUE(store.metadata_index.knows_number_representations());
  for (const auto& [value, id] : {std::pair{Json(7), "int"}, std::pair{Json(7.0), "float"}}) {
    const F filter = F::eq("n", value);
    auto bitmap = filter.evaluate_bitmap(store.metadata_index);
    ASSERT_TRUE(bitmap.has_value()) << id;
    EXPECT_EQ(bitmap->cardinality(), 1u);
    EXPECT_TRUE(bitmap->contains(*store.records.slot_of(id)));
    auto found = store.search_with_options(std::vector<float>{1, 1}, K, &filter, std::nullopt, std::nullopt);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().id, id);
  }
}

}  // namespace
}  // namespace kelvara::vector::store
