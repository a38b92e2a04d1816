// Distance kernels: every build this CPU supports at d = 128, 384, 768 and
// 1536, beside a plain loop compiled with -O3 -march=native. Prints ns per
// call and the ratio reference / build (above 1: the build is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "distance/kernels.h"

float reference_dot(const float* a, const float* b, std::size_t n);
float reference_l2_squared(const float* a, const float* b, std::size_t n);

namespace {

using kelvara::distance::PairKernel;

constexpr std::size_t DIMS[] = {128, 384, 768, 1536};
// Rotate over a 128 KiB working set: cache-resident like the hot part of a
// graph walk, but not one vector that the branch predictor learns by heart.
std::size_t vectors_for(std::size_t d) { return 16384 / d; }

struct Data {
  std::vector<float> a, b;
  explicit Data(std::size_t d) : a(vectors_for(d) * d), b(vectors_for(d) * d) {
    std::mt19937 rng(42);
    std::normal_distribution<float> g;
    for (float& x : a) x = g(rng);
    for (float& x : b) x = g(rng);
  }
};

void run_kernel(benchmark::State& state, PairKernel kernel, std::size_t d) {
  static std::map<std::size_t, Data> data;
  auto it = data.try_emplace(d, d).first;
  const float* a = it->second.a.data();
  const float* b = it->second.b.data();
  const std::size_t count = vectors_for(d);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(a + i * d, b + i * d, d));
    if (++i == count) i = 0;
  }
}

// Collects ns per call per (kernel, build, d) for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, std::map<std::size_t, double>>> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With --benchmark_repetitions keep the mean only.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      const std::string name = run.run_name.str();  // kernel/build/d
      const auto s1 = name.find('/'), s2 = name.rfind('/');
      ns[name.substr(0, s1)][name.substr(s1 + 1, s2 - s1 - 1)][std::stoul(name.substr(s2 + 1))] =
          run.GetAdjustedRealTime();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  struct Kernel {
    const char* name;
    PairKernel reference;
    PairKernel kelvara::distance::KernelBuild::*member;
  };
  const Kernel kernels[] = {
      {"dot_product", reference_dot, &kelvara::distance::KernelBuild::dot_product},
      {"l2_distance_squared", reference_l2_squared,
       &kelvara::distance::KernelBuild::l2_distance_squared},
  };
  std::vector<std::string> builds = {"reference"};
  for (const Kernel& k : kernels) {
    for (std::size_t d : DIMS) {
      benchmark::RegisterBenchmark((std::string(k.name) + "/reference/" + std::to_string(d)).c_str(),
                                   run_kernel, k.reference, d);
      for (const auto& build : kelvara::distance::kernel_builds()) {
        if (!build.supported()) continue;
        benchmark::RegisterBenchmark(
            (std::string(k.name) + "/" + std::string(build.name) + "/" + std::to_string(d)).c_str(),
            run_kernel, build.*k.member, d);
      }
    }
  }
  for (const auto& build : kelvara::distance::kernel_builds())
    if (build.supported()) builds.emplace_back(build.name);

  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nselected build: %s\n", std::string(kelvara::distance::selected_build().name).c_str());
  std::printf("%-20s %-10s %6s %10s %10s %8s\n", "kernel", "build", "d", "ns/call", "ref ns", "ratio");
  for (auto& [kernel, by_build] : reporter.ns) {
    for (const std::string& build : builds) {
      if (build == "reference" || !by_build.count(build)) continue;
      for (auto [d, t] : by_build[build]) {
        const double ref = by_build["reference"][d];
        std::printf("%-20s %-10s %6zu %10.2f %10.2f %8.2f\n", kernel.c_str(), build.c_str(), d, t,
                    ref, ref / t);
      }
    }
  }
  return 0;
}
