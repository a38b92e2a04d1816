/*
 * Checks which metadata documents a filter accepts, and how filters and JSON values behave when
 * copied, moved, compared and nested very deeply. One table of filter, document and expected
 * verdict feeds two tests: the first compares verdicts, the second runs the same rows between two
 * readings of this thread's allocation counter. The equality of stored values and the equality of
 * filters are tested apart, because they treat NaN and signed zero differently. Depth tests build
 * chains of 200000 layers and expect exact verdicts from them. The last test covers the small
 * predicate reference that is called with slot numbers.
 */
#include "store/filter.h"

#include "store/alloc_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelvara::store {
namespace {

using F = MetadataFilter;

// NaN compares false with every number, itself included, so a range filter with this threshold
// accepts nothing and its negation accepts everything.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The literal's spelling decides the kind of number: "7" becomes an unsigned integer, "-3" a
// signed one and "7.0" a float. Malformed text throws, which fails the test that called it.
Json parse(const char* text) { return Json::parse(text); }

// The filter's JSON operands come from the parser too, so integers carry the
// same representation as stored metadata; C++-built ints (signed) are tested
// separately.
F not3(F inner) { return F::not_(F::not_(F::not_(std::move(inner)))); }

// One row of the table: the verdict expected when the filter judges this document. A row added to
// the table is checked both for its verdict and for running without allocation.
struct Case {
  // Printed when the row fails, so it should identify the row by itself.
  const char* what;
  F filter;
  // Need not be an object: some rows pass a bare number, string, array or null to show that no key
  // is found there.
  Json metadata;
  bool expected;
};

// Builds the table anew on each call, which allocates, so a caller that counts allocations has to
// build it before its first reading.
std::vector<Case> edge_cases() {
  const Json none = DEFAULT_METADATA;
  // 2^53+1 is the smallest positive integer a double cannot hold; it rounds to 2^53. Range filters
  // therefore see it as equal to 9007199254740992.0 (gte and lte pass, gt fails), while eq still
  // tells the two integers apart.
  const Json two53_plus_1 = parse(R"({"n": 9007199254740993})");
  // 2^64-1 rounds up to 2^64 as a double, so gte 2^64 passes and lt fails. Its bits are also those
  // of a signed -1, which eq must not confuse with it.
  const Json u64max = parse(R"({"n": 18446744073709551615})");
  const Json year_int = parse(R"({"year": 7})");
  const Json year_float = parse(R"({"year": 7.0})");
  const Json tags = parse(R"({"t": ["a", "b"]})");
  // Assigned in code because JSON text has no literal for NaN, so the parser cannot produce this
  // document.
  Json nan_value = Json::object();
  nan_value["x"] = NaN;

  // An absent key makes eq, ranges, in and contains false, so ne and not_ come out true on it. An
  // empty and_ is true and an empty or_ false, the neutral values of their operations, and rows
  // that nest them depend on that.
  return {
      // A record without metadata, judged on the empty object.
      {"missing: Eq", F::eq("a", 1), none, false},
      {"missing: Gte", F::gte("a", -INF), none, false},
      {"missing: In", F::in("a", {Json(nullptr), Json(1)}), none, false},
      {"missing: Contains empty", F::contains("a", ""), none, false},
      {"missing: Ne", F::ne("a", 1), none, true},
      {"missing: Ne null", F::ne("a", nullptr), none, true},
      {"missing: Not Eq", F::not_(F::eq("a", 1)), none, true},
      {"missing: And []", F::and_({}), none, true},
      {"missing: Or []", F::or_({}), none, false},
      {"missing: Not And []", F::not_(F::and_({})), none, false},
      // Metadata that is not an object has no keys.
      {"number metadata: Eq", F::eq("a", 5), Json(5), false},
      {"string metadata: Contains", F::contains("a", ""), Json("a"), false},
      {"array metadata: In", F::in("a", {parse("\"a\"")}), parse(R"(["a"])"), false},
      {"array of objects: Eq", F::eq("a", 1), parse(R"([{"a": 1}])"), false},
      {"null metadata: Ne", F::ne("a", 1), Json(nullptr), true},
      {"number metadata: Ne", F::ne("a", 5), Json(5), true},
      // Top-level keys only, exact bytes.
      {"dot is no path", F::eq("a.b", 1), parse(R"({"a": {"b": 1}})"), false},
      {"dot in key", F::eq("a.b", 1), parse(R"({"a.b": 1})"), true},
      {"key case", F::eq("Year", 7), year_int, false},
      // 7 and 7.0.
      {"int vs float Eq", F::eq("year", parse("7.0")), year_int, false},
      {"float vs int Eq", F::eq("year", parse("7")), year_float, false},
      {"int vs float In", F::in("year", {parse("7.0")}), year_int, false},
      {"int vs float Ne", F::ne("year", parse("7.0")), year_int, true},
      {"int Eq int", F::eq("year", parse("7")), year_int, true},
      {"signed-built 7 Eq stored 7", F::eq("year", Json(std::int64_t{7})), year_int, true},
      {"int Gte 7.0", F::gte("year", 7.0), year_int, true},
      {"int Lte 7", F::lte("year", 7), year_int, true},
      {"int Gt 7", F::gt("year", 7), year_int, false},
      {"int Lt 7", F::lt("year", 7), year_int, false},
      {"-0.0 Eq 0.0", F::eq("x", parse("0.0")), parse(R"({"x": -0.0})"), true},
      {"negative Eq", F::eq("x", parse("-3")), parse(R"({"x": -3})"), true},
      {"negative vs float", F::eq("x", parse("-3.0")), parse(R"({"x": -3})"), false},
      {"negative Lt", F::lt("x", -2.5), parse(R"({"x": -3})"), true},
      // Integers beyond 2^53 are compared after rounding in range filters only.
      {"2^53+1 Gte 2^53", F::gte("n", 9007199254740992.0), two53_plus_1, true},
      {"2^53+1 Lte 2^53", F::lte("n", 9007199254740992.0), two53_plus_1, true},
      {"2^53+1 Gt 2^53", F::gt("n", 9007199254740992.0), two53_plus_1, false},
      {"2^53+1 Eq 2^53", F::eq("n", parse("9007199254740992")), two53_plus_1, false},
      {"2^53+1 Eq itself", F::eq("n", parse("9007199254740993")), two53_plus_1, true},
      {"u64 max Gte 2^64", F::gte("n", 18446744073709551616.0), u64max, true},
      {"u64 max Lt 2^64", F::lt("n", 18446744073709551616.0), u64max, false},
      {"u64 max Eq -1", F::eq("n", Json(std::int64_t{-1})), u64max, false},
      {"u64 max Eq itself", F::eq("n", Json(std::uint64_t{18446744073709551615u})), u64max, true},
      {"i64 min Lte", F::lte("n", -9223372036854775808.0), parse(R"({"n": -9223372036854775808})"),
       true},
      // A numeric string is a string.
      {"string 10 Gte 5", F::gte("n", 5), parse(R"({"n": "10"})"), false},
      {"string 10 Contains 1", F::contains("n", "1"), parse(R"({"n": "10"})"), true},
      {"string 10 Eq 10", F::eq("n", 10), parse(R"({"n": "10"})"), false},
      {"bool is no number", F::gte("b", 0), parse(R"({"b": true})"), false},
      {"bool Eq 1", F::eq("b", 1), parse(R"({"b": true})"), false},
      {"bool Eq true", F::eq("b", true), parse(R"({"b": true})"), true},
      {"bool Eq false", F::eq("b", false), parse(R"({"b": true})"), false},
      // Contains: the empty substring, kinds, case.
      {"empty in empty", F::contains("s", ""), parse(R"({"s": ""})"), true},
      {"empty in x", F::contains("s", ""), parse(R"({"s": "x"})"), true},
      {"empty in number", F::contains("s", ""), parse(R"({"s": 5})"), false},
      {"empty in null", F::contains("s", ""), parse(R"({"s": null})"), false},
      {"Alpha has no alpha", F::contains("s", "alpha"), parse(R"({"s": "Alpha"})"), false},
      {"Alpha has lph", F::contains("s", "lph"), parse(R"({"s": "Alpha"})"), true},
      {"longer than value", F::contains("s", "Alphas"), parse(R"({"s": "Alpha"})"), false},
      {"bytes past NUL", F::contains("s", std::string("b\0c", 3)), Json{{"s", std::string("ab\0c", 4)}},
       true},
      {"no array search", F::contains("t", "a"), tags, false},
      // Arrays are whole values in Eq and In.
      {"Eq [a,b]", F::eq("t", parse(R"(["a","b"])")), tags, true},
      {"Eq [b,a]", F::eq("t", parse(R"(["b","a"])")), tags, false},
      {"Eq [a]", F::eq("t", parse(R"(["a"])")), tags, false},
      {"In [a] vs array", F::in("t", {parse("\"a\"")}), tags, false},
      {"In [[a,b]]", F::in("t", {parse("1"), parse(R"(["a","b"])")}), tags, true},
      {"In []", F::in("t", {}), tags, false},
      {"In second", F::in("year", {parse("\"7\""), parse("7")}), year_int, true},
      // Objects compare entry by entry, nested values by the same rules.
      {"object Eq", F::eq("o", parse(R"({"j": [1, {"z": null}], "k": "v"})")),
       parse(R"({"o": {"k": "v", "j": [1, {"z": null}]}})"), true},
      {"object nested 1.0", F::eq("o", parse(R"({"j": [1.0, {"z": null}], "k": "v"})")),
       parse(R"({"o": {"k": "v", "j": [1, {"z": null}]}})"), false},
      {"object other key", F::eq("o", parse(R"({"j": 1, "l": "v"})")), parse(R"({"o": {"j": 1, "k": "v"}})"),
       false},
      {"object extra entry", F::eq("o", parse(R"({"j": 1})")), parse(R"({"o": {"j": 1, "k": "v"}})"), false},
      {"empty object Eq {}", F::eq("o", Json::object()), parse(R"({"o": {}})"), true},
      {"empty object Eq []", F::eq("o", Json::array()), parse(R"({"o": {}})"), false},
      // Null.
      {"Eq null present", F::eq("a", nullptr), parse(R"({"a": null})"), true},
      {"Eq null absent", F::eq("a", nullptr), parse(R"({"b": null})"), false},
      {"Ne null present", F::ne("a", nullptr), parse(R"({"a": null})"), false},
      {"Ne null absent", F::ne("a", nullptr), parse(R"({"b": null})"), true},
      {"null Eq 0", F::eq("a", 0), parse(R"({"a": null})"), false},
      // NaN and infinite thresholds, NaN values.
      {"Gte NaN", F::gte("x", NaN), parse(R"({"x": 1})"), false},
      {"Lt NaN", F::lt("x", NaN), parse(R"({"x": 1})"), false},
      {"Gt NaN", F::gt("x", NaN), parse(R"({"x": 1})"), false},
      {"Lte NaN", F::lte("x", NaN), parse(R"({"x": 1})"), false},
      {"Not Lte NaN", F::not_(F::lte("x", NaN)), parse(R"({"x": 1})"), true},
      {"Lt inf", F::lt("x", INF), parse(R"({"x": 1e308})"), true},
      {"Gt -inf", F::gt("x", -INF), parse(R"({"x": -1e308})"), true},
      {"Gte inf", F::gte("x", INF), parse(R"({"x": 1e308})"), false},
      {"NaN value Eq NaN", F::eq("x", NaN), nan_value, false},
      {"NaN value Ne NaN", F::ne("x", NaN), nan_value, true},
      {"NaN value Gte -inf", F::gte("x", -INF), nan_value, false},
      // Not layers, And, Or.
      {"Not^3 Eq, matching", not3(F::eq("year", 7)), year_int, false},
      {"Not^3 Eq, other", not3(F::eq("year", 8)), year_int, true},
      {"Not^2 Eq", F::not_(F::not_(F::eq("year", 7))), year_int, true},
      {"And all", F::and_({F::eq("year", 7), F::gte("year", 1)}), year_int, true},
      {"And one fails", F::and_({F::eq("year", 7), F::gt("year", 7)}), year_int, false},
      {"Or one", F::or_({F::gt("year", 7), F::eq("year", 7)}), year_int, true},
      {"Or none", F::or_({F::gt("year", 7), F::lt("year", 7)}), year_int, false},
      {"Not Or of Not And", F::not_(F::or_({F::eq("a", 1), F::not_(F::and_({F::eq("year", 7)}))})),
       year_int, true},
      {"And [Or [], ...]", F::and_({F::eq("year", 7), F::or_({})}), year_int, false},
      {"Or [Not And []]", F::or_({F::not_(F::and_({})), F::not_(F::or_({}))}), year_int, true},
      {"default filter", F(), Json(3), true},
  };
}

// The label and the dumped document appear on failure. The dump writes NaN as null, so for the NaN
// rows the label is the better guide.
TEST(MetadataFilterMatches, EdgeCases) {
  for (const Case& c : edge_cases()) {
    EXPECT_EQ(c.filter.matches(c.metadata), c.expected) << c.what << " on " << c.metadata.dump();
  }
}

// matches runs once per node a filtered graph search looks at: it must not
// allocate, whatever the filter and the metadata.
TEST(MetadataFilterMatches, AllocatesNothing) {
  // Built before the first reading, since the strings, vectors and JSON values in the rows
  // allocate.
  const std::vector<Case> cases = edge_cases();
  const std::size_t before = testing::thread_allocation_count();
  std::size_t passed = 0;
  // The loop only adds up integers, so a change in the counter can come from nothing but matches.
  // An assertion per row in here would put other code between the two readings.
  for (const Case& c : cases) passed += c.filter.matches(c.metadata) ? 1 : 0;
  EXPECT_EQ(testing::thread_allocation_count(), before);
  // Uses the verdicts, so the calls have a visible result, and shows that the loop ran over rows
  // that match.
  EXPECT_GT(passed, 0u);
  // Without this allocation, a counter stuck at one value would let the equality above pass for
  // any implementation.
  const auto probe = std::make_unique<int>(1);  // the counter does count
  EXPECT_GT(testing::thread_allocation_count(), before);
}

// Numbers are equal only if both are integers or both are floats, and the rule reaches into
// arrays. Signed and unsigned integers count as one kind and compare by value, so 7 equals 7 in
// either form.
TEST(MetadataFilterMatches, JsonEqualityIsNotNlohmanns) {
  // nlohmann's own operator== calls these equal; the filter equality does not.
  EXPECT_TRUE(parse("7") == parse("7.0"));
  EXPECT_FALSE(json_equal(parse("7"), parse("7.0")));
  EXPECT_FALSE(json_equal(parse("[1, 2]"), parse("[1, 2.0]")));
  EXPECT_TRUE(json_equal(Json(std::int64_t{7}), Json(std::uint64_t{7})));
  // Converting -1 to unsigned gives exactly this maximum, so a comparison that casts one side
  // without checking the sign would wrongly call them equal.
  EXPECT_FALSE(json_equal(Json(std::int64_t{-1}), Json(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_FALSE(json_equal(Json(NaN), Json(NaN)));
  EXPECT_FALSE(json_equal(parse("[]"), parse("{}")));
  EXPECT_FALSE(json_equal(parse("\"\""), parse("null")));
  EXPECT_FALSE(json_equal(parse("false"), parse("0")));
}

// Eight threads take the address of the default document at about the same time, and all must get
// the same object, whichever comes first.
TEST(MetadataFilterMatches, DefaultMetadataIsOneEmptyObject) {
  // Sized up front so that each thread writes its own element and the vector is not reallocated
  // while they run.
  std::vector<const Json*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value; by reference, a thread could read it after the loop has
    // moved on.
    threads.emplace_back([&seen, i] { seen[i] = &DEFAULT_METADATA.get(); });
  }
  // Joining first makes the threads' writes visible here and ends their use of the vector before
  // it is read.
  for (auto& t : threads) t.join();
  for (const Json* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(seen[0]->is_object());
  EXPECT_TRUE(seen[0]->empty());
}

// Chains far deeper than any thread stack could recurse through: evaluation,
// copy, comparison and destruction must all stay iterative.
TEST(MetadataFilterDepth, DeepTreesDoNotRecurse) {
  constexpr int DEPTH = 200000;
  const Json year = parse(R"({"year": 7})");

  F nots = F::eq("year", 7);
  // 200001 negations invert the inner verdict: eq is true for year 7, so the chain gives false,
  // and on the empty object, where eq is false, it gives true.
  for (int i = 0; i < DEPTH + 1; ++i) nots = F::not_(std::move(nots));  // odd layer count
  EXPECT_FALSE(nots.matches(year));
  EXPECT_TRUE(nots.matches(DEFAULT_METADATA));

  // And( Or( And( Or( ... Eq ... ) ) ) ), each list with a trailing element
  // that must be reached after the deep child returns.
  F nested = F::eq("year", 7);
  for (int i = 0; i < DEPTH; ++i) {
    std::vector<F> items;
    // The deep child is moved, not copied; a copy per layer would make the build cost grow with
    // the square of the depth. It goes in first, so the shallow element is judged after it.
    items.push_back(std::move(nested));
    if (i % 2 == 0) {
      items.push_back(F::gte("year", 0));
      nested = F::and_(std::move(items));
    } else {
      items.push_back(F::lt("year", 0));
      nested = F::or_(std::move(items));
    }
  }
  // Year 7 makes the eq true and every and_ keeps it true, as 7 >= 0. Year 8 fails the eq, and no
  // or_ can rescue it, as 8 < 0 is false.
  EXPECT_TRUE(nested.matches(year));
  EXPECT_FALSE(nested.matches(parse(R"({"year": 8})")));
  // With -1 the verdict flips at each layer: the and_ fails on -1 >= 0, then the or_ around it
  // passes on -1 < 0. The last layer, i = 199999, is an or_, so the result is true.
  EXPECT_TRUE(nested.matches(parse(R"({"year": -1})")));  // reaches every trailing element

  const F copy = nested;
  EXPECT_TRUE(copy == nested);
  EXPECT_TRUE(copy.matches(year));
  const F nots_copy = nots;
  EXPECT_TRUE(nots_copy == nots);
  EXPECT_FALSE(copy == nots);

  F reassigned = nested;
  reassigned = F::eq("year", 7);  // old deep tree destroyed through assignment
  EXPECT_TRUE(reassigned.matches(year));
  reassigned = std::move(nested);  // and through move assignment
  EXPECT_TRUE(reassigned.matches(year));
}

TEST(MetadataFilterDepth, DeepJsonValuesCompareIteratively) {
  constexpr int DEPTH = 200000;
  // Wraps the leaf in arrays on even steps and in objects under "k" on odd ones. Two results with
  // different leaves are alike down to the bottom, so telling them apart takes the full descent.
  const auto deep = [](Json leaf) {
    Json j = std::move(leaf);
    for (int i = 0; i < DEPTH; ++i) {
      Json wrapped = (i % 2 == 0) ? Json::array() : Json::object();
      if (i % 2 == 0) {
        wrapped.push_back(std::move(j));
      } else {
        wrapped["k"] = std::move(j);
      }
      j = std::move(wrapped);
    }
    return j;
  };
  EXPECT_TRUE(json_equal(deep(Json(1)), deep(Json(std::int64_t{1}))));
  // The only difference, 1 against 1.0, lies under 200000 layers, so the rule on number kinds has
  // to hold at the bottom too.
  EXPECT_FALSE(json_equal(deep(Json(1)), deep(Json(1.0))));

  Json metadata = Json::object();
  metadata["v"] = deep(Json("x"));
  EXPECT_TRUE(F::eq("v", deep(Json("x"))).matches(metadata));
  std::vector<Json> values;  // moved in: nlohmann copies JSON recursively
  values.push_back(deep(Json("y")));
  values.push_back(deep(Json(nullptr)));
  // Neither candidate's leaf, "y" or null, equals "x", so both deep comparisons have to run to the
  // end before the answer is false.
  EXPECT_FALSE(F::in("v", std::move(values)).matches(metadata));
}

TEST(MetadataFilterValue, CopyMoveAndIdentity) {
  // Holds a NaN threshold on purpose: the copy must still equal the original, so filter equality
  // treats NaN as the same operand, although json_equal says NaN differs from itself.
  const F original = F::and_({F::eq("a", parse("7")), F::or_({F::gte("b", NaN), F::in("c", {parse("[1]")})}),
                              F::not_(F::contains("d", "x"))});
  F copy = original;
  EXPECT_TRUE(copy == original);
  EXPECT_EQ(copy.tag(), 8u);

  // Operands are compared by representation: 7 is not 7.0, -0.0 is not 0.0.
  EXPECT_FALSE(F::eq("a", parse("7")) == F::eq("a", parse("7.0")));
  // Both thresholds select the same records, yet the filters count as different, so equality here
  // means the same operands and not the same effect.
  EXPECT_FALSE(F::gte("a", 0.0) == F::gte("a", -0.0));
  EXPECT_FALSE(F::gte("a", 1.0) == F::gt("a", 1.0));
  EXPECT_FALSE(F::eq("a", 1) == F::eq("b", 1));
  EXPECT_FALSE(F::and_({F::eq("a", 1)}) == F::or_({F::eq("a", 1)}));
  // A repeated child is not folded away, although it changes no verdict.
  EXPECT_FALSE(F::and_({F::eq("a", 1)}) == F::and_({F::eq("a", 1), F::eq("a", 1)}));
  EXPECT_FALSE(F::not_(F::eq("a", 1)) == F::not_(F::eq("a", 2)));

  F moved = std::move(copy);
  EXPECT_TRUE(moved == original);
  EXPECT_TRUE(copy == F());  // a moved-from filter is the empty And
  EXPECT_TRUE(copy.matches(Json(nullptr)));

  // Assigning a filter its own child keeps the child intact.
  F self = F::not_(F::eq("a", 1));
  // The source lives inside the tree that the assignment replaces, so its value has to be secured
  // before the old tree is released.
  self = *std::get<F::Not>(self.variant()).filter;
  EXPECT_TRUE(self == F::eq("a", 1));

  // A Not built without an inner filter holds the empty And.
  const F not_null{F::Not{}};
  // The empty and_ inside accepts everything, so its negation rejects even the empty object.
  EXPECT_FALSE(not_null.matches(Json::object()));
}

// Takes the predicate by value, so a lambda passed here converts to it at the call. The lambda
// must outlive the call, as the predicate only refers to it. The second slot is tried only if the
// first passes.
bool call_twice(SlotPredicate pred, std::uint32_t a, std::uint32_t b) { return pred(a) && pred(b); }

TEST(SlotPredicateRef, CallsTheReferencedCallable) {
  const std::vector<bool> passes = {true, false, true};
  // The bound is checked before indexing, so slot 3, past the three entries, is rejected instead
  // of read.
  const auto in_table = [&passes](std::uint32_t slot) { return slot < passes.size() && passes[slot]; };
  EXPECT_TRUE(call_twice(in_table, 0, 2));
  EXPECT_FALSE(call_twice(in_table, 0, 1));
  EXPECT_FALSE(call_twice(in_table, 0, 3));

  // Made from a named lambda because the predicate does not keep it alive; a temporary would be
  // gone by the next statement.
  const SlotPredicate pred = in_table;
  const SlotPredicate copy = pred;  // copies refer to the same callable
  EXPECT_TRUE(copy(2));
  // Together with the size check below, this keeps passing by value as cheap as copying two
  // pointers, whatever the callable captures.
  static_assert(std::is_trivially_copyable_v<SlotPredicate>);
  static_assert(sizeof(SlotPredicate) == 2 * sizeof(void*));
}

}  // namespace
}  // namespace kelvara::store
