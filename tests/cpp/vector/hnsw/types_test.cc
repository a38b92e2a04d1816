/*
 * Pins the observable contract of the graph's value types: the checks on parameters and their byte
 * form, the ordering of search candidates, the error texts, and what index creation accepts. The
 * tests share no state apart from a NaN constant and a parameter builder. Most are tables walked
 * by one loop, where a null text means the input is accepted. Inputs with several faults at once
 * fix the order of the checks, so reordering them in the code under test changes which message
 * comes back.
 */
#include "vector/hnsw/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vector/hnsw/error.h"
#include "vector/hnsw/index.h"

namespace kelvara::vector::hnsw {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The seed is fixed at 42, which the creation test later reads back as the generator state.
HNSWParams params(std::uint64_t m, std::uint64_t ef, float ml = DEFAULT_ML, std::uint8_t max_level = 8) {
  return HNSWParams{m, ef, ml, 42, max_level};
}

// Rows with more than one fault show which check comes first: M is tested against zero and its
// upper bound, then ef_construction against M, then ml, then max_level. For example, M = 2^62 with
// ef_construction 0 reports the M limit. At M = 32767 the level-0 list holds 65534 ids, which fits
// 16 bits; at 32768 it would hold 65536, which does not.
TEST(HNSWParamsTest, ValidateChecksInOrder) {
  struct Case {
    HNSWParams p;
    const char* text;  // nullptr: accepted
  };
  const Case cases[] = {
      {params(16, 100), nullptr},
      {params(0, 0), "M must be greater than 0"},  // M text wins over ef_construction
      {params(0, 100, NaN, 0), "M must be greater than 0"},
      {params(16, 16), nullptr},  // equal is accepted
      {params(16, 15), "ef_construction must be >= M"},
      {params(16, 15, 0.0f, 0), "ef_construction must be >= M"},
      {params(16, 100, 0.0f), "ml must be greater than 0"},
      {params(16, 100, -1.0f), "ml must be greater than 0"},
      {params(16, 100, NaN), "ml must be greater than 0"},
      {params(16, 100, NaN, 0), "ml must be greater than 0"},
      {params(16, 100, 1e-30f), nullptr},
      {params(16, 100, DEFAULT_ML, 0), "max_level must be greater than 0"},
      {params(16, 100, DEFAULT_ML, 1), nullptr},
      {params(16, 100, DEFAULT_ML, 255), nullptr},
      // The level-0 list of 2*M ids must fit the record's 16-bit count.
      {params(32767, 32767), nullptr},
      {params(32768, 32768), "M must be at most 32767"},
      {params(std::uint64_t{1} << 62, 0), "M must be at most 32767"},
      {params(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()),
       "M must be at most 32767"},
  };
  for (const Case& c : cases) {
    const auto text = c.p.validate();
    if (c.text == nullptr) {
      // The streamed *text is evaluated only when the expectation fails, that is, when the
      // optional holds a value.
      EXPECT_FALSE(text.has_value()) << "m=" << c.p.m << " text=" << *text;
    } else {
      ASSERT_TRUE(text.has_value()) << "m=" << c.p.m << " expected " << c.text;
      EXPECT_EQ(*text, c.text);
    }
  }
}

// Level 0 gets twice M, here 32, and the upper levels get M itself.
TEST(HNSWParamsTest, MForLevel) {
  const HNSWParams p = params(16, 100);
  EXPECT_EQ(p.m_for_level(0), 32u);
  EXPECT_EQ(p.m_for_level(1), 16u);
  EXPECT_EQ(p.m_for_level(7), 16u);
}

TEST(HNSWParamsTest, CompactBytes) {
  const HNSWParams p{16, 100, DEFAULT_ML, 42, 8};
  // Integers are varints and ml is four raw little-endian bytes: 16, 100, the bits 0x3EB8AA3B, 42
  // and 8 make eight bytes in all.
  EXPECT_EQ(p.to_bytes(), (std::vector<std::uint8_t>{0x10, 0x64, 0x3B, 0xAA, 0xB8, 0x3E, 0x2A, 0x08}));
  const std::vector<std::uint8_t> big = HNSWParams{200, 200, DEFAULT_ML, 42, 8}.to_bytes();
  // 200 needs two varint bytes: its low seven bits are 72, plus the continuation bit 128 gives
  // 0xC8, and the remaining 1 follows.
  EXPECT_EQ(std::vector<std::uint8_t>(big.begin(), big.begin() + 4), (std::vector<std::uint8_t>{0xC8, 0x01, 0xC8, 0x01}));

  const std::vector<std::uint8_t> bytes = p.to_bytes();
  coding::Decoder in(bytes);
  auto back = HNSWParams::decode(in);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), p);
  // Comparing the bits shows that ml comes back exactly, with no rounding on the way.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(back->ml), 0x3EB8AA3Bu);
  EXPECT_EQ(in.remaining(), 0u);

  // Decoding does not validate. These values have M over its limit, ef_construction below M and an
  // ml that is not positive, yet they must survive the round trip; a caller that needs usable
  // parameters has to call validate itself.
  const HNSWParams wide{std::numeric_limits<std::uint64_t>::max(), 1, -0.0f, std::numeric_limits<std::uint64_t>::max(), 255};
  const std::vector<std::uint8_t> wide_bytes = wide.to_bytes();
  coding::Decoder wide_in(wide_bytes);
  auto wide_back = HNSWParams::decode(wide_in);
  ASSERT_TRUE(wide_back.ok());
  EXPECT_EQ(wide_back.value(), wide);
}

TEST(HNSWParamsTest, TruncatedBytesFailToDecode) {
  const std::vector<std::uint8_t> bytes = HNSWParams{16, 100, DEFAULT_ML, 42, 8}.to_bytes();
  // Each proper prefix is tried, from no bytes up to one byte short, so a cut inside ml fails just
  // as a cut between fields does.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    coding::Decoder in(std::span<const std::uint8_t>(bytes.data(), cut));
    auto r = HNSWParams::decode(in);
    ASSERT_FALSE(r.ok()) << cut;
    const HNSWError e = HNSWError::serialization(r.error());
    EXPECT_EQ(e.message(), "Serialization error: " + r.error().message);
    ASSERT_NE(e.serialization_cause(), nullptr);
  }
}

// Distance decides first and the node id breaks ties. NaN sorts after every number and equal to
// other NaNs, so the order stays total and heap operations remain well defined even with NaN
// distances. Comparing all pairs by position also covers irreflexivity and both directions.
TEST(CandidateTest, TotalOrder) {
  const std::vector<Candidate> ordered = {{1.0f, 7}, {1.0f, 9}, {2.0f, 0}, {NaN, 0}, {NaN, 3}};
  for (std::size_t i = 0; i < ordered.size(); ++i)
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
      EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " " << j;
    }
  // The two zeros count as the same distance, so only the id could separate them.
  EXPECT_TRUE((Candidate{-0.0f, 5} == Candidate{0.0f, 5}));
  EXPECT_FALSE((Candidate{-0.0f, 5} < Candidate{0.0f, 5}));
  EXPECT_FALSE((Candidate{0.0f, 5} < Candidate{-0.0f, 5}));
  EXPECT_TRUE((Candidate{-std::numeric_limits<float>::infinity(), 9} < Candidate{-1.0f, 0}));
  // The sign of a NaN is ignored: it still sorts after positive infinity, despite the smaller id.
  EXPECT_TRUE((Candidate{std::numeric_limits<float>::infinity(), 9} < Candidate{-NaN, 0}));
  EXPECT_TRUE((Candidate{-2.0f, 1} < Candidate{-1.0f, 0}));
}

// CandidateGreater makes the standard heap pop the nearest candidate first, CandidateLess the
// farthest. With ties settled by id, the two pop sequences are exact reverses of each other and do
// not depend on insertion order: the zeros give 2 then 3, the distance 1.0 gives 7 then 9, and NaN
// comes last or first.
TEST(CandidateTest, HeapsSettleTies) {
  std::vector<Candidate> items = {{2.0f, 4}, {NaN, 1}, {1.0f, 9}, {1.0f, 7}, {-0.0f, 3}, {0.0f, 2}};
  std::vector<Candidate> frontier, working;
  for (const Candidate& c : items) {
    frontier.push_back(c);
    std::push_heap(frontier.begin(), frontier.end(), CandidateGreater{});
    working.push_back(c);
    std::push_heap(working.begin(), working.end(), CandidateLess{});
  }
  std::vector<std::uint32_t> pops;
  while (!frontier.empty()) {
    std::pop_heap(frontier.begin(), frontier.end(), CandidateGreater{});
    pops.push_back(frontier.back().node_id);
    frontier.pop_back();
  }
  EXPECT_EQ(pops, (std::vector<std::uint32_t>{2, 3, 7, 9, 4, 1}));
  pops.clear();
  while (!working.empty()) {
    std::pop_heap(working.begin(), working.end(), CandidateLess{});
    pops.push_back(working.back().node_id);
    working.pop_back();
  }
  EXPECT_EQ(pops, (std::vector<std::uint32_t>{1, 4, 9, 7, 3, 2}));
}

TEST(HNSWErrorTest, Messages) {
  const std::pair<HNSWError, std::string> cases[] = {
      {HNSWError::dimension_mismatch(128, 64), "Dimension mismatch: expected 128, got 64"},
      {HNSWError::vector_not_found(7), "Vector not found: id 7"},
      {HNSWError::node_not_found(8), "Node not found: id 8"},
      {HNSWError::invalid_level(9, 8), "Invalid level: 9 exceeds max_levels 8"},
      {HNSWError::empty_index(), "Index is empty (no entry point)"},
      {HNSWError::invalid_search_params(10, 5), "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k"},
      {HNSWError::invalid_vector(), "Vector contains invalid values (NaN or Infinity)"},
      {HNSWError::invalid_batch_size(0), "Invalid batch size: 0. Must be > 0 and < max_elements"},
      {HNSWError::storage("disk full"), "Storage error: disk full"},
      {HNSWError::serialization(coding::DecodeError{"bad"}), "Serialization error: bad"},
      {HNSWError::io(std::make_error_code(std::errc::io_error), "boom"), "IO error: boom"},
      {HNSWError::invalid_params("x"), "Invalid parameters: x"},
      {HNSWError::internal("oops"), "Internal error: oops. This is a bug, please report it."},
  };
  // The table follows the declaration order of Kind, so the running position pins the numeric
  // value of each enumerator. Inserting or moving a kind requires the same change in the table.
  std::uint8_t position = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
    EXPECT_EQ(static_cast<std::uint8_t>(error.kind()), position++);
    const bool has_cause = error.serialization_cause() != nullptr || error.io_cause() != nullptr;
    EXPECT_EQ(has_cause, error.kind() == HNSWError::Kind::Serialization || error.kind() == HNSWError::Kind::Io);
  }
  EXPECT_EQ(HNSWError::dimension_mismatch(128, 64).expected(), 128u);
  EXPECT_EQ(HNSWError::dimension_mismatch(128, 64).actual(), 64u);
  // Without a text of its own, an IO error takes the message of its error code.
  EXPECT_EQ(HNSWError::io(std::make_error_code(std::errc::io_error)).message(),
            "IO error: " + std::make_error_code(std::errc::io_error).message());
}

// Parameters are checked before the metric: M = 0 with Cosine and SQ8 reports M. The SQ8 dimension
// limit comes before the record size, as the last row shows. Zero dimensions are refused for SQ8
// but accepted for plain floats. 2^62 floats of four bytes need 2^64 bytes, which would wrap to 0
// in 64 bits.
TEST(HNSWIndexTest, CreateChecksParamsThenMetricThenLayout) {
  struct Case {
    std::uint64_t dims;
    HNSWParams p;
    Metric metric;
    bool sq8;
    const char* message;  // nullptr: created
  };
  const Case cases[] = {
      {8, params(16, 100), Metric::L2, false, nullptr},
      {8, params(16, 100), Metric::L2, true, nullptr},
      {8, params(16, 100), Metric::Cosine, true, "Invalid parameters: SQ8 quantization only supports L2 distance function"},
      {8, params(16, 100), Metric::InnerProduct, true,
       "Invalid parameters: SQ8 quantization only supports L2 distance function"},
      {8, params(0, 100), Metric::Cosine, true, "Invalid parameters: M must be greater than 0"},
      {8, params(16, 100), Metric::Cosine, false, nullptr},
      {8, params(1u << 20, 1u << 20), Metric::L2, false, "Invalid parameters: M must be at most 32767"},
      // SQ8 dimension limits are refused up front, not at the 256th insert.
      {0, params(16, 100), Metric::L2, true, "Invalid parameters: SQ8 quantization needs at least one dimension"},
      {65536, params(16, 100), Metric::L2, true,
       "Invalid parameters: SQ8 quantization supports at most 65,535 dimensions"},
      {65535, params(16, 100), Metric::L2, true, nullptr},
      {0, params(16, 100), Metric::L2, false, nullptr},
      // A record size that cannot be computed is refused, never wrapped.
      {std::uint64_t{1} << 62, params(16, 100), Metric::L2, false, "Invalid parameters: Node record size overflow"},
      {std::numeric_limits<std::uint64_t>::max() - 100, params(16, 100), Metric::L2, true,
       "Invalid parameters: SQ8 quantization supports at most 65,535 dimensions"},
  };
  for (const Case& c : cases) {
    auto index = HNSWIndex::create(c.dims, c.p, c.metric, c.sq8);
    if (c.message == nullptr) {
      ASSERT_TRUE(index.ok()) << index.error().message();
      EXPECT_EQ(index->len(), 0u);
      EXPECT_TRUE(index->is_empty());
      EXPECT_FALSE(index->entry_point().has_value());
      // A new index has drawn no random level yet, so its generator state is still the seed.
      EXPECT_EQ(index->rng_state(), c.p.seed);
      EXPECT_EQ(index->dimensions(), c.dims);
      EXPECT_EQ(index->storage().is_sq8(), c.sq8);
    } else {
      ASSERT_FALSE(index.ok()) << c.message;
      EXPECT_EQ(index.error().kind(), HNSWError::Kind::InvalidParams);
      EXPECT_EQ(index.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kelvara::vector::hnsw
