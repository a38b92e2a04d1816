// Multi-vector retrieval benchmark: MUVERA encodings in an inner-product
// graph plus MaxSim rerank, against the exact MaxSim scan over every
// document, one query thread. Documents and queries are seeded synthetic
// late-interaction token sets: unit-length tokens scattered around the
// "terms" of topic clusters.
//
// For each query of the main configuration the two searches alternate; the
// scan's top 10 is the ground truth of every recall figure. Then the curve:
// rerank factor 1..64 on the main graph, and one rebuilt graph per changed
// setting (repetitions, partition_bits, d_proj, pool factor).
//
//   bench_muvera [--docs 10000] [--queries 200] [--dim 128] [--min-tokens 32]
//                [--max-tokens 128] [--query-tokens 32] [--topics 200]
//                [--curve 1] [--variant-factors 4,32]
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_util.h"
#include "vector/hnsw/index.h"
#include "vector/muvera/encoder.h"
#include "vector/muvera/maxsim.h"
#include "vector/muvera/pooling.h"
#include "vector/muvera/rng.h"
#include "vector/muvera/storage.h"

using kelvara::Metric;
using kelvara::bench::Clock;
using kelvara::bench::seconds_since;
using namespace kelvara::vector::muvera;
namespace hnsw = kelvara::vector::hnsw;

namespace {

// Depth of the exact truth and of the reranked result, and the base from which the rerank
// candidate count is derived.
constexpr std::size_t K = 10;
constexpr std::size_t TERMS = 1024;
constexpr std::size_t TERMS_PER_TOPIC = 16;
constexpr double TOPIC_SHARE = 0.8;  // tokens drawn from the topic's terms; the rest from any term
constexpr float NOISE = 0.5f;        // norm of a token's noise before normalising

// The defaults form the main configuration. The generator keeps a copy, so parsing must be
// finished before it is built.
struct Options {
  std::size_t docs = 10000, queries = 200, dim = 128, min_tokens = 32, max_tokens = 128, query_tokens = 32,
              topics = 200;
  bool curve = true;
  // Rerank factors measured on each rebuilt variant: a small one, where the
  // graph stage decides recall, and the default.
  std::vector<std::uint64_t> variant_factors = {4, 32};
};

// Token sets, flat: set i holds tokens [start[i], start[i+1]).
struct TokenSets {
  // Stride of the flat array. It has to be set before views() is used and must equal the
  // generator's dimension.
  std::size_t dim = 0;
  std::vector<float> floats;
  // Counts tokens, not floats, and begins with 0 so that size() is right even when empty. Sets of
  // 3 and 2 tokens give {0, 3, 5}: set 1 is tokens 3 and 4, and its floats begin at 3 * dim.
  std::vector<std::size_t> start = {0};
  std::size_t size() const { return start.size() - 1; }
  // The spans point into floats. Adding another set can reallocate that array, so views are taken
  // only after all the sets are in place.
  std::vector<TokenView> views(std::size_t i) const {
    std::vector<TokenView> out;
    for (std::size_t t = start[i]; t < start[i + 1]; ++t) out.push_back(std::span(floats).subspan(t * dim, dim));
    return out;
  }
};

// Draws terms, topics, documents and queries from one fixed-seed stream. The order of calls is
// therefore part of the data: a changed document count also changes the queries that follow.
class Generator {
 public:
  Generator(const Options& o) : o_(o), rng_(ChaCha12Rng::seed_from_u64(2024)) {
    terms_.resize(TERMS * o.dim);
    // A null centre makes each term a random unit vector; the noise argument is not used in that
    // case.
    for (std::size_t t = 0; t < TERMS; ++t) unit(terms_.data() + t * o.dim, nullptr, 0.0f);
    for (std::size_t p = 0; p < o.topics; ++p)
      for (std::size_t j = 0; j < TERMS_PER_TOPIC; ++j) topic_terms_.push_back(uniform(TERMS));
  }

  // Appends one set to the flat storage. A single topic is chosen for all its tokens, so sets on
  // the same topic share terms and score high against each other.
  void add_set(TokenSets& sets, std::size_t count) {
    const std::size_t topic = uniform(o_.topics);
    // Offset in floats where this set begins, taken before the resize moves the end.
    const std::size_t base = sets.floats.size();
    sets.floats.resize(base + count * o_.dim);
    for (std::size_t t = 0; t < count; ++t) {
      // Turns 64 random bits into a double in [0, 1) by keeping the top 53, the precision of a
      // double.
      const bool on_topic = static_cast<double>(rng_.next_u64() >> 11) * 0x1.0p-53 < TOPIC_SHARE;
      // Terms of topic p fill entries p * 16 to p * 16 + 15, so topic 2 with pick 7 reads entry
      // 39.
      const std::size_t term = on_topic ? topic_terms_[topic * TERMS_PER_TOPIC + uniform(TERMS_PER_TOPIC)]
                                        : uniform(TERMS);
      unit(sets.floats.data() + base + t * o_.dim, terms_.data() + term * o_.dim, NOISE);
    }
    // Closes the set by appending the running token total, which is also the start of the next
    // set.
    sets.start.push_back(sets.start.back() + count);
  }

  // n must be at least 1. The result lies in 0 to n - 1.
  std::size_t uniform(std::size_t n) { return static_cast<std::size_t>(rng_.next_u64() % n); }

 private:
  // out = normalise(centre + noise * gaussian / sqrt(dim)); no centre: a
  // random unit vector.
  void unit(float* out, const float* centre, float noise) {
    // Dividing by sqrt(dim) keeps the total noise length near the given value whatever the
    // dimension. Without a centre the scale does not matter, as normalising removes it.
    const float scale = centre ? noise / std::sqrt(static_cast<float>(o_.dim)) : 1.0f;
    // Summed in double to limit rounding error over many dimensions.
    double norm = 0;
    for (std::size_t i = 0; i < o_.dim; ++i) {
      out[i] = (centre ? centre[i] : 0.0f) + standard_normal(rng_) * scale;
      norm += static_cast<double>(out[i]) * out[i];
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t i = 0; i < o_.dim; ++i) out[i] *= inv;
  }

  Options o_;
  ChaCha12Rng rng_;
  std::vector<float> terms_;
  std::vector<std::size_t> topic_terms_;
};

// Sorts its own copy and picks the sample at p * size rounded down: 200 samples at 0.5 give index
// 100. The minimum keeps p = 1 on the last sample.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The exact top K by MaxSim over every stored document.
std::vector<std::uint32_t> exact_scan(TokenList query, const MultiVecStorage& storage, std::vector<float>& scores) {
  scores.resize(storage.len());
  std::vector<TokenMatrix> docs;
  docs.reserve(storage.len());
  // Documents are listed in slot order, so position i in the scores belongs to slot i.
  for (std::uint32_t s = 0; s < storage.len(); ++s) docs.push_back(storage.get_tokens(s));
  scores = maxsim_batch(query, docs);
  // Slot numbers are sorted instead of the scores, so the result can be compared directly with the
  // slots from the graph search.
  std::vector<std::uint32_t> idx(storage.len());
  std::iota(idx.begin(), idx.end(), 0u);
  const std::size_t k = std::min(K, idx.size());
  // Equal scores are ordered by the lower slot, so the truth is the same in each run. Only the
  // first k places are put in order, which is cheaper than a full sort.
  std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(),
                    [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); });
  idx.resize(k);
  return idx;
}

// One complete index under one configuration. Graph ids and storage slots both number the
// documents in insertion order, and the query path relies on the two being equal.
struct Built {
  // The encoder and the graph are optional because they come from factory calls that can fail;
  // build() fills both before it returns.
  std::optional<MuveraEncoder> encoder;
  MultiVecStorage storage{0};
  std::optional<hnsw::HNSWIndex> index;
  // Seconds summed over all documents, kept apart so that encoding and graph insertion can be
  // reported separately.
  double encode_s = 0, insert_s = 0;
};

// Pools and encodes every document, stores its tokens and inserts its
// encoding into a fresh inner-product graph, one document at a time as the
// store does.
Built build(const TokenSets& docs, const MultiVectorConfig& config) {
  Built b;
  auto enc = MuveraEncoder::create(docs.dim, config);
  if (!enc.ok()) {
    std::fprintf(stderr, "encoder: %s\n", enc.error().message().c_str());
    std::exit(1);
  }
  b.encoder.emplace(std::move(enc).value());
  b.storage = MultiVecStorage(docs.dim);
  // The graph settings and seed are the same for every configuration, so differences between rows
  // come from the encoding or pooling settings.
  hnsw::HNSWParams params;
  params.m = 16;
  params.ef_construction = 100;
  params.ml = hnsw::DEFAULT_ML;
  params.seed = 42;
  params.max_level = 8;
  // The graph's dimension is that of the encoding, not of a token. A configuration that changes
  // the encoding size therefore needs a new graph.
  auto index = hnsw::HNSWIndex::create(b.encoder->fde_dimension(), params, Metric::InnerProduct, false);
  if (!index.ok()) {
    std::fprintf(stderr, "graph: %s\n", index.error().message().c_str());
    std::exit(1);
  }
  b.index.emplace(std::move(index).value());
  // One buffer serves all documents; each encoding is written to it and passed to the graph before
  // the next overwrites it.
  std::vector<float> encoding(b.encoder->fde_dimension());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto t0 = Clock::now();
    const std::vector<TokenView> tokens = docs.views(d);
    // Both the encoding and the stored tokens come from the pooled set, so pooling affects the
    // graph stage as well as the rerank scores. The object has to stay alive while pooled_views is
    // in use.
    const PooledTokens pooled = pool_tokens(tokens, docs.dim, config.pool_factor);
    const std::vector<TokenView> pooled_views = token_views(pooled.matrix());
    b.encoder->encode_into(pooled_views, AggMode::Average, encoding);
    (void)b.storage.add(pooled.matrix());
    // Splits the two costs: pooling, encoding and token storage fall before this point, the graph
    // insert after it.
    const auto t1 = Clock::now();
    (void)b.index->insert(encoding);
    b.encode_s += std::chrono::duration<double>(t1 - t0).count();
    b.insert_s += seconds_since(t1);
  }
  return b;
}

// One MUVERA + rerank query; fills `out` with the top K slots.
void muvera_query(const Built& b, TokenList query, std::size_t factor, std::vector<std::uint32_t>& out) {
  // Queries have their own encoding call, while documents are encoded with averaging.
  const std::vector<float> q = b.encoder->encode_query(query);
  // The number of graph hits to rerank, derived from K and the factor and given the store's size.
  // A larger factor passes more candidates to the exact scoring, trading time for recall.
  const std::size_t n = *rerank_candidate_count(K, factor, b.storage.len());
  // The search width starts from a base of 100 and also takes the encoding size, the candidate
  // count and the store size into account.
  const std::size_t ef = multi_vector_ef(100, b.encoder->fde_dimension(), n, b.storage.len());
  auto found = b.index->search(q, n, ef);
  out.clear();
  // A failed search leaves the result empty, so it counts as zero recall for that query and its
  // time is still recorded.
  if (!found.ok()) return;
  std::vector<std::uint32_t> slots;
  slots.reserve(found->size());
  // The graph id is used as the storage slot without a lookup, which holds because build() adds
  // each document to both in the same order.
  for (const auto& r : *found) slots.push_back(r.id);
  for (const RerankHit& h : rerank(query, b.storage, slots, K)) out.push_back(h.slot);
}

// Share of the true slots that were found, regardless of rank: 8 of 10 gives 0.8. The truth must
// not be empty, since its size is the divisor.
double recall(const std::vector<std::uint32_t>& found, const std::vector<std::uint32_t>& truth) {
  std::unordered_set<std::uint32_t> t(truth.begin(), truth.end());
  std::size_t hits = 0;
  for (const auto s : found) hits += t.count(s);
  return static_cast<double>(hits) / static_cast<double>(truth.size());
}

struct Measure {
  double recall = 0, p50_ms = 0, p95_ms = 0;
};

// Measures one factor on one build. truth[i] must belong to query i. Only the search is timed;
// building the views and scoring the recall stay outside the timer.
Measure run_queries(const Built& b, const TokenSets& queries, std::size_t factor,
                    const std::vector<std::vector<std::uint32_t>>& truth) {
  std::vector<double> ms;
  double sum = 0;
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto qv = queries.views(i);
    const auto t0 = Clock::now();
    muvera_query(b, qv, factor, out);
    ms.push_back(seconds_since(t0) * 1e3);
    sum += recall(out, truth[i]);
  }
  return {sum / static_cast<double>(queries.size()), percentile(ms, 0.5), percentile(ms, 0.95)};
}

// Makes the row label. Settings that are not set print as none or a dash, so they can't be
// mistaken for zero.
std::string describe(const MultiVectorConfig& c) {
  std::string s = "reps " + std::to_string(c.repetitions) + " bits " + std::to_string(c.partition_bits) +
                  " d_proj " + (c.d_proj ? std::to_string(*c.d_proj) : std::string("none")) + " pool " +
                  (c.pool_factor ? std::to_string(*c.pool_factor) : std::string("-"));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    // Converted before the option is known. For a list such as 4,32 this yields 4, which is not
    // used, because that option parses the original text again.
    const std::size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (key == "--docs") o.docs = v;
    else if (key == "--queries") o.queries = v;
    else if (key == "--dim") o.dim = v;
    else if (key == "--min-tokens") o.min_tokens = v;
    else if (key == "--max-tokens") o.max_tokens = v;
    else if (key == "--query-tokens") o.query_tokens = v;
    else if (key == "--topics") o.topics = v;
    else if (key == "--curve") o.curve = v != 0;
    else if (key == "--variant-factors") o.variant_factors = kelvara::bench::parse_list(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }

  Generator gen(o);
  TokenSets docs, queries;
  docs.dim = queries.dim = o.dim;
  // The + 1 makes the upper bound inclusive: 32 and 128 give uniform(97), so 32 to 128 tokens. The
  // maximum must not be below the minimum, or the unsigned subtraction wraps round.
  for (std::size_t d = 0; d < o.docs; ++d) gen.add_set(docs, o.min_tokens + gen.uniform(o.max_tokens - o.min_tokens + 1));
  for (std::size_t q = 0; q < o.queries; ++q) gen.add_set(queries, o.query_tokens);
  std::printf("data: %zu documents (%zu tokens), %zu queries of %zu tokens, dim %zu, %zu topics\n", docs.size(),
              docs.start.back(), queries.size(), o.query_tokens, o.dim, o.topics);

  const MultiVectorConfig defaults;
  const Built main_build = build(docs, defaults);
  // Four bytes per float plus one offset entry per document. The encodings are reported
  // separately.
  const double token_bytes =
      static_cast<double>(main_build.storage.vectors().size() * 4 + main_build.storage.len() * OFFSET_ENTRY_BYTES);
  std::printf("insert (%s): %.0f docs/s (encode+store %.0f docs/s, graph insert %.0f docs/s), tokens %.1f MiB, "
              "encodings %.1f MiB\n",
              describe(defaults).c_str(), static_cast<double>(o.docs) / (main_build.encode_s + main_build.insert_s),
              static_cast<double>(o.docs) / main_build.encode_s, static_cast<double>(o.docs) / main_build.insert_s,
              token_bytes / 1048576.0,
              static_cast<double>(o.docs * main_build.encoder->fde_dimension() * 4) / 1048576.0);

  // Main comparison, alternating per query: MUVERA + rerank (factor 32),
  // then the exact scan whose top 10 is the truth.
  std::vector<std::vector<std::uint32_t>> truth(queries.size());
  std::vector<double> muvera_ms, exact_ms;
  std::vector<std::uint32_t> out;
  std::vector<float> scores;
  std::vector<std::vector<std::uint32_t>> found(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto qv = queries.views(i);
    auto t0 = Clock::now();
    // Uses the default factor. The scan follows within the same iteration, so a slow spell of the
    // machine tends to affect both sides.
    muvera_query(main_build, qv, DEFAULT_RERANK_FACTOR, out);
    muvera_ms.push_back(seconds_since(t0) * 1e3);
    // Copied because out is filled again for the next query; recall is computed after the loop,
    // when the truth is known for all queries.
    found[i] = out;
    t0 = Clock::now();
    // Scores the tokens as stored by the main build. This list is also the reference for each
    // variant measured later.
    truth[i] = exact_scan(qv, main_build.storage, scores);
    exact_ms.push_back(seconds_since(t0) * 1e3);
  }
  double r = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) r += recall(found[i], truth[i]);
  r /= static_cast<double>(queries.size());
  const double m50 = percentile(muvera_ms, 0.5), m95 = percentile(muvera_ms, 0.95);
  const double e50 = percentile(exact_ms, 0.5), e95 = percentile(exact_ms, 0.95);
  std::printf("\n%-34s %9s %9s %9s %9s\n", "search (one thread)", "recall@10", "p50 ms", "p95 ms", "speed-up");
  std::printf("%-34s %9.3f %9.2f %9.2f %8.1fx\n", "MUVERA + rerank (defaults, f 32)", r, m50, m95, e50 / m50);
  // The scan defines the truth, so its recall is 1 by definition and its median is the base of all
  // the speed-ups.
  std::printf("%-34s %9.3f %9.2f %9.2f %9s\n", "exact MaxSim scan", 1.0, e50, e95, "1.0x");
  // Output to a pipe or file is buffered, so flushing makes this result visible before the long
  // rebuilds start.
  std::fflush(stdout);
  if (!o.curve) return 0;

  std::printf("\n%-44s %9s %9s %9s %9s %10s %10s\n", "curve", "recall@10", "p50 ms", "p95 ms", "speed-up",
              "tokens MiB", "insert/s");
  // The factor acts only at query time, so all seven rows reuse the main graph and show the same
  // memory and insert rate.
  for (const std::size_t factor : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) {
    const Measure m = run_queries(main_build, queries, factor, truth);
    std::printf("%-44s %9.3f %9.2f %9.2f %8.1fx %10.1f %10.0f\n",
                (describe(defaults) + " factor " + std::to_string(factor)).c_str(), m.recall, m.p50_ms, m.p95_ms,
                e50 / m.p50_ms, token_bytes / 1048576.0,
                static_cast<double>(o.docs) / (main_build.encode_s + main_build.insert_s));
    std::fflush(stdout);
  }
  std::vector<MultiVectorConfig> variants;
  // Each variant starts from the defaults and changes one setting, so a difference in its row can
  // be attributed to that setting.
  auto variant = [&](auto change) {
    MultiVectorConfig c = defaults;
    change(c);
    variants.push_back(c);
  };
  variant([](MultiVectorConfig& c) { c.repetitions = 4; });
  variant([](MultiVectorConfig& c) { c.repetitions = 16; });
  variant([](MultiVectorConfig& c) { c.partition_bits = 3; });
  variant([](MultiVectorConfig& c) { c.partition_bits = 5; });
  variant([](MultiVectorConfig& c) { c.d_proj = 8; });
  variant([](MultiVectorConfig& c) { c.d_proj = 32; });
  variant([](MultiVectorConfig& c) { c.pool_factor = 2; });
  variant([](MultiVectorConfig& c) { c.pool_factor = 4; });
  for (const MultiVectorConfig& c : variants) {
    // Lives for one iteration, so at most one variant is held in memory beside the main build.
    const Built b = build(docs, c);
    const double bytes = static_cast<double>(b.storage.vectors().size() * 4 + b.storage.len() * OFFSET_ENTRY_BYTES);
    for (const std::size_t factor : o.variant_factors) {
      // The main truth still applies, because each build inserts the documents in the same order
      // and a slot means the same document. Where a variant pools differently, recall also
      // includes what that pooling loses.
      const Measure m = run_queries(b, queries, factor, truth);
      std::printf("%-44s %9.3f %9.2f %9.2f %8.1fx %10.1f %10.0f\n",
                  (describe(c) + " factor " + std::to_string(factor)).c_str(), m.recall, m.p50_ms, m.p95_ms,
                  e50 / m.p50_ms, bytes / 1048576.0, static_cast<double>(o.docs) / (b.encode_s + b.insert_s));
      std::fflush(stdout);
    }
  }
  rusage usage{};
  // Linux reports this peak in KiB, hence the division by 1024. It covers the whole process,
  // including the generated data and the largest variant, so it is not the footprint of a single
  // index.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\npeak RSS %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
