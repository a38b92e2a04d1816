// The in-memory store's write paths and filter evaluation (plain main, no
// Google Benchmark); store_compare.py runs it beside hnswlib and NumPy.
//
//   bench_store [--data PREFIX] [--n N] [--filter-n N] [--reps R]
//   defaults: /work/bench-data/synth1m, 100000 records, 1000000 filter records, 20 reps
//
// Prints one JSON line:
//   set_loop_rps / set_batch_rps: records per second of a loop of single
//     set() calls and of one set_batch() of the same records, each into a
//     fresh store (M 16, ef_construction 100, L2). Metadata {"i", "cat"}.
//   filters: for filters selecting 1 %, 10 % and 50 % of filter-n records,
//     the median microseconds of evaluate_bitmap over the metadata index and
//     of per-record matches() over every record's metadata, and the count.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "npy.h"
#include "store/vector_store.h"

namespace {

using namespace kelvara::store;
using kelvara::Bitmap;
using kelvara::bench::Clock;
using kelvara::bench::seconds_since;

Json record_metadata(std::size_t i) {
  return Json{{"i", i}, {"cat", std::string("c").append(std::to_string(i % 100))}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = "/work/bench-data/synth1m";
  std::size_t n = 100000, filter_n = 1000000, reps = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--data") data = argv[i + 1];
    if (a == "--n") n = std::stoull(argv[i + 1]);
    if (a == "--filter-n") filter_n = std::stoull(argv[i + 1]);
    if (a == "--reps") reps = std::stoull(argv[i + 1]);
  }
  const auto base = kelvara::bench::load_npy<float>(data + ".base.npy");
  n = std::min(n, base.rows);
  auto row = [&](std::size_t i) { return Vector(std::vector<float>(base.row(i), base.row(i) + base.cols)); };

  // Single writes.
  double set_loop_rps = 0;
  {
    VectorStore s = std::move(VectorStoreOptions{}.build()).value();
    std::vector<Vector> vs;
    std::vector<Json> ms;
    for (std::size_t i = 0; i < n; ++i) {
      vs.push_back(row(i));
      ms.push_back(record_metadata(i));
    }
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      if (!s.set(std::to_string(i), std::move(vs[i]), std::move(ms[i])).ok()) return 1;
    }
    set_loop_rps = static_cast<double>(n) / seconds_since(t0);
  }
  // One batch.
  double set_batch_rps = 0;
  {
    VectorStore s = std::move(VectorStoreOptions{}.build()).value();
    std::vector<StoreItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back({std::to_string(i), row(i), record_metadata(i)});
    const auto t0 = Clock::now();
    if (!s.set_batch(std::move(items)).ok()) return 1;
    set_batch_rps = static_cast<double>(n) / seconds_since(t0);
  }

  // Filters over filter_n records: cat = i % 100, n = i % 1000, flag = i even.
  std::vector<Json> metas;
  metas.reserve(filter_n);
  kelvara::vector::metadata::MetadataIndex index;
  for (std::size_t i = 0; i < filter_n; ++i) {
    metas.push_back(Json{{"cat", std::string("c").append(std::to_string(i % 100))},
                         {"n", i % 1000},
                         {"flag", i % 2 == 0}});
    index.index_json(static_cast<std::uint32_t>(i), metas.back());
  }
  struct Named {
    const char* selectivity;
    MetadataFilter filter;
  };
  const std::vector<Named> filters{{"1%", MetadataFilter::eq("cat", "c7")},
                                   {"10%", MetadataFilter::lt("n", 100)},
                                   {"50%", MetadataFilter::eq("flag", true)}};
  std::string out = "{\"n\": " + std::to_string(n) + ", \"filter_n\": " + std::to_string(filter_n) +
                    ", \"threads\": " + std::to_string(std::thread::hardware_concurrency()) +
                    ", \"set_loop_rps\": " + std::to_string(set_loop_rps) +
                    ", \"set_batch_rps\": " + std::to_string(set_batch_rps) + ", \"filters\": [";
  for (std::size_t f = 0; f < filters.size(); ++f) {
    std::vector<double> bitmap_us, matches_us;
    std::uint64_t count = 0, check = 0;
    for (std::size_t r = 0; r < reps; ++r) {
      auto t0 = Clock::now();
      auto b = filters[f].filter.evaluate_bitmap(index);
      bitmap_us.push_back(seconds_since(t0) * 1e6);
      count = b ? b->cardinality() : 0;
      if (r < 5) {  // the per-record scan is slow; fewer repetitions
        t0 = Clock::now();
        Bitmap m;
        for (std::size_t i = 0; i < metas.size(); ++i) {
          if (filters[f].filter.matches(metas[i])) m.add(static_cast<std::uint32_t>(i));
        }
        matches_us.push_back(seconds_since(t0) * 1e6);
        check = m.cardinality();
      }
    }
    if (count != check) return 2;
    out += std::string(f ? ", " : "") + "{\"selectivity\": \"" + filters[f].selectivity +
           "\", \"count\": " + std::to_string(count) + ", \"bitmap_us\": " + std::to_string(median(bitmap_us)) +
           ", \"matches_us\": " + std::to_string(median(matches_us)) + "}";
  }
  out += "]}";
  std::puts(out.c_str());
  return 0;
}
