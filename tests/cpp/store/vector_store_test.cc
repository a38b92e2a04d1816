/*
 * Exercises a vector store through its public writes, reads and index upkeep, then checks the
 * result in its slots, id map, metadata index and graph. inspect() reads those inner parts, while
 * test_hooks() adds records without building a graph or lowers the slot limit. Much of the
 * checking rests on one rule: a write takes a fresh slot, so replacing an id moves it to a new
 * slot. Refusal tests compare a State taken before the write with one taken after. The last test
 * applies random writes and deletes and compares the metadata index with one rebuilt from the live
 * records.
 */
#include "store/vector_store.h"
#include "store/store_inspector.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kelvara::store {
namespace {

// "prefix" followed by i.
std::string name(const char* prefix, int i) { return std::string(prefix).append(std::to_string(i)); }

Vector vec(std::initializer_list<float> xs) { return Vector(std::vector<float>(xs)); }
// Different x give different vectors, so records built from distinct x do not tie in a nearest
// search: v4(3) is {3, 4, 6, -3}. Even v4(0) has a non-zero entry, the 1.
Vector v4(float x) { return Vector({x, x + 1, x * 2, -x}); }

VectorStore make_store(VectorStoreOptions opts = {}) {
  auto s = opts.build();
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful build.
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s).value();
}

// Everything a refused write must leave as it was.
struct State {
  std::size_t slot_count;
  Bitmap deleted;
  IdMap ids;
  std::uint32_t dimensions;
  // Empty means that no graph exists, which must stay distinct from a graph with zero nodes: a
  // refused first write may not create one.
  std::optional<std::size_t> graph_nodes;
  metadata::MetadataIndex index;

  // Members hold values, not references into the store, so a snapshot taken before a write keeps
  // the old state while the store changes.
  explicit State(const VectorStore& s)
      : slot_count(inspect(s).records.slots().size()),
        deleted(inspect(s).records.deleted()),
        ids(inspect(s).records.id_to_slot()),
        dimensions(s.dimensions()),
        graph_nodes(inspect(s).segments ? std::optional<std::size_t>(inspect(s).segments->len()) : std::nullopt),
        index(inspect(s).metadata_index) {}
  // slot_count catches a slot that was appended and then abandoned, even if the id map was put
  // back. The two optionals compare equal when both are empty or both hold the same count.
  bool operator==(const State& o) const {
    return slot_count == o.slot_count && deleted == o.deleted && ids == o.ids && dimensions == o.dimensions &&
           graph_nodes == o.graph_nodes && index == o.index;
  }
};

// The slots whose records the graph returns as nearest to their own vectors.
bool graph_finds(const VectorStore& s, std::string_view id) {
  const Record* r = inspect(s).records.get(id);
  // An unknown id or a store without a graph gives false, so the calling check fails instead of
  // dereferencing nothing.
  if (r == nullptr || !inspect(s).segments) return false;
  // Asks for one hit and expects the record itself, which needs a metric where a vector is nearest
  // to itself, as L2 is, and no other live record with the same vector.
  auto hits = inspect(s).segments->search(r->vector, 1, 64);
  return hits.ok() && !hits->empty() && inspect(s).records.get_by_slot(hits->front().slot) != nullptr &&
         inspect(s).records.get_by_slot(hits->front().slot)->id == id;
}

TEST(VectorStoreOptions, DefaultsAndChecksAtBuild) {
  VectorStore s = make_store();
  EXPECT_EQ(inspect(s).hnsw_m, 16u);
  EXPECT_EQ(inspect(s).hnsw_ef_construction, 100u);
  EXPECT_EQ(inspect(s).hnsw_ef_search, 100u);
  EXPECT_EQ(s.metric(), Metric::L2);
  // 0 stands for a dimension not fixed yet; the first accepted write sets it.
  EXPECT_EQ(s.dimensions(), 0u);
  EXPECT_FALSE(inspect(s).segments.has_value());
  // The data file holds it in 16 bits, and a width of 0 searches nothing:
  // both ends are refused, the value unchanged.
  EXPECT_EQ(s.set_ef_search(0).error().message(), "ef_search must be between 1 and 65535, got 0");
  EXPECT_EQ(s.set_ef_search(65536).error().message(), "ef_search must be between 1 and 65535, got 65536");
  ASSERT_TRUE(s.set_ef_search(1).ok());
  EXPECT_EQ(s.ef_search(), 1u);

  VectorStoreOptions m32;
  m32.m = 32;
  m32.ef_construction = 200;
  VectorStore big = make_store(m32);
  // The graph's parameters can be read only after a write, because a new store has no graph.
  ASSERT_TRUE(big.set("a", v4(1), Json::object()).ok());
  const auto& params = inspect(big).segments->config().params;
  EXPECT_EQ(params.m, 32u);
  // Comparing the bits demands this exact 32-bit float, where a tolerance would let a slightly
  // different computation pass.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(params.ml), 0x3EB8AA3Bu);
  EXPECT_EQ(params.seed, 42u);
  EXPECT_EQ(params.max_level, 8u);

  struct Bad {
    const char* what;
    VectorStoreOptions opts;
    std::string fragment;
  };
  VectorStoreOptions m200;
  // Only m is raised, so ef_construction keeps its default of 100, which is below 200 and makes
  // the pair invalid.
  m200.m = 200;
  VectorStoreOptions sq8_cos;
  sq8_cos.quantization = true;
  sq8_cos.metric = Metric::Cosine;
  VectorStoreOptions huge;
  // One more than the largest 32-bit value, 4294967295. The option field is wider than that, so
  // the value arrives whole and build() can refuse it instead of seeing it wrap to 0.
  huge.dimensions = std::uint64_t{1} << 32;
  for (const Bad& b : {Bad{"m 200, ef_construction 100", m200, "ef_construction must be >= M"},
                       Bad{"SQ8 with cosine", sq8_cos, "SQ8 quantization only supports L2 distance function"},
                       Bad{"dimension 2^32", huge, "dimensions overflow u32"}}) {
    auto r = b.opts.build();
    ASSERT_FALSE(r.ok()) << b.what;
    EXPECT_NE(r.error().message().find(b.fragment), std::string::npos) << r.error().message();
  }
  VectorStoreOptions sq8_l2;
  // The metric stays at its default, L2, so this differs from the refused case above in the metric
  // alone.
  sq8_l2.quantization = true;
  EXPECT_TRUE(sq8_l2.build().ok());

  // Upper case is accepted although the list of valid names shows "dot" in lower case.
  auto named = VectorStoreOptions{}.with_metric("DOT");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->metric, Metric::InnerProduct);
  auto unknown = VectorStoreOptions{}.with_metric("l1");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unknown metric: 'l1'. Valid: l2, euclidean, cosine, dot, ip");
}

TEST(VectorStoreSet, FixesDimensionAndReplaces) {
  VectorStore s = make_store();
  auto first = s.set("a", vec({1, 2, 3, 4}), Json{{"c", "red"}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 0u);
  EXPECT_EQ(s.dimensions(), 4u);
  ASSERT_TRUE(inspect(s).segments.has_value());
  auto bad = s.set("b", vec({1, 2, 3}), Json::object());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Vector dimension mismatch: expected 4, got 3");

  auto second = s.set("a", vec({4, 3, 2, 1}), Json{{"c", "blue"}});
  ASSERT_TRUE(second.ok());
  // The replacement went to slot 1 instead of overwriting slot 0, yet len() stays 1 because it
  // counts live records, not slots.
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(s.len(), 1u);
  const auto& c = std::get<metadata::KeywordIndex>(*inspect(s).metadata_index.field("c"));
  // The old term keeps its entry with an empty bitmap, so the lookup still finds it. The model
  // test at the end has to drop such leftovers before comparing.
  EXPECT_TRUE(c.get("red")->isEmpty());
  EXPECT_EQ(c.get("blue")->cardinality(), 1u);
  EXPECT_TRUE(c.get("blue")->contains(1));
  EXPECT_EQ(s.get("a")->first, (std::vector<float>{4, 3, 2, 1}));

  // An empty first vector would fix the dimension at 0 for good.
  VectorStore empty = make_store();
  auto none = empty.set("a", Vector(), Json::object());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Vector dimension must be greater than 0");
  EXPECT_FALSE(empty.set_batch({{"a", Vector(), {}}, {"b", Vector(), {}}}).ok());
  EXPECT_EQ(empty.dimensions(), 0u);
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_FALSE(inspect(empty).segments.has_value());
  // A four-value vector is still accepted after the refusals, which shows that they left the
  // dimension open.
  ASSERT_TRUE(empty.set("a", v4(1), Json::object()).ok());

  VectorStoreOptions eight;
  // A dimension given in the options binds the very first write, unlike the default, where that
  // write chooses it.
  eight.dimensions = 8;
  VectorStore s8 = make_store(eight);
  auto r = s8.set("a", v4(1), Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Vector dimension mismatch: expected 8, got 4");
  EXPECT_FALSE(inspect(s8).segments.has_value());
}

TEST(VectorStoreSet, RefusedWritesChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Json bad_utf8 = Json::object();
  bad_utf8["s"] = std::string("\xFF\xFE");

  for (bool with_graph : {true, false}) {
    VectorStore s = make_store();
    // Live records, with or without a graph (a table restored from a file).
    for (int i = 0; i < 5; ++i) {
      if (with_graph) {
        ASSERT_TRUE(s.set(name("r", i), v4(static_cast<float>(i)), Json{{"i", i}}).ok());
      } else {
        // put_record stores the record and fixes the dimension, but fills neither graph nor
        // metadata index. The index is therefore filled by hand below, so that both rounds start
        // with indexed metadata.
        auto slot = test_hooks(s).put_record(name("r", i), v4(static_cast<float>(i)).data, Json{{"i", i}});
        ASSERT_TRUE(slot.ok());
        test_hooks(s).index_metadata(*slot, Json{{"i", i}});
      }
    }
    // Five slots are taken, so two remain: enough for each single write in the cases, which must
    // then be refused for its content and not for lack of room.
    test_hooks(s).set_slot_limit(7);
    const State before(s);

    struct Case {
      const char* what;
      std::string id;
      Vector vector;
      Json metadata;
      std::string message;
    };
    Json nested_nan = Json::object();
    // The bad number sits under key "b" in element 1 of array "a", which the expected message
    // spells as the path 'a[1].b'.
    nested_nan["a"] = Json::array({1, Json{{"b", static_cast<double>(nan)}}});
    std::vector<Case> cases{
        {"short vector", "r1", vec({1, 2, 3}), Json::object(), "Vector dimension mismatch: expected 4, got 3"},
        {"NaN", "r1", vec({1, nan, 3, 4}), Json::object(), "Vector for 'r1' has a non-finite value (nan) at dimension 1"},
        {"infinity", "new", vec({1, 2, -inf, 4}), Json::object(),
         "Vector for 'new' has a non-finite value (-inf) at dimension 2"},
        {"metadata not UTF-8", "r2", v4(1), bad_utf8, ""},
        {"metadata NaN", "r2", v4(1), nested_nan,
         "Metadata field 'a[1].b' is not a finite number (NaN and infinity have no JSON form)"},
    };
    for (const Case& c : cases) {
      auto r = s.set(c.id, c.vector, c.metadata);
      ASSERT_FALSE(r.ok()) << c.what;
      // An empty message marks a case where just the refusal is checked, not its wording.
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message(), c.message) << c.what;
      }
      EXPECT_TRUE(State(s) == before) << c.what;
    }
    // The same refusals inside a batch, with good items around them.
    for (const Case& c : cases) {
      // "good1" is a new id and "r0" a replacement, one on each side of the bad item. A batch that
      // applied items while still checking them would leave "good1" behind.
      std::vector<StoreItem> batch{{"good1", v4(7), Json{{"i", 7}}},
                                   {c.id, c.vector, c.metadata},
                                   {"r0", v4(8), Json{{"i", 8}}}};
      auto r = s.set_batch(std::move(batch));
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_TRUE(State(s) == before) << "batch: " << c.what;
    }
    // No room for three more slots (two are left).
    std::vector<StoreItem> three{{"x", v4(1), {}}, {"y", v4(2), {}}, {"z", v4(3), {}}};
    EXPECT_FALSE(s.set_batch(std::move(three)).ok());
    EXPECT_TRUE(State(s) == before);
    // The limit now equals the slots in use. Replacing "r0" would not add a live record, but it
    // needs a new slot and so is refused too.
    test_hooks(s).set_slot_limit(5);
    EXPECT_FALSE(s.set("r0", v4(1), Json::object()).ok());
    EXPECT_TRUE(State(s) == before);
  }
}

// Cosine divides by the norm: a vector whose norm is zero in float32 (all
// zeros, or values whose squares vanish) would put NaN into every distance.
TEST(VectorStoreSet, CosineRefusesVectorsWithoutNorm) {
  VectorStoreOptions opts;
  opts.metric = Metric::Cosine;
  VectorStore s = make_store(opts);
  ASSERT_TRUE(s.set("a", vec({1, 0, 0}), Json::object()).ok());
  const State before(s);
  const std::string zero = "Vector for 'z' has zero norm across its 3 dimensions: cosine distance needs a non-zero vector";
  // The square of 1e-30 is 1e-60, far below the smallest positive float32 of about 1.4e-45, so it
  // becomes 0 although the component itself is not zero.
  for (const Vector& v : {vec({0, 0, 0}), vec({-0.0f, 0, 0}), vec({1e-30f, 0, 0})}) {
    auto one = s.set("z", v, Json::object());
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().message(), zero);
    // The valid "b" comes first and must not be kept. The error names the id 'z', just as the
    // single write does.
    auto batch = s.set_batch({{"b", vec({0, 1, 0}), {}}, {"z", v, {}}});
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error().message(), zero);
    EXPECT_TRUE(State(s) == before);
    // Queries obey the same rule, with a message that speaks of the query since there is no id to
    // name.
    auto found = s.search(SearchRequest(v.view(), 1));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message(),
              "Query vector has zero norm across its 3 dimensions: cosine distance needs a non-zero vector");
  }
  // Other metrics take the zero vector.
  VectorStore l2 = make_store();
  EXPECT_TRUE(l2.set("z", vec({0, 0, 0}), Json::object()).ok());
}

TEST(VectorStoreUpdate, MetadataWithNonFiniteNumbersIsRefused) {
  VectorStore s = make_store();
  ASSERT_TRUE(s.set("a", v4(1), Json{{"k", 1}}).ok());
  auto r = s.update_metadata("a", Json{{"k", std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Metadata field 'k' is not a finite number (NaN and infinity have no JSON form)");
  // The number is checked before the stored metadata is replaced, so the old value survives the
  // refusal.
  EXPECT_EQ(s.get("a")->second, (Json{{"k", 1}}));
}

TEST(VectorStoreSet, FirstWriteIntoAGraphlessStoreIndexesEveryLiveRecord) {
  for (bool batch : {false, true}) {
    VectorStore s = make_store();
    std::mt19937 rng(3);
    std::normal_distribution<float> g;
    for (int i = 0; i < 60; ++i) {
      std::vector<float> v(8);
      for (float& x : v) x = g(rng);
      ASSERT_TRUE(test_hooks(s).put_record(name("old", i), v, Json::object()).ok());
    }
    std::vector<float> nv(8, 0.5f);
    if (batch) {
      // Replaces one record and adds another. That makes 62 slots but 61 live records, so the
      // length check below also proves that the old slot of "old3" was left out of the graph.
      auto r = s.set_batch({StoreItem{"old3", Vector(nv), Json::object()}, StoreItem{"new", Vector(nv), {}}});
      ASSERT_TRUE(r.ok());
    } else {
      ASSERT_TRUE(s.set("new", Vector(nv), Json::object()).ok());
    }
    ASSERT_TRUE(inspect(s).segments.has_value());
    // Every live record, and nothing else, is in the graph.
    EXPECT_EQ(inspect(s).segments->len(), s.len());
    // "old3" is not tried because in the batch round it shares its vector with "new", and either
    // could come back as the nearest.
    for (int i : {0, 17, 59}) EXPECT_TRUE(graph_finds(s, name("old", i))) << i;
  }
}

TEST(VectorStoreBatch, OrderAndDuplicates) {
  VectorStore s = make_store();
  EXPECT_TRUE(s.set_batch({})->empty());
  ASSERT_TRUE(s.set("b", v4(1), Json::object()).ok());  // slot 0

  // [new a, replacement b, new c] -> [b, a, c]
  auto r = s.set_batch({{"a", v4(2), {}}, {"b", v4(3), {}}, {"c", v4(4), {}}});
  ASSERT_TRUE(r.ok());
  // Replacements get their slots before new ids, so the returned slots do not line up with the
  // input: slot 1 went to "b", the second item. The two lookups below confirm the mapping.
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(inspect(s).records.slot_of("b"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(inspect(s).records.slot_of("a"), std::optional<std::uint32_t>(2));

  // The same new id twice: both new, the second wins.
  r = s.set_batch({{"d", v4(5), Json{{"n", 1}}}, {"d", v4(6), Json{{"n", 2}}}});
  ASSERT_TRUE(r.ok());
  // Both copies take a slot, although the first is dead as soon as the second is stored.
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(s.get("d")->second, (Json{{"n", 2}}));
  // The same existing id twice: both replacements.
  r = s.set_batch({{"a", v4(7), {}}, {"a", v4(8), {}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{6, 7}));
  EXPECT_EQ(s.len(), 4u);
  EXPECT_EQ(inspect(s).records.id_to_slot().size(), 4u);
  const auto& n = std::get<metadata::NumericIndex>(*inspect(s).metadata_index.field("n"));
  // Slot 4 held n = 1 and was superseded by slot 5, so its entry is emptied but stays in the map,
  // where at() still finds it.
  EXPECT_TRUE(n.entries.at(1.0).isEmpty());
  EXPECT_TRUE(n.entries.at(2.0).contains(5));

  // A wrong length anywhere refuses the whole batch.
  const State before(s);
  auto bad = s.set_batch({{"e", v4(1), {}}, {"f", v4(1), {}}, {"g", vec({1, 2, 3}), {}}});
  ASSERT_FALSE(bad.ok());
  // The item number counts from 0, so the third item is item 2.
  EXPECT_EQ(bad.error().message(), "Vector dimension mismatch: expected 4, got 3 (item 2)");
  EXPECT_TRUE(State(s) == before);
}

TEST(VectorStoreBatch, FirstBatchBuildsTheGraphOverItsRecords) {
  VectorStore s = make_store();
  std::vector<StoreItem> items;
  for (int i = 0; i < 300; ++i) items.push_back({name("id", i), v4(static_cast<float>(i)), Json{{"i", i}}});
  auto r = s.set_batch(std::move(items));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(s.dimensions(), 4u);
  ASSERT_TRUE(inspect(s).segments.has_value());
  EXPECT_EQ(inspect(s).segments->len(), 300u);
  EXPECT_TRUE(graph_finds(s, "id123"));

  // Replacements only, into a store without a graph, build none.
  VectorStore t = make_store();
  ASSERT_TRUE(test_hooks(t).put_record("a", v4(1).data, Json::object()).ok());
  // The batch holds no new id. The earlier batch of "old3" and "new" did build a graph, so it is
  // the new id that makes the difference.
  ASSERT_TRUE(t.set_batch({{"a", v4(2), Json::object()}}).ok());
  EXPECT_FALSE(inspect(t).segments.has_value());
  EXPECT_EQ(inspect(t).records.slot_of("a"), std::optional<std::uint32_t>(1));
}

TEST(VectorStoreDelete, CountsLiveIdsOnceAndKeepsGraphNodes) {
  VectorStore s = make_store();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.set(name("r", i), v4(static_cast<float>(i)), Json{{"k", "v"}}).ok());
  EXPECT_EQ(*s.delete_batch(std::vector<std::string>{}), 0u);
  auto n = s.delete_batch(std::vector<std::string>{"r1", "missing", "r1", "r3"});
  ASSERT_TRUE(n.ok());
  // "r1" counts once because it is already gone the second time, and "missing" counts for nothing:
  // r1 and r3 make 2.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(s.len(), 2u);
  // Deleting leaves the nodes in place, so the graph can hold more nodes than there are live
  // records, here 4 against 2.
  EXPECT_EQ(inspect(s).segments->len(), 4u);
  const auto& k = std::get<metadata::KeywordIndex>(*inspect(s).metadata_index.field("k"));
  EXPECT_EQ(*k.get("v"), ([] {
              Bitmap b;
              b.add(0);
              b.add(2);
              return b;
            }()));
  EXPECT_EQ(s.ids(), (std::vector<std::string>{"r0", "r2"}));

  // With every record deleted a rebuild keeps the old graph.
  ASSERT_TRUE(s.delete_batch(std::vector<std::string>{"r0", "r2"}).ok());
  ASSERT_TRUE(s.rebuild_index().ok());
  ASSERT_TRUE(inspect(s).segments.has_value());
  EXPECT_EQ(inspect(s).segments->len(), 4u);
}

TEST(VectorStoreIndex, LazyBuildThresholdAndOptimize) {
  VectorStore s = make_store();
  EXPECT_EQ(*s.optimize(), 0u);
  for (int i = 0; i < 101; ++i) {
    // Checked before the 101st record goes in: 100 live records without a graph do not yet ask for
    // a rebuild, 101 do.
    if (i == 100) {
      EXPECT_FALSE(s.needs_index_rebuild());
    }
    ASSERT_TRUE(test_hooks(s).put_record(name("r", i), v4(static_cast<float>(i)).data, Json::object()).ok());
  }
  EXPECT_TRUE(s.needs_index_rebuild());
  ASSERT_TRUE(s.ensure_index_ready().ok());
  ASSERT_TRUE(inspect(s).segments.has_value());
  EXPECT_EQ(inspect(s).segments->len(), 101u);
  EXPECT_FALSE(s.needs_index_rebuild());
  EXPECT_TRUE(graph_finds(s, "r50"));

  // One frozen segment and an empty mutable one: nothing to merge.
  auto merged = s.optimize();
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 0u);
  EXPECT_EQ(inspect(s).segments->frozen_segments().size(), 1u);
}

TEST(VectorStoreRead, MissingMetadataReadsAsObjectOrNull) {
  VectorStore s = make_store();
  // Stored with no metadata at all, which differs from an empty object: get() turns it into {},
  // while items() reports null.
  ASSERT_TRUE(test_hooks(s).put_record("bare", v4(1).data, std::nullopt).ok());
  ASSERT_TRUE(s.set("full", v4(2), Json{{"a", 1}}).ok());
  EXPECT_EQ(s.get("bare")->second, Json::object());
  auto items = s.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].metadata.is_null());
  EXPECT_EQ(items[1].metadata, (Json{{"a", 1}}));
  EXPECT_TRUE(s.contains("bare"));
  EXPECT_FALSE(s.get("none").has_value());
}

// Normalised view of an index for comparison: empty bitmaps and fields, which
// a rebuilt index never has, dropped.
metadata::MetadataIndex without_empties(const metadata::MetadataIndex& in) {
  metadata::MetadataIndex out;
  for (const auto& [name, field] : in.fields) {
    // Works on a copy, since the input is const and the entries are erased in place.
    metadata::FieldIndex f = field;
    // Stays true for a field of a kind not handled below, so such a field would be dropped from
    // both sides of the comparison.
    bool empty = true;
    if (auto* k = std::get_if<metadata::KeywordIndex>(&f)) {
      std::erase_if(k->terms, [](const auto& e) { return e.second.isEmpty(); });
      empty = k->terms.empty();
    } else if (auto* b = std::get_if<metadata::BooleanIndex>(&f)) {
      // A boolean field has two fixed bitmaps and no map to prune, so it goes only when both are
      // empty.
      empty = b->true_docs.isEmpty() && b->false_docs.isEmpty();
    } else if (auto* n = std::get_if<metadata::NumericIndex>(&f)) {
      std::erase_if(n->entries, [](const auto& e) { return e.second.isEmpty(); });
      empty = n->entries.empty();
    }
    if (!empty) out.fields.emplace(name, std::move(f));
  }
  return out;
}

TEST(VectorStoreModel, IndexAlwaysMatchesTheLiveRecords) {
  VectorStore s = make_store();
  std::mt19937 rng(11);
  // Gives 0 to n - 1. The fixed seed lets a failing step be reached again by the same build.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto random_metadata = [&]() {
    Json m = Json::object();
    // Each key keeps one JSON type, numbers mixing integers and floats.
    if (pick(3) != 0) m["s"] = std::string(1, static_cast<char>('a' + pick(4)));
    // Integers run from 0 to 4 and floats from 0.0 to 4.5 in halves, so equal values such as 2 and
    // 2.0 occur in both forms.
    if (pick(3) != 0) m["n"] = pick(2) == 0 ? Json(pick(5)) : Json(static_cast<double>(pick(10)) / 2.0);
    if (pick(2) != 0) m["b"] = pick(2) == 0;
    if (pick(5) == 0) m["nested"] = Json{{"x", 1}};
    return m;
  };
  // With 150 ids over 3000 steps, writes often hit live ids and deletes often hit missing ones.
  auto id = [&]() { return name("id", pick(150)); };
  for (int step = 0; step < 3000; ++step) {
    // Out of ten draws, five set one record, two write a batch and three delete.
    const int op = pick(10);
    if (op < 5) {
      ASSERT_TRUE(s.set(id(), v4(static_cast<float>(pick(100))), random_metadata()).ok());
    } else if (op < 7) {
      std::vector<StoreItem> batch;
      // Counting down to 0 inclusive gives 1 to 6 items, and the same id may come up twice in one
      // batch.
      for (int i = pick(6); i >= 0; --i) batch.push_back({id(), v4(static_cast<float>(pick(100))), random_metadata()});
      ASSERT_TRUE(s.set_batch(std::move(batch)).ok());
    } else {
      std::vector<std::string> ids;
      for (int i = pick(4); i >= 0; --i) ids.push_back(id());
      ASSERT_TRUE(s.delete_batch(ids).ok());
    }
    // Ids and live slots must pair up one to one: a replaced slot left live, or a deleted id left
    // in the map, would upset the count.
    ASSERT_EQ(inspect(s).records.live_count(), inspect(s).records.id_to_slot().size()) << step;
    metadata::MetadataIndex rebuilt;
    // Records are indexed under their own slot numbers, so the rebuilt bitmaps can be compared
    // directly with those the store maintained step by step.
    inspect(s).records.for_each_live([&](std::uint32_t slot, const Record& r) {
      if (r.metadata) rebuilt.index_json(slot, *r.metadata);  // none: the empty object, which adds nothing
    });
    ASSERT_TRUE(without_empties(inspect(s).metadata_index) == without_empties(rebuilt)) << step;
  }
}

}  // namespace
}  // namespace kelvara::store
