// Multi-vector documents in the store: insert with pooling, the two-stage
// search, the alignment of records and token entries, and their life in the
// data file and the log (crash, flush, compaction, damaged files).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kelv/kelv_file.h"
#include "kelv/wal.h"
#include "storage/database_paths.h"
#include "vector/muvera/maxsim.h"
#include "vector/muvera/token_tail.h"
#include "store/vector_store.h"
#include "store/store_test_util.h"
#include "store/store_inspector.h"


namespace kelvara::store {
namespace {

namespace fs = std::filesystem;
using Tokens = std::vector<std::vector<float>>;

constexpr std::size_t TOKEN_DIM = 16;

std::string cat(std::string_view a, std::string_view b) { return std::string(a).append(b); }
std::string doc_id(std::uint32_t i) { return cat("d", std::to_string(i)); }

// `count` random tokens of `dim` floats, drawn from `seed`.
Tokens tokens_for(std::uint32_t seed, std::size_t count, std::size_t dim = TOKEN_DIM) {
  // A new generator for each call makes the tokens depend on the arguments alone, so a test can
  // regenerate what it stored. Tokens are filled in order, so with equal seed and dimension a
  // smaller count gives the first tokens of a larger one.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Tokens out(count, std::vector<float>(dim));
  for (auto& t : out)
    for (float& x : t) x = normal(rng);
  return out;
}

// Kept small for speed: 2 repetitions of 2^3 = 8 partitions with 8 projected values each give an
// encoding of 128 floats.
muvera::MultiVectorConfig small_config() {
  muvera::MultiVectorConfig c;
  c.repetitions = 2;
  c.partition_bits = 3;
  c.d_proj = 8;
  return c;
}

VectorStore multi_store(const muvera::MultiVectorConfig& config = small_config(), std::size_t dim = TOKEN_DIM) {
  auto built = VectorStore::multi_vector(dim, config);
  // ASSERT needs a function that returns void, so a refused configuration is recorded with EXPECT
  // before the value is taken.
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message());
  return std::move(built).value();
}

void store_docs(VectorStore& store, std::uint32_t count, std::size_t tokens = 6) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // Document i comes from seed i and has 6, 7 or 8 tokens by default: d3 gets 6 and d5 gets 8.
    // Tests that rebuild a document's tokens must repeat this count as well as the seed.
    auto stored = store.store_multi(doc_id(i), tokens_for(i, tokens + i % 3), Json::object({{"i", i}}));
    ASSERT_TRUE(stored.ok()) << stored.error().message();
  }
}

std::vector<muvera::TokenView> views(const Tokens& t) { return {t.begin(), t.end()}; }

// The stored tokens of a live id.
muvera::TokenMatrix tokens_of(const VectorStore& store, std::string_view id) {
  // Token entries have no ids of their own: entry n belongs to record slot n, so the lookup goes
  // from id to slot to tokens. The slot is dereferenced unchecked, which makes a live id a
  // precondition.
  return inspect(store).multivec_storage->get_tokens(*inspect(store).records.slot_of(id));
}

std::vector<std::pair<std::string, float>> reranked(const VectorStore& store, const Tokens& query, std::size_t k) {
  // With reranking on, the distance field carries the MaxSim score, so larger is better and the
  // best hit comes first. A failed search is recorded as a test failure and gives an empty list.
  auto hits = store.search_multi(query, k, SearchOptions{}.with_rerank(Rerank::on()));
  EXPECT_TRUE(hits.ok()) << (hits.ok() ? "" : hits.error().message());
  std::vector<std::pair<std::string, float>> out;
  if (hits.ok())
    for (const auto& h : *hits) out.emplace_back(h.id, h.distance);
  return out;
}

using test_support::TempDir;

StoreResult<VectorStore> open_multi(const std::string& path, const muvera::MultiVectorConfig& config = small_config(),
                                    std::size_t dim = TOKEN_DIM) {
  VectorStoreOptions options;
  options.multi_vector = MultiVectorOptions{dim, config};
  return VectorStore::open_with_options(path, options);
}

// ---- the child side of the crash test: writes, then dies by SIGKILL ----------

TEST(MultiVectorChild, DISABLED_Run) {
  // Without the variable there is no database to write to, so running the disabled tests by hand
  // skips this one.
  const char* path = std::getenv("KELVARA_MV_PATH");
  if (path == nullptr) GTEST_SKIP();
  auto store = open_multi(path);
  // The exit codes 3 to 6 name the step that went wrong. The parent accepts none of them: it
  // expects death by signal.
  if (!store) std::_Exit(3);
  for (std::uint32_t i = 0; i < 3; ++i)
    if (!store->store_multi(doc_id(i), tokens_for(i, 5), Json::object({{"i", i}})).ok()) std::_Exit(4);
  // A metadata-only update is logged too: the record moves slots in replay
  // and its tokens must follow.
  if (!store->update_metadata(doc_id(1), Json::object({{"i", 10}})).ok()) std::_Exit(5);
  ::kill(::getpid(), SIGKILL);
  // Reached only if the signal did not end the process. SIGKILL runs no destructors, so the store
  // gets no chance to write anything at close and the parent finds just what the calls above left
  // on disk.
  std::_Exit(6);
}

int run_child(const std::string& path) {
  // The result is a raw wait status, to be read with WIFSIGNALED and WTERMSIG, not an exit code.
  return test_support::run_test_child("MultiVectorChild.DISABLED_Run", {cat("KELVARA_MV_PATH=", path)});
}

// ---- insert ------------------------------------------------------------------------------

TEST(MultiVectorInsertTest, PoolsTokensAndEncodesWhatItStores) {
  muvera::MultiVectorConfig config;
  config.repetitions = 2;
  config.partition_bits = 2;
  // Without a projection the two-dimensional tokens are encoded as they are.
  config.d_proj.reset();
  config.pool_factor = 2;
  VectorStore store = multi_store(config, 2);
  ASSERT_TRUE(store.store_multi("a", {{1, 0}, {0, 1}, {.5f, 0}, {0, .5f}}, Json::object()).ok());
  const muvera::TokenMatrix stored = tokens_of(store, "a");
  ASSERT_EQ(stored.count, 2u);
  // A factor of 2 turns four tokens into two, joining those that point the same way: (0, 1) and
  // (0, .5) average to (0, .75), and (1, 0) and (.5, 0) to (.75, 0).
  EXPECT_EQ(std::vector<float>(stored.floats.begin(), stored.floats.end()), (std::vector<float>{0, .75f, .75f, 0}));
  // The record's vector is the encoding of the pooled tokens.
  const auto encoder = muvera::MuveraEncoder::create(2, config);
  ASSERT_TRUE(encoder.ok());
  // Exact equality holds because an encoder is determined by its dimension and settings, seed
  // included. Encoding the four original tokens instead of the two pooled ones is the mistake this
  // would expose.
  EXPECT_EQ(store.get("a")->first, encoder->encode_document(muvera::token_views(stored)));
  EXPECT_EQ(store.metric(), Metric::InnerProduct);
  EXPECT_EQ(store.dimensions(), encoder->fde_dimension());
}

TEST(MultiVectorInsertTest, RefusalsChangeNothing) {
  VectorStore store = multi_store();
  store_docs(store, 2);
  Tokens short_second = tokens_for(7, 3);
  // Token 0 keeps its full 16 floats, so the check has to look past the first token to find the
  // one with 15.
  short_second[1].pop_back();
  const struct {
    Tokens tokens;
    std::string message;
  } cases[] = {
      {{}, "Cannot store empty token set"},
      {tokens_for(1, 513), "Token count 513 exceeds maximum 512 (configure with max_tokens)"},
      {short_second, "Token 1 has dimension 15 but expected 16"},
  };
  for (const auto& c : cases) {
    auto stored = store.store_multi("x", c.tokens, Json::object());
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message(), c.message);
  }
  EXPECT_EQ(store.len(), 2u);
  // Slots count dead records too. A refused write that had been stored and then deleted again
  // would leave len() at 2 but show up here as a third slot.
  EXPECT_EQ(inspect(store).records.slots().size(), 2u);
  // 512 is the limit itself and is accepted; the refused case above is one over it.
  EXPECT_TRUE(store.store_multi("x", tokens_for(1, 512), Json::object()).ok());
}

TEST(MultiVectorInsertTest, SingleVectorWritesIntoAMultiVectorStoreAreRefused) {
  VectorStore store = multi_store();
  store_docs(store, 2);
  // A stored encoding has exactly the store's dimension, so the writes below cannot be refused for
  // a wrong length. What remains is that they bring a vector without tokens.
  const std::vector<float> encoding = store.get(doc_id(0))->first;
  EXPECT_FALSE(store.set("s", Vector(encoding), Json::object()).ok());
  std::vector<StoreItem> batch{{"s", Vector(encoding), Json::object()}};
  EXPECT_FALSE(store.set_batch(std::move(batch)).ok());
  EXPECT_FALSE(store.update(doc_id(0), Vector(encoding), std::nullopt).ok());
  VectorStore other = multi_store();
  store_docs(other, 1);
  EXPECT_FALSE(store.merge_from(other).ok());
  EXPECT_EQ(inspect(store).records.slots().size(), 2u);
  // Metadata alone keeps the record and its tokens in place.
  ASSERT_TRUE(store.update(doc_id(0), std::nullopt, Json::object({{"x", 1}})).ok());
  // An update of metadata alone adds no token entry: there are still two for two documents.
  EXPECT_EQ(inspect(store).multivec_storage->len(), 2u);

  VectorStore plain;
  auto refused = plain.store_multi("t", tokens_for(1, 2), Json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("Cannot store token embeddings in regular store"), std::string::npos);
}

TEST(MultiVectorInsertTest, TokenEntriesStayOnTheirRecordsSlots) {
  VectorStore store = multi_store();
  store_docs(store, 3);
  // Token entries missing for existing slots (as after a record written
  // without tokens): the next document pads and lands on its own slot.
  test_hooks(store).reset_token_storage(TOKEN_DIM);
  const Tokens doc = tokens_for(99, 4);
  ASSERT_TRUE(store.store_multi("late", doc, Json::object()).ok());
  const std::uint32_t slot = *inspect(store).records.slot_of("late");
  // d0 to d2 hold slots 0 to 2, so "late" gets slot 3 and the storage must have 4 entries: three
  // empty ones as padding and then the document. Without the padding its tokens would sit at entry
  // 0 and be read as those of d0.
  ASSERT_EQ(inspect(store).multivec_storage->len(), slot + 1u);
  EXPECT_EQ(inspect(store).multivec_storage->get_tokens(slot).count, doc.size());
  EXPECT_EQ(inspect(store).multivec_storage->get_tokens(0).count, 0u);
  // A replacement takes a new slot and a new entry.
  ASSERT_TRUE(store.store_multi("late", tokens_for(98, 2), Json::object()).ok());
  EXPECT_EQ(tokens_of(store, "late").count, 2u);

  // More entries than slots: refused before the record is written.
  ASSERT_TRUE(test_hooks(store).add_tokens(muvera::TokenMatrix{doc[0], TOKEN_DIM, 1}).ok());
  ASSERT_TRUE(test_hooks(store).add_tokens(muvera::TokenMatrix{doc[0], TOKEN_DIM, 1}).ok());
  // The replacement left 5 slots and 5 entries, and the two extra tokens make 7 entries. A new
  // record would get slot 5 while its tokens landed at entry 7, a gap that padding cannot close.
  const std::size_t slots = inspect(store).records.slots().size();
  EXPECT_FALSE(store.store_multi("more", doc, Json::object()).ok());
  EXPECT_EQ(inspect(store).records.slots().size(), slots);
  EXPECT_FALSE(store.contains("more"));
}

TEST(MultiVectorInsertTest, ABatchIsPreparedInParallelAsOneWrite) {
  // Documents of a batch are pooled and encoded on the worker pool; the
  // store then holds exactly what writing them one by one gives (records,
  // slots, encodings, tokens), and the graph finds each of them. A second
  // batch of more than a thousand goes into the existing graph in parallel.
  muvera::MultiVectorConfig config = small_config();
  config.pool_factor = 2;
  std::vector<DocumentItem> first, second;
  for (std::uint32_t i = 0; i < 1500; ++i) {
    // Ids wrap at 1400, so documents 1400 to 1499 reuse d0 to d99. The first batch holds the
    // original d0 to d299 and the second replaces the first hundred of them, which leaves 1500
    // slots with 1400 live records. Token counts run from 3 to 9, so pooling meets odd and even
    // sets.
    DocumentItem doc{doc_id(i % 1400), tokens_for(i, 3 + i % 7), Json::object({{"i", i}})};
    (i < 300 ? first : second).push_back(std::move(doc));
  }
  VectorStore batched = multi_store(config);
  VectorStore single = multi_store(config);
  for (const auto* list : {&first, &second}) {
    for (const DocumentItem& d : *list) ASSERT_TRUE(single.store_multi(d.id, d.tokens, d.metadata).ok());
    ASSERT_TRUE(batched.store_multi_batch(*list).ok());
  }
  ASSERT_EQ(inspect(batched).records.slots().size(), 1500u);
  ASSERT_EQ(batched.len(), single.len());
  for (std::uint32_t slot = 0; slot < 1500; ++slot) {
    const Record* a = inspect(batched).records.get_by_slot(slot);
    const Record* b = inspect(single).records.get_by_slot(slot);
    // A superseded slot gives null. Both stores must agree on which slots are dead, not just on
    // the contents of the live ones.
    ASSERT_EQ(a == nullptr, b == nullptr) << slot;
    if (a == nullptr) continue;
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(std::vector<float>(a->vector.begin(), a->vector.end()),
              std::vector<float>(b->vector.begin(), b->vector.end()));
    EXPECT_EQ(a->metadata, b->metadata);
    const muvera::TokenMatrix ta = inspect(batched).multivec_storage->get_tokens(slot);
    const muvera::TokenMatrix tb = inspect(single).multivec_storage->get_tokens(slot);
    EXPECT_EQ(std::vector<float>(ta.floats.begin(), ta.floats.end()),
              std::vector<float>(tb.floats.begin(), tb.floats.end()));
  }
  ASSERT_TRUE(inspect(batched).segments.has_value());
  // The graph keeps nodes for the 100 superseded records, so its length matches the slots and not
  // the 1400 live documents.
  EXPECT_EQ(inspect(batched).segments->len(), 1500u);
  std::size_t found_self = 0;
  for (std::uint32_t i = 1400; i < 1500; ++i) {
    // i - 1400 runs over d0 to d99, the replaced documents. Each is queried with its own pooled
    // tokens as now stored, so a graph still leading to the old versions would miss them.
    const muvera::TokenMatrix own = tokens_of(batched, doc_id(i - 1400));
    const std::vector<muvera::TokenView> q = muvera::token_views(own);
    auto hits = batched.search_multi(q, 1, SearchOptions{}.with_rerank(Rerank::on()));
    ASSERT_TRUE(hits.ok());
    found_self += !hits->empty() && (*hits)[0].id == doc_id(i - 1400);
  }
  // The candidates come from an approximate search over the encodings, so a few of the 100 may be
  // missed before reranking sees them.
  EXPECT_GE(found_self, 95u);

  // The first refusal in list order fails the batch, and nothing is stored.
  std::vector<DocumentItem> bad;
  for (std::uint32_t i = 0; i < 200; ++i) bad.push_back({cat("b", std::to_string(i)), tokens_for(i, 4), Json::object()});
  bad[150].tokens[2].pop_back();
  // Document 40 precedes document 150 in the list, so its message must win even if a worker
  // reaches the short token of document 150 first.
  bad[40].tokens.clear();
  auto refused = batched.store_multi_batch(std::move(bad));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Cannot store empty token set");
  EXPECT_EQ(inspect(batched).records.slots().size(), 1500u);
}

// ---- search ------------------------------------------------------------------------------

TEST(MultiVectorSearchTest, RerankModesFiltersAndLimits) {
  VectorStore store = multi_store();
  store_docs(store, 40);
  const Tokens query = tokens_for(5, 4);

  auto off = store.search_multi(query, 10, SearchOptions{}.with_rerank(Rerank::off()));
  ASSERT_TRUE(off.ok()) << off.error().message();
  ASSERT_EQ(off->size(), 10u);
  for (std::size_t i = 1; i < off->size(); ++i) EXPECT_LE((*off)[i - 1].distance, (*off)[i].distance);

  auto on = store.search_multi(query, 10, SearchOptions{}.with_rerank(Rerank::on()));
  ASSERT_TRUE(on.ok());
  ASSERT_EQ(on->size(), 10u);
  // The order is the reverse of the one above: without reranking the field is a distance and
  // ascends, with it the field is a MaxSim score and descends.
  for (std::size_t i = 1; i < on->size(); ++i) EXPECT_GE((*on)[i - 1].distance, (*on)[i].distance);
  // With every slot a candidate, the reranked list is the exact MaxSim top 10.
  std::vector<std::pair<float, std::string>> exact;
  inspect(store).records.for_each_live([&](std::uint32_t slot, const Record& r) {
    exact.emplace_back(muvera::maxsim(views(query), inspect(store).multivec_storage->get_tokens(slot)), r.id);
  });
  // A stable sort keeps documents of equal score in the order they were visited, so the expected
  // list is fully determined.
  std::stable_sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ((*on)[i].id, exact[i].second);
    EXPECT_EQ((*on)[i].distance, exact[i].first);
    EXPECT_TRUE((*on)[i].metadata.contains("i"));
  }
  // k x factor saturates instead of wrapping; candidates stop at the slots.
  auto huge = store.search_multi(query, std::numeric_limits<std::size_t>::max() / 2,
                                 SearchOptions{}.with_rerank(Rerank::factor(64)));
  ASSERT_TRUE(huge.ok());
  // All 40 documents come back: k is an upper limit, and asking for more than the store holds is
  // no error.
  EXPECT_EQ(huge->size(), 40u);

  // The first case below sets a filter and a distance limit together and expects the message about
  // the filter, which fixes the order of the two checks.
  MetadataFilter red = MetadataFilter::eq("i", Json(1));
  const struct {
    SearchOptions options;
    Tokens query;
    std::string message;
  } refused[] = {
      {SearchOptions{}.with_filter(red).with_max_distance(1.0f), query,
       "Metadata filters are not yet supported for multi-vector search"},
      {SearchOptions{}.with_max_distance(1.0f), query, "max_distance is not yet supported for multi-vector search"},
      {SearchOptions{}.with_rerank(Rerank::factor(0)), query, "rerank_factor must be at least 1, got 0"},
      {SearchOptions{}.with_rerank(Rerank::on()), {}, "Cannot search with empty query tokens"},
      {SearchOptions{}, {query[0], query[1], {1.0f}}, "Query token 2 has dimension 1 but expected 16"},
  };
  for (const auto& c : refused) {
    auto hits = store.search_multi(c.query, 5, c.options);
    ASSERT_FALSE(hits.ok());
    EXPECT_EQ(hits.error().message(), c.message);
  }
}

TEST(MultiVectorSearchTest, DeletedAndReplacedDocumentsAreNotReturned) {
  VectorStore store = multi_store();
  store_docs(store, 12);
  const std::vector<std::string> gone = {doc_id(3)};
  ASSERT_EQ(*store.delete_batch(gone), 1u);
  // d4 now holds d3's old tokens: a query of them must find d4 first, by
  // the new tokens' score.
  const Tokens moved = tokens_for(3, 6);
  // store_docs gave d3 6 + 3 % 3 = 6 tokens from seed 3, so these are the same floats. The dead
  // entry of d3 would score as well as d4 does, and only its deletion keeps it out.
  ASSERT_TRUE(store.store_multi(doc_id(4), moved, Json::object()).ok());
  for (const Rerank mode : {Rerank::off(), Rerank::on()}) {
    // As many candidates as slots: every live document, none of the dead.
    auto hits = store.search_multi(moved, 13, SearchOptions{}.with_rerank(mode));
    ASSERT_TRUE(hits.ok());
    // Twelve documents less d3 leave 11. The replaced d4 takes a 13th slot but counts once, since
    // its old slot is dead.
    EXPECT_EQ(hits->size(), 11u);
    for (const auto& h : *hits) EXPECT_NE(h.id, doc_id(3));
  }
  const auto top = reranked(store, moved, 1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].first, doc_id(4));
  EXPECT_EQ(top[0].second, muvera::maxsim(views(moved), tokens_of(store, doc_id(4))));
}

// ---- persistence -------------------------------------------------------------------------

TEST(MultiVectorPersistenceTest, SettingsAreCheckedBeforeAnyFileIsWritten) {
  TempDir dir;
  // Each case starts from settings that work and spoils one thing: too many partition bits, no
  // repetitions, a projection to nothing, tokens of no dimension, or a projection wider than the
  // token.
  std::vector<std::pair<muvera::MultiVectorConfig, std::size_t>> cases(6, {small_config(), TOKEN_DIM});
  cases[0].first.partition_bits = 64;
  cases[1].first.partition_bits = 20;
  cases[2].first.repetitions = 0;
  cases[3].first.d_proj = 0;
  cases[4].first.d_proj.reset();
  cases[4].second = 0;
  cases[5].first.d_proj = 16;
  cases[5].second = 8;
  for (const auto& [config, token_dim] : cases) {
    auto opened = open_multi(dir.db(), config, token_dim);
    EXPECT_FALSE(opened.ok());
    // The cases share one path, so a data file left behind by one of them would also change what
    // the next one opens.
    EXPECT_FALSE(fs::exists(storage::DatabasePaths::of(dir.db()).data_file));
  }
  auto exceeded = open_multi(dir.db(), cases[5].first, 8);
  ASSERT_FALSE(exceeded.ok());
  EXPECT_EQ(exceeded.error().message(), "d_proj (16) cannot exceed token_dim (8)");
}

TEST(MultiVectorPersistenceTest, ANewDatabaseIsMultiVectorFromTheFirstInstant) {
  TempDir dir;
  muvera::MultiVectorConfig config = small_config();
  // The pool factor and the seed are set too, so that the comparison of settings after the reopen
  // covers them.
  config.pool_factor = 2;
  config.seed = 7;
  { ASSERT_TRUE(open_multi(dir.db(), config).ok()); }
  // This open is given no options, so the multi-vector settings must come from what the creation
  // alone put on disk: no document was stored and flush was not called.
  auto reopened = VectorStore::open(dir.db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  ASSERT_TRUE(reopened->is_multi_vector());
  EXPECT_EQ(inspect(*reopened).muvera_encoder->config(), config);
  EXPECT_EQ(inspect(*reopened).muvera_encoder->token_dimension(), TOKEN_DIM);
  EXPECT_EQ(reopened->metric(), Metric::InnerProduct);
}

TEST(MultiVectorPersistenceTest, DocumentsWrittenSinceTheLastFlushSurviveAKill) {
  TempDir dir;
  const int status = run_child(dir.db());
  // Any other status means the child stopped early, and the checks below would then judge an
  // incomplete database.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto store = VectorStore::open(dir.db());
  ASSERT_TRUE(store.ok()) << store.error().message();
  ASSERT_TRUE(store->is_multi_vector());
  ASSERT_EQ(store->len(), 3u);
  // The value 10 comes from the metadata update, so replay has gone past the three inserts. That
  // update gave d1 a new slot, and the score check below shows whether its tokens moved with it.
  EXPECT_EQ(store->get(doc_id(1))->second, Json::object({{"i", 10}}));
  // The same documents written in memory give the same reranked scores.
  VectorStore expected = multi_store();
  for (std::uint32_t i = 0; i < 3; ++i)
    ASSERT_TRUE(expected.store_multi(doc_id(i), tokens_for(i, 5), Json::object()).ok());
  for (std::uint32_t q = 0; q < 3; ++q) {
    const Tokens query = tokens_for(100 + q, 3);
    const auto got = reranked(*store, query, 3);
    ASSERT_EQ(got.size(), 3u);
    // Scores are compared by id and for exact equality: the tokens come back from the log as the
    // same floats, so no tolerance is needed.
    for (const auto& [id, score] : got) EXPECT_EQ(score, muvera::maxsim(views(query), tokens_of(expected, id))) << id;
  }
}

TEST(MultiVectorPersistenceTest, FlushAndReopenKeepEncodingsAndTokensInSplitSections) {
  TempDir dir;
  std::vector<std::vector<float>> encodings;
  {
    auto store = open_multi(dir.db());
    ASSERT_TRUE(store.ok());
    store_docs(*store, 20);
    // d0 now has a superseded token set as well as a live one, so the reopen has to pick the
    // tokens by slot and not by the first entry of that document.
    ASSERT_TRUE(store->store_multi(doc_id(0), tokens_for(500, 9), Json::object()).ok());
    // Sections of 5 tokens (16 floats each) at most.
    test_hooks(*store).set_multivec_section_limit(5 * TOKEN_DIM * 4 + 3);
    ASSERT_TRUE(store->flush().ok());
    for (std::uint32_t i = 0; i < 20; ++i) encodings.push_back(store->get(doc_id(i))->first);
  }
  {
    const auto paths = storage::DatabasePaths::of(dir.db());
    // The store went out of scope above, so the file is closed before it is read here without a
    // store.
    auto file = kelv::KelvFile::open(paths.data_file);
    ASSERT_TRUE(file.ok());
    std::size_t sections = 0;
    for (const auto& n : file->manifest().nodes) {
      if (n.segment_type != kelv::SegmentType::MultiVectors) continue;
      ++sections;
      EXPECT_LE(n.length, 5 * TOKEN_DIM * 4);
      // One token is 64 bytes, so a remainder would mean a token split over two sections.
      EXPECT_EQ(n.length % (TOKEN_DIM * 4), 0u);
    }
    // The live documents alone hold 142 tokens, which need at least 29 sections of five. The bound
    // is loose and merely shows that the split took place.
    EXPECT_GT(sections, 10u);
  }

  auto store = VectorStore::open(dir.db());
  ASSERT_TRUE(store.ok()) << store.error().message();
  // The encoder regenerated from the stored settings encodes the stored
  // tokens to the stored encodings, bit for bit.
  for (std::uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(store->get(doc_id(i))->first, encodings[i]);
    EXPECT_EQ(inspect(*store).muvera_encoder->encode_document(muvera::token_views(tokens_of(*store, doc_id(i)))), encodings[i]);
  }
  VectorStore expected = multi_store();
  // Starts at 1 because the first tokens of d0 were replaced before the flush; its current nine
  // come from seed 500. Slots differ between the two stores, so the comparison goes by id.
  for (std::uint32_t i = 1; i < 20; ++i)
    ASSERT_TRUE(expected.store_multi(doc_id(i), tokens_for(i, 6 + i % 3), Json::object()).ok());
  ASSERT_TRUE(expected.store_multi(doc_id(0), tokens_for(500, 9), Json::object()).ok());
  for (std::uint32_t i = 0; i < 20; ++i) {
    const muvera::TokenMatrix got = tokens_of(*store, doc_id(i));
    const muvera::TokenMatrix want = tokens_of(expected, doc_id(i));
    EXPECT_EQ(std::vector<float>(got.floats.begin(), got.floats.end()),
              std::vector<float>(want.floats.begin(), want.floats.end()))
        << i;
  }
}

TEST(MultiVectorPersistenceTest, CompactionRewritesTokensDensely) {
  TempDir dir;
  const Tokens last = tokens_for(1009, 100);
  {
    auto store = open_multi(dir.db());
    ASSERT_TRUE(store.ok());
    // Ten versions of one document from seeds 1000 to 1009. The last matches the tokens in last,
    // and the other nine are what the compaction removes.
    for (std::uint32_t v = 0; v < 10; ++v) ASSERT_TRUE(store->store_multi("doc", tokens_for(1000 + v, 100), Json::object()).ok());
    ASSERT_EQ(*store->compact(), 9u);
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(inspect(*store).multivec_storage->token_count(), 100u);
  }
  {
    auto fresh = open_multi(dir.db("fresh"));
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(fresh->store_multi("doc", last, Json::object()).ok());
    ASSERT_TRUE(fresh->flush().ok());
  }
  // The two files' settings differ by their random database ids and their
  // checkpoint counts, whose encodings take a few bytes more or less; the
  // superseded token sets would take tens of kilobytes.
  EXPECT_LE(fs::file_size(storage::DatabasePaths::of(dir.db()).data_file),
            fs::file_size(storage::DatabasePaths::of(dir.db("fresh")).data_file) + 64);
  auto store = VectorStore::open(dir.db());
  ASSERT_TRUE(store.ok()) << store.error().message();
  const auto top = reranked(*store, last, 1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].second, muvera::maxsim(views(last), muvera::TokenMatrix{tokens_of(*store, "doc")}));
  const muvera::TokenMatrix got = tokens_of(*store, "doc");
  EXPECT_EQ(got.floats[0], last[0][0]);
}

// A data file written directly, with the given multi-vector settings, token
// offsets and one record of `dims` floats.
void write_file(const std::string& path, std::uint32_t dims, const kelv::PersistedMuveraConfig& config,
                std::vector<std::uint8_t> token_bytes, std::vector<std::uint8_t> offsets) {
  kelv::KelvCreateOptions create;
  create.dimensions = dims;
  create.metric = Metric::InnerProduct;
  create.muvera = config;
  const auto paths = storage::DatabasePaths::of(path);
  auto file = kelv::KelvFile::create(paths.data_file, create);
  ASSERT_TRUE(file.ok()) << file.error().message();
  const std::vector<float> vector(dims, 0.5f);
  kelv::CheckpointData data;
  data.slot_count = 1;
  // The lambda refers to vector, which has to live until write_checkpoint returns. It ignores the
  // slot number because slot_count is 1.
  data.record_at = [&](std::uint32_t) { return std::optional<kelv::SlotRecord>(kelv::SlotRecord{"a", vector}); };
  kelv::CheckpointOptions options;
  // The token bytes and offsets go in as given. The writer has to accept offsets that do not fit
  // the tokens, or the damaged cases could not be produced; finding the damage is left to the
  // open.
  options.multivec_bytes = std::move(token_bytes);
  options.multivec_offsets = std::move(offsets);
  options.multivec_config = config;
  ASSERT_TRUE(file->write_checkpoint(data, options).ok());
}

TEST(MultiVectorPersistenceTest, DamagedFilesFailToOpen) {
  kelv::PersistedMuveraConfig config;
  config.repetitions = 2;
  config.partition_bits = 3;
  config.seed = 42;
  config.token_dim = TOKEN_DIM;
  config.d_proj = 8;
  // 2 repetitions x 2^3 partitions x 8 projected values = 128, the dimension the file must have to
  // agree with its settings.
  const std::uint32_t fde = 2 * 8 * 8;
  const std::vector<std::uint8_t> two_tokens(2 * TOKEN_DIM * 4, 0);
  // Entry 0: first token 1, count 2 -> reaches token 3 of 2 stored.
  const std::vector<std::uint8_t> beyond = {1, 0, 0, 0, 2, 0};
  // An entry is six bytes, low byte first: four for the index of the first token and two for the
  // count. This one covers tokens 0 and 1, just what is stored.
  const std::vector<std::uint8_t> fine = {0, 0, 0, 0, 2, 0};
  // Both entries are valid by themselves, token 0 and token 1, but the file has one slot, so the
  // second belongs to no record.
  const std::vector<std::uint8_t> two_entries = {0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0};
  auto too_wide = config;
  too_wide.partition_bits = 20;
  const struct {
    std::string name;
    std::uint32_t dims;
    kelv::PersistedMuveraConfig config;
    std::vector<std::uint8_t> offsets;
  } cases[] = {
      {"beyond", fde, config, beyond},
      {"more_entries_than_slots", fde, config, two_entries},
      {"dimension_mismatch", fde + 1, config, fine},
      {"settings", fde, too_wide, fine},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.db(), c.dims, c.config, two_tokens, c.offsets);
    auto opened = VectorStore::open(dir.db());
    ASSERT_FALSE(opened.ok()) << c.name;
    // The wording may vary between the cases, but each has to name the multi-vector part as the
    // cause.
    EXPECT_NE(opened.error().message().find("multi-vector"), std::string::npos) << opened.error().message();
  }
  TempDir dir;
  // The counterpart to the cases above: the same writer with matching settings and offsets gives a
  // file that opens, so the failures come from the damage and not from how the file is made.
  write_file(dir.db(), fde, config, two_tokens, fine);
  auto opened = VectorStore::open(dir.db());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(inspect(*opened).multivec_storage->get_tokens(0).count, 2u);
}

TEST(MultiVectorLogTest, InsertEntriesCarryATokenTailThatPlainReadersSkip) {
  const std::vector<float> vector = {1, 2};
  const std::string meta = "{\"a\":1}";
  const std::vector<float> floats = {1, 2, 3, 4, 5, 6};
  std::vector<std::uint8_t> tail;
  // Six floats as two tokens of dimension 3: the dimension comes before the count.
  muvera::append_token_tail(tail, muvera::TokenMatrix{floats, 3, 2});
  auto entry = kelv::WalEntry::insert_node(
      "id", vector, {reinterpret_cast<const std::uint8_t*>(meta.data()), meta.size()}, kelv::WAL_MARKER_TOKENS, tail);
  ASSERT_TRUE(entry.ok());
  auto parsed = kelv::parse_wal_insert(entry->data);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->id, "id");
  EXPECT_EQ(parsed->vector, vector);
  EXPECT_EQ(std::string(parsed->metadata->begin(), parsed->metadata->end()), meta);
  // The marker tells a reader that the bytes after the metadata are tokens. Id, vector and
  // metadata parse the same with or without them.
  EXPECT_EQ(parsed->marker, kelv::WAL_MARKER_TOKENS);
  // The caller supplies the token dimension, here 3, the same as when the tail was written.
  auto decoded = muvera::decode_token_tail(parsed->tail, 3);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->floats, floats);
  auto plain = kelv::parse_wal_insert(kelv::WalEntry::insert_node("id", vector, {}).value().data);
  ASSERT_TRUE(plain.ok());
  // An insert without tokens has marker 0 and no tail, which is how replay can tell the two kinds
  // of entry apart.
  EXPECT_EQ(plain->marker, 0);
  EXPECT_TRUE(plain->tail.empty());
}

}  // namespace
}  // namespace kelvara::store
