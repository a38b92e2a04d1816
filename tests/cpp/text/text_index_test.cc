#include "text/text_index.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "io/fault.h"
#include "text/bm25.h"
#include "text/meta.h"
#include "text/query_parser.h"
#include "text/tokenizer.h"
#include "text/writer_budget.h"

namespace kelvara::text {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvara-text-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

template <typename T>
T must(StoreResult<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

void must(StoreResult<void> r) {
  ASSERT_TRUE(r.ok()) << r.error().message();
}

TextIndex memory_index() { return must(TextIndex::open_in_memory_with_config({})); }

std::vector<std::string> ids_of(const TextIndex& index, const std::string& query, std::size_t limit = 10) {
  std::vector<std::string> ids;
  for (const auto& hit : must(index.search(query, limit))) ids.push_back(hit.id);
  return ids;
}

std::string search_error(const TextIndex& index, const std::string& query) {
  auto r = index.search(query, 10);
  return r.ok() ? "<ok>" : r.error().message();
}

// d1 "apple banana apple", d2 "banana cherry", d3 "cherry date elderberry fig".
class FruitIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    must(index.index_document("d1", "apple banana apple"));
    must(index.index_document("d2", "banana cherry"));
    must(index.index_document("d3", "cherry date elderberry fig"));
    must(index.commit());
  }
  TextIndex index = memory_index();
};

TEST_F(FruitIndex, ScoresAreBm25WorkedByHand) {
  auto apple = must(index.search("apple", 10));
  ASSERT_EQ(apple.size(), 1u);
  EXPECT_EQ(apple[0].id, "d1");
  EXPECT_FLOAT_EQ(apple[0].score, 1.3486402f);

  auto banana = must(index.search("banana", 10));
  ASSERT_EQ(banana.size(), 2u);
  EXPECT_EQ(banana[0].id, "d2");
  EXPECT_FLOAT_EQ(banana[0].score, 0.5442147f);
  EXPECT_EQ(banana[1].id, "d1");
  EXPECT_FLOAT_EQ(banana[1].score, 0.47000363f);

  // Two words add up; case and punctuation do not matter.
  auto both = must(index.search("APPLE, banana", 10));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].id, "d1");
  EXPECT_FLOAT_EQ(both[0].score, 1.3486402f + 0.47000363f);

  // An id clause scores idf of its term: ln(1 + 2.5 / 1.5).
  auto by_id = must(index.search("id:d2", 10));
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_FLOAT_EQ(by_id[0].score, static_cast<float>(std::log(1.0 + 2.5 / 1.5)));
}

TEST_F(FruitIndex, QueryLanguage) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"+banana -cherry", {"d1"}},
      {"\"banana apple\"", {"d1"}},
      {"\"apple cherry\"", {}},
      {"text:\"banana cherry\"", {"d2"}},
      {"id:d2", {"d2"}},
      {"id:D2", {}},
      {"id:\"d3\" apple", {"d1", "d3"}},
      {"+(apple fig) -id:d3", {"d1"}},
      {"apple-banana", {"d1"}},                      // split word: phrase "apple banana"
      {"cherry-banana", {}},
      {"text:(fig date)", {"d3"}},
      {"12:30", {}},                                 // not a field name: plain words
      {"", {}},
      {" \t\n", {}},
      {"!!!", {}},
      {"-!!!", {}},
      {"kiwi", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(index, c.query), c.ids) << c.query;
}

// Any text is a query: what the grammar does not cover reads as plain words.
TEST_F(FruitIndex, PlainTextIsAQuery) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"banana - cherry", {"d2", "d1", "d3"}},      // a spaced dash is punctuation
      {"apple -- +cherry", {"d2", "d3"}},           // so is a run of signs
      {"--apple", {"d1"}},
      {"fig +", {"d3"}},
      {"apple -", {"d1"}},
      {"Apple: banana", {"d1", "d2"}},              // a colon after a word is no field
      {"color:red", {}},                            // the phrase "color red"
      {"banana::apple", {"d1"}},                    // the phrase "banana apple"
      {"text: fig", {"d3"}},                        // the words "text" and "fig"
      {"id: d2", {}},
      {"\"banana apple", {"d1"}},                  // an open quote runs to the end
      {"\"banana cherry", {"d2"}},
      {"(banana -cherry", {"d1"}},                  // an open group closes at the end
      {"banana)", {"d2", "d1"}},                    // a stray ")" is punctuation
      {"fig) (", {"d3"}},
      {"C(++) fig", {"d3"}},
      {"+(", {}},
      {"id:\"d3", {"d3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(index, c.query), c.ids) << c.query;
}

TEST_F(FruitIndex, QueryErrors) {
  struct Case {
    std::string query;
    std::string message;
    std::size_t position;
  };
  const std::vector<Case> cases = {
      {"-banana", "Invalid query: Only excluding terms given", 0},
      {"-banana -id:d1 !!!", "Invalid query: Only excluding terms given", 0},
      // The same rule in a group, at any depth, at the group's start.
      {"(-banana)", "Invalid query: Only excluding terms given", 0},
      {"+(-banana)", "Invalid query: Only excluding terms given", 1},
      {"fig (-banana -id:d1)", "Invalid query: Only excluding terms given", 4},
      {"fig (apple text:(-banana))", "Invalid query: Only excluding terms given", 11},
      // 64 levels parse; the 65th "(" is refused where it stands.
      {"fig " + std::string(70, '('), "Invalid query: Parentheses nested too deep: at most 64 levels", 4 + 64},
      {std::string(65, '(') + "fig", "Invalid query: Parentheses nested too deep: at most 64 levels", 64},
  };
  for (const auto& c : cases) {
    auto r = index.search(c.query, 10);
    ASSERT_FALSE(r.ok()) << c.query;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery) << c.query;
    EXPECT_EQ(r.error().message(), c.message) << c.query;
    EXPECT_EQ(r.error().position(), std::optional<std::size_t>(c.position)) << c.query;
  }

  // Deep nesting is refused without exhausting the stack.
  std::string deep = std::string(30000, '(') + "apple" + std::string(30000, ')');
  EXPECT_EQ(search_error(index, deep), "Invalid query: Parentheses nested too deep: at most 64 levels");

  // The size limit: a query refusal whatever the query holds, checked before
  // parsing; a query of exactly the limit is searched.
  for (std::string filler : {"apple ", "\"(", "color:red "}) {
    std::string longest;
    while (longest.size() + filler.size() <= MAX_QUERY_BYTES) longest += filler;
    longest.resize(MAX_QUERY_BYTES + 1, ' ');
    auto r = index.search(longest, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(r.error().message(), "Invalid query: Query too long: 65537 bytes, the limit is 65536");
    EXPECT_EQ(r.error().position(), std::optional<std::size_t>(MAX_QUERY_BYTES));
  }
  std::string at_limit;
  while (at_limit.size() + 6 <= MAX_QUERY_BYTES) at_limit += "apple ";
  at_limit.resize(MAX_QUERY_BYTES, ' ');
  EXPECT_EQ(ids_of(index, at_limit), std::vector<std::string>{"d1"});
  for (std::size_t depth : {std::size_t{20}, MAX_QUERY_DEPTH}) {
    std::string nested = std::string(depth, '(') + "apple" + std::string(depth, ')');
    EXPECT_EQ(ids_of(index, nested), std::vector<std::string>{"d1"}) << depth;
  }
}

// Arbitrary input over the query language's special characters parses; the
// only refusal left is excluded clauses alone, in the query or in a group.
TEST_F(FruitIndex, ArbitraryQueriesParse) {
  const std::string alphabet = "ab ()\"+-:\t\xC3\xA9!";
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string q;
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) q += alphabet[rng() % alphabet.size()];
    for (const std::string& prefix : {std::string(), std::string("id:"), std::string("text:")}) {
      auto r = index.search(prefix + q, 5);
      if (r.ok()) continue;
      EXPECT_EQ(r.error().message(), "Invalid query: Only excluding terms given") << prefix + q;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
    }
  }
}

TEST_F(FruitIndex, LimitBoundsTheList) {
  EXPECT_EQ(ids_of(index, "banana cherry", 1), std::vector<std::string>{"d2"});
  EXPECT_EQ(ids_of(index, "banana cherry", 10).size(), 3u);
  EXPECT_EQ(ids_of(index, "banana cherry", std::size_t{1} << 33).size(), 3u);
  EXPECT_EQ(ids_of(index, "banana cherry", SIZE_MAX).size(), 3u);
}

TEST(TextIndexTest, ChangesAreSearchableAtOnce) {
  TextIndex index = memory_index();
  EXPECT_TRUE(ids_of(index, "apple").empty());
  must(index.index_document("a", "apple"));
  EXPECT_EQ(ids_of(index, "apple"), std::vector<std::string>{"a"});  // before any commit
  must(index.commit());
  EXPECT_EQ(ids_of(index, "apple"), std::vector<std::string>{"a"});

  // Re-indexing replaces the text; the old word stops matching.
  must(index.index_document("a", "banana"));
  must(index.index_document("a", "cherry"));
  must(index.commit());
  EXPECT_EQ(ids_of(index, "cherry"), std::vector<std::string>{"a"});
  EXPECT_TRUE(ids_of(index, "apple banana").empty());
  EXPECT_EQ(index.committed_count(), 1u);

  // Deletion; deleting an unknown id is harmless; a deletion does not touch
  // a later addition of the same id.
  index.delete_document("a");
  index.delete_document("never");
  must(index.commit());
  EXPECT_TRUE(ids_of(index, "cherry").empty());
  index.delete_document("b");
  must(index.index_document("b", "fig"));
  must(index.commit());
  EXPECT_EQ(ids_of(index, "fig"), std::vector<std::string>{"b"});

  // An empty text is a document without terms: found only by id.
  must(index.index_document("e", ""));
  must(index.commit());
  EXPECT_EQ(ids_of(index, "id:e"), std::vector<std::string>{"e"});
  EXPECT_EQ(index.committed_ids().value(), (std::vector<std::string>{"b", "e"}));
}

TEST(TextIndexTest, DiscardWithdrawsQueuedChanges) {
  TextIndex index = memory_index();
  must(index.index_document("a", "apple"));
  must(index.commit());
  std::size_t mark = index.pending_mark();
  must(index.index_document("a", "banana"));  // its deletion and addition go together
  index.discard_pending(mark);
  must(index.commit());
  EXPECT_EQ(ids_of(index, "apple"), std::vector<std::string>{"a"});
  EXPECT_TRUE(ids_of(index, "banana").empty());
}

TEST(TextIndexTest, EqualScoresComeInInsertionOrder) {
  TextIndex index = memory_index();
  for (std::string id : {"r1", "r2", "r3"}) must(index.index_document(id, "x"));
  must(index.commit());
  EXPECT_EQ(ids_of(index, "x"), (std::vector<std::string>{"r1", "r2", "r3"}));
  must(index.index_document("r1", "x"));
  must(index.commit());
  EXPECT_EQ(ids_of(index, "x"), (std::vector<std::string>{"r2", "r3", "r1"}));
  // Ties at the cut: the earliest inserted win.
  EXPECT_EQ(ids_of(index, "x", 2), (std::vector<std::string>{"r2", "r3"}));
}

TEST(TextIndexTest, IdsAreExactBytesWhateverTheirLength) {
  TextIndex index = memory_index();
  const std::string long_id(1000, 'z');
  const std::string other_long = std::string(999, 'z') + "y";
  const std::string with_zero("a\0b", 3);
  must(index.index_document(long_id, "apple"));
  must(index.index_document(other_long, "apple"));
  must(index.index_document(with_zero, "apple"));
  must(index.index_document("Mixed Case id", "apple"));
  must(index.commit());
  EXPECT_EQ(ids_of(index, "id:" + long_id), std::vector<std::string>{long_id});
  EXPECT_EQ(ids_of(index, "id:\"Mixed Case id\""), std::vector<std::string>{"Mixed Case id"});
  EXPECT_TRUE(ids_of(index, "id:\"mixed case id\"").empty());
  index.delete_document(long_id);
  index.delete_document(with_zero);
  must(index.commit());
  EXPECT_EQ(ids_of(index, "apple"), (std::vector<std::string>{other_long, "Mixed Case id"}));
}

// Brute-force BM25 over a random corpus: the engine's pruning must never drop
// a document that belongs in the top k, and scores must match the formula.
TEST(TextIndexTest, TopHitsMatchExhaustiveScoring) {
  std::mt19937 rng(7);
  std::vector<std::string> vocab;
  for (int i = 0; i < 60; ++i) vocab.push_back("w" + std::to_string(i));
  // Zipf-like word choice so idf and lengths vary widely.
  std::vector<double> weights;
  for (int i = 1; i <= 60; ++i) weights.push_back(1.0 / i);
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(0, 30);

  TextIndex index = memory_index();
  std::vector<std::vector<std::string>> docs;
  for (int d = 0; d < 400; ++d) {
    std::string text;
    std::vector<std::string> tokens;
    for (int n = length(rng); n > 0; --n) {
      tokens.push_back(vocab[word(rng)]);
      text += tokens.back() + " ";
    }
    docs.push_back(tokens);
    must(index.index_document("doc" + std::to_string(d), text));
  }
  must(index.commit());

  double total = 0;
  for (const auto& d : docs) total += static_cast<double>(d.size());
  const double avgdl = total / static_cast<double>(docs.size());
  std::map<std::string, int> doc_freq;
  for (const auto& d : docs) {
    for (const auto& t : std::set<std::string>(d.begin(), d.end())) ++doc_freq[t];
  }
  for (int q = 0; q < 200; ++q) {
    std::vector<std::string> terms;
    for (int n = 1 + q % 4; n > 0; --n) terms.push_back(vocab[word(rng)]);
    std::string query;
    for (const auto& t : terms) query += t + " ";
    std::vector<std::pair<float, int>> expected;  // (-score, doc)
    for (int d = 0; d < static_cast<int>(docs.size()); ++d) {
      double score = 0;
      bool hit = false;
      for (const auto& t : terms) {
        double tf = static_cast<double>(std::count(docs[d].begin(), docs[d].end(), t));
        if (tf == 0) continue;
        double n = static_cast<double>(doc_freq[t]);
        score += bm25_term(bm25_idf(static_cast<double>(docs.size()), n), tf,
                           static_cast<double>(docs[d].size()), avgdl);
        hit = true;
      }
      if (hit) expected.push_back({-static_cast<float>(score), d});
    }
    std::sort(expected.begin(), expected.end());
    auto got = must(index.search(query, 10));
    ASSERT_EQ(got.size(), std::min<std::size_t>(10, expected.size())) << query;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, "doc" + std::to_string(expected[i].second)) << query << " rank " << i;
      EXPECT_NEAR(got[i].score, -expected[i].first, 1e-5) << query << " rank " << i;
    }
  }
}

// A short OR query skips documents that cannot reach the top k; the same
// words inside a group are scored in full. Both must agree to the bit, in
// ids, scores and tie order, over deletions, replacements, uncommitted
// changes, withdrawn changes and the compaction of dead documents.
TEST(TextIndexTest, PrunedTopHitsEqualFullScoring) {
  std::mt19937 rng(5);
  std::vector<double> weights;
  for (int i = 1; i <= 40; ++i) weights.push_back(1.0 / i);
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(0, 12);
  auto text = [&] {
    std::string t;
    for (int n = length(rng); n > 0; --n) t.append("w").append(std::to_string(word(rng))).append(" ");
    return t;
  };
  auto compare = [&](const TextIndex& index, const std::string& stage) {
    for (int q = 0; q < 60; ++q) {
      std::string query;
      for (int n = 2 + q % 4; n > 0; --n) query.append("w").append(std::to_string(word(rng))).append(" ");
      if (q % 7 == 0) query += "w0 w0";  // a repeated word counts twice
      for (std::size_t limit : {1, 3, 10, 200}) {
        auto pruned = must(index.search(query, limit));
        auto full = must(index.search(std::string("(").append(query).append(")"), limit));
        ASSERT_EQ(pruned.size(), full.size()) << stage << ": " << query << " k " << limit;
        for (std::size_t i = 0; i < pruned.size(); ++i) {
          EXPECT_EQ(pruned[i].id, full[i].id) << stage << ": " << query << " k " << limit << " rank " << i;
          EXPECT_EQ(pruned[i].score, full[i].score) << stage << ": " << query << " k " << limit << " rank " << i;
        }
      }
    }
  };
  auto doc_id = [](int d) { return std::string("d").append(std::to_string(d)); };
  TextIndex index = memory_index();
  for (int d = 0; d < 3000; ++d) must(index.index_document(doc_id(d), text()));
  compare(index, "uncommitted");
  must(index.commit());
  for (int d = 0; d < 3000; d += 3) index.delete_document(doc_id(d));
  for (int d = 1; d < 3000; d += 5) must(index.index_document(doc_id(d), text()));
  const std::size_t mark = index.pending_mark();
  for (int d = 2; d < 3000; d += 4) must(index.index_document(doc_id(d), "w0 w1 w2"));
  index.discard_pending(mark);
  compare(index, "deleted and replaced");
  must(index.commit());
  for (int d = 0; d < 3000; ++d) {
    if (d % 10 != 0) index.delete_document(doc_id(d));
  }
  must(index.commit());  // most documents dead: compacted
  EXPECT_EQ(index.committed_count(), 200u);
  compare(index, "compacted");
}

TEST(WriterBudgetTest, ThreadsAndArenas) {
  struct Case {
    std::size_t mb, processors, threads;
    std::uint64_t arena;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {50, 3, 3, 16'666'666, true},         {50, 16, 3, 16'666'666, true},
      {50, 2, 2, 25'000'000, true},         {50, 1, 1, 50'000'000, true},
      {0, 8, 1, 0, false},                  {14, 8, 1, 14'000'000, false},
      {15, 8, 1, 15'000'000, true},         {30, 8, 2, 15'000'000, true},
      {120, 8, 8, 15'000'000, true},        {4293, 1, 1, 4'293'000'000, true},
      {4294, 1, 1, 4'294'000'000, false},   {34351, 8, 8, 4'293'875'000, true},
      {34352, 8, 8, 4'294'000'000, false},  {34352, 64, 8, 4'294'000'000, false},
  };
  for (const auto& c : cases) {
    WriterBudget b = plan_writer_budget(c.mb, c.processors);
    EXPECT_EQ(b.threads, c.threads) << c.mb << "/" << c.processors;
    EXPECT_EQ(b.arena_bytes, c.arena) << c.mb << "/" << c.processors;
    EXPECT_EQ(check_arena(b.arena_bytes).ok(), c.accepted) << c.mb << "/" << c.processors;
  }
  // A budget whose byte count overflows 64 bits is too large, not small.
  EXPECT_FALSE(check_arena(plan_writer_budget(SIZE_MAX, 8).arena_bytes).ok());
  EXPECT_FALSE(check_arena(plan_writer_budget(SIZE_MAX / 999'999, 8).arena_bytes).ok());
}

TEST(WriterBudgetTest, OpenRefusesWithTheEngineMessages) {
  const std::string too_small =
      "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least 15000000.'";
  const std::string too_large =
      "An invalid argument was passed: 'The memory arena in bytes per thread cannot exceed 4293967295'";
  TempDir tmp;
  for (std::size_t mb : {0, 14}) {
    auto r = TextIndex::open_with_config(tmp.sub("idx"), {mb});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), too_small);
    auto m = TextIndex::open_in_memory_with_config({mb});
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), too_small);
  }
  for (std::size_t mb : {std::size_t{34352}, SIZE_MAX}) {
    auto r = TextIndex::open_with_config(tmp.sub("idx"), {mb});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), too_large);
  }
  // The refused opens released the lock and left an empty index behind.
  EXPECT_TRUE(meta_exists(tmp.sub("idx")));
  for (std::size_t mb : {15, 50}) {
    TextIndex index = must(TextIndex::open_with_config(tmp.sub("idx"), {mb}));
    EXPECT_EQ(index.committed_count(), 0u);
  }
}

TEST(TextIndexDiskTest, CommittedStateSurvivesReopenAndUncommittedIsLost) {
  TempDir tmp;
  const std::string dir = tmp.sub("a/b/text_index");  // missing parents are created
  {
    TextIndex index = must(TextIndex::open(dir));
    must(index.index_document("a", "apple"));
    must(index.commit());
    must(index.index_document("b", "apple banana"));
    index.delete_document("a");
    // Dropped without a commit.
  }
  EXPECT_EQ(must(read_meta(dir)).documents, 1u);
  {
    TextIndex index = must(TextIndex::open(dir));
    EXPECT_EQ(ids_of(index, "apple banana"), std::vector<std::string>{"a"});
    must(index.index_document("c", "red apple pie"));
    must(index.commit());
  }
  {
    // Positions come back with the documents: phrases match as before.
    TextIndex index = must(TextIndex::open(dir));
    EXPECT_EQ(ids_of(index, "\"apple pie\""), std::vector<std::string>{"c"});
    EXPECT_TRUE(ids_of(index, "\"pie apple\"").empty());
    EXPECT_EQ(ids_of(index, "apple"), (std::vector<std::string>{"a", "c"}));
  }
  // A directory holding other files but no meta.json gets a new index.
  fs::create_directories(tmp.sub("other"));
  (void)std::system(("touch " + tmp.sub("other/unrelated")).c_str());
  TextIndex fresh = must(TextIndex::open(tmp.sub("other")));
  EXPECT_EQ(fresh.committed_count(), 0u);
}

// A commit large enough to build its documents on several threads (120 MB
// allows eight) writes every one of them, a window after another, and
// leaves nothing behind: the sanitizer build reports a document whose
// handle the threads shared as leaked.
TEST(TextIndexDiskTest, CommitBuildsDocumentsOnThreads) {
  TempDir tmp;
  const std::string dir = tmp.sub("idx");
  constexpr std::size_t DOCS = 20000;
  {
    TextIndex index = must(TextIndex::open_with_config(dir, {120}));
    if (index.writer_threads() < 2) GTEST_SKIP() << "one processor: the documents are built on one thread";
    for (std::size_t i = 0; i < DOCS; ++i) {
      const std::string n = std::to_string(i);
      std::string id = "d", text = "common word";
      id += n;
      text += std::to_string(i % 7);
      text += " w";
      text += n;
      must(index.index_document(id, text));
    }
    must(index.commit());
  }
  TextIndex index = must(TextIndex::open(dir));
  EXPECT_EQ(index.committed_count(), DOCS);
  EXPECT_EQ(must(read_meta(dir)).documents, DOCS);
  EXPECT_EQ(ids_of(index, "w12345"), std::vector<std::string>{"d12345"});
  EXPECT_EQ(ids_of(index, "w0 w19999", 5), (std::vector<std::string>{"d0", "d19999"}));
  EXPECT_EQ(must(index.search("word3", DOCS)).size(), (DOCS + 3) / 7);
}

TEST(TextIndexDiskTest, CommitRecordIsReplacedAtomically) {
  TempDir tmp;
  const std::string dir = tmp.sub("idx");
  TextIndex index = must(TextIndex::open(dir));
  must(index.index_document("a", "apple"));

  io::FaultInjector faults;
  faults.only_paths_containing("meta.json");
  faults.fail_at(io::Op::Rename, 1, EIO);
  faults.install();
  auto failed = index.commit();
  faults.uninstall();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "Failed to rename '" + dir + "/meta.json.tmp' to '" + dir + "/meta.json': Input/output error (os error 5)");
  // The previous record is intact; the engine's commit stands.
  EXPECT_EQ(must(read_meta(dir)).documents, 0u);
  EXPECT_EQ(ids_of(index, "apple"), std::vector<std::string>{"a"});

  must(index.commit());
  EXPECT_EQ(must(read_meta(dir)).documents, 1u);
  EXPECT_FALSE(fs::exists(dir + "/meta.json.tmp"));
}

TEST(TextIndexDiskTest, OpenFailures) {
  TempDir tmp;
  (void)std::system(("touch " + tmp.sub("file")).c_str());
  auto r = TextIndex::open(tmp.sub("file"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to create directory '" + tmp.sub("file") + "': Not a directory (os error 20)");

  fs::create_directories(tmp.sub("bad"));
  (void)std::system(("echo '{\"format\":\"other\"}' > " + tmp.sub("bad/meta.json")).c_str());
  r = TextIndex::open(tmp.sub("bad"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid text index meta.json: unknown format");
  EXPECT_EQ(r.error().kind(), ErrorKind::Corruption);

  // A meta.json without the engine's files: an engine error that cannot be
  // mistaken for a missing record.
  fs::create_directories(tmp.sub("hollow"));
  must(write_meta(tmp.sub("hollow"), MetaInfo{}));
  r = TextIndex::open(tmp.sub("hollow"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Corruption);
  EXPECT_EQ(r.error().message().find("not found"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("does not exist"), std::string::npos) << r.error().message();
}

// Every byte of the engine's files is checked against the commit record
// before the engine opens them: a damaged file is refused as damage (which
// the store answers by rebuilding), never read.
TEST(TextIndexDiskTest, DamagedEngineFilesAreRefusedBeforeTheEngineReadsThem) {
  TempDir tmp;
  const std::string dir = tmp.sub("idx");
  {
    TextIndex index = must(TextIndex::open(dir));
    for (int d = 0; d < 300; ++d) {
      std::string text = "apple w";
      text.append(std::to_string(d)).append(" cherry w").append(std::to_string(d % 7));
      must(index.index_document(std::string("d").append(std::to_string(d)), text));
    }
    must(index.commit());
  }
  const std::vector<std::string> before = ids_of(must(TextIndex::open(dir)), "\"cherry w3\" w12", 50);
  ASSERT_EQ(before.size(), 44u);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (is_engine_file(e.path().filename().string()) && fs::file_size(e.path()) > 0) files.push_back(e.path().string());
  }
  ASSERT_GE(files.size(), 4u);  // iamglass and the tables in use
  for (const std::string& file : files) {
    std::string original;
    {
      std::ifstream in(file, std::ios::binary);
      original.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto damaged = [&](const std::string& bytes, const char* how) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
      auto r = TextIndex::open(dir);
      ASSERT_FALSE(r.ok()) << file << " " << how;
      EXPECT_EQ(r.error().kind(), ErrorKind::Corruption) << file << " " << how;
    };
    std::string flipped = original;
    flipped[flipped.size() / 2] ^= 0x40;
    damaged(flipped, "flip");
    damaged(original.substr(0, original.size() / 2), "truncate");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
  }
  EXPECT_EQ(ids_of(must(TextIndex::open(dir)), "\"cherry w3\" w12", 50), before);
}

TEST(TextIndexDiskTest, OneWriterPerDirectory) {
  TempDir tmp;
  const std::string dir = tmp.sub("idx");
  const std::string prefix = "Failed to acquire Lockfile: ";
  {
    TextIndex first = must(TextIndex::open(dir));
    auto second = TextIndex::open(dir);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message().rfind(prefix, 0), 0u) << second.error().message();

    // Another process is refused the same way.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto r = TextIndex::open(dir);
      _exit(!r.ok() && r.error().message().rfind(prefix, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(TextIndex::open(dir).ok());  // released on drop
}

TEST(TextIndexTest, InMemoryIndexesAreIndependent) {
  TextIndex a = memory_index();
  TextIndex b = memory_index();
  must(a.index_document("x", "apple"));
  must(a.commit());
  EXPECT_EQ(ids_of(a, "apple").size(), 1u);
  EXPECT_TRUE(ids_of(b, "apple").empty());
}

}  // namespace
}  // namespace kelvara::text
