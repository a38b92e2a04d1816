/*
 * Checks the store that keeps each node's level-0 links, vector, slot and level in one fixed-size
 * record and the lists of higher levels in a separate table. The tests create a storage, allocate
 * nodes, write through the setters and read back, since records can be written only for ids
 * already allocated. Refused layouts and wrong vector lengths come back as errors, while bad ids,
 * overlong lists and writes to a read-only view abort with a text that is compared. Later tests
 * cover storages that borrow their vectors from a VectorRows table.
 */
#include "vector/hnsw/node_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "types/vector_rows.h"
#include "vector/hnsw/test_util.h"

namespace kelvara::vector::hnsw {
namespace {

using testing::abort_text;

// A fatal assertion is not allowed in a function that returns a value, so a failed create still
// runs on to value(). Callers must pass a layout that create accepts.
NodeStorage make(std::size_t d, std::size_t m, bool sq8 = false) {
  auto s = NodeStorage::create(d, m, 8, sq8);
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

TEST(NodeStorageTest, RecordLayout) {
  struct Case {
    std::size_t d, m;
    bool sq8;
    std::size_t vector_offset, metadata_offset, node_size;
  };
  const Case cases[] = {
      {128, 16, false, 132, 644, 652},
      {128, 16, true, 132, 260, 268},
      {1, 1, false, 12, 16, 24},    // 16 + 5 = 21 -> 24
      {0, 1, false, 12, 12, 20},
      {13, 1, false, 12, 64, 72},   // 64 + 5 = 69 -> 72
      {10, 1, false, 12, 52, 60},   // 52 + 5 = 57 -> 60
      {12, 1, false, 12, 60, 68},   // 60 + 5 = 65 -> 68
  };
  // The offsets add up in record order: 4 bytes, 2 * M ids of 4 bytes, the vector, 5 bytes of
  // metadata, then rounding up to a multiple of 4. For d 128 and M 16 the vector starts at 4 + 32
  // * 4 = 132. Floats end at 132 + 512 = 644, one-byte SQ8 codes at 132 + 128 = 260, and 260 + 5 =
  // 265 becomes 268.
  for (const Case& c : cases) {
    const NodeStorage s = make(c.d, c.m, c.sq8);
    EXPECT_EQ(s.neighbors_offset(), 4u);
    EXPECT_EQ(s.vector_offset(), c.vector_offset) << c.d;
    EXPECT_EQ(s.metadata_offset(), c.metadata_offset) << c.d;
    EXPECT_EQ(s.node_size(), c.node_size) << c.d;
    EXPECT_EQ(s.node_size() % 4, 0u);
    EXPECT_EQ(s.max_neighbors(), 2 * c.m);
    EXPECT_EQ(s.max_neighbors_upper(), c.m);
    EXPECT_TRUE(s.is_empty());
    EXPECT_EQ(s.capacity(), 0u);
  }
}

TEST(NodeStorageTest, CreateRefusesUnrepresentableLayouts) {
  // Level 0 holds 2 * M ids and the stored count has 16 bits: 2 * 32767 = 65534 fits, 2 * 32768 =
  // 65536 does not.
  EXPECT_EQ(NodeStorage::create(4, 32768, 8, false).error(), "M must be at most 32767");
  EXPECT_TRUE(NodeStorage::create(4, 32767, 8, false).ok());
  // Both sizes would wrap in 64 bits and look small: 2^62 floats of 4 bytes come to 0, and (2^64 -
  // 4) * 4 plus the vector offset 132 comes to 116.
  EXPECT_EQ(NodeStorage::create(std::size_t{1} << 62, 16, 8, false).error(), "Node record size overflow");
  EXPECT_EQ(NodeStorage::create(~std::size_t{0} - 3, 16, 8, false).error(), "Node record size overflow");
  EXPECT_EQ(NodeStorage::create(0, 16, 8, true).error(), "SQ8 quantization needs at least one dimension");
  EXPECT_EQ(NodeStorage::create(65536, 16, 8, true).error(), "SQ8 quantization supports at most 65,535 dimensions");
}

TEST(NodeStorageTest, GrowthKeepsRecords) {
  NodeStorage s = make(4, 2);
  EXPECT_EQ(s.allocate_node(), 0u);
  EXPECT_EQ(s.capacity(), 64u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.record_bytes().data()) % 64, 0u);
  for (NodeId i = 1; i < 64; ++i) EXPECT_EQ(s.allocate_node(), i);
  for (NodeId i = 0; i < 64; ++i) {
    const float v[4] = {float(i), 1, 2, 3};
    ASSERT_TRUE(s.set_vector(i, v).ok());
    s.set_slot(i, 1000 + i);
    s.set_level(i, static_cast<std::uint8_t>(i % 3));
    // Node 63 is given id 64 before that node exists: set_neighbors limits how many ids there are,
    // not their values.
    const NodeId ids[2] = {i, i + 1};
    s.set_neighbors(i, ids);
  }
  EXPECT_EQ(s.capacity(), 64u);
  EXPECT_EQ(s.allocate_node(), 64u);
  EXPECT_EQ(s.capacity(), 128u);
  for (NodeId i = 0; i < 64; ++i) {
    EXPECT_EQ(s.vector(i)[0], float(i));
    EXPECT_EQ(s.slot(i), 1000 + i);
    EXPECT_EQ(s.level(i), i % 3);
    ASSERT_EQ(s.neighbors(i).size(), 2u);
    EXPECT_EQ(s.neighbors(i)[1], i + 1);
  }
  for (NodeId i = 65; i < 129; ++i) s.allocate_node();
  EXPECT_EQ(s.capacity(), 256u);
  EXPECT_EQ(s.len(), 129u);
}

TEST(NodeStorageTest, FreshRecordIsZero) {
  NodeStorage s = make(3, 4);
  s.allocate_node();
  const NodeId n = s.allocate_node();
  EXPECT_EQ(s.neighbor_count(n), 0u);
  EXPECT_TRUE(s.neighbors(n).empty());
  EXPECT_EQ(s.slot(n), 0u);
  EXPECT_EQ(s.level(n), 0u);
  for (const float x : s.vector(n)) EXPECT_EQ(x, 0.0f);
  EXPECT_TRUE(s.neighbors_at_level(n, 1).empty());
}

TEST(NodeStorageTest, NeighborListsAtEveryLevel) {
  NodeStorage s = make(2, 5);  // level-0 capacity 10
  for (int i = 0; i < 12; ++i) s.allocate_node();
  const std::vector<NodeId> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  s.set_neighbors(0, ten);
  const std::vector<NodeId> five = {11, 10, 9, 8, 7};
  s.set_neighbors(0, five);
  const auto list = s.neighbors(0);
  EXPECT_EQ(std::vector<NodeId>(list.begin(), list.end()), five);
  // The ids after the count stay in the record.
  const std::byte* rec = s.record_bytes().data();
  // Node 0's ids start at byte 4, so i = 5 reads byte 24 and finds 6, left over from the longer
  // list. Readers must therefore stop at the count and not at the first odd-looking id.
  for (std::size_t i = 5; i < 10; ++i) {
    NodeId id;
    std::memcpy(&id, rec + 4 + 4 * i, 4);
    EXPECT_EQ(id, ten[i]);
  }

  // Writing level 3 of a node without upper lists also creates levels 1 and 2 as empty lists, so a
  // node's levels have no gaps.
  s.set_neighbors_at_level(3, 3, {4, 5});
  EXPECT_TRUE(s.neighbors_at_level(3, 1).empty());
  EXPECT_TRUE(s.neighbors_at_level(3, 2).empty());
  EXPECT_EQ(s.neighbors_at_level(3, 3).size(), 2u);
  EXPECT_TRUE(s.neighbors_at_level(3, 4).empty());
  EXPECT_EQ(s.upper_levels(3), 3u);
  s.allocate_upper_levels(3, 1);  // never shortens
  EXPECT_EQ(s.upper_levels(3), 3u);
  s.allocate_upper_levels(3, 5);
  EXPECT_EQ(s.upper_levels(3), 5u);
  // Upper lists hold up to M ids, as the byte form requires.
  s.set_neighbors_at_level(3, 1, std::vector<NodeId>(5, 1));
  EXPECT_EQ(s.neighbors_at_level_cow(3, 1).size(), 5u);
  EXPECT_EQ(testing::abort_text([&] { s.set_neighbors_at_level(3, 1, std::vector<NodeId>(6, 1)); }),
            "Too many neighbors at level 1: 6 > 5");
  EXPECT_EQ(s.neighbors_at_level(3, 1).size(), 5u);
  EXPECT_EQ(testing::abort_text([&] { s.set_neighbors_at_level(12, 1, {1}); }),
            "Node ID 12 out of bounds (len=12)");
  EXPECT_EQ(s.upper_entries(), 1u);
  s.set_neighbors_at_level(4, 0, {1});
  EXPECT_EQ(s.neighbors_at_level(4, 0).size(), 1u);
}

// A node's lists stay as they were when it gains levels, whether its area
// grows in place (it ends the table) or moves (another node's follows it),
// and in a clone and a copy of its links.
TEST(NodeStorageTest, UpperListsSurviveGrowthCloneAndCopy) {
  NodeStorage s = make(2, 4);
  for (int i = 0; i < 6; ++i) s.allocate_node();
  s.set_neighbors_at_level(1, 1, {2, 3});
  s.set_neighbors_at_level(1, 2, {4});  // grows in place
  s.set_neighbors_at_level(2, 1, {1, 5, 0, 3});
  s.set_neighbors_at_level(1, 4, {0, 2, 5});  // moves past node 2's area
  s.allocate_upper_levels(5, 0);               // an entry of no lists
  s.set_level(1, 4);
  // Indexed by node, then by level minus one, so want[1][3] is node 1's level 4. Node 5's entry
  // without levels looks like no entry here but counts among the three below.
  const std::vector<std::vector<std::vector<NodeId>>> want = {
      {}, {{2, 3}, {4}, {}, {0, 2, 5}}, {{1, 5, 0, 3}}, {}, {}, {}};
  EXPECT_EQ(testing::upper_lists(s), want);
  EXPECT_EQ(s.upper_entries(), 3u);
  EXPECT_EQ(s.upper_levels(5), 0u);
  EXPECT_TRUE(s.neighbors_at_level(1, 5).empty());
  EXPECT_TRUE(s.neighbors_at_level(3, 1).empty());
  // Reading an upper list of an id that was never allocated gives an empty list, whereas writing
  // one aborts.
  EXPECT_TRUE(s.neighbors_at_level(99, 1).empty());

  const NodeStorage c = s.clone();
  EXPECT_EQ(testing::upper_lists(c), want);
  EXPECT_EQ(c.upper_entries(), 3u);
  EXPECT_EQ(c.serialize_auxiliary(), s.serialize_auxiliary());

  // Node 1's levels copied onto node 3 of another storage and onto node 0
  // of its own (whose table grows while it copies).
  NodeStorage t = make(2, 4);
  for (int i = 0; i < 4; ++i) t.allocate_node();
  // Node 3 gets a list of its own first, to show that the copy replaces it. The copied ids reach 5
  // although t has four nodes, so copy_links does not check them against the target.
  t.set_neighbors_at_level(3, 1, {1});
  t.copy_links(3, s, 1);
  EXPECT_EQ(t.level(3), 4u);
  EXPECT_EQ(testing::upper_lists(t)[3], want[1]);
  s.copy_links(0, s, 1);
  EXPECT_EQ(testing::upper_lists(s)[0], want[1]);
  EXPECT_EQ(testing::upper_lists(s)[1], want[1]);
}

TEST(NodeStorageTest, StoredCountAboveCapacityIsClipped) {
  // A read-only view over crafted records whose count says 40 (capacity 4).
  NodeStorage probe = make(1, 2);
  const std::size_t size = probe.node_size();
  // Memory from the aligned operator new must be freed with the same alignment. A record here
  // takes 4 + 16 + 4 + 5 = 29 bytes, rounded up to 32, so node 1 starts at byte 32.
  auto* bytes = static_cast<std::byte*>(::operator new(size * 2, std::align_val_t(64)));
  std::memset(bytes, 0, size * 2);
  const std::uint16_t count = 40;
  std::memcpy(bytes + size, &count, 2);
  {
    auto view = NodeStorage::map_readonly(1, 2, 8, false, std::span<const std::byte>(bytes, size * 2));
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->len(), 2u);
    // The count is reported as stored, while the list is cut at 2 * M = 4 ids. Loops should take
    // their bound from the list, since the raw count can point past the record.
    EXPECT_EQ(view->neighbor_count(1), 40u);
    EXPECT_EQ(view->neighbors(1).size(), 4u);
    EXPECT_EQ(abort_text([&] { view->set_slot(1, 3); }), "Cannot mutate mmap-backed storage");
    // The id is checked before write access, so a bad id gets the bounds text even on a read-only
    // view.
    EXPECT_EQ(abort_text([&] { view->set_slot(2, 3); }), "Node ID 2 out of bounds (len=2)");
    EXPECT_EQ(abort_text([&] { view->allocate_node(); }), "Cannot grow mmap-backed storage");
    const float v[1] = {1.0f};
    EXPECT_EQ(abort_text([&] { (void)view->set_vector(0, v); }), "Cannot mutate mmap-backed storage");
    EXPECT_EQ(view->slot(1), 0u);
  }
  ::operator delete(bytes, std::align_val_t(64));
}

TEST(NodeStorageTest, BrokenInvariantsAbortWithTheirTexts) {
  NodeStorage f = make(4, 2);
  NodeStorage q = make(4, 2, true);
  f.allocate_node();
  q.allocate_node();
  const std::vector<NodeId> five = {0, 0, 0, 0, 0};
  struct Case {
    const char* text;
    std::function<void()> run;
  };
  // Each storage holds one node, so id 1 is the first invalid id. M 2 leaves room for four level-0
  // ids, one fewer than the list of five.
  const Case cases[] = {
      {"Node ID 1 out of bounds (len=1)", [&] { (void)f.vector(1); }},
      {"Node ID 7 out of bounds (len=1)", [&] { (void)f.neighbors(7); }},
      {"Node ID 4294967295 out of bounds (len=1)", [&] { f.set_level(0xFFFFFFFFu, 1); }},
      {"Node ID 1 out of bounds (len=1)", [&] { (void)q.quantized_vector(1); }},
      {"Too many neighbors: 5 > 4", [&] { f.set_neighbors(0, five); }},
      {"get_vector_ref not supported for SQ8, use get_dequantized()", [&] { (void)q.get_vector_ref(0); }},
      {"quantized_vector() only available in SQ8 mode", [&] { (void)f.quantized_vector(0); }},
  };
  for (const Case& c : cases) EXPECT_EQ(abort_text(c.run), c.text);
  // The failed list write touched nothing.
  EXPECT_EQ(f.neighbor_count(0), 0u);
  EXPECT_EQ(f.get_vector_ref(0).size(), 4u);
}

TEST(NodeStorageTest, SetVectorAndNorms) {
  NodeStorage s = make(3, 2);
  for (int i = 0; i < 6; ++i) s.allocate_node();
  const float short_v[2] = {1, 2};
  auto bad = s.set_vector(5, short_v);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Vector dimension mismatch");
  EXPECT_TRUE(s.norms().empty());
  for (const float x : s.vector(5)) EXPECT_EQ(x, 0.0f);

  const float v[3] = {1.0f, 2.0f, 3.0f};
  ASSERT_TRUE(s.set_vector(5, v).ok());
  // The first successful write sizes the norms for all six nodes, with zeros for the unwritten
  // ones. The value is the squared length, 1 + 4 + 9 = 14, without a square root.
  ASSERT_EQ(s.norms().size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.norms()[i], 0.0f);
  EXPECT_EQ(s.norms()[5], 14.0f);
  const auto copy = s.get_dequantized(5);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(s.vector(5)[2], 3.0f);
}

// A borrowing storage computes the rows of nodes that read consecutive rows
// of a VectorRows table (from any first row), across chunk boundaries, and
// reads every other node's pointer; whatever it computes is the pointer it
// was given, and a re-pointed node ends the computed prefix before it.
TEST(NodeStorageTest, BorrowedRowsAreComputedOnlyWhereTheyMatchTheirPointers) {
  constexpr std::size_t d = 3;
  VectorRows table(d);
  const std::size_t rows = 3 * table.rows_per_chunk() + 5;
  for (std::size_t i = 0; i < rows; ++i) {
    const float v[d] = {static_cast<float>(i), 1.0f, 2.0f};
    table.append(v);
  }
  VectorRows other(d);
  const float odd[d] = {-1.0f, -2.0f, -3.0f};
  other.append(odd);

  struct Case {
    const char* name;
    std::size_t offset;   // node v reads table row v + offset ...
    std::size_t break_at; // ... except this node, pointed elsewhere (or none)
    std::size_t computed;
  };
  // Seven rows are held back so that offset 7 stays inside the table: the last node, rows - 8,
  // reads row rows - 1.
  const std::size_t nodes = rows - 7;
  const std::size_t none = nodes;
  // The last number is the length of the computed prefix. A node pointed elsewhere at position k >
  // 0 ends it at k. When node 0 is the one elsewhere, it still agrees with its own pointer, but
  // node 1 lies in a different table, so the length is 1.
  const Case cases[] = {
      {"identity", 0, none, nodes},
      {"offset", 7, none, nodes},
      {"row from another table", 0, table.rows_per_chunk() + 1, table.rows_per_chunk() + 1},
      {"first node elsewhere", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = NodeStorage::create_borrowing(d, 2, 4);
    ASSERT_TRUE(created.ok());
    NodeStorage s = std::move(created).value();
    for (std::size_t v = 0; v < nodes; ++v) {
      const NodeId node = s.allocate_node();
      // The node pointed elsewhere still gets the index v + offset, so consecutive indices alone
      // cannot prove a match; the row addresses have to agree too.
      const auto index = static_cast<std::uint32_t>(v + c.offset);
      const float* row = v == c.break_at ? other.row(0).data() : table.row(index).data();
      s.point_vector(node, row, index);
    }
    EXPECT_EQ(s.computed_rows(), c.computed);
    for (std::size_t v = 0; v < nodes; ++v) {
      const float* want = v == c.break_at ? other.row(0).data() : table.row(v + c.offset).data();
      ASSERT_EQ(s.vector(static_cast<NodeId>(v)).data(), want) << "node " << v;
    }
  }

  // Re-pointing a computed node at another row keeps every read right.
  auto created = NodeStorage::create_borrowing(d, 2, 4);
  ASSERT_TRUE(created.ok());
  NodeStorage s = std::move(created).value();
  for (std::size_t v = 0; v < 10; ++v) s.point_vector(s.allocate_node(), table.row(v).data(), static_cast<std::uint32_t>(v));
  ASSERT_EQ(s.computed_rows(), 10u);
  // Nodes 0 to 3 stay computed. Node 5 still points at its matching row but now lies behind the
  // break, so it is read through its pointer.
  s.point_vector(4, other.row(0).data(), 0);
  EXPECT_EQ(s.computed_rows(), 4u);
  EXPECT_EQ(s.vector(4).data(), other.row(0).data());
  EXPECT_EQ(s.vector(5).data(), table.row(5).data());
  ASSERT_TRUE(s.set_vector(2, other.row(0)).ok());
  EXPECT_EQ(s.computed_rows(), 2u);
  EXPECT_EQ(s.vector(2)[0], -1.0f);
  // Moving the storage keeps what it computes.
  NodeStorage moved = std::move(s);
  EXPECT_EQ(moved.computed_rows(), 2u);
  EXPECT_EQ(moved.vector(1).data(), table.row(1).data());
}

}  // namespace
}  // namespace kelvara::vector::hnsw
