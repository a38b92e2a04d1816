// Where a graph that borrows its vectors finds a row: computed from the
// node (the table's chunk starts; what a graph over consecutive table rows
// does), loaded from its row pointer (nodes whose rows are not consecutive),
// or read from the node's own record (a graph that holds its vectors). All
// three search the same graph, built once in parallel over a VectorRows
// table, with the same search code, in alternating rounds (the fastest of
// `rounds` passes counts); only the vector accessor differs, so their
// results must be identical, which is checked.
//
//   bench_borrowed_rows PREFIX [n all] [queries 1000] [ef 10,32,64,128] [rounds 5]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "npy.h"
#include "types/vector_rows.h"
#include "vector/hnsw/index.h"
#include "vector/hnsw/parallel.h"
#include "vector/hnsw/worker_pool.h"

namespace kelvara::bench {
namespace {

using vector::hnsw::HNSWIndex;
using vector::hnsw::NodeId;
using vector::hnsw::NodeStorage;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_borrowed_rows PREFIX [n] [queries] [ef,ef] [rounds]\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const Matrix<float> base = load_npy<float>(prefix + ".base.npy");
  const Matrix<float> queries = load_npy<float>(prefix + ".query.npy");
  const std::size_t n = argc > 2 && std::stoul(argv[2]) > 0 ? std::min<std::size_t>(std::stoul(argv[2]), base.rows) : base.rows;
  const std::size_t nq = std::min<std::size_t>(argc > 3 ? std::stoul(argv[3]) : 1000, queries.rows);
  const std::vector<std::uint64_t> efs = parse_list(argc > 4 ? argv[4] : "10,32,64,128");
  const int rounds = argc > 5 ? std::stoi(argv[5]) : 5;
  const std::size_t d = base.cols;

  VectorRows table(d);
  for (std::size_t i = 0; i < n; ++i) table.append({base.row(i), d});
  std::vector<std::uint32_t> slots(n);
  for (std::size_t i = 0; i < n; ++i) slots[i] = static_cast<std::uint32_t>(i);
  const vector::hnsw::HNSWParams params{16, 200, vector::hnsw::DEFAULT_ML, 42, 8};
  auto builder = vector::hnsw::ParallelBuilder::create(d, params, Metric::L2, false);
  const auto t0 = Clock::now();
  auto built = std::move(builder).value().build_rows(table, slots);
  if (!built.ok()) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message().c_str());
    return 1;
  }
  std::printf("%zu x %zu, %zu queries, M 16, ef_construction 200; built in %.1f s on %zu threads; load %s\n", n, d,
              nq, seconds_since(t0), vector::hnsw::pool::concurrency(), load_average().c_str());
  const HNSWIndex& computed = built.value();

  // The same graph reading every row through its pointer: row indexes that
  // are not consecutive keep the storage from computing them.
  const NodeStorage& source = computed.storage();
  NodeStorage loaded_rows = source.borrowing_copy([](NodeId v) { return v ^ 1u; },
                                                  [&](std::uint32_t i) { return table.row(i ^ 1u).data(); });
  HNSWIndex pointers = HNSWIndex::build(std::move(loaded_rows), computed.entry_point(), params, Metric::L2, 0);
  // And holding its vectors in its records.
  auto own = NodeStorage::create_float(d, params.m, params.max_level);
  NodeStorage records = std::move(own).value();
  records.reserve(n);
  for (std::size_t v = 0; v < n; ++v) {
    const NodeId node = records.allocate_node();
    (void)records.set_vector(node, table.row(v));
    records.set_slot(node, source.slot(node));
    records.copy_links(node, source, node);
  }
  HNSWIndex in_records = HNSWIndex::build(std::move(records), computed.entry_point(), params, Metric::L2, 0);
  std::printf("rows computed for %zu of %zu nodes in the first graph, %zu in the second\n",
              computed.storage().computed_rows(), n, pointers.storage().computed_rows());

  const HNSWIndex* graphs[3] = {&computed, &pointers, &in_records};
  const char* names[3] = {"computed", "pointer", "records"};
  std::printf("%6s %12s %12s %12s %10s %10s\n", "ef", "computed", "pointer", "records", "ptr/comp", "rec/comp");
  for (const std::uint64_t ef : efs) {
    double best[3] = {1e30, 1e30, 1e30};
    std::vector<std::uint32_t> found[3];
    for (int r = 0; r < rounds; ++r) {
      for (int g = 0; g < 3; ++g) {
        found[g].clear();
        const auto start = Clock::now();
        for (std::size_t q = 0; q < nq; ++q) {
          auto hits = graphs[g]->search({queries.row(q), d}, 10, ef);
          for (const auto& h : hits.value()) found[g].push_back(h.id);
        }
        best[g] = std::min(best[g], seconds_since(start));
      }
    }
    for (int g = 1; g < 3; ++g)
      if (found[g] != found[0]) std::printf("  results of %s differ from computed\n", names[g]);
    std::printf("%6llu %12.0f %12.0f %12.0f %10.2f %10.2f\n", static_cast<unsigned long long>(ef), nq / best[0],
                nq / best[1], nq / best[2], best[0] / best[1], best[0] / best[2]);
  }
  std::printf("load %s\n", load_average().c_str());
  return 0;
}

}  // namespace
}  // namespace kelvara::bench

int main(int argc, char** argv) { return kelvara::bench::run(argc, argv); }
