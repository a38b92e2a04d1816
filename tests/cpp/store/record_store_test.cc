#include "store/record_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvara::store {
namespace {

std::vector<float> v4(float x) { return {x, x, x, x}; }

// live_count always equals the id map's size, and the id map points at live
// slots holding that id.
void expect_consistent(const RecordStore& t) {
  EXPECT_EQ(t.live_count(), t.id_to_slot().size());
  for (const auto& [id, slot] : t.id_to_slot()) {
    ASSERT_TRUE(t.is_live(slot)) << id;
    ASSERT_NE(t.get_by_slot(slot), nullptr) << id;
    EXPECT_EQ(t.get_by_slot(slot)->id, id);
  }
}

TEST(RecordStore, UpsertTombstonesAndDeleteOnce) {
  RecordStore t;
  for (float x : {1.0f, 2.0f, 3.0f}) ASSERT_TRUE(t.upsert("a", v4(x), Json{{"x", x}}).ok());
  EXPECT_EQ(t.slots().size(), 3u);
  EXPECT_EQ(t.len(), 1u);
  EXPECT_EQ(t.dimensions(), 4u);
  ASSERT_NE(t.get("a"), nullptr);
  EXPECT_TRUE(std::ranges::equal(t.get("a")->vector, v4(3.0f)));
  EXPECT_TRUE(t.deleted().contains(0) && t.deleted().contains(1));

  auto bad = t.upsert("b", std::vector<float>{1, 2, 3}, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Vector dimension mismatch: expected 4, got 3");
  EXPECT_EQ(t.slots().size(), 3u);

  ASSERT_TRUE(t.upsert("", v4(9), std::nullopt).ok());  // the empty id is an ordinary id
  EXPECT_EQ(t.delete_("a"), std::optional<std::uint32_t>(2));
  EXPECT_EQ(t.delete_("a"), std::nullopt);
  EXPECT_EQ(t.delete_("never"), std::nullopt);
  EXPECT_EQ(t.len(), 1u);
  EXPECT_FALSE(t.is_live(2));
  EXPECT_EQ(t.get_by_slot(2), nullptr);
  EXPECT_TRUE(t.slots()[2].has_value());  // kept until compaction
  EXPECT_EQ(t.export_metadata().size(), 3u);  // tombstoned records' metadata included
  expect_consistent(t);
}

TEST(RecordStore, RefusesSlotsPastTheLimitUnchanged) {
  RecordStore t;
  t.set_slot_limit_for_testing(2);
  ASSERT_TRUE(t.upsert("a", v4(1), std::nullopt).ok());
  ASSERT_TRUE(t.upsert("b", v4(1), std::nullopt).ok());
  auto r = t.upsert("a", v4(2), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(t.slots().size(), 2u);
  EXPECT_EQ(t.slot_of("a"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(t.len(), 2u);
}

TEST(RecordStore, CompactRenumbersLiveRecords) {
  RecordStore t;
  ASSERT_TRUE(t.upsert("a", v4(0), std::nullopt).ok());
  ASSERT_TRUE(t.upsert("b", v4(1), std::nullopt).ok());
  ASSERT_TRUE(t.upsert("c", v4(2), std::nullopt).ok());
  ASSERT_TRUE(t.delete_("b").has_value());
  const SlotRemap want{{0, 0}, {2, 1}};
  RecordStore::Compacted c = t.compacted();
  EXPECT_EQ(c.remap, want);
  // The table compacted from is left as it was.
  EXPECT_EQ(t.slots().size(), 3u);
  EXPECT_EQ(t.slot_of("c"), std::optional<std::uint32_t>(2));
  t = std::move(c.table);
  EXPECT_EQ(t.slots().size(), 2u);
  EXPECT_TRUE(t.deleted().isEmpty());
  EXPECT_EQ(t.slot_of("c"), std::optional<std::uint32_t>(1));
  expect_consistent(t);
}

// The copy runs in parallel over runs of old slots: a table spanning several
// runs and row chunks, with tombstones and empty slots at the runs' edges,
// replaced records and records without metadata, compacts to exactly its
// live records in slot order, and the renumbered id map finds each of them.
TEST(RecordStore, CompactedCopiesEveryRunInSlotOrder) {
  constexpr std::uint32_t D = 64;  // 4,096 rows per chunk
  constexpr std::uint32_t RUN = 16384;
  const auto vec = [](std::uint32_t i) {
    std::vector<float> v(D);
    for (std::uint32_t j = 0; j < D; ++j) v[j] = float(i) + float(j) / 64.0f;
    return v;
  };
  const std::uint32_t n = 2 * RUN + 4100;
  VectorRows rows(D);
  std::vector<std::optional<Record>> slots;
  Bitmap deleted;
  for (std::uint32_t s = 0; s < n; ++s) {
    rows.append(vec(s));
    const std::string id = std::string("r").append(std::to_string(s));
    if (s % 1000 == 5 || s == RUN || s == 2 * RUN - 1) {
      slots.emplace_back(std::nullopt);  // empty, not tombstoned
    } else if (s % 3 == 0) {
      slots.emplace_back(Record(id, std::nullopt));
    } else {
      slots.emplace_back(Record(id, Json{{"s", s}, {"tags", {"a", std::to_string(s)}}}));
    }
    if (s % 7 == 3 || s == RUN - 1 || s == RUN + 1 || s == 2 * RUN) deleted.add(s);
  }
  RecordStore t = RecordStore::from_snapshot(std::move(slots), std::move(rows), deleted);
  // Replaced (the old slot dies) and new records at the end.
  for (const std::uint32_t s : {0u, RUN - 2, RUN + 2, 2 * RUN + 1}) {
    ASSERT_TRUE(t.upsert(std::string("r").append(std::to_string(s)), vec(n + s), Json{{"again", s}}).ok());
  }
  ASSERT_TRUE(t.upsert("plain", vec(7), std::nullopt).ok());
  ASSERT_TRUE(t.delete_("r4").has_value());

  struct Kept {
    std::uint32_t slot;
    std::string id;
    std::optional<Json> metadata;
    std::vector<float> vector;
  };
  std::vector<Kept> want;
  for (std::uint32_t s = 0; s < t.slots().size(); ++s) {
    const Record* r = t.get_by_slot(s);
    if (r != nullptr) want.push_back({s, r->id, r->metadata, std::vector<float>(r->vector.begin(), r->vector.end())});
  }
  ASSERT_GT(t.slots().size(), 2 * RUN);  // three runs

  RecordStore::Compacted c = t.compacted();
  ASSERT_EQ(c.remap.size(), want.size());
  ASSERT_EQ(c.new_slot.size(), t.slots().size());
  std::vector<std::uint32_t> want_new(t.slots().size(), DROPPED_SLOT);
  for (std::uint32_t i = 0; i < want.size(); ++i) {
    want_new[want[i].slot] = i;
    EXPECT_EQ(c.remap[i], (std::pair<std::uint32_t, std::uint32_t>{want[i].slot, i}));
  }
  EXPECT_EQ(c.new_slot, want_new);
  RecordStore& u = c.table;
  EXPECT_EQ(u.len(), want.size());
  EXPECT_EQ(u.slots().size(), want.size());
  EXPECT_EQ(u.vectors().size(), want.size());
  EXPECT_TRUE(u.deleted().isEmpty());
  for (std::uint32_t i = 0; i < want.size(); ++i) {
    const Record* r = u.get_by_slot(i);
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->id, want[i].id);
    EXPECT_EQ(r->metadata, want[i].metadata) << i;
    EXPECT_TRUE(std::ranges::equal(r->vector, want[i].vector)) << i;
    EXPECT_EQ(r->vector.data(), u.vectors().row(i).data());
    EXPECT_EQ(u.slot_of(want[i].id), std::optional<std::uint32_t>(i));
  }
  expect_consistent(u);
  // The table compacted from is left as it was.
  EXPECT_EQ(t.slot_of("plain"), std::optional<std::uint32_t>(n + 4));
  // The renumbered map goes on taking writes.
  ASSERT_TRUE(u.upsert("r1", vec(1), std::nullopt).ok());
  ASSERT_TRUE(u.delete_("plain").has_value());
  EXPECT_EQ(u.slot_of("r1"), std::optional<std::uint32_t>(want.size()));
  EXPECT_EQ(u.get("plain"), nullptr);
  expect_consistent(u);
}

TEST(RecordStore, UpdateMetadataNeedsALiveRecord) {
  RecordStore t;
  ASSERT_TRUE(t.upsert("a", v4(0), std::nullopt).ok());
  ASSERT_TRUE(t.update_metadata(0, Json{{"k", 1}}).ok());
  EXPECT_EQ(*t.get("a")->metadata, (Json{{"k", 1}}));
  ASSERT_TRUE(t.delete_("a").has_value());
  for (std::uint32_t slot : {0u, 5u}) {
    auto r = t.update_metadata(slot, Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Slot " + std::to_string(slot) + " not found");
  }
}

// The empty object stands for no metadata: every way in keeps none for it,
// and any other value as given.
TEST(RecordStore, TheEmptyObjectIsKeptAsNoMetadata) {
  RecordStore t;
  ASSERT_TRUE(t.upsert("e", v4(0), Json::object()).ok());
  ASSERT_TRUE(t.upsert("n", v4(1), Json()).ok());  // JSON null is a value of its own
  ASSERT_TRUE(t.upsert("k", v4(2), Json{{"k", 1}}).ok());
  ASSERT_TRUE(t.upsert("a", v4(3), Json::array()).ok());
  EXPECT_FALSE(t.get("e")->metadata.has_value());
  EXPECT_EQ(t.get("n")->metadata, std::optional<Json>(Json()));
  EXPECT_EQ(t.get("a")->metadata, std::optional<Json>(Json::array()));
  ASSERT_TRUE(t.update_metadata(*t.slot_of("k"), Json::object()).ok());
  EXPECT_FALSE(t.get("k")->metadata.has_value());
  EXPECT_TRUE(t.rewritten_metadata().contains(*t.slot_of("k")));  // a checkpoint writes the change
  EXPECT_EQ(t.export_metadata().size(), 2u);

  VectorRows rows(4);
  rows.append(v4(0));
  std::vector<std::optional<Record>> slots;
  slots.emplace_back(Record("s", Json::object()));
  const RecordStore from = RecordStore::from_snapshot(std::move(slots), std::move(rows), Bitmap());
  EXPECT_FALSE(from.get("s")->metadata.has_value());
}

TEST(RecordStore, FromSnapshotTrustsNothing) {
  VectorRows rows(4);
  for (int i = 0; i < 5; ++i) rows.append(v4(float(i)));
  std::vector<std::optional<Record>> slots;
  slots.emplace_back(Record("a", std::nullopt));            // 0 live
  slots.emplace_back(std::nullopt);                         // 1 empty, not tombstoned
  slots.emplace_back(Record("b", Json::object()));          // 2 tombstoned below, id reused
  slots.emplace_back(Record("c", std::nullopt));            // 3 tombstoned
  slots.emplace_back(Record("a", Json{{"v", 2}}));          // 4 same id as 0, live
  slots.emplace_back(Record("z", std::nullopt));            // 5 has no row: left out
  Bitmap deleted;
  deleted.add(2);
  deleted.add(3);
  deleted.add(99);  // beyond the list
  RecordStore t = RecordStore::from_snapshot(std::move(slots), std::move(rows), deleted);

  EXPECT_EQ(t.len(), 1u);
  EXPECT_EQ(t.dimensions(), 4u);
  EXPECT_EQ(t.slots().size(), 5u);  // one slot per row
  expect_consistent(t);
  EXPECT_EQ(t.slot_of("a"), std::optional<std::uint32_t>(4));
  EXPECT_TRUE(std::ranges::equal(t.get("a")->vector, v4(4)));  // the record views its row
  EXPECT_FALSE(t.is_live(0));
  EXPECT_TRUE(t.is_live(1));  // empty but live
  EXPECT_EQ(t.get_by_slot(1), nullptr);
  EXPECT_EQ(t.get("b"), nullptr);
  EXPECT_EQ(t.get("z"), nullptr);
  EXPECT_FALSE(t.is_live(99));
  // A tombstone past the list must not bury a record appended there later.
  for (int i = 0; i < 95; ++i) ASSERT_TRUE(t.upsert(std::string("n").append(std::to_string(i)), v4(1), std::nullopt).ok());
  EXPECT_EQ(t.slot_of("n94"), std::optional<std::uint32_t>(99));
  EXPECT_NE(t.get("n94"), nullptr);
  expect_consistent(t);
}

// Rows live in fixed chunks: a record's vector stays where it is while the
// table grows past many chunks, and compaction moves rows down in place.
TEST(RecordStore, VectorsStayPutAsTheTableGrowsAndCompact) {
  constexpr std::uint32_t D = 64;  // 4,096 rows per chunk
  RecordStore t;
  const auto vec = [](std::uint32_t i) {
    std::vector<float> v(D);
    for (std::uint32_t j = 0; j < D; ++j) v[j] = float(i * D + j);
    return v;
  };
  ASSERT_TRUE(t.upsert("first", vec(0), std::nullopt).ok());
  const float* first = t.get("first")->vector.data();
  const std::uint32_t n = 3 * 4096 + 7;
  for (std::uint32_t i = 1; i < n; ++i) ASSERT_TRUE(t.upsert(std::string("r").append(std::to_string(i)), vec(i), std::nullopt).ok());
  EXPECT_EQ(t.get("first")->vector.data(), first);
  EXPECT_EQ(t.vectors().size(), n);
  for (std::uint32_t i = 1; i < n; i += 2) ASSERT_TRUE(t.delete_(std::string("r").append(std::to_string(i))).has_value());
  ASSERT_TRUE(t.upsert("first", vec(n), std::nullopt).ok());  // replaced: its old slot dies
  RecordStore::Compacted c = t.compacted();
  const SlotRemap remap = std::move(c.remap);
  t = std::move(c.table);
  EXPECT_EQ(t.vectors().size(), t.len());
  EXPECT_EQ(t.slots().size(), t.len());
  for (const auto& [old_slot, new_slot] : remap) {
    const std::uint32_t i = old_slot == n ? n : old_slot;
    EXPECT_TRUE(std::ranges::equal(t.get_by_slot(new_slot)->vector, vec(i))) << old_slot;
    EXPECT_EQ(t.get_by_slot(new_slot)->vector.data(), t.vectors().row(new_slot).data());
  }
  expect_consistent(t);
}

}  // namespace
}  // namespace kelvara::store
