// Cosine against inner product on the same graph: the base vectors and
// queries are scaled to unit length, one graph is built (parallel builder,
// cosine) and a second index is made from a copy of its node storage under
// inner product, so both search the very same lists. For each ef the two
// metrics answer every query on one thread in strictly alternating passes;
// the fastest pass of each counts. On unit vectors both order candidates the
// same way, so the two result sets agree and any gap is the cost of the
// cosine comparison itself.
//
//   bench_cosine --data PREFIX [--n 200000] [--ef 16,32,64,128] [--passes 5]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "npy.h"
#include "vector/hnsw/parallel.h"

using kelvara::Metric;
using kelvara::bench::parse_list;
using kelvara::bench::seconds_since;
using namespace kelvara::vector::hnsw;

namespace {

void normalize(std::vector<float>& data, std::size_t dims) {
  for (std::size_t at = 0; at + dims <= data.size(); at += dims) {
    double sum = 0;
    for (std::size_t i = 0; i < dims; ++i) sum += double(data[at + i]) * data[at + i];
    const float inv = sum > 0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.0f;
    for (std::size_t i = 0; i < dims; ++i) data[at + i] *= inv;
  }
}

// The same graph under another metric: a byte copy of the node storage.
HNSWIndex same_graph(const HNSWIndex& index, Metric metric) {
  const NodeStorage& s = index.storage();
  const auto bytes = s.as_bytes();
  auto copy = NodeStorage::from_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, s.len(),
                                      s.node_size(), s.neighbors_offset(), s.vector_offset(), s.metadata_offset(),
                                      s.dimensions(), s.max_neighbors());
  if (!copy.ok()) std::abort();
  if (!copy->deserialize_auxiliary(s.serialize_auxiliary()).ok()) std::abort();
  copy->recompute_norms();
  return HNSWIndex::build(std::move(copy).value(), index.entry_point(), index.params(), metric, index.params().seed);
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix = "/work/bench-data/synth1m";
  std::size_t n = 200000;
  int passes = 5;
  std::vector<std::uint64_t> efs = {16, 32, 64, 128};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--data")) prefix = argv[i + 1];
    else if (!std::strcmp(argv[i], "--n")) n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--ef")) efs = parse_list(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--passes")) passes = std::max(1, std::atoi(argv[i + 1]));
  }
  auto base = kelvara::bench::load_npy<float>(prefix + ".base.npy");
  auto queries = kelvara::bench::load_npy<float>(prefix + ".query.npy");
  if (n == 0 || n > base.rows) n = base.rows;
  const std::size_t dims = base.cols;
  std::vector<float> data(base.data.begin(), base.data.begin() + static_cast<std::ptrdiff_t>(n * dims));
  normalize(data, dims);
  normalize(queries.data, dims);

  auto builder = ParallelBuilder::create(dims, HNSWParams{16, 200, DEFAULT_ML, 42, 8}, Metric::Cosine, false);
  if (!builder.ok()) return 1;
  auto built = std::move(builder).value().build_flat(data);
  if (!built.ok()) return 1;
  const HNSWIndex cosine = std::move(built).value();
  const HNSWIndex inner = same_graph(cosine, Metric::InnerProduct);

  std::printf("unit vectors %zu x %zu, %zu queries, one thread, fastest of %d alternating passes\n", n, dims,
              queries.rows, passes);
  std::printf("%5s %12s %12s %8s %10s\n", "ef", "cosine QPS", "inner QPS", "ratio", "same ids");
  for (const std::uint64_t ef : efs) {
    double best[2] = {1e300, 1e300};
    std::size_t same = 0, total = 0;
    for (int p = 0; p < passes; ++p) {
      std::vector<std::vector<SearchResult>> found[2];
      for (int which = 0; which < 2; ++which) {
        const HNSWIndex& index = which == 0 ? cosine : inner;
        found[which].resize(queries.rows);
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t q = 0; q < queries.rows; ++q) {
          auto r = index.search({queries.row(q), dims}, 10, ef);
          if (r.ok()) found[which][q] = std::move(r).value();
        }
        best[which] = std::min(best[which], seconds_since(t0));
      }
      if (p == 0) {
        for (std::size_t q = 0; q < queries.rows; ++q) {
          for (const SearchResult& a : found[0][q]) {
            ++total;
            for (const SearchResult& b : found[1][q]) same += a.id == b.id;
          }
        }
      }
    }
    const double qc = queries.rows / best[0], qi = queries.rows / best[1];
    std::printf("%5llu %12.0f %12.0f %8.3f %9.1f%%\n", (unsigned long long)ef, qc, qi, qc / qi,
                100.0 * double(same) / double(total ? total : 1));
  }
  return 0;
}
