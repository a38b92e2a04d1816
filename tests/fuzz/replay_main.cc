// Runs corpus files through the fuzz entry point without libFuzzer, so the
// normal (sanitizer) build replays the corpus as a test. Arguments are files
// or directories (every regular file inside, in name order). With
// "--write-seeds DIR" it writes the seed corpus from freshly saved graphs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vector/hnsw/node_storage.h"
#include "storage/segment_directory.h"
#include "vector/hnsw/segment_persistence.h"

// Feeds saved inputs one at a time to the fuzz entry point linked into the program, or builds the
// inputs to start from. In replay, main gathers paths, sorts them, and hands each file's bytes
// over whole. In seed mode, small graphs are built for two metrics and saved to a scratch
// directory, and their bytes are copied out behind a leading byte that selects the reader. Those
// numbers have to agree with the switch in the segment entry point.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using namespace kelvara::vector::hnsw;

void write_seed(const fs::path& dir, const std::string& name, std::uint8_t reader,
                const std::vector<std::uint8_t>& body) {
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  // The entry point takes this byte modulo 3 and passes on only what follows, so 0 reaches the
  // segment reader, 1 the auxiliary reader and 2 the manifest reader.
  out.put(static_cast<char>(reader));
  out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Stream buffer iterators skip no whitespace, so the bytes arrive exactly as stored.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int write_seeds(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path scratch = fs::temp_directory_path() / "kelvara_fuzz_seeds";
  int made = 0;
  for (const kelvara::Metric metric : {kelvara::Metric::L2, kelvara::Metric::Cosine}) {
    // Clearing the directory here keeps one metric's files from mixing with the next one's.
    fs::remove_all(scratch);
    auto config = SegmentConfig(4).with_params(HNSWParams{4, 8, DEFAULT_ML, 42, 8}).with_distance(metric);
    auto manager = SegmentManager::create(config);
    if (!manager.ok()) return 1;
    // Restarting the generator for each metric gives both graphs the same vectors.
    std::uint32_t state = 12345;
    for (std::uint32_t i = 0; i < 24; ++i) {
      std::vector<float> v(4);
      // Unsigned arithmetic wraps modulo 2^32, and the top 16 bits scale to a value in [-0.5,
      // 0.5). The first step from 12345 gives 3554416254, whose top half is 54236, so x is about
      // 0.328.
      for (float& x : v) x = static_cast<float>((state = state * 1103515245u + 12345u) >> 16) / 65536.0f - 0.5f;
      if (!manager->insert_with_slot(v, 100 + i).ok()) return 1;
    }
    if (!kelvara::storage::save_segment_directory(manager.value(), scratch).ok()) return 1;
    const std::string tag(metric.name());
    const auto segment = read_all(scratch / "segment_0.bin");
    write_seed(dir, "segment_" + tag, 0, segment);
    const auto manifest = read_all(scratch / "manifest.json");
    write_seed(dir, "manifest_" + tag, 2, manifest);
    // This reference points into the manager's first frozen segment, so it needs at least one to
    // exist and the manager to outlive it.
    const auto& frozen = manager->frozen_segments().front()->index().storage();
    write_seed(dir, "aux_" + tag, 1, frozen.serialize_auxiliary());
    made += 3;
  }
  // An empty graph's file and the smallest manifest.
  auto empty = SegmentManager::create(SegmentConfig(4).with_params(HNSWParams{4, 8, DEFAULT_ML, 42, 8}));
  if (!empty.ok()) return 1;
  FrozenSegment none(HNSWIndex::build(std::move(NodeStorage::create_float(4, 4, 8).value()), std::nullopt,
                                      HNSWParams{4, 8, DEFAULT_ML, 42, 8}, kelvara::Metric::L2, 42),
                     0);
  // With no nodes to save, the segment is encoded directly in memory instead of going through the
  // scratch directory.
  write_seed(dir, "segment_empty", 0, encode_segment_file(none));
  write_seed(dir, "manifest_empty", 2, {'{', '}'});
  fs::remove_all(scratch);
  std::printf("wrote %d seeds to %s\n", made + 2, dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-seeds") return write_seeds(argv[2]);
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      for (const auto& e : fs::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
  }
  // Directory iteration order is unspecified, so sorting makes runs repeatable. It also orders
  // files across all the arguments.
  std::sort(files.begin(), files.end());
  // An empty corpus directory ends here too, so a run that replayed nothing doesn't pass.
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files given\n");
    return 1;
  }
  for (const fs::path& f : files) {
    const std::vector<std::uint8_t> data = read_all(f);
    // The result is ignored because a failed check traps and ends the process, so the final count
    // prints only if no input did that.
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("replayed %zu corpus files\n", files.size());
  return 0;
}
