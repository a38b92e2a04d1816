// The cost of one distance to a long row where the row lives: rows of D
// floats (384 by default) in a table that fits L1, one that fits L2, and one
// far larger than the last-level cache read in random order (a graph walk's
// rows), at 64-byte aligned rows and at rows 16 bytes past a line (where a
// plain allocation of the table puts them). Every figure is ns per row, the
// median of --rounds rounds that alternate all variants.
//
// Kernels: the dispatched dot product, its batched form (groups of --group
// rows), squared L2, and two references compiled for this CPU: one running
// sum of multiply-then-add (the inner-product loop of a popular graph
// library's AVX build) and a plain loop vectorised by the compiler.
//
// Cold rows also run under request policies: the batched kernel after the
// first --head bytes of each row of its group were requested (the layer
// search's policy) or every line of them; and one row at a time after the
// first line, or all lines, of a later row were requested.
//
//   bench_row_distance [--dims 384] [--group 12] [--rounds 7] [--cold-mib 256] [--head 512]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#include "distance/distance.h"
#include "distance/kernels.h"

float reference_dot(const float* a, const float* b, std::size_t n);
float reference_dot_one_sum(const float* a, const float* b, std::size_t n);

namespace {

namespace distance = kelvara::distance;

double thread_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e9 * static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec);
}

// A table of `rows` rows of `dims` floats, row r at base + r * dims; the base
// lies `offset` bytes past a 64-byte boundary.
struct Table {
  std::vector<char> bytes;
  float* base = nullptr;
  std::size_t rows = 0;
  Table(std::size_t rows_, std::size_t dims, std::size_t offset) : bytes(rows_ * dims * 4 + 128), rows(rows_) {
    auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    at = (at + 63) / 64 * 64 + offset;
    base = reinterpret_cast<float*>(at);
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    for (std::size_t i = 0; i < rows * dims; ++i) base[i] = g(rng);
  }
};

void request(const float* row, std::size_t from, std::size_t to) {
  const char* p = reinterpret_cast<const char*>(row) + from;
  const char* end = reinterpret_cast<const char*>(row) + to;
  for (; p < end; p += 64) __builtin_prefetch(p);
  if (to > from) __builtin_prefetch(end - 1);
}

struct Setup {
  std::size_t dims = 384, group = 12, rounds = 7, cold_mib = 256, head = 512;
};

// ns per row of `body` over the order, and the sum it returns (kept so
// nothing is optimised away).
using Body = std::function<float(const std::vector<const float*>&)>;

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--dims") s.dims = v;
    else if (k == "--group") s.group = v;
    else if (k == "--rounds") s.rounds = v;
    else if (k == "--cold-mib") s.cold_mib = v;
    else if (k == "--head") s.head = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  const std::size_t d = s.dims;
  const std::size_t row_bytes = d * sizeof(float);
  std::vector<float> query(d);
  {
    std::mt19937 rng(3);
    std::normal_distribution<float> g;
    for (float& x : query) x = g(rng);
  }
  const distance::KernelBuild& build = distance::selected_build();

  // Row orders: each place is visited this many rows per round.
  constexpr std::size_t VISITS = 60000;
  struct Place {
    const char* name;
    std::size_t rows;
  };
  const Place places[] = {
      {"L1", std::max<std::size_t>(1, 16384 / row_bytes)},
      {"L2", std::max<std::size_t>(1, (256u << 10) / row_bytes)},
      {"cold", std::max<std::size_t>(1, (s.cold_mib << 20) / row_bytes)},
  };
  const std::size_t offsets[] = {0, 16};

  struct Variant {
    std::string place, kernel;
    std::size_t offset;
    Body body;
    std::vector<const float*> order;
    std::vector<double> wall, cpu;
  };
  std::vector<Table> tables;
  tables.reserve(6);
  std::vector<Variant> variants;
  const float* q = query.data();
  const std::size_t group = std::min<std::size_t>(s.group, 64);

  // The batched kernel `k` over groups of `group` rows, `before_group`
  // called on each group first.
  auto batch_with = [&, q](distance::BatchKernel k, auto&& before_group) {
    return [&, k, q, before_group](const std::vector<const float*>& order) {
      float sum = 0.0f;
      float out[64];
      for (std::size_t i = 0; i < order.size(); i += group) {
        const std::size_t g = std::min(group, order.size() - i);
        before_group(order.data() + i, g);
        k(q, order.data() + i, g, d, out);
        for (std::size_t c = 0; c < g; ++c) sum += out[c];
      }
      return sum;
    };
  };
  auto no_group = [](const float* const*, std::size_t) {};
  auto head_group = [&s, row_bytes](const float* const* rows, std::size_t g) {
    for (std::size_t c = 0; c < g; ++c) request(rows[c], 0, std::min(s.head, row_bytes));
  };
  auto whole_group = [row_bytes](const float* const* rows, std::size_t g) {
    for (std::size_t c = 0; c < g; ++c) request(rows[c], 0, row_bytes);
  };

  for (const std::size_t offset : offsets) {
    for (const Place& place : places) {
      tables.emplace_back(place.rows, d, offset);
      const Table& t = tables.back();
      std::vector<const float*> order(VISITS);
      std::mt19937_64 rng(11 + place.rows);
      for (auto& p : order) p = t.base + (rng() % t.rows) * d;
      auto add = [&](std::string kernel, Body body) {
        variants.push_back({place.name, std::move(kernel), offset, std::move(body), order, {}, {}});
      };
      auto single = [&, q](distance::PairKernel k) {
        return [k, q, d](const std::vector<const float*>& o) {
          float sum = 0.0f;
          for (const float* r : o) sum += k(q, r, d);
          return sum;
        };
      };
      add("dot_product", single(build.dot_product));
      add("dot_product_batch", batch_with(build.dot_product_batch, no_group));
      add("l2_distance_squared", single(build.l2_distance_squared));
      add("l2_squared_batch", batch_with(build.l2_distance_squared_batch, no_group));
      add("ref: one running sum", single(reference_dot_one_sum));
      add("ref: compiler loop", single(reference_dot));
      if (std::string(place.name) == "cold") {
        add("batch, head of group", batch_with(build.dot_product_batch, head_group));
        add("batch, whole group", batch_with(build.dot_product_batch, whole_group));
        // One row at a time with part of a later row requested first.
        auto ahead_by = [&, q](distance::PairKernel k, std::size_t ahead, std::size_t bytes) {
          return [k, q, d, ahead, bytes](const std::vector<const float*>& o) {
            float sum = 0.0f;
            for (std::size_t i = 0; i < o.size(); ++i) {
              if (i + ahead < o.size()) request(o[i + ahead], 0, bytes);
              sum += k(q, o[i], d);
            }
            return sum;
          };
        };
        add("ref one sum, next line", ahead_by(reference_dot_one_sum, 1, 64));
        add("dot, next line", ahead_by(build.dot_product, 1, 64));
        add("dot, next row", ahead_by(build.dot_product, 1, row_bytes));
        add("dot, row +2", ahead_by(build.dot_product, 2, row_bytes));
      }
    }
  }

  volatile float sink = 0.0f;
  for (std::size_t round = 0; round < s.rounds; ++round) {
    for (Variant& v : variants) {
      const double c0 = thread_ns();
      const auto t0 = std::chrono::steady_clock::now();
      sink = sink + v.body(v.order);
      const double wall =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      v.wall.push_back(wall / static_cast<double>(v.order.size()));
      v.cpu.push_back((thread_ns() - c0) / static_cast<double>(v.order.size()));
    }
  }
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  std::FILE* lf = std::fopen("/proc/loadavg", "r");
  char load[64] = "?";
  if (lf) {
    if (!std::fgets(load, sizeof load, lf)) std::strcpy(load, "?");
    std::fclose(lf);
  }
  std::printf("build %s, %zu floats per row (%zu bytes), group %zu, head %zu bytes, %zu rounds; load %s",
              std::string(build.name).c_str(), d, row_bytes, group, s.head, s.rounds, load);
  std::printf("ns per row (wall, this thread's CPU) with rows 0 or 16 bytes past a line\n");
  std::printf("%-6s %-24s %10s %10s %10s %10s\n", "rows", "kernel", "ns@0", "ns@16", "cpu@0", "cpu@16");
  std::map<std::pair<std::string, std::string>, std::map<std::size_t, std::pair<double, double>>> table;
  std::vector<std::pair<std::string, std::string>> keys;
  for (const Variant& v : variants) {
    const auto key = std::make_pair(v.place, v.kernel);
    if (!table.count(key)) keys.push_back(key);
    table[key][v.offset] = {median(v.wall), median(v.cpu)};
  }
  for (const auto& key : keys) {
    auto& by = table[key];
    std::printf("%-6s %-24s %10.1f %10.1f %10.1f %10.1f\n", key.first.c_str(), key.second.c_str(), by[0].first,
                by[16].first, by[0].second, by[16].second);
  }
  return 0;
}
