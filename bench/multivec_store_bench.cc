// Multi-vector documents through the store, end to end: store_multi
// (checks, pooling, encoding, record, graph, token storage) and search_multi
// (graph stage + MaxSim rerank) beside the exact MaxSim scan over every
// stored document, one query thread, the two alternating per query. Then
// the persistent costs: inserts with their synced log entry, flush, file
// size and reopen.
//
// Documents and queries are seeded synthetic late-interaction token sets:
// unit tokens scattered around the "terms" of topic clusters (as in
// bench_muvera, whose curve covers the encoder settings).
//
//   bench_multivec_store [--docs 10000] [--queries 200] [--dim 128]
//                        [--persist-docs 1000] [--factors 8,32]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_util.h"
#include "kelv/format.h"
#include "storage/database_paths.h"
#include "vector/muvera/maxsim.h"
#include "vector/muvera/rng.h"
#include "store/vector_store.h"
#include "store/store_inspector.h"

using kelvara::bench::Clock;
using kelvara::bench::seconds_since;
using namespace kelvara::vector;
namespace store = kelvara::store;
using store::Json;
using store::Rerank;
using store::SearchOptions;
using store::VectorStore;
using Tokens = std::vector<std::vector<float>>;

namespace {

// Both the exact scan and the graph search are cut to this many hits, so recall compares lists of
// the same depth.
constexpr std::size_t K = 10;
// Each topic owns 16 consecutive entries of topic_terms_, 3200 in total. The terms are drawn with
// replacement, so a topic can hold a term twice and two topics can share one.
constexpr std::size_t TERMS = 1024, TERMS_PER_TOPIC = 16, TOPICS = 200;
constexpr double TOPIC_SHARE = 0.8;
// Expected length of the noise added to a term before normalising. unit() divides it by sqrt(dim)
// per coordinate, so the spread stays about the same for each dimension: at dim 128 a coordinate
// gets about 0.044.
constexpr float NOISE = 0.5f;

// One seeded random stream feeds the terms, the topics and then each set in call order. The same
// arguments therefore give the same data, while an extra draw anywhere changes everything
// generated after it.
class Generator {
 public:
  explicit Generator(std::size_t dim) : dim_(dim), rng_(muvera::ChaCha12Rng::seed_from_u64(2024)) {
    terms_.resize(TERMS * dim);
    // The terms must exist before set() runs, since each token copies its centre from this flat
    // array, where term t starts at t * dim.
    for (std::size_t t = 0; t < TERMS; ++t) unit(terms_.data() + t * dim, nullptr);
    for (std::size_t p = 0; p < TOPICS * TERMS_PER_TOPIC; ++p) topic_terms_.push_back(uniform(TERMS));
  }
  // Picks one topic for the whole set, then a term for each token. This gives the tokens of a set
  // a common theme, which is what makes some documents score clearly better than others for a
  // query.
  Tokens set(std::size_t count) {
    const std::size_t topic = uniform(TOPICS);
    Tokens out(count, std::vector<float>(dim_));
    for (auto& t : out) {
      // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1) for
      // the comparison with the share.
      const bool on_topic = static_cast<double>(rng_.next_u64() >> 11) * 0x1.0p-53 < TOPIC_SHARE;
      // An on-topic token indexes the topic's block: topic 3 with pick 5 reads entry 3 * 16 + 5 =
      // 53. The other tokens draw from all terms and may still hit one of the topic's own.
      const std::size_t term =
          on_topic ? topic_terms_[topic * TERMS_PER_TOPIC + uniform(TERMS_PER_TOPIC)] : uniform(TERMS);
      unit(t.data(), terms_.data() + term * dim_);
    }
    return out;
  }
  // n must not be zero. The modulo bias is negligible for the small ranges used here.
  std::size_t uniform(std::size_t n) { return static_cast<std::size_t>(rng_.next_u64() % n); }

 private:
  // Writes a unit vector near centre, or in a random direction when centre is null. Gaussian
  // coordinates have no preferred direction, so normalising them spreads the results evenly over
  // the sphere.
  void unit(float* out, const float* centre) {
    const float scale = centre ? NOISE / std::sqrt(static_cast<float>(dim_)) : 1.0f;
    double norm = 0;
    for (std::size_t i = 0; i < dim_; ++i) {
      out[i] = (centre ? centre[i] : 0.0f) + muvera::standard_normal(rng_) * scale;
      norm += static_cast<double>(out[i]) * out[i];
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t i = 0; i < dim_; ++i) out[i] *= inv;
  }
  std::size_t dim_;
  muvera::ChaCha12Rng rng_;
  std::vector<float> terms_;
  std::vector<std::size_t> topic_terms_;
};

// Takes the samples by value, so sorting leaves the caller's order alone. The index is p * size
// rounded down: 200 samples at p = 0.5 give index 100, the upper of the two middle values. The
// clamp keeps p = 1 inside the array.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The exact top K ids by MaxSim over every live document's stored tokens.
std::vector<std::string> exact_scan(const VectorStore& s, muvera::TokenList query) {
  // Holds pointers to the ids instead of copies, which keeps string copying out of the scoring
  // pass. They stay usable because the store is not changed before the winners are copied out
  // below.
  std::vector<std::pair<float, const std::string*>> scored;
  scored.reserve(s.len());
  inspect(s).records.for_each_live([&](std::uint32_t slot, const store::Record& r) {
    // The record's slot is also the key of its tokens, which ties each score to the right id.
    scored.emplace_back(muvera::maxsim(query, inspect(s).multivec_storage->get_tokens(slot)), &r.id);
  });
  // With fewer than K live documents the sort boundary would pass the end of the vector, so k
  // shrinks to the number scored.
  const std::size_t k = std::min(K, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(*scored[i].second);
  return out;
}

// The views point into t, so t must outlive the result and keep its tokens unchanged.
std::vector<muvera::TokenView> views(const Tokens& t) { return {t.begin(), t.end()}; }

}  // namespace

int main(int argc, char** argv) {
  std::size_t docs = 10000, queries = 200, dim = 128, persist_docs = 1000;
  std::vector<std::uint64_t> factors = {8, 32};
  // Options are read as name and value pairs; a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--docs") docs = std::strtoull(v, nullptr, 10);
    else if (a == "--queries") queries = std::strtoull(v, nullptr, 10);
    else if (a == "--dim") dim = std::strtoull(v, nullptr, 10);
    else if (a == "--persist-docs") persist_docs = std::strtoull(v, nullptr, 10);
    else if (a == "--factors") factors = kelvara::bench::parse_list(v);
    else die("unknown option " + a);
  }

  Generator gen(dim);
  std::vector<Tokens> corpus;
  corpus.reserve(docs);
  std::size_t total_tokens = 0;
  for (std::size_t d = 0; d < docs; ++d) {
    // uniform(97) yields 0 to 96, so documents have 32 to 128 tokens.
    corpus.push_back(gen.set(32 + gen.uniform(97)));
    total_tokens += corpus.back().size();
  }
  std::vector<Tokens> qs;
  // Queries come from the same generator as the documents and so share its terms and topics. They
  // follow the corpus in the stream, so another --docs value also changes the queries.
  for (std::size_t q = 0; q < queries; ++q) qs.push_back(gen.set(32));

  // ---- in memory: insert, then search beside the exact scan ----
  auto built = VectorStore::multi_vector(dim, muvera::MultiVectorConfig{});
  if (!built) die(built.error().message());
  VectorStore mem = std::move(built).value();
  auto t0 = Clock::now();
  for (std::size_t d = 0; d < docs; ++d)
    if (auto r = mem.store_multi("d" + std::to_string(d), corpus[d], Json::object()); !r) die(r.error().message());
  const double insert_s = seconds_since(t0);
  std::printf("docs %zu (%zu tokens, dim %zu), fde_dim %zu, queries %zu x 32 tokens\n", docs, total_tokens, dim,
              inspect(mem).muvera_encoder->fde_dimension(), queries);
  std::printf("in-memory insert: %.0f docs/s (%.2f s)\n", static_cast<double>(docs) / insert_s, insert_s);
  // Four bytes per stored float; only the token values are counted.
  std::printf("token bytes: %zu (%.1f MiB)\n", inspect(mem).multivec_storage->vectors().size() * 4,
              static_cast<double>(inspect(mem).multivec_storage->vectors().size()) * 4 / 1048576.0);

  std::printf("\n%-12s %8s %10s %10s %10s %10s %8s\n", "mode", "recall", "p50 ms", "p95 ms", "scan p50", "scan p95",
              "speedup");
  std::vector<Rerank> modes = {Rerank::off()};
  for (auto f : factors) modes.push_back(Rerank::factor(f));
  // The scan is repeated for each mode, so every row is compared with scan times taken during its
  // own pass.
  for (const Rerank mode : modes) {
    std::vector<double> lat, scan_lat;
    double recall_sum = 0;
    for (const Tokens& q : qs) {
      // The views are built before either timer starts, so neither search is charged for them.
      const auto v = views(q);
      auto s0 = Clock::now();
      const std::vector<std::string> truth = exact_scan(mem, v);
      scan_lat.push_back(seconds_since(s0) * 1e3);
      auto m0 = Clock::now();
      auto hits = mem.search_multi(v, K, SearchOptions{}.with_rerank(mode));
      lat.push_back(seconds_since(m0) * 1e3);
      if (!hits) die(hits.error().message());
      std::unordered_set<std::string> t(truth.begin(), truth.end());
      std::size_t found = 0;
      for (const auto& h : *hits) found += t.count(h.id);
      // Divides by the size of the true list, not by K, so a corpus of fewer than K documents can
      // still reach 1.0. Nine of ten true ids found adds 0.9.
      recall_sum += static_cast<double>(found) / static_cast<double>(truth.size());
    }
    // The factor is read only when the mode is not off, as only then is there one to print.
    const std::string name =
        mode.tag() == Rerank::Tag::Off ? "off" : "factor " + std::to_string(*mode.candidate_factor());
    std::printf("%-12s %8.3f %10.3f %10.3f %10.3f %10.3f %7.1fx\n", name.c_str(),
                recall_sum / static_cast<double>(qs.size()), percentile(lat, 0.5), percentile(lat, 0.95),
                percentile(scan_lat, 0.5), percentile(scan_lat, 0.95), percentile(scan_lat, 0.5) / percentile(lat, 0.5));
  }

  // ---- persistent: synced inserts, flush, file size, reopen ----
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kelvara_mv_bench_" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, so the store starts empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "db").string();
  {
    // The enclosing block ends the life of this store before the reopen below, so the reopen is
    // timed with no other instance holding the files.
    store::VectorStoreOptions options;
    options.multi_vector = store::MultiVectorOptions{dim, muvera::MultiVectorConfig{}};
    auto opened = VectorStore::open_with_options(path, options);
    if (!opened) die(opened.error().message());
    // The inserts index corpus directly, so the count must not exceed the documents generated.
    persist_docs = std::min(persist_docs, docs);
    t0 = Clock::now();
    for (std::size_t d = 0; d < persist_docs; ++d)
      if (auto r = opened->store_multi("d" + std::to_string(d), corpus[d], Json::object()); !r)
        die(r.error().message());
    const double s = seconds_since(t0);
    std::printf("\npersistent insert (one synced log entry each): %.0f docs/s over %zu docs\n",
                static_cast<double>(persist_docs) / s, persist_docs);
    t0 = Clock::now();
    if (auto r = opened->flush(); !r) die(r.error().message());
    std::printf("flush: %.3f s, data file %.1f MiB\n", seconds_since(t0),
                static_cast<double>(std::filesystem::file_size(kelvara::storage::DatabasePaths::of(path).data_file)) / 1048576.0);
  }
  // Opens with the path alone. The dimension and the multi-vector setting are not passed again, so
  // the printed flag shows whether they were restored from disk.
  t0 = Clock::now();
  auto reopened = VectorStore::open(path);
  if (!reopened) die(reopened.error().message());
  std::printf("reopen: %.3f s (%zu docs, multi-vector %d)\n", seconds_since(t0), reopened->len(),
              reopened->is_multi_vector() ? 1 : 0);
  std::filesystem::remove_all(dir);
  return 0;
}
