#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vector/metadata/metadata_index.h"
#include "store/filter.h"

namespace kelvara::store {
namespace {

using F = MetadataFilter;
using metadata::MetadataIndex;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

Bitmap of(std::initializer_list<std::uint32_t> slots) {
  Bitmap b;
  for (auto s : slots) b.add(s);
  return b;
}

MetadataIndex index_of(const std::vector<Json>& records) {
  MetadataIndex idx;
  for (std::size_t s = 0; s < records.size(); ++s) idx.index_json(static_cast<std::uint32_t>(s), records[s]);
  return idx;
}

// The index after a trip through its byte form.
MetadataIndex reloaded(const MetadataIndex& idx) {
  auto bytes = idx.to_bytes();
  EXPECT_TRUE(bytes.ok());
  auto back = MetadataIndex::from_bytes(bytes.value());
  EXPECT_TRUE(back.ok());
  return back.ok() ? std::move(back.value()) : MetadataIndex();
}

// The index as read from the byte form of before number representations
// were kept.
MetadataIndex without_representations(MetadataIndex idx) {
  for (auto& [name, field] : idx.fields) {
    if (auto* n = std::get_if<metadata::NumericIndex>(&field)) {
      n->representations_known = false;
      n->integral_float_docs = Bitmap();
    }
  }
  return idx;
}

TEST(EvaluateBitmap, AnswersOrDeclines) {
  // slot 0..4
  const std::vector<Json> recs{
      Json::parse(R"({"price": 5, "name": 1, "flag": false, "colour": "red"})"),
      Json::parse(R"({"price": 7.5, "flag": false, "colour": "blue"})"),
      Json::parse(R"({"price": 10, "colour": 5})"),
      Json::parse(R"({"price": -2, "colour": "red"})"),
      Json::parse(R"({"x": null})"),
  };
  MetadataIndex idx = index_of(recs);
  struct Case {
    const char* what;
    F filter;
    std::optional<Bitmap> expected;
  };
  const std::optional<Bitmap> absent;
  std::vector<Case> cases{
      {"And of nothing", F::and_({}), absent},
      {"Or of nothing", F::or_({}), of({})},
      {"In of nothing", F::in("price", {}), of({})},
      // No record holds the key: nothing matches, and the index knows it.
      {"unknown field Eq", F::eq("nope", 1), of({})},
      {"unknown field Gte", F::gte("nope", 1), of({})},
      {"unknown field In", F::in("nope", {Json("a"), Json(1), Json(true)}), of({})},
      {"Eq true with no true record", F::eq("flag", true), of({})},
      {"Eq false", F::eq("flag", false), of({0, 1})},
      {"Eq term", F::eq("colour", "red"), of({0, 3})},
      {"Eq missing term", F::eq("colour", "green"), of({})},
      {"Eq missing number", F::eq("price", 7), of({})},
      {"Eq on another kind", F::eq("name", "a"), absent},
      {"In with another kind", F::in("name", {Json("a")}), absent},
      {"In with a number under a keyword field", F::in("colour", {Json(5)}), absent},
      {"In with null", F::in("x", {Json(nullptr)}), absent},
      {"In of terms", F::in("colour", {Json("red"), Json("blue"), Json("green")}), of({0, 1, 3})},
      {"Gte inclusive", F::gte("price", 7.5), of({1, 2})},
      {"Gt exclusive", F::gt("price", 7.5), of({2})},
      {"Lte inclusive", F::lte("price", 5), of({0, 3})},
      {"Lt exclusive", F::lt("price", 5), of({3})},
      {"Gte +inf", F::gte("price", INF), of({})},
      {"Lte -inf", F::lte("price", -INF), of({})},
      {"Gt +inf", F::gt("price", INF), of({})},
      {"Lt -inf", F::lt("price", -INF), of({})},
      {"Gte NaN", F::gte("price", NaN), absent},
      {"Lte NaN", F::lte("price", NaN), absent},
      {"Lt NaN", F::lt("price", NaN), absent},
      {"Range on a keyword field", F::gte("colour", 0), absent},
      {"Ne", F::ne("colour", "red"), absent},
      {"Contains", F::contains("colour", "r"), absent},
      {"Not", F::not_(F::eq("colour", "red")), absent},
      {"And with Ne", F::and_({F::eq("colour", "red"), F::ne("price", 2)}), absent},
      {"Or with Contains", F::or_({F::eq("colour", "red"), F::contains("colour", "z")}), absent},
      {"And empty then absent", F::and_({F::eq("flag", true), F::ne("price", 1)}), absent},
      {"And intersects", F::and_({F::eq("colour", "red"), F::gte("price", 0)}), of({0})},
      {"Or unions", F::or_({F::eq("colour", "blue"), F::lt("price", 0)}), of({1, 3})},
      // 7 and 7.0 differ, in the index as in matches().
      {"Eq integer 5", F::eq("price", 5), of({0})},
      {"Eq float 5.0", F::eq("price", 5.0), of({})},
      {"Eq float 7.5", F::eq("price", 7.5), of({1})},
  };
  for (const Case& c : cases) {
    auto got = c.filter.evaluate_bitmap(idx);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.what;
    }
  }

  // Given the slots decided over, negations are complements of exact
  // answers: records without the field, or holding another type under it,
  // pass them, as in matches(). What the inner filter cannot tell stays
  // unanswered.
  const Bitmap universe = of({0, 1, 2, 3, 4});
  std::vector<Case> negations{
      {"Ne term", F::ne("colour", "red"), of({1, 2, 4})},
      {"Ne missing number", F::ne("price", 7), universe},
      {"Ne boolean", F::ne("flag", false), of({2, 3, 4})},
      {"Ne number under a keyword field", F::ne("colour", 5), absent},
      {"Ne null", F::ne("x", nullptr), absent},
      {"Not Eq", F::not_(F::eq("colour", "red")), of({1, 2, 4})},
      {"Not range", F::not_(F::gte("price", 5)), of({3, 4})},
      {"Not Not", F::not_(F::not_(F::eq("colour", "red"))), of({0, 3})},
      {"Not Ne", F::not_(F::ne("colour", "red")), of({0, 3})},
      {"Not In", F::not_(F::in("colour", {Json("red"), Json("blue")})), of({2, 4})},
      {"Not Contains", F::not_(F::contains("colour", "r")), absent},
      {"Not empty And", F::not_(F::and_({})), absent},
      {"And with Ne", F::and_({F::eq("colour", "red"), F::ne("price", 5)}), of({3})},
      {"Or of Ne", F::or_({F::ne("colour", "red"), F::lt("price", 0)}), of({1, 2, 3, 4})},
  };
  for (const Case& c : negations) {
    auto got = c.filter.evaluate_bitmap(idx, &universe);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.what;
      for (std::uint32_t s : universe) EXPECT_EQ(got->contains(s), c.filter.matches(recs[s])) << c.what << " " << s;
    }
  }

  // A deleted record's entry and field stay; the answers are those of an
  // index that never held them.
  idx.index_json(9, Json::parse(R"({"price": 7, "gone": 1})"));
  idx.remove(9);
  for (const F& f : {F::eq("price", 7), F::gte("gone", 0), F::eq("gone", 1)}) {
    auto got = f.evaluate_bitmap(idx);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->isEmpty());
  }
}

TEST(EvaluateBitmap, DeclinesWhatTheIndexCannotTellApart) {
  const std::vector<Json> recs{
      Json::parse(R"({"n": 9007199254740992})"),   // 2^53
      Json::parse(R"({"n": 9007199254740993})"),   // 2^53 + 1, same float
      Json::parse(R"({"n": 3})"),
      Json::parse(R"({"n": 3.0})"),
      Json::parse(R"({"n": 2.5})"),
  };
  MetadataIndex idx = index_of(recs);
  EXPECT_FALSE(F::eq("n", Json::parse("9007199254740993")).evaluate_bitmap(idx).has_value());
  EXPECT_FALSE(F::in("n", {Json::parse("9007199254740992")}).evaluate_bitmap(idx).has_value());
  EXPECT_EQ(*F::eq("n", 3).evaluate_bitmap(idx), of({2}));
  EXPECT_EQ(*F::eq("n", 3.0).evaluate_bitmap(idx), of({3}));

  // Read back from bytes the index still tells them apart; read from the
  // older form it cannot: integral values are declined, others answered.
  MetadataIndex loaded = reloaded(idx);
  EXPECT_EQ(*F::eq("n", 3).evaluate_bitmap(loaded), of({2}));
  EXPECT_EQ(*F::in("n", {Json(3.0)}).evaluate_bitmap(loaded), of({3}));
  MetadataIndex older = without_representations(idx);
  EXPECT_FALSE(F::eq("n", 3).evaluate_bitmap(older).has_value());
  EXPECT_FALSE(F::eq("n", 3.0).evaluate_bitmap(older).has_value());
  EXPECT_EQ(*F::eq("n", 2.5).evaluate_bitmap(older), of({4}));
  EXPECT_EQ(*F::gte("n", 3).evaluate_bitmap(older), of({0, 1, 2, 3}));

  // Infinite values lie inside open ranges, as matches() sees them.
  MetadataIndex inf_idx;
  Json big = Json::object();
  big["v"] = INF;
  inf_idx.index_json(0, big);
  inf_idx.index_json(1, Json::parse(R"({"v": 1e308})"));
  EXPECT_EQ(*F::gte("v", 0).evaluate_bitmap(inf_idx), of({0, 1}));
  EXPECT_EQ(*F::gt("v", 1.7976931348623157e308).evaluate_bitmap(inf_idx), of({0}));
}

// Random records and filters: every present answer is exactly the set of live
// slots whose metadata matches.
TEST(EvaluateBitmap, AgreesWithMatchesOnRandomData) {
  std::mt19937 rng(2024);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  Json inf_value = Json::object();
  inf_value["v"] = INF;
  const std::vector<Json> values{
      Json(0),         Json(1),          Json(-1),        Json(3),           Json(0.0),
      Json(-0.0),      Json(1.0),        Json(2.5),       Json(-1.5),        Json(3.0),
      Json(INF),       Json(-INF),       Json::parse("9007199254740992"), Json::parse("9007199254740993"),
      Json::parse("18446744073709551615"), Json("a"), Json("b"), Json(""),   Json(true),
      Json(false),     Json(nullptr),    Json::parse("[1]"), Json::parse(R"({"a": 1})"),
  };
  const std::vector<double> bounds{-INF, -1.5, -1, 0, 1, 2.5, 3, 9007199254740992.0, INF, NaN};
  const std::vector<std::string> keys{"k0", "k1", "k2", "k3"};

  auto random_filter = [&](auto&& self, int depth) -> F {
    const std::string& k = keys[pick(keys.size())];
    const std::size_t op = pick(depth > 0 ? 11 : 8);
    switch (op) {
      case 0: return F::eq(k, values[pick(values.size())]);
      case 1: return F::ne(k, values[pick(values.size())]);
      case 2: return F::gte(k, bounds[pick(bounds.size())]);
      case 3: return F::lt(k, bounds[pick(bounds.size())]);
      case 4: return F::gt(k, bounds[pick(bounds.size())]);
      case 5: return F::lte(k, bounds[pick(bounds.size())]);
      case 6: {
        std::vector<Json> vs;
        for (std::size_t i = pick(4); i > 0; --i) vs.push_back(values[pick(values.size())]);
        return F::in(k, std::move(vs));
      }
      case 7: return F::contains(k, pick(2) == 0 ? "a" : "");
      case 8:
      case 9: {
        std::vector<F> children;
        for (std::size_t i = pick(4); i > 0; --i) children.push_back(self(self, depth - 1));
        return op == 8 ? F::and_(std::move(children)) : F::or_(std::move(children));
      }
      default: return F::not_(self(self, depth - 1));
    }
  };

  std::size_t present = 0;
  for (int round = 0; round < 40; ++round) {
    // Records whose keys take values of any type; kinds are fixed by
    // whichever comes first. Some records are deleted afterwards.
    std::vector<Json> recs;
    MetadataIndex idx;
    Bitmap live;
    const std::size_t n = 20 + pick(60);
    for (std::size_t s = 0; s < n; ++s) {
      Json m = Json::object();
      for (const auto& k : keys) {
        if (pick(3) != 0) m[k] = values[pick(values.size())];
      }
      recs.push_back(m);
      idx.index_json(static_cast<std::uint32_t>(s), m);
      live.add(static_cast<std::uint32_t>(s));
    }
    for (std::size_t i = pick(10); i > 0; --i) {
      const auto s = static_cast<std::uint32_t>(pick(n));
      idx.remove(s);
      live.remove(s);
    }
    const MetadataIndex loaded = reloaded(idx);
    const MetadataIndex older = without_representations(loaded);
    for (int q = 0; q < 200; ++q) {
      const F filter = random_filter(random_filter, 3);
      Bitmap truth;
      for (std::uint32_t s : live) {
        if (filter.matches(recs[s])) truth.add(s);
      }
      for (const MetadataIndex* which : std::initializer_list<const MetadataIndex*>{&idx, &loaded, &older}) {
        // Without a universe negations go unanswered; with the live slots
        // they are answered too, and every answer is the same exact set.
        for (const Bitmap* universe : std::initializer_list<const Bitmap*>{nullptr, &live}) {
          auto got = filter.evaluate_bitmap(*which, universe);
          if (!got) continue;
          ++present;
          ASSERT_TRUE(*got == truth) << "round " << round << " query " << q
                                     << (which == &idx ? "" : which == &loaded ? " (loaded)" : " (older form)")
                                     << (universe ? " (with universe)" : "");
        }
      }
    }
  }
  EXPECT_GT(present, 1000u);  // the check exercised many answers
}

}  // namespace
}  // namespace kelvara::store
