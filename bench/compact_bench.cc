// Compaction after deletes: an in-memory store of N records loses a share of
// them (shuffled, seed 7), then compact() repairs its graph (timed), and the
// graph is rebuilt over the same survivors with rebuild_index() (timed: the
// build compaction ran before it repaired), each followed by recall@10 of
// the store's searches against the exact neighbours among the survivors at
// the same beam widths (the data's first Q queries), and so is the loaded
// graph with the deleted records still in it (what the repair starts from). Run through bench/compact_compare.py, which builds
// hnswlib over the survivors in the same run. Prints one JSON line on stdout.
// --rebuild 0 leaves the rebuild out (its figures print as 0), for sizes
// where only compact() is timed. --ef-construction sets the graph's beam
// (the checkpoint benchmark builds with 200); --flush-every K loads through
// a store on disk in batches of --batch records with a flush after every K
// of them, which leaves several segments, as a load in batches does.
//
//   bench_compact --data PREFIX [--n N] [--share 0.1] [--queries Q] [--rebuild 1]
//       [--ef-construction E] [--batch 100000] [--flush-every K --dir DIR]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "npy.h"
#include "store/vector_store.h"

using kelvara::bench::Clock;
using kelvara::bench::seconds_since;
using namespace kelvara::store;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string id_of(std::size_t i) { return std::string("r").append(std::to_string(i)); }

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  std::size_t n = 200000, nq = 1000;
  double share = 0.1;
  bool rebuild = true;
  std::size_t ef_construction = 0, batch = 100000, flush_every = 0;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--data") data = argv[i + 1];
    else if (k == "--n") n = std::stoul(argv[i + 1]);
    else if (k == "--share") share = std::stod(argv[i + 1]);
    else if (k == "--queries") nq = std::stoul(argv[i + 1]);
    else if (k == "--rebuild") rebuild = std::stoul(argv[i + 1]) != 0;
    else if (k == "--ef-construction") ef_construction = std::stoul(argv[i + 1]);
    else if (k == "--batch") batch = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
    else if (k == "--flush-every") flush_every = std::stoul(argv[i + 1]);
    else if (k == "--dir") dir = argv[i + 1];
  }
  const auto base = kelvara::bench::load_npy<float>(data + ".base.npy");
  const auto queries = kelvara::bench::load_npy<float>(data + ".query.npy");
  n = std::min(n, base.rows);
  nq = std::min(nq, queries.rows);
  const std::size_t d = base.cols;
  VectorStoreOptions options;
  options.dimensions = d;
  if (ef_construction) options.ef_construction = ef_construction;
  if (flush_every && dir.empty()) fail("--flush-every needs --dir");
  const std::string path = dir + "/compact_bench";
  if (flush_every) {
    std::filesystem::remove_all(path + ".segments");
    std::filesystem::remove(path + ".kelv");
    std::filesystem::remove(path + ".wal");
  }
  auto built = flush_every ? options.open(path) : options.build();
  if (!built) fail(built.error().message());
  VectorStore s = std::move(built).value();

  auto t0 = Clock::now();
  for (std::size_t start = 0, batches = 0; start < n; start += batch) {
    std::vector<StoreItem> items;
    for (std::size_t i = start; i < std::min(n, start + batch); ++i)
      items.push_back({id_of(i), Vector(std::vector<float>(base.row(i), base.row(i) + d)), {}});
    if (auto r = s.set_batch(std::move(items)); !r) fail(r.error().message());
    if (flush_every && ++batches % flush_every == 0)
      if (auto r = s.flush(); !r) fail(r.error().message());
  }
  const double load_secs = seconds_since(t0);

  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  const auto removed_count = static_cast<std::size_t>(share * static_cast<double>(n));
  std::vector<std::string> gone;
  std::vector<bool> removed(n, false);
  for (std::size_t k = 0; k < removed_count; ++k) {
    gone.push_back(id_of(order[k]));
    removed[order[k]] = true;
  }
  if (auto r = s.delete_batch(gone); !r) fail(r.error().message());
  const auto query = [&](std::size_t q) { return queries.row(q); };

  // The exact 10 nearest survivors of each query.
  std::vector<std::set<std::string>> truth(nq);
  {
    std::vector<std::pair<float, std::size_t>> dist;
    for (std::size_t q = 0; q < nq; ++q) {
      dist.clear();
      for (std::size_t i = 0; i < n; ++i) {
        if (removed[i]) continue;
        float acc = 0;
        for (std::size_t j = 0; j < d; ++j) {
          const float diff = query(q)[j] - base.row(i)[j];
          acc += diff * diff;
        }
        dist.push_back({acc, i});
      }
      std::partial_sort(dist.begin(), dist.begin() + 10, dist.end());
      for (std::size_t i = 0; i < 10; ++i) truth[q].insert(id_of(dist[i].second));
    }
  }
  const std::vector<std::size_t> efs = {16, 32, 64, 128};
  const auto recall = [&](std::size_t ef) {
    std::size_t hits = 0;
    for (std::size_t q = 0; q < nq; ++q) {
      SearchRequest request(std::span<const float>(query(q), d), 10);
      request.ef = ef;
      auto found = s.search(request);
      if (!found) fail(found.error().message());
      for (const SearchResult& r : *found) hits += truth[q].count(r.id);
    }
    return static_cast<double>(hits) / static_cast<double>(10 * nq);
  };

  // The graph as loaded, its deleted nodes still in it (searches skip them):
  // what the repair starts from.
  std::vector<double> deleted_recall;
  for (const std::size_t ef : efs) deleted_recall.push_back(recall(ef));

  t0 = Clock::now();
  auto compacted = s.compact();
  if (!compacted) fail(compacted.error().message());
  const double repair_secs = seconds_since(t0);
  std::vector<double> repair_recall;
  for (const std::size_t ef : efs) repair_recall.push_back(recall(ef));

  double rebuild_secs = 0;
  std::vector<double> rebuild_recall(efs.size(), 0.0);
  if (rebuild) {
    t0 = Clock::now();
    if (auto r = s.rebuild_index(); !r) fail(r.error().message());
    rebuild_secs = seconds_since(t0);
    for (std::size_t i = 0; i < efs.size(); ++i) rebuild_recall[i] = recall(efs[i]);
  }

  const auto list = [](const auto& values, const char* format) {
    std::string out = "[";
    char buf[32];
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::snprintf(buf, sizeof buf, format, values[i]);
      out.append(i ? ", " : "").append(buf);
    }
    return out + "]";
  };
  std::fprintf(stderr, "kelvara: load %zu x %zu %.1f s; compact (repair) of %zu removed %.2f s; rebuild %.2f s\n", n, d,
               load_secs, *compacted, repair_secs, rebuild_secs);
  std::printf("{\"n\": %zu, \"d\": %zu, \"removed\": %zu, \"load_seconds\": %.3f, \"compact_seconds\": %.3f, "
              "\"rebuild_seconds\": %.3f, \"ef\": %s, \"deleted_recall\": %s, \"compact_recall\": %s, \"rebuild_recall\": %s}\n",
              n, d, *compacted, load_secs, repair_secs, rebuild_secs, list(efs, "%zu").c_str(),
              list(deleted_recall, "%.4f").c_str(), list(repair_recall, "%.4f").c_str(), list(rebuild_recall, "%.4f").c_str());
  return 0;
}
