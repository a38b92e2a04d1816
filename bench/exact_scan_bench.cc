// The store's exact scan (brute_force_search over a record table) on one
// thread: the first n base vectors of a benchmark set as records, each query
// ranked for k 10 under one metric. Run through exact_scan_compare.py, which
// measures NumPy in the same run.
//
//   bench_exact_scan [--data PREFIX] [--n N] [--queries Q] [--metric L2|Cosine|InnerProduct]
//                    [--bitmap FRACTION] [--deleted EVERY]
//
// With --bitmap, the filtered scan ranks a seeded random bitmap holding that
// fraction of the records instead (the store's route for small filter
// bitmaps). Prints one JSON line: {"metric": ..., "qps": ...}.
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "npy.h"
#include "store/search.h"

using kelvara::Metric;
using kelvara::store::RecordStore;

int main(int argc, char** argv) {
  std::string prefix = "/work/bench-data/synth1m", metric_name = "L2";
  std::size_t n = 100000, nq = 200;
  double fraction = 0;
  std::size_t every = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--data") prefix = argv[i + 1];
    else if (key == "--n") n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--queries") nq = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--metric") metric_name = argv[i + 1];
    else if (key == "--bitmap") fraction = std::strtod(argv[i + 1], nullptr);
    else if (key == "--deleted") every = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const auto metric = Metric::from_name(metric_name);
  if (!metric) return 2;
  const auto base = kelvara::bench::load_npy<float>(prefix + ".base.npy");
  const auto queries = kelvara::bench::load_npy<float>(prefix + ".query.npy");
  n = std::min(n, base.rows);
  nq = std::min(nq, queries.rows);
  const std::size_t d = base.cols;
  RecordStore records(static_cast<std::uint32_t>(d));
  for (std::size_t i = 0; i < n; ++i)
    if (!records.upsert(std::to_string(i), std::vector<float>(base.row(i), base.row(i) + d), std::nullopt).ok())
      return 1;
  // --deleted EVERY tombstones every EVERY-th record, as deletes and
  // re-upserts leave a table.
  if (every > 0)
    for (std::size_t i = 0; i < n; i += every) records.delete_(std::to_string(i));
  std::optional<kelvara::Bitmap> bitmap;
  if (fraction > 0) {
    bitmap.emplace();
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::uint32_t i = 0; i < n; ++i)
      if (u(rng) < fraction) bitmap->add(i);
  }
  const kelvara::store::MetadataFilter unused;
  std::size_t checksum = 0;
  const auto t0 = kelvara::bench::Clock::now();
  for (std::size_t q = 0; q < nq; ++q) {
    const std::span<const float> query(queries.row(q), d);
    checksum += bitmap ? kelvara::store::brute_force_filtered(records, query, 10, unused, bitmap, *metric)
                             .front()
                             .slot
                       : kelvara::store::brute_force_search(records, query, 10, *metric).front().slot;
  }
  const double qps = static_cast<double>(nq) / kelvara::bench::seconds_since(t0);
  std::printf("{\"metric\": \"%s\", \"qps\": %.1f, \"checksum\": %zu}\n", metric_name.c_str(), qps, checksum);
  return 0;
}
