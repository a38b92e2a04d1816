// The segment directory: the manifest's exact text and its checks, segment
// files written and read through temporary names, damaged directories,
// crash-safe replacement and saves that rewrite only what changed.
#include "storage/segment_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "io/fault.h"
#include "types/coding.h"
#include "types/vector_rows.h"
#include "vector/hnsw/segment_persistence.h"
#include "vector/hnsw/test_util.h"

namespace kelvara::storage {
namespace {

using namespace kelvara::vector::hnsw;
namespace testing = kelvara::vector::hnsw::testing;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- helpers --------------------------------------------------------------------------

class TempDir {
 public:
  // The path depends only on the process id and the running test's suite and name, so parallel
  // test processes stay apart. A second TempDir made in the same test gets the same path and
  // starts by emptying it, so finish with the first one's files before making another.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("kelvara_persist_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    // Clears what an earlier process with the same id may have left behind, since several tests
    // check the exact list of files in the directory.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor: an
    // exception leaving it would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Yields an empty vector when the file cannot be opened, the same as for an empty file. A test
// that goes on to decode offsets should therefore first check that it got bytes.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Truncates and rewrites in place, with no temporary name and no check of the stream. It serves to
// plant damaged or foreign files; an empty span leaves a file of length zero, which the truncation
// cases rely on.
void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
void write_text(const fs::path& p, std::string_view s) {
  write_file(p, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}
std::string read_text(const fs::path& p) {
  const Bytes b = read_file(p);
  return std::string(b.begin(), b.end());
}

// Folds success and failure into one string, so that a single comparison shows either the wrong
// message or an unexpected load. It calls the loader with its defaults: checksums are not demanded
// and no record table is supplied, so an SQ8 directory is refused here.
std::string load_error(const fs::path& dir) {
  auto loaded = load_segment_directory(dir);
  return loaded.ok() ? "<loaded>" : loaded.error().message();
}

// ---- segment file ------------------------------------------------------------------------

TEST(SegmentFileTest, SaveAndLoadThroughTheFile) {
  TempDir dir;
  const FrozenSegment f = testing::frozen_segment_of(50);
  ASSERT_TRUE(save_segment_file(dir.path() / "segment_0.bin", f).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "segment_0.bin.tmp"));
  // The file must hold exactly what the encoder returns, with nothing added around it, because the
  // manifest's checksum is taken over the whole file.
  EXPECT_EQ(read_file(dir.path() / "segment_0.bin"), encode_segment_file(f));
  auto back = read_segment_file(dir.path() / "segment_0.bin");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->id(), f.id());
  EXPECT_EQ(back->entry_point(), f.entry_point());
  EXPECT_EQ(back->params(), f.params());
  // A missing file surfaces as an I/O error carrying the system's text. The manifest differs: its
  // absence is reported as a storage error, as LoadErrors checks.
  EXPECT_EQ(read_segment_file(dir.path() / "none.bin").error().message(), "IO error: No such file or directory");
}

// ---- manifest ------------------------------------------------------------------------------

TEST(ManifestTest, SavedTextAfterTenInserts) {
  TempDir dir;
  SegmentManager m = testing::manager_with(testing::segment_config(4), 10);
  // The first save moves the generation from 0 to 1, and that number appears both in the manifest
  // and in the name mutable_1.bin.
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  // The mutable segment is saved as it is, under the generation's name.
  const Bytes file = read_file(dir.path() / "mutable_1.bin");
  // Stops here if the file is missing, since the decode at offset 42 further down would otherwise
  // read past an empty buffer.
  ASSERT_FALSE(file.empty());
  const std::string checksum = checksum_text(XXH3_64bits(file.data(), file.size()));
  // The text as rendered without its own checksum, which then covers it.
  std::string text = "{\n"
            "  \"dimensions\": 4,\n"
            "  \"distance_fn\": \"L2\",\n"
            "  \"generation\": 1,\n"
            "  \"merge_policy\": {\n"
            "    \"enabled\": true,\n"
            "    \"max_segments\": 8,\n"
            "    \"min_segments\": 2,\n"
            "    \"min_vectors\": 1000,\n"
            "    \"size_ratio_threshold\": 4.0\n"
            "  },\n"
            "  \"mutable_segment\": {\n"
            "    \"capacity\": 4294967296,\n"
            "    \"checksum\": \"" + checksum + "\",\n"
            "    \"generation\": 1,\n"
            "    \"rng_state\": " + std::to_string(m.mutable_segment().index().rng_state()) + "\n"
            "  },\n"
            "  \"next_segment_id\": 0,\n"
            "  \"params\": {\n"
            "    \"ef_construction\": 100,\n"
            "    \"m\": 16,\n"
            "    \"max_level\": 8\n"
            "  },\n"
            "  \"quantization_mode\": \"none\",\n"
            "  \"segment_capacity\": 4294967296,\n"
            "  \"segment_checksums\": {},\n"
            "  \"segment_ids\": [],\n"
            "  \"use_quantization\": false,\n"
            "  \"version\": 1\n"
            "}";
  // The checksum is computed over the text that lacks its own line, then the line is put in. Keys
  // are in alphabetical order, so "manifest_checksum" belongs between "generation" and
  // "merge_policy"; any other place would fail the exact comparison.
  const std::string own = checksum_text(XXH3_64bits(text.data(), text.size()));
  text.insert(text.find("  \"merge_policy\""), "  \"manifest_checksum\": \"" + own + "\",\n");
  EXPECT_EQ(read_text(dir.path() / "manifest.json"), text);
  // Saving leaves the manager's shape alone: the ten nodes are still in the mutable segment and
  // nothing was frozen to write them.
  EXPECT_EQ(m.mutable_segment().len(), 10u);
  EXPECT_TRUE(m.frozen_segments().empty());
  EXPECT_EQ(m.generation(), 1u);
  EXPECT_EQ(coding::decode_fixed32(file.data() + 42), 10u);  // node count
  // Collects each name other than the two expected files and compares the list with an empty one,
  // so a left-over temporary shows up by name in the failure output.
  EXPECT_EQ(std::vector<std::string>{}, [&] {
    std::vector<std::string> others;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "manifest.json" && e.path().filename() != "mutable_1.bin")
        others.push_back(e.path().filename().string());
    return others;
  }());
}

// The segment list is the one key a manifest must have. With only that present, the remaining
// settings fall back to defaults, and the absent mutable_segment gives an empty mutable segment at
// generation 0.
TEST(ManifestTest, EmptyObjectLoadsDefaults) {
  TempDir dir;
  write_text(dir.path() / "manifest.json", R"({"segment_ids": []})");
  auto loaded = load_segment_directory(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const SegmentConfig& c = loaded->config();
  EXPECT_EQ(c.dimensions, 128u);
  // Only m, ef_construction and max_level are keys of the manifest's params. The third and fourth
  // values here have no key there and come from the defaults in every load.
  EXPECT_EQ(c.params, (HNSWParams{16, 100, DEFAULT_ML, 42, 8}));
  EXPECT_EQ(c.distance_fn, Metric::L2);
  // This is the reader's fallback for a missing key, not the capacity of the testing
  // configuration, which the saved text above shows as 4294967296.
  EXPECT_EQ(c.segment_capacity, 100000u);
  EXPECT_FALSE(c.quantization);
  EXPECT_EQ(loaded->generation(), 0u);
  EXPECT_EQ(loaded->next_segment_id(), 0u);
  EXPECT_TRUE(loaded->frozen_segments().empty());
  EXPECT_TRUE(loaded->is_empty());
  const MergePolicy p = loaded->merge_policy();
  EXPECT_EQ(p.min_segments, 2u);
  EXPECT_EQ(p.max_segments, 8u);
  EXPECT_EQ(p.min_vectors, 1000u);
  EXPECT_EQ(p.size_ratio_threshold, 4.0f);
  EXPECT_TRUE(p.enabled);
}

// A value of the wrong type is treated as absent rather than as an error, so it yields the
// default. Values of the right type but out of range are the next test's subject.
TEST(ManifestTest, LenientReads) {
  struct Case {
    const char* json;
    std::uint64_t m;
    // As narrow as the setting itself: the manifest's integer is cut to eight bits, so 264 becomes
    // 264 - 256 = 8. The same cut turns 256 into 0, which the range check then refuses.
    std::uint8_t max_level;
    Metric metric;
    bool quantization;
    float threshold;
  };
  // An integer must be written as one: 32.0 and -3 both leave m at 16. Metric names match by exact
  // case, so "cosine" falls back to L2, while "NegativeDotProduct" is a second name for
  // InnerProduct. Quantization is on if either of its two keys says so. A threshold of 1e300 does
  // not fit a float and becomes infinity, and a version of 99 is not refused.
  const Case cases[] = {
      {R"({"params": {"m": 32.0}})", 16, 8, Metric::L2, false, 4.0f},
      {R"({"params": {"m": 32, "ef_construction": 40, "max_level": 264}})", 32, 8, Metric::L2, false, 4.0f},
      {R"({"params": {"m": -3, "max_level": "9"}})", 16, 8, Metric::L2, false, 4.0f},
      {R"({"params": 7, "distance_fn": "NegativeDotProduct"})", 16, 8, Metric::InnerProduct, false, 4.0f},
      {R"({"distance_fn": "InnerProduct"})", 16, 8, Metric::InnerProduct, false, 4.0f},
      {R"({"distance_fn": "cosine"})", 16, 8, Metric::L2, false, 4.0f},
      {R"({"distance_fn": "Cosine", "merge_policy": {"size_ratio_threshold": 2.5}})", 16, 8, Metric::Cosine, false,
       2.5f},
      {R"({"quantization_mode": "sq8", "use_quantization": false})", 16, 8, Metric::L2, true, 4.0f},
      {R"({"quantization_mode": "none", "use_quantization": true})", 16, 8, Metric::L2, true, 4.0f},
      {R"({"merge_policy": {"size_ratio_threshold": null}})", 16, 8, Metric::L2, false, 4.0f},
      {R"({"merge_policy": {"size_ratio_threshold": 7}})", 16, 8, Metric::L2, false, 7.0f},
      {R"({"merge_policy": {"size_ratio_threshold": 1e300}})", 16, 8, Metric::L2, false,
       std::numeric_limits<float>::infinity()},
      {R"({"version": 99})", 16, 8, Metric::L2, false, 4.0f},
  };
  for (const Case& c : cases) {
    // Every key but the segment list reads leniently.
    const std::string json = std::string(R"({"segment_ids": [], )") + (c.json + 1);
    auto parsed = parse_manifest(json);
    ASSERT_TRUE(parsed.ok()) << c.json << ": " << parsed.error().message();
    EXPECT_EQ(parsed->config.params.m, c.m) << c.json;
    EXPECT_EQ(parsed->config.params.max_level, c.max_level) << c.json;
    EXPECT_EQ(parsed->config.distance_fn, c.metric) << c.json;
    EXPECT_EQ(parsed->config.quantization, c.quantization) << c.json;
    EXPECT_EQ(parsed->merge_policy.size_ratio_threshold, c.threshold) << c.json;
  }
  // Here the list is not empty. Parsing takes the ids in their written order and does not look for
  // segment files; that is left to loading the directory.
  auto ids = parse_manifest(R"({"segment_ids": [3, 5], "generation": 7, "next_segment_id": 9})");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->segment_ids, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(ids->generation, 7u);
  EXPECT_EQ(ids->next_segment_id, 9u);
}

// These refusals come from parsing alone, before a directory is involved, so each case is just a
// string and the start of its message.
TEST(ManifestTest, OutOfRangeValuesAreStorageErrors) {
  // The first cases have no segment_ids, yet they report the bad setting, so the settings must be
  // checked before the list. The m of 200 fails against the default ef_construction of 100, and
  // the m of 40000 comes with an ef_construction of 50000 so that only the upper bound on M is
  // broken.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"dimensions": 0})", "Storage error: Manifest dimensions 0 outside 1..1048576"},
      {R"({"dimensions": 1048577})", "Storage error: Manifest dimensions 1048577 outside 1..1048576"},
      {R"({"params": {"m": 0}})", "Storage error: Manifest parameters invalid: M must be greater than 0"},
      {R"({"params": {"m": 40000, "ef_construction": 50000}})",
       "Storage error: Manifest parameters invalid: M must be at most 32767"},
      {R"({"params": {"m": 200}})", "Storage error: Manifest parameters invalid: ef_construction must be >= M"},
      {R"({"params": {"max_level": 256}})",
       "Storage error: Manifest parameters invalid: max_level must be greater than 0"},
      {R"({"segment_capacity": 4294967297})", "Storage error: Manifest segment_capacity 4294967297 exceeds 4294967296"},
      {R"({"dimensions": )", "Storage error: Failed to parse manifest: "},
      // A damaged segment list must not read as an empty index: the next
      // save would delete every segment file.
      {R"({})", "Storage error: Manifest segment_ids missing or not an array"},
      {R"([1, 2])", "Storage error: Manifest segment_ids missing or not an array"},
      {R"({"segment_ids": {"0": 0}})", "Storage error: Manifest segment_ids missing or not an array"},
      {R"({"segment_ids": [3, -1]})", "Storage error: Manifest segment_ids holds a number value, not a segment id"},
      {R"({"segment_ids": [3, 2.0]})", "Storage error: Manifest segment_ids holds a number value, not a segment id"},
      {R"({"segment_ids": ["4"]})", "Storage error: Manifest segment_ids holds a string value, not a segment id"},
      {R"({"segment_ids": [], "mutable_segment": {"generation": 1, "capacity": 5, "rng_state": 7}})",
       "Storage error: Manifest mutable_segment is incomplete"},
      {R"({"segment_ids": [], "mutable_segment": {"generation": 1, "capacity": 4294967297, "rng_state": 7,
           "checksum": "00000000000000ff"}})",
       "Storage error: Manifest mutable_segment capacity 4294967297 exceeds 4294967296"},
  };
  for (const auto& [json, error] : cases) {
    auto parsed = parse_manifest(json);
    ASSERT_FALSE(parsed.ok()) << json;
    // Finding the text at position 0 is a starts-with test. The message of a parse failure goes on
    // with the JSON parser's own words, which are not pinned down here.
    EXPECT_EQ(parsed.error().message().rfind(error, 0), 0u) << json << ": " << parsed.error().message();
  }
}

// A manifest carrying its checksum is taken only whole: a changed value
// that still parses fails it, a change of layout alone does not. A parse
// error quotes the bytes it stopped at only escaped, so its message is text.
TEST(ManifestTest, ItsChecksumCoversEveryValueAndItsErrorsAreText) {
  SegmentManager m = testing::manager_with(testing::segment_config(4), 3);
  // Builds the text directly, without a directory. The empty list passes no segment checksums,
  // which fits a manager with no frozen segment.
  const std::string text = render_manifest(build_manifest(m, std::vector<std::uint64_t>{}));
  ASSERT_TRUE(parse_manifest(text).ok());
  std::string changed = text;
  // The 15 characters replaced make up the key, its quotes, the colon, the space and the digit.
  // The result is still valid JSON with a permitted dimension, so nothing but the checksum can
  // refuse it.
  changed.replace(changed.find("\"dimensions\": 4"), 15, "\"dimensions\": 5");
  auto refused = parse_manifest(changed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Storage error: Manifest checksum mismatch: the file is damaged");
  std::string relaid = text;
  // Turns each line break followed by indentation into a tab. The replaced character no longer
  // matches, so searching again from the same position moves forward and the loop ends. The text
  // then differs in whitespace only and must still pass, so the check cannot be over the raw
  // bytes.
  for (std::size_t at = relaid.find("\n  "); at != std::string::npos; at = relaid.find("\n  ", at)) relaid[at] = '\t';
  EXPECT_TRUE(parse_manifest(relaid).ok());
  // Written before the checksum: read as it stands.
  std::string older = text;
  const std::size_t line = older.find("  \"manifest_checksum\"");
  // Removes the whole line: the count runs from the start of its indentation up to and including
  // the line break, hence the + 1. A leftover comma or quote would turn this into a parse error
  // instead.
  older.erase(line, older.find('\n', line) + 1 - line);
  // The same change that was refused above is accepted here, which shows that the check runs only
  // when the checksum is present.
  older.replace(older.find("\"dimensions\": 4"), 15, "\"dimensions\": 5");
  ASSERT_TRUE(parse_manifest(older).ok());
  EXPECT_EQ(parse_manifest(older)->config.dimensions, 5u);

  std::string garbled = text;
  // The + 1 steps over the opening quote, so the g of the key becomes a byte that is not valid
  // UTF-8 and the parser stops there.
  garbled[garbled.find("\"generation\"") + 1] = '\xFF';
  auto bad = parse_manifest(garbled);
  ASSERT_FALSE(bad.ok());
  const std::string message = bad.error().message();
  EXPECT_EQ(message.rfind("Storage error: Failed to parse manifest: ", 0), 0u) << message;
  // The message must hold the four characters of the escape, and the next check makes sure the raw
  // byte itself is not in it. Both are needed, since a message could contain the escaped and the
  // raw form together.
  EXPECT_NE(message.find("\\xFF"), std::string::npos) << message;
  EXPECT_EQ(message.find('\xFF'), std::string::npos);
}

// JSON has no way to write infinity, so the threshold goes out as null, and null reads back as the
// default.
TEST(ManifestTest, InfiniteThresholdIsWrittenAsNull) {
  TempDir dir;
  SegmentManager m = testing::manager_with(testing::segment_config(4), 3);
  MergePolicy p = m.merge_policy();
  p.size_ratio_threshold = std::numeric_limits<float>::infinity();
  p.min_vectors = 77;
  m.set_merge_policy(p);
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  EXPECT_NE(read_text(dir.path() / "manifest.json").find("\"size_ratio_threshold\": null"), std::string::npos);
  auto loaded = load_segment_directory(dir.path());
  ASSERT_TRUE(loaded.ok());
  // The infinite threshold does not survive the round trip and comes back as 4.0. The 77 shows
  // that the rest of the policy was read from the manifest and not replaced as a whole.
  EXPECT_EQ(loaded->merge_policy().size_ratio_threshold, 4.0f);
  EXPECT_EQ(loaded->merge_policy().min_vectors, 77u);
}

// ---- directory ------------------------------------------------------------------------------

// Both managers give the same slots at the same distances for 20 random
// queries.
void expect_same_answers(const SegmentManager& a, const SegmentManager& b, std::size_t d, std::uint32_t seed) {
  // One seeded draw serves both managers, so each pair of searches sees the same query. Slots and
  // distances are compared exactly, with no tolerance: the reloaded graph must follow the same
  // links and compute on the same values.
  const auto queries = testing::random_vectors(20, d, seed);
  for (std::size_t q = 0; q < 20; ++q) {
    const std::span<const float> query(queries.data() + q * d, d);
    auto x = a.search(query, 10, 50);
    auto y = b.search(query, 10, 50);
    // In a helper function a failing ASSERT returns only from the helper. The calling test is
    // marked as failed but carries on with its next line.
    ASSERT_TRUE(x.ok() && y.ok());
    ASSERT_EQ(x->size(), y->size());
    for (std::size_t i = 0; i < x->size(); ++i) {
      EXPECT_EQ((*x)[i].slot, (*y)[i].slot);
      EXPECT_EQ((*x)[i].distance, (*y)[i].distance);
    }
  }
}

TEST(SegmentDirectoryTest, SaveLoadSearchGiveIdenticalResults) {
  // The directory is made inside the loop, so it is removed at the end of each pass and the next
  // metric starts with an empty one.
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    TempDir dir;
    SegmentConfig c = testing::segment_config(16, metric).with_capacity(300);
    auto created = SegmentManager::create(c);
    ASSERT_TRUE(created.ok());
    SegmentManager m = std::move(created).value();
    MergePolicy no_merge;
    // With merging off, the number of segments follows from the capacity alone: 700 inserts at 300
    // per segment freeze two segments, with ids 0 and 1, and leave 700 - 600 = 100 nodes in the
    // mutable one.
    no_merge.enabled = false;
    m.set_merge_policy(no_merge);
    const auto data = testing::random_vectors(700, 16, 11);
    // The slot equals the position of the vector in the data, so a search result names the row it
    // came from.
    for (std::size_t i = 0; i < 700; ++i)
      ASSERT_TRUE(m.insert_with_slot(std::span<const float>(data.data() + i * 16, 16), static_cast<std::uint32_t>(i))
                      .ok());
    ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
    ASSERT_EQ(m.frozen_segments().size(), 2u);
    ASSERT_EQ(m.mutable_segment().len(), 100u);
    auto loaded = load_segment_directory(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->len(), 700u);
    EXPECT_EQ(loaded->mutable_segment().slots(), m.mutable_segment().slots());
    EXPECT_EQ(loaded->generation(), 1u);
    // Ids 0 and 1 are taken, so the next freeze must get 2. The counter has to be saved, or a
    // reloaded manager could give a new segment the id of an existing one.
    EXPECT_EQ(loaded->next_segment_id(), 2u);
    EXPECT_FALSE(loaded->merge_policy().enabled);
    EXPECT_EQ(loaded->config().segment_capacity, 300u);
    EXPECT_EQ(loaded->config().distance_fn, metric);
    expect_same_answers(m, loaded.value(), 16, 99);
    // A second save of the loaded manager writes the same bytes (upper-level
    // entries go out in node order).
    const Bytes before = read_file(dir.path() / "segment_1.bin");
    ASSERT_TRUE(save_segment_directory(loaded.value(), dir.path()).ok());
    EXPECT_EQ(read_file(dir.path() / "segment_1.bin"), before);
    auto again = load_segment_directory(dir.path());
    ASSERT_TRUE(again.ok());
    // Compares against the original manager rather than the first loaded one, so a loss in either
    // of the two loads would show.
    EXPECT_EQ(testing::upper_lists(again->frozen_segments()[1]->index().storage()),
              testing::upper_lists(m.frozen_segments()[1]->index().storage()));
    EXPECT_EQ(again->generation(), 2u);
  }
}

// A save removes segment files whose name yields an id the manifest does not list, along with
// leftover temporaries. Names that yield no id are left alone, because they may belong to someone
// else.
TEST(SegmentDirectoryTest, StaleFileCleanup) {
  TempDir dir;
  for (const char* name : {"segment_7.bin", "segment_007.bin", "segment_+0.bin", "segment_x.bin", "segment_.bin",
                           "segment_+.bin", "segment_ 7.bin", "segment_-7.bin", "notes.txt",
                           "segment_18446744073709551616.bin", "segment_3.bin.tmp", "manifest.json.tmp"})
    write_text(dir.path() / name, "x");
  SegmentManager m = testing::manager_with(testing::segment_config(4), 5);
  // Freezes the five nodes as segment 0 and leaves the mutable segment empty, which is why no
  // mutable file appears in the expected list.
  ASSERT_TRUE(m.flush().ok());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());  // keeps id 0 only
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to compare with a fixed
  // list. That list is in byte order: space, plus, minus, dot, digits, letters.
  std::sort(left.begin(), left.end());
  // segment_+0.bin stays because a leading plus is accepted and the name reads as id 0, which the
  // manifest lists. segment_007.bin reads as 7 and is gone. The long number is 2 to the 64th, one
  // more than an id can hold, so it yields no id and the file stays.
  EXPECT_EQ(left, (std::vector<std::string>{"manifest.json", "notes.txt", "segment_ 7.bin", "segment_+.bin",
                                            "segment_+0.bin", "segment_-7.bin", "segment_.bin", "segment_0.bin",
                                            "segment_18446744073709551616.bin", "segment_x.bin"}));

  struct Case {
    const char* name;
    std::optional<std::uint64_t> id;
  };
  // An empty optional means the name is not a segment file's. The largest 64-bit value is accepted
  // and the next one is not. A temporary's name yields no id either, so the clean-up seen above
  // must recognise temporaries by a separate rule.
  const Case cases[] = {
      {"segment_007.bin", 7},       {"segment_+7.bin", 7},  {"segment_18446744073709551615.bin", ~0ull},
      {"segment_ 7.bin", {}},       {"segment_-7.bin", {}}, {"segment_18446744073709551616.bin", {}},
      {"segment_7.bin.tmp", {}},    {"segment_+.bin", {}},  {"segment_.bin", {}},
      {"segment_7 .bin", {}},       {"Segment_7.bin", {}},  {"segment_.bin.bin", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_segment_file_id(c.name), c.id) << c.name;
}

TEST(SegmentDirectoryTest, EmptyManagerSavesNoSegments) {
  TempDir dir;
  // The old file sits under an id that the manager has not used. It must go because the new
  // manifest does not list it, whatever it contains.
  write_text(dir.path() / "segment_0.bin", "old");
  SegmentManager m = testing::manager_with(testing::segment_config(4), 0);
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  EXPECT_NE(read_text(dir.path() / "manifest.json").find("\"segment_ids\": []"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "segment_0.bin"));
}

TEST(SegmentDirectoryTest, LoadErrors) {
  TempDir dir;
  // A missing manifest is a storage error, while one that exists but cannot be read is an I/O
  // error. The callers of load_error see the difference only in the message's first words.
  EXPECT_EQ(load_error(dir.path() / "missing"), "Storage error: Failed to read manifest: No such file or directory");
  // A manifest the device cannot read is an I/O failure, not damage.
  fs::create_directories(dir.path() / "unreadable" / "manifest.json");
  EXPECT_EQ(load_error(dir.path() / "unreadable"), "IO error: Failed to read manifest: Is a directory");
  // Gives the directory one frozen segment with id 0, dimension 8 and metric L2. The edits below
  // contradict these facts one at a time.
  SegmentManager m = testing::manager_with(testing::segment_config(8), 20);
  ASSERT_TRUE(m.flush().ok());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  const std::string manifest = read_text(dir.path() / "manifest.json");
  const Bytes segment = read_file(dir.path() / "segment_0.bin");
  // A changed value fails the manifest's own checksum; the checks behind it
  // are those a manifest written before the checksum meets.
  std::string unsealed = manifest;
  {
    const std::size_t line = unsealed.find("  \"manifest_checksum\"");
    unsealed.erase(line, unsealed.find('\n', line) + 1 - line);
  }
  // Replaces the first occurrence of a piece of the manifest, loads, puts the intact manifest back
  // and returns the error, so the cases do not affect one another. The piece must occur in the
  // text: otherwise find gives npos and replace throws. Unless a base is passed, the edit is made
  // to the text without its own checksum, so the later checks are reached.
  auto with_manifest = [&](std::string from, std::string to, const std::string* base = nullptr) {
    std::string text = base != nullptr ? *base : unsealed;
    text.replace(text.find(from), from.size(), to);
    write_text(dir.path() / "manifest.json", text);
    const std::string e = load_error(dir.path());
    write_text(dir.path() / "manifest.json", manifest);
    return e;
  };
  EXPECT_EQ(with_manifest("\"dimensions\": 8", "\"dimensions\": 9", &manifest),
            "Storage error: Manifest checksum mismatch: the file is damaged");
  EXPECT_EQ(with_manifest("\"dimensions\": 8", "\"dimensions\": 9"),
            "Storage error: Segment 0 has dimension 8, the manifest 9");
  EXPECT_EQ(with_manifest("\"distance_fn\": \"L2\"", "\"distance_fn\": \"Cosine\""),
            "Storage error: Segment 0 uses metric L2, the manifest Cosine");
  // Four spaces, a zero and a line break match only the entry in segment_ids. The zero in
  // segment_checksums is a quoted key and does not match.
  EXPECT_EQ(with_manifest("    0\n", "    0,\n    0\n"), "Storage error: Segment 0 repeats segment id 0");
  // Each listed id must be below the counter. With the counter at 0, the next frozen segment would
  // be given id 0 again and its file would take the place of the existing one.
  EXPECT_EQ(with_manifest("\"next_segment_id\": 1", "\"next_segment_id\": 0"),
            "Storage error: Segment 0 has id 0, not below next_segment_id 0");
  // There is no segment_4.bin either, and 4 is not below the counter of 1. The message shows that
  // the missing checksum entry is found before those.
  EXPECT_EQ(with_manifest("    0\n", "    4\n"), "Storage error: Manifest has no valid checksum for segment 4");
  // Makes the checksums an empty array and hands the old object to a key named x, which keeps the
  // braces balanced. Without that the text would fail to parse and the type check would not be
  // reached.
  EXPECT_EQ(with_manifest("\"segment_checksums\": {", "\"segment_checksums\": [],\"x\": {"),
            "Storage error: Manifest segment_checksums is not an object");
  EXPECT_EQ(with_manifest("{", "[").rfind("Storage error: Failed to parse manifest: ", 0), 0u);
  // Damaged segment file: truncations and flips at named offsets.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{41}, std::size_t{100},
                                std::size_t{200}, segment.size() - 1}) {
    // The intact manifest is back in place with its checksums, so a shortened file has to be
    // refused even where the cut spares the header. Only the refusal is checked, since the message
    // depends on where the cut falls.
    write_file(dir.path() / "segment_0.bin", std::span<const std::uint8_t>(segment.data(), cut));
    EXPECT_NE(load_error(dir.path()), "<loaded>") << cut;
  }
  for (const std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{21}, std::size_t{42}, std::size_t{46},
                               std::size_t{50}, std::size_t{128}, std::size_t{132}}) {
    // A new copy for each offset, so that exactly one byte is wrong at a time. Offset 42 is in the
    // node count, and the nodes begin at 128.
    Bytes b = segment;
    b[at] ^= 0xFF;
    write_file(dir.path() / "segment_0.bin", b);
    EXPECT_NE(load_error(dir.path()), "<loaded>") << at;
  }
  write_file(dir.path() / "segment_0.bin", segment);
  EXPECT_EQ(load_error(dir.path()), "<loaded>");

  // A flipped vector byte parses as a plausible graph: only the checksum
  // tells. A manifest written without checksums loads unverified, unless the
  // caller requires them.
  const std::size_t vector_byte = 128 + coding::decode_fixed32(segment.data() + 54);
  Bytes flipped = segment;
  // Changes a single bit of a stored number. No count, offset or link is touched, so the structure
  // still makes sense.
  flipped[vector_byte] ^= 0x01;
  write_file(dir.path() / "segment_0.bin", flipped);
  EXPECT_EQ(load_error(dir.path()).rfind("Storage error: Segment file segment_0.bin checksum mismatch: expected ", 0),
            0u);
  std::string unchecked = unsealed;
  const std::size_t from = unchecked.find("  \"segment_checksums\"");
  // Cuts from the indentation of the checksums up to the opening quote of "segment_ids", which
  // takes the object and its trailing comma together. What remains is valid JSON without the key.
  unchecked.erase(from, unchecked.find("\"segment_ids\"") - from);
  write_text(dir.path() / "manifest.json", unchecked);
  // The altered segment file is still in place here. It loads because there is no checksum to
  // compare it with, which is the case that require_checksums exists to refuse.
  EXPECT_EQ(load_error(dir.path()), "<loaded>");
  auto required = load_segment_directory(dir.path(), /*require_checksums=*/true);
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().message(), "Storage error: Manifest carries no segment checksums");
  write_text(dir.path() / "manifest.json", manifest);
  write_file(dir.path() / "segment_0.bin", segment);
  EXPECT_EQ(load_error(dir.path()), "<loaded>");
}

TEST(SegmentDirectoryTest, DamagedManifestKeepsTheSegmentFiles) {
  TempDir dir;
  SegmentManager m = testing::manager_with(testing::segment_config(4), 30);
  MergePolicy no_merge = m.merge_policy();
  // Merging is turned off so that flushing the second segment cannot combine it with the first;
  // the test needs two separate files.
  no_merge.enabled = false;
  m.set_merge_policy(no_merge);
  ASSERT_TRUE(m.freeze_mutable().ok());
  ASSERT_TRUE(m.insert_with_slot(std::vector<float>{1, 2, 3, 4}, 9).ok());
  ASSERT_TRUE(m.flush().ok());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  ASSERT_TRUE(fs::exists(dir.path() / "segment_0.bin"));
  ASSERT_TRUE(fs::exists(dir.path() / "segment_1.bin"));
  const std::string manifest = read_text(dir.path() / "manifest.json");
  const std::string key = "\"segment_ids\"";
  std::string damaged = manifest;
  // The new key has the same length and the text still parses. Because the checksum is compared
  // before the list is looked for, the message speaks of damage and not of a missing segment_ids.
  damaged.replace(damaged.find(key), key.size(), "\"segment_idz\"");
  write_text(dir.path() / "manifest.json", damaged);
  EXPECT_EQ(load_error(dir.path()), "Storage error: Manifest checksum mismatch: the file is damaged");

  // A manager rebuilt in its place (as the store does after a failed load)
  // replaces the damaged manifest; until then no segment file is removed.
  EXPECT_TRUE(fs::exists(dir.path() / "segment_0.bin"));
  EXPECT_TRUE(fs::exists(dir.path() / "segment_1.bin"));
  write_text(dir.path() / "manifest.json", manifest);
  auto loaded = load_segment_directory(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // With the intact manifest restored, the 30 nodes of segment 0 and the single node of segment 1
  // are back, so the failed load did not touch the files.
  EXPECT_EQ(loaded->len(), 31u);
}

TEST(SegmentDirectoryTest, OversizedManifestIsRejectedWithoutReadingIt) {
  TempDir dir;
  SegmentManager m = testing::manager_with(testing::segment_config(4), 5);
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  // A sparse 3 GiB manifest: the loader stops after MAX_MANIFEST_BYTES.
  const fs::path manifest = dir.path() / "manifest.json";
  // Extends the file to 3221225472 bytes. The added range reads as zeros and, where the file
  // system supports sparse files, takes no disk space.
  fs::resize_file(manifest, std::uint64_t{3} << 30);
  EXPECT_EQ(load_error(dir.path()),
            "Storage error: Failed to read manifest: file larger than " + std::to_string(MAX_MANIFEST_BYTES) + " bytes");
  // A save treats it as a manifest it did not write and replaces it.
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  // A manifest with no frozen segments is well below 4096 bytes, so the size alone shows that the
  // large file was replaced and not written over from its start.
  EXPECT_LT(fs::file_size(manifest), 4096u);
  EXPECT_EQ(load_error(dir.path()), "<loaded>");
}

TEST(SegmentDirectoryTest, EveryConfigurationThatCreatesAlsoLoads) {
  // Bounds at creation are the loader's bounds.
  const std::pair<SegmentConfig, const char*> rejected[] = {
      {testing::segment_config(0), "Invalid parameters: dimensions 0 outside 1..1048576"},
      {testing::segment_config(2000000), "Invalid parameters: dimensions 2000000 outside 1..1048576"},
      {testing::segment_config(4).with_capacity(std::uint64_t{1} << 33),
       "Invalid parameters: segment_capacity 8589934592 exceeds 4294967296"},
  };
  // Both ways of making a manager must give the same message, so that neither can produce one
  // whose directory the loader would later refuse. The last capacity is 2 to the 33rd, or
  // 8589934592, twice the limit.
  for (const auto& [c, error] : rejected) {
    auto created = SegmentManager::create(c);
    ASSERT_FALSE(created.ok()) << error;
    EXPECT_EQ(created.error().message(), error);
    // No vectors or slots are passed, so the configuration is the only thing that can be refused.
    auto built = SegmentManager::build_parallel_with_slots(c, {}, {});
    ASSERT_FALSE(built.ok()) << error;
    EXPECT_EQ(built.error().message(), error);
  }
  // The largest accepted values round-trip through a directory.
  for (const SegmentConfig& c : {testing::segment_config(MAX_SEGMENT_DIMENSIONS), testing::segment_config(4).with_capacity(MAX_SEGMENT_CAPACITY)}) {
    TempDir dir;
    auto created = SegmentManager::create(c);
    ASSERT_TRUE(created.ok()) << created.error().message();
    // The manager is empty, so the largest dimension and capacity only travel through the manifest
    // and no vector of that size is needed.
    ASSERT_TRUE(save_segment_directory(created.value(), dir.path()).ok());
    auto loaded = load_segment_directory(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->config().dimensions, c.dimensions);
    EXPECT_EQ(loaded->config().segment_capacity, c.segment_capacity);
  }
}

TEST(SegmentDirectoryTest, FailedSaveNeverLeavesAWrongDirectory) {
  TempDir dir;
  // The last argument differs between this manager and b, as does the node count, so their
  // segments differ although both have id 0.
  SegmentManager a = testing::manager_with(testing::segment_config(4), 10, 1);
  ASSERT_TRUE(a.flush().ok());
  ASSERT_TRUE(save_segment_directory(a, dir.path()).ok());
  const Bytes a_segment = read_file(dir.path() / "segment_0.bin");

  // Another manager (a rebuilt graph) whose save dies before its manifest:
  // the old manifest must not name the new segment_0.bin.
  SegmentManager b = testing::manager_with(testing::segment_config(4), 12, 2);
  ASSERT_TRUE(b.flush().ok());
  // A directory under the temporary's name makes opening it for writing fail, which stops the save
  // before its first segment file is in place.
  fs::create_directories(dir.path() / "segment_0.bin.tmp");  // the temporary cannot be created
  auto failed = save_segment_directory(b, dir.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), HNSWError::Kind::Io);
  // This manager did not write the directory, so its save removes the old manifest before it
  // touches segment files. A failure then leaves a directory that refuses to load, rather than an
  // old manifest describing a new segment_0.bin.
  EXPECT_EQ(load_error(dir.path()), "Storage error: Failed to read manifest: No such file or directory");
  EXPECT_EQ(read_file(dir.path() / "segment_0.bin"), a_segment);

  // The same manager failing part-way (its new segment file renamed into
  // place, the manifest not) keeps its previous, readable directory.
  fs::remove(dir.path() / "segment_0.bin.tmp");
  ASSERT_TRUE(save_segment_directory(a, dir.path()).ok());  // generation 2
  ASSERT_TRUE(a.insert_with_slot(std::vector<float>{1, 2, 3, 4}, 77).ok());
  // Blocks only the last step. The new node's file can still be written, but the manifest that
  // would name it cannot.
  fs::create_directories(dir.path() / "manifest.json.tmp");
  ASSERT_FALSE(save_segment_directory(a, dir.path()).ok());
  // The failed save used up generation 3, while the manifest on disk still says 2. The manager's
  // number may run ahead of the directory's.
  EXPECT_EQ(a.generation(), 3u);
  auto loaded = load_segment_directory(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->generation(), 2u);
  // The extra node is not visible, since the old manifest does not name the file that holds it.
  // The next successful save brings the count to 11.
  EXPECT_EQ(loaded->len(), 10u);
  fs::remove(dir.path() / "manifest.json.tmp");
  ASSERT_TRUE(save_segment_directory(a, dir.path()).ok());
  EXPECT_EQ(load_segment_directory(dir.path())->len(), 11u);
}

// Returns 0 when the file cannot be examined, so a test must check for 0 before it compares two
// results. Files are replaced by renaming a new one over them, so an unchanged number means the
// file was not rewritten.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A save writes what changed since the manager's last save or load: a frozen
// segment's file stays as it is (same inode), the mutable segment gets a new
// file only when it took nodes, and nothing is frozen or merged by saving.
TEST(SegmentDirectoryTest, ASaveRewritesOnlyWhatChanged) {
  TempDir dir;
  SegmentManager m = testing::manager_with(testing::segment_config(4), 30);
  ASSERT_TRUE(m.flush().ok());
  // The 30 earlier nodes are now frozen as segment 0, so this one goes into a new mutable segment
  // and the save has one file of each kind to write.
  ASSERT_TRUE(m.insert_with_slot(std::vector<float>{1, 2, 3, 4}, 30).ok());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  const ino_t frozen = inode_of(dir.path() / "segment_0.bin");
  const ino_t mutable_file = inode_of(dir.path() / "mutable_1.bin");
  ASSERT_NE(frozen, 0u);
  ASSERT_NE(mutable_file, 0u);

  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());  // nothing changed
  EXPECT_EQ(inode_of(dir.path() / "segment_0.bin"), frozen);
  // The save was the second generation, yet the file is still called mutable_1.bin. Its name
  // records the generation that wrote it, which may be older than the manifest's.
  EXPECT_EQ(inode_of(dir.path() / "mutable_1.bin"), mutable_file);

  ASSERT_TRUE(m.insert_with_slot(std::vector<float>{4, 3, 2, 1}, 31).ok());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  EXPECT_EQ(inode_of(dir.path() / "segment_0.bin"), frozen);
  EXPECT_FALSE(fs::exists(dir.path() / "mutable_1.bin"));
  // One more node makes the old file out of date. The new one is named after this third save, and
  // the old one is removed, as the manifest no longer names it.
  EXPECT_TRUE(fs::exists(dir.path() / "mutable_3.bin"));
  EXPECT_EQ(m.frozen_segments().size(), 1u);
  EXPECT_EQ(m.mutable_segment().len(), 2u);

  // A loaded manager knows its files too.
  auto loaded = load_segment_directory(dir.path(), /*require_checksums=*/true);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_TRUE(save_segment_directory(loaded.value(), dir.path()).ok());
  // The loaded manager did not write this file itself. Having read it counts as knowing it, so it
  // is left in place.
  EXPECT_EQ(inode_of(dir.path() / "segment_0.bin"), frozen);
  EXPECT_TRUE(fs::exists(dir.path() / "mutable_3.bin"));

  // Freezing and merging make new files; the merged-away ones go.
  ASSERT_TRUE(loaded->freeze_mutable().ok());
  // Merging puts the 30 nodes of segment 0 and the two newly frozen ones into a segment under a
  // new id. No file of the old ids is listed any more, and 30 + 2 = 32 nodes load.
  ASSERT_TRUE(loaded->merge_all_frozen().ok());
  ASSERT_TRUE(save_segment_directory(loaded.value(), dir.path()).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "segment_0.bin"));
  EXPECT_FALSE(fs::exists(dir.path() / "mutable_3.bin"));
  EXPECT_EQ(load_segment_directory(dir.path())->len(), 32u);
}

// Freezing the mutable segment that the last save wrote (or a load read)
// writes no file: its file, whose header already carries the id the freeze
// gives, becomes the frozen segment's file under a second name.
TEST(SegmentDirectoryTest, FreezingTheSavedMutableSegmentReusesItsFile) {
  TempDir dir;
  SegmentManager m = testing::manager_with(testing::segment_config(4), 30);
  m.set_merge_policy(testing::no_merging());  // saved with the manifest
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  const ino_t saved = inode_of(dir.path() / "mutable_1.bin");
  ASSERT_NE(saved, 0u);
  ASSERT_TRUE(m.freeze_mutable().ok());
  ASSERT_TRUE(m.insert_with_slot(std::vector<float>{1, 2, 3, 4}, 30).ok());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  // The same inode shows that segment_0.bin is a hard link to the file first saved as
  // mutable_1.bin. Removing the old name afterwards leaves the data in place.
  EXPECT_EQ(inode_of(dir.path() / "segment_0.bin"), saved);
  EXPECT_FALSE(fs::exists(dir.path() / "mutable_1.bin"));
  // The node inserted after the freeze is in a new mutable segment, written by the second save and
  // so named after generation 2.
  EXPECT_TRUE(fs::exists(dir.path() / "mutable_2.bin"));
  auto loaded = load_segment_directory(dir.path(), /*require_checksums=*/true);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_EQ(loaded->frozen_segments().size(), 1u);
  EXPECT_EQ(loaded->frozen_segments()[0]->id(), 0u);
  EXPECT_EQ(loaded->len(), 31u);
  expect_same_answers(m, loaded.value(), 4, 3);

  // A loaded manager reuses the file it read; a segment that took nodes
  // after its save, or a merged one, is written anew.
  ASSERT_TRUE(save_segment_directory(loaded.value(), dir.path()).ok());
  const ino_t second = inode_of(dir.path() / "mutable_2.bin");
  ASSERT_TRUE(loaded->freeze_mutable().ok());
  ASSERT_TRUE(save_segment_directory(loaded.value(), dir.path()).ok());
  // Generation 4: the frozen segment gets id 1 and takes over the file that was read as
  // mutable_2.bin, while segment 0 keeps the file it has had since the first save.
  EXPECT_EQ(inode_of(dir.path() / "segment_1.bin"), second);
  EXPECT_EQ(inode_of(dir.path() / "segment_0.bin"), saved);
  ASSERT_TRUE(loaded->insert_with_slot(std::vector<float>{4, 3, 2, 1}, 31).ok());
  ASSERT_TRUE(save_segment_directory(loaded.value(), dir.path()).ok());
  // Generation 5 wrote this file with one node. The insert that follows makes it out of date
  // before the freeze.
  const ino_t third = inode_of(dir.path() / "mutable_5.bin");
  ASSERT_TRUE(loaded->insert_with_slot(std::vector<float>{2, 2, 2, 2}, 32).ok());
  ASSERT_TRUE(loaded->freeze_mutable().ok());
  ASSERT_TRUE(save_segment_directory(loaded.value(), dir.path()).ok());
  // The file has one node and the frozen segment two, so a link would lose the second. The segment
  // must be written to a file of its own.
  EXPECT_NE(inode_of(dir.path() / "segment_2.bin"), third);
  auto again = load_segment_directory(dir.path(), /*require_checksums=*/true);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Segment 0 has 30 nodes, segment 1 has one and segment 2 has two.
  EXPECT_EQ(again->len(), 33u);
  expect_same_answers(loaded.value(), again.value(), 4, 4);
}

// A failed link fails the save, which leaves the previous directory; the
// next save (which, after a failed one, trusts no file it finds) writes the
// segment.
TEST(SegmentDirectoryTest, AFailedLinkLeavesThePreviousDirectory) {
  TempDir dir;
  SegmentManager m = testing::manager_with(testing::segment_config(4), 30);
  m.set_merge_policy(testing::no_merging());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  // Kept to show later that the segment file is a new one and not a link to this.
  const ino_t saved = inode_of(dir.path() / "mutable_1.bin");
  ASSERT_TRUE(m.freeze_mutable().ok());
  {
    io::FaultInjector faults;
    faults.fail_at(io::Op::Link, 1, EIO);
    faults.install();
    auto failed = save_segment_directory(m, dir.path());
    // Taken out before the assertions, because a failing ASSERT returns at once and would skip
    // this call.
    faults.uninstall();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), HNSWError::Kind::Io);
  }
  auto before = load_segment_directory(dir.path(), true);
  ASSERT_TRUE(before.ok()) << before.error().message();
  // The directory still describes the state before the freeze: 30 nodes in the mutable segment and
  // no frozen one, although the manager in memory already has them frozen.
  EXPECT_EQ(before->mutable_segment().len(), 30u);
  EXPECT_TRUE(before->frozen_segments().empty());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  // A link would have kept the inode. After a failed save the manager gives up the file it knew
  // and writes the segment in full.
  EXPECT_NE(inode_of(dir.path() / "segment_0.bin"), saved);
  auto after = load_segment_directory(dir.path(), true);
  ASSERT_TRUE(after.ok()) << after.error().message();
  ASSERT_EQ(after->frozen_segments().size(), 1u);
  EXPECT_EQ(after->len(), 30u);
}

// An SQ8 directory's segment files hold links and the trained parameters:
// the codes come back from the record table's rows, the same answers after
// a load, damage caught by the checksum, and directories of older builds
// (decoded floats in the frozen segments) read as they are.
TEST(SegmentDirectoryTest, Sq8SegmentFilesHoldLinksAndTheirCodesComeFromTheRows) {
  TempDir dir;
  const SegmentConfig sq8 = testing::segment_config(8).with_quantization(true);
  SegmentManager m = testing::manager_with(sq8, 300);  // slots 1000.., rows of seed 1
  VectorRows table(8);
  // The segments refer to rows by slot, and the slots begin at 1000. These zero rows fill the
  // places before them, so that the vector numbered i lands in row 1000 + i.
  for (int i = 0; i < 1000; ++i) table.append_zeros();
  // The same seed that filled the manager, so the table holds the very vectors that were coded.
  // Other rows would give other codes and other distances.
  const auto data = testing::random_vectors(300, 8, 1);
  for (std::size_t i = 0; i < 300; ++i) table.append(testing::row(data, 8, i));
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());  // frozen, coded
  ASSERT_EQ(m.frozen_segments().size(), 1u);
  const NodeStorage& codes = m.frozen_segments()[0]->index().storage();
  ASSERT_TRUE(codes.is_sq8());
  // Links only: what a full-precision graph's file holds, and the parameters.
  const auto links = NodeLayout::compute(8, 16, false, true);
  // The expected size has no room for a vector or a code: a header of 128 bytes, 300 nodes of
  // links, and the auxiliary part with its 8 bytes. If codes were written after all, the size
  // would be larger.
  EXPECT_EQ(fs::file_size(dir.path() / "segment_0.bin"),
            128 + 300 * links->node_size + 8 + codes.serialize_auxiliary(false).size());
  EXPECT_EQ(load_error(dir.path()),
            "Storage error: An SQ8 segment codes the record table's rows, which this read was not given");
  // Unlike load_error, this passes the table and the configuration, which is what lets the codes
  // be made again from the rows.
  auto loaded = load_segment_directory(dir.path(), /*require_checksums=*/true, &table, &sq8);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(loaded->frozen_segments()[0]->index().storage().is_sq8());
  // Equal distances show that the codes made from the table agree with the original ones; with
  // different trained parameters they would not.
  expect_same_answers(m, loaded.value(), 8, 3);

  Bytes damaged = read_file(dir.path() / "segment_0.bin");
  // Lands in the four bytes just before vector_offset in node 0, past the 128-byte header. Only a
  // link changes, and neither the header nor the trained parameters.
  damaged[128 + links->vector_offset - 4] ^= 0x01;  // a level-0 id of node 0
  write_file(dir.path() / "segment_0.bin", damaged);
  auto refused = load_segment_directory(dir.path(), true, &table, &sq8);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("Segment file segment_0.bin checksum mismatch"), std::string::npos)
      << refused.error().message();

  // An older build's SQ8 directory: full-precision frozen segments.
  TempDir old;
  std::vector<FrozenSegmentPtr> floats = {testing::frozen_of(testing::random_vectors(50, 8, 9), 8, 0, 0)};
  const SegmentConfig small = testing::config_for(8).with_quantization(true);
  // Puts a full-precision segment under a quantized configuration. The one segment has id 0, so
  // the next id is 1.
  auto older = SegmentManager::from_parts(small, floats, 1, MergePolicy{}, 0);
  ASSERT_TRUE(older.ok());
  ASSERT_TRUE(save_segment_directory(older.value(), old.path()).ok());
  auto read = load_segment_directory(old.path(), true, &table, &small);
  ASSERT_TRUE(read.ok()) << read.error().message();
  // The segment keeps the form found in its file. The configuration asks for quantization, but
  // loading does not convert the segment, even with a table at hand.
  EXPECT_FALSE(read->frozen_segments()[0]->index().storage().is_sq8());
  expect_same_answers(older.value(), read.value(), 8, 5);

  // SQ8 graphs never pass for a full-precision one.
  TempDir wrong;
  // The opposite mix: coded segments under a full-precision configuration. Building and saving
  // accept it, and the load is where it is refused.
  auto mixed = SegmentManager::from_parts(testing::segment_config(8), m.frozen_segments(), 1, MergePolicy{}, 0);
  ASSERT_TRUE(mixed.ok());
  ASSERT_TRUE(save_segment_directory(mixed.value(), wrong.path()).ok());
  // The table is passed and checksums are not demanded, so neither of those can be the reason for
  // the refusal.
  EXPECT_EQ(load_segment_directory(wrong.path(), false, &table).error().message(),
            "Storage error: Segment 0 is an SQ8 graph, the manifest a full-precision one");
}

// The mutable segment comes back as it was saved: the same nodes under the
// same slots, the same answers, and later inserts draw the levels the
// original would have drawn.
TEST(SegmentDirectoryTest, TheMutableSegmentRoundTrips) {
  for (const Metric metric : {Metric::L2, Metric::Cosine}) {
    TempDir dir;
    SegmentManager m = testing::manager_with(testing::segment_config(8, metric), 200, 5);
    ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
    auto loaded = load_segment_directory(dir.path(), /*require_checksums=*/true);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // Both references are used again after the inserts below and must still name the segments that
    // receive them. This relies on no freeze taking place in between.
    const MutableSegment& a = m.mutable_segment();
    const MutableSegment& b = loaded->mutable_segment();
    ASSERT_EQ(b.len(), 200u);
    EXPECT_EQ(b.slots(), a.slots());
    EXPECT_EQ(b.capacity(), a.capacity());
    // Node numbers follow the order of insertion, and here the slots do too, so node 17 must have
    // slot 17. A reader that reordered nodes would fail here even if it kept the same set of
    // slots.
    for (NodeId node = 0; node < 200; ++node) ASSERT_EQ(b.index().storage().slot(node), node);
    const auto more = testing::random_vectors(50, 8, 77);
    for (std::size_t i = 0; i < 50; ++i) {
      const std::span<const float> v(more.data() + i * 8, 8);
      ASSERT_TRUE(m.insert_with_slot(v, 1000 + static_cast<std::uint32_t>(i)).ok());
      ASSERT_TRUE(loaded->insert_with_slot(v, 1000 + static_cast<std::uint32_t>(i)).ok());
    }
    // The levels of the new nodes are drawn at random, so they agree only if the loaded segment
    // continues from the saved rng_state. Starting again from the seed would repeat the draws made
    // for the first nodes.
    for (NodeId node = 200; node < 250; ++node)
      EXPECT_EQ(b.index().node_level(node), a.index().node_level(node)) << node;
    expect_same_answers(m, loaded.value(), 8, 3);
  }
}

TEST(SegmentDirectoryTest, SaveErrors) {
  TempDir dir;
  write_text(dir.path() / "file", "x");
  SegmentManager m = testing::manager_with(testing::segment_config(4), 3);
  // A regular file stands where a parent directory is needed, so creating the path fails before
  // anything is written.
  auto r = save_segment_directory(m, dir.path() / "file" / "sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("IO error: Failed to create directory: ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().kind(), HNSWError::Kind::Io);
  // The failure comes before the save takes a new generation, so the count is still 0. The blocked
  // manifest below fails later and does use one up.
  EXPECT_EQ(m.generation(), 0u);

  fs::create_directories(dir.path() / "d" / "manifest.json.tmp");
  auto blocked = save_segment_directory(m, dir.path() / "d");
  ASSERT_FALSE(blocked.ok());
  // The message names the step that failed as well as the system's reason, which tells this case
  // from a segment file that could not be created.
  EXPECT_EQ(blocked.error().message(), "IO error: Failed to create manifest file: Is a directory");
  EXPECT_EQ(blocked.error().kind(), HNSWError::Kind::Io);
  EXPECT_EQ(m.generation(), 1u);  // advanced even though the save failed
}

}  // namespace
}  // namespace kelvara::storage
