// A graph over the first n base vectors of a benchmark set, built once with
// the parallel builder (node i carries slot i) and kept as a segment
// directory beside the data, so later benchmark runs load it in seconds.
// Benchmarks only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bench_util.h"
#include "storage/segment_directory.h"
#include "vector/hnsw/segment_manager.h"

namespace kelvara::bench {

// The directory holds the graph of vectors [0, n) of `data` (row-major, d
// floats each) under M `m`, ef_construction `efc`, L2. A directory that does
// not load is rebuilt. Exits on a build or save error.
inline vector::hnsw::SegmentManager load_or_build_graph(const std::string& prefix, std::span<const float> data,
                                                        std::size_t n, std::size_t d, std::uint64_t m,
                                                        std::uint64_t efc, double* build_seconds = nullptr) {
  using namespace kelvara::vector::hnsw;
  const std::filesystem::path dir = prefix + ".n" + std::to_string(n) + ".m" + std::to_string(m) + ".efc" +
                                    std::to_string(efc) + ".segments";
  if (std::filesystem::exists(dir)) {
    auto loaded = storage::load_segment_directory(dir);
    if (loaded.ok() && loaded.value().len() == n) {
      std::fprintf(stderr, "graph: loaded %s\n", dir.c_str());
      return std::move(loaded).value();
    }
  }
  SegmentConfig config = SegmentConfig(d)
                             .with_params(HNSWParams{m, efc, DEFAULT_ML, 42, 8})
                             .with_distance(Metric::L2);
  std::vector<std::uint32_t> slots(n);
  for (std::size_t i = 0; i < n; ++i) slots[i] = static_cast<std::uint32_t>(i);
  const auto t0 = Clock::now();
  auto built = SegmentManager::build_parallel_with_slots_flat(config, data.subspan(0, n * d), std::move(slots));
  if (!built.ok()) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message().c_str());
    std::exit(1);
  }
  if (build_seconds) *build_seconds = seconds_since(t0);
  std::fprintf(stderr, "graph: built %zu vectors in %.1f s\n", n, seconds_since(t0));
  SegmentManager manager = std::move(built).value();
  auto saved = storage::save_segment_directory(manager, dir);
  if (!saved.ok()) std::fprintf(stderr, "graph not saved: %s\n", saved.error().message().c_str());
  return manager;
}

}  // namespace kelvara::bench
