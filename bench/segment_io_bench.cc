// Save and load of the segment directory for a large graph, beside the I/O
// floor: the time to write (and sync) and to read a plain file of the same
// size on the same disk. Pages are evicted with posix_fadvise(DONTNEED) after
// an fsync before every cold read, since dropping the whole page cache is not
// possible here; "warm" rows read from the page cache.
//
//   bench_segment_io [npy path] [vector count] [directory]
//   defaults: /work/bench-data/synth1m.base.npy, all rows, ./segment_io_bench.dir
//   KEEP_DIR=1 keeps the saved directory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "npy.h"
#include "storage/segment_directory.h"
#include "vector/hnsw/segment_persistence.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvara::vector::hnsw;
using kelvara::storage::load_segment_directory;
using kelvara::storage::save_segment_directory;
using Clock = std::chrono::steady_clock;

using kelvara::bench::seconds_since;

void evict(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}
void evict_dir(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) evict(e.path());
}

std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) total += e.file_size();
  return total;
}

// Writes `bytes` of incompressible data in 1 MiB writes, then fsyncs.
double write_floor(const fs::path& p, std::uint64_t bytes) {
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(block.data() + i, &r, 8);
  }
  const auto t = Clock::now();
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::fsync(fd);
  ::close(fd);
  return seconds_since(t);
}

// Reads the whole file into one newly allocated buffer, as the loader reads
// node records (the page faults of the fresh buffer count, as they do for
// the loader).
double read_floor(const fs::path& p, std::uint64_t bytes) {
  const auto t = Clock::now();
  std::unique_ptr<char[]> buf(new char[bytes]);
  const int fd = ::open(p.c_str(), O_RDONLY);
  std::uint64_t done = 0;
  while (done < bytes) {
    const ssize_t r = ::read(fd, buf.get() + done, bytes - done);
    if (r <= 0) std::abort();
    done += static_cast<std::uint64_t>(r);
  }
  ::close(fd);
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string npy = argc > 1 ? argv[1] : "/work/bench-data/synth1m.base.npy";
  const fs::path dir = argc > 3 ? argv[3] : "segment_io_bench.dir";
  auto base = kelvara::bench::load_npy<float>(npy);
  const std::size_t n = argc > 2 ? std::min<std::size_t>(std::strtoull(argv[2], nullptr, 10), base.rows) : base.rows;
  const std::size_t d = base.cols;
  std::printf("data: %zu x %zu from %s\n", n, d, npy.c_str());

  const SegmentConfig config = SegmentConfig(d).with_params(HNSWParams{16, 100, DEFAULT_ML, 42, 8});
  std::vector<std::uint32_t> slots(n);
  std::iota(slots.begin(), slots.end(), 0u);
  auto t = Clock::now();
  auto built = SegmentManager::build_parallel_with_slots_flat(
      config, std::span<const float>(base.data.data(), n * d), std::move(slots));
  if (!built.ok()) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message().c_str());
    return 1;
  }
  SegmentManager manager = std::move(built).value();
  std::printf("parallel build: %.1f s\n", seconds_since(t));
  t = Clock::now();
  if (!manager.flush().ok()) return 1;
  std::printf("freeze (copy into the frozen storage, part of a save): %.2f s\n", seconds_since(t));

  fs::remove_all(dir);
  t = Clock::now();
  if (auto saved = save_segment_directory(manager, dir); !saved.ok()) {
    std::fprintf(stderr, "save failed: %s\n", saved.error().message().c_str());
    return 1;
  }
  const double save_s = seconds_since(t);
  const std::uint64_t bytes = dir_bytes(dir);

  const fs::path floor_file = dir.parent_path().empty() ? fs::path("segment_io_floor.bin")
                                                        : dir.parent_path() / "segment_io_floor.bin";
  const double write_s = write_floor(floor_file, bytes);

  // Cold: pages evicted after fsync.
  evict_dir(dir);
  t = Clock::now();
  auto loaded = load_segment_directory(dir);
  const double load_cold = seconds_since(t);
  if (!loaded.ok()) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().message().c_str());
    return 1;
  }
  evict(floor_file);
  const double read_cold = read_floor(floor_file, bytes);
  // Warm: both from the page cache. The previous manager is released
  // before the clock starts.
  std::optional<kelvara::Result<SegmentManager, HNSWError>> held(std::move(loaded));
  held.reset();
  held.emplace(load_segment_directory(dir));  // warms the cache
  held.reset();
  t = Clock::now();
  held.emplace(load_segment_directory(dir));
  const double load_warm = seconds_since(t);
  (void)read_floor(floor_file, bytes);
  const double read_warm = read_floor(floor_file, bytes);
  if (!held->ok() || (*held)->len() != n) return 1;

  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("directory: %.1f MiB in %zu segment file(s)\n", mib, (*held)->frozen_segments().size());
  std::printf("%-34s %9s %9s %7s\n", "", "ours [s]", "floor [s]", "ratio");
  std::printf("%-34s %9.3f %9.3f %7.2f\n", "save (tmp+fsync+rename) vs write", save_s, write_s, save_s / write_s);
  std::printf("%-34s %9.3f %9.3f %7.2f\n", "load cold vs read cold", load_cold, read_cold, load_cold / read_cold);
  std::printf("%-34s %9.3f %9.3f %7.2f\n", "load warm vs read warm", load_warm, read_warm, load_warm / read_warm);
  std::printf("target: load within 2x the I/O floor\n");
  fs::remove(floor_file);
  if (std::getenv("KEEP_DIR") == nullptr) fs::remove_all(dir);
  return 0;
}
