/*
 * Exercises a RecordStore through upserts, deletes, compaction, metadata updates and loading from
 * a snapshot, checking its slot bookkeeping along the way. Every accepted upsert appends a slot
 * and tombstones the one the id held before, so slot numbers stay fixed until compaction renumbers
 * the live ones. A shared check ties the id map, the live count and the slots together after the
 * larger changes.
 */
#include "vector/store/record_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara::vector::store {
namespace {

std::vector<float> v4(float x) { return {x, x, x, x}; }

// live_count always equals the id map's size, and the id map points at live
// slots holding that id.
void expect_consistent(const RecordStore& t) {
  EXPECT_EQ(t.live_count(), t.id_to_slot().size());
  for (const auto& [id, slot] : t.id_to_slot()) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(t.is_live(slot)) << id;
    ASSERT_NE(t.get_by_slot(slot), nullptr) << id;
    EXPECT_EQ(t.get_by_slot(slot)->id, id);
  }
}

TEST(RecordStore, UpsertTombstonesAndDeleteOnce) {
  RecordStore t;
  // The same id takes a new slot each time: 1.0 lands in slot 0, 2.0 in slot 1 and 3.0 in slot 2,
  // which leaves 0 and 1 tombstoned.
  for (float x : {1.0f, 2.0f, 3.0f}) ASSERT_TRUE(t.upsert("a", v4(x), Json{{"x", x}}).ok());
  EXPECT_EQ(t.slots().size(), 3u);
  EXPECT_EQ(t.len(), 1u);
  EXPECT_EQ(t.dimensions(), 4u);
  ASSERT_NE(t.get("a"), nullptr);
  EXPECT_EQ(t.get("a")->vector, v4(3.0f));
  EXPECT_TRUE(t.deleted().contains(0) && t.deleted().contains(1));

  // The first record fixed the dimension at 4, so three floats are refused before a slot is
  // appended.
  auto bad = t.upsert("b", {1, 2, 3}, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Vector dimension mismatch: expected 4, got 3");
  EXPECT_EQ(t.slots().size(), 3u);

  ASSERT_TRUE(t.upsert("", v4(9), std::nullopt).ok());  // the empty id is an ordinary id
  // A delete returns the slot it tombstoned; a repeat or an unknown id gives nullopt.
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
  // Replacing a record needs a fresh slot too, so a full store refuses even an id it holds. The
  // refusal must come before the old slot is tombstoned, or "a" would be lost.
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
  // Pairs of old and new slot: dropping slot 1 moves "c" from 2 to 1.
  const SlotRemap want{{0, 0}, {2, 1}};
  EXPECT_EQ(t.compact(), want);
  EXPECT_EQ(t.slots().size(), 2u);
  EXPECT_TRUE(t.deleted().isEmpty());
  EXPECT_EQ(t.slot_of("c"), std::optional<std::uint32_t>(1));
  expect_consistent(t);
}

TEST(RecordStore, UpdateMetadataNeedsALiveRecord) {
  RecordStore t;
  ASSERT_TRUE(t.upsert("a", v4(0), std::nullopt).ok());
  ASSERT_TRUE(t.update_metadata(0, Json{{"k", 1}}).ok());
  EXPECT_EQ(*t.get("a")->metadata, (Json{{"k", 1}}));
  ASSERT_TRUE(t.delete_("a").has_value());
  // Slot 0 still exists but is tombstoned, slot 5 was never used; both give the same error.
  for (std::uint32_t slot : {0u, 5u}) {
    auto r = t.update_metadata(slot, Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Slot " + std::to_string(slot) + " not found");
  }
}

TEST(RecordStore, FromSnapshotTrustsNothing) {
  std::vector<std::optional<Record>> slots;
  slots.emplace_back(Record("a", v4(0), std::nullopt));           // 0 live
  slots.emplace_back(std::nullopt);                               // 1 empty, not tombstoned
  slots.emplace_back(Record("b", {1, 2, 3}, Json::object()));     // 2 wrong length
  slots.emplace_back(Record("c", v4(3), std::nullopt));           // 3 tombstoned
  slots.emplace_back(Record("a", v4(4), Json{{"v", 2}}));         // 4 same id as 0, live
  Bitmap deleted;
  deleted.add(3);
  deleted.add(99);  // beyond the list
  RecordStore t = RecordStore::from_snapshot(std::move(slots), deleted, 4);

  // Only slot 4 counts: 0 gives way to the later "a", 1 is empty, 2 has the wrong length and 3 is
  // tombstoned.
  EXPECT_EQ(t.len(), 1u);
  expect_consistent(t);
  EXPECT_EQ(t.slot_of("a"), std::optional<std::uint32_t>(4));
  EXPECT_FALSE(t.is_live(0));
  // Being live does not promise a record, so callers must still check get_by_slot for null.
  EXPECT_TRUE(t.is_live(1));  // empty but live
  EXPECT_EQ(t.get_by_slot(1), nullptr);
  EXPECT_EQ(t.get("b"), nullptr);
  EXPECT_FALSE(t.slots()[2].has_value());  // no short vector reaches a reader
  EXPECT_FALSE(t.is_live(99));
  // A tombstone past the list must not bury a record appended there later.
  for (int i = 0; i < 95; ++i) ASSERT_TRUE(t.upsert(std::string("n").append(std::to_string(i)), v4(1), std::nullopt).ok());
  // Five loaded slots plus 95 upserts put the last record in slot 99, the very number of the stray
  // tombstone.
  EXPECT_EQ(t.slot_of("n94"), std::optional<std::uint32_t>(99));
  EXPECT_NE(t.get("n94"), nullptr);
  expect_consistent(t);

  // Dimension 0: the first record fixes it and other lengths are left out.
  std::vector<std::optional<Record>> more;
  more.emplace_back(Record("x", {1, 2}, std::nullopt));
  more.emplace_back(Record("y", {1, 2, 3}, std::nullopt));
  RecordStore u = RecordStore::from_snapshot(std::move(more), Bitmap(), 0);
  EXPECT_EQ(u.dimensions(), 2u);
  EXPECT_EQ(u.len(), 1u);
  expect_consistent(u);
}

}  // namespace
}  // namespace kelvara::vector::store
