/*
 * Runs the id index through random assigns, erases and finds beside a std::unordered_map and
 * requires the same answer from both. The index reads ids back through a key callback over a
 * vector of ids by slot, so the tests put an id in that vector before they assign its slot. Three
 * hashes are used: the real one and two that crowd the entries into one or two homes. A second
 * test covers the empty table and growth by reserve.
 */
#include "store/id_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/record_store.h"

namespace kelvara::store {
namespace {

// Every id in one cluster: probes, wrap-around and the backward shift of
// erase all run on the longest paths the table can have.
struct OneBucketHash {
  std::size_t operator()(std::string_view) const noexcept { return 0xABCD0000'00000007ull; }
};
// Two homes only, so clusters interleave.
struct TwoBucketHash {
  std::size_t operator()(std::string_view s) const noexcept { return s.size() % 2 == 0 ? 3 : 4; }
};

// The index against std::unordered_map under random assigns (new ids and
// reassignments), erases and finds, with ids kept by "slot" as the record
// table keeps them.
template <typename Hash>
void check_against_map(std::uint32_t seed, int steps, int id_space) {
  std::mt19937 rng(seed);
  std::vector<std::string> ids_by_slot;
  const auto key = [&](std::uint32_t slot) -> std::string_view { return ids_by_slot[slot]; };
  IdIndex<Hash> index;
  std::unordered_map<std::string, std::uint32_t> model;
  for (int step = 0; step < steps; ++step) {
    // The padding changes the length and so the home under TwoBucketHash: "id7" has three
    // characters and goes to 4, "idx7" has four and goes to 3.
    const std::string id = "id" + std::string(rng() % 3, 'x') + std::to_string(rng() % id_space);
    const int op = static_cast<int>(rng() % 3);
    if (op < 2) {
      const auto slot = static_cast<std::uint32_t>(ids_by_slot.size());
      ids_by_slot.push_back(id);
      const auto replaced = index.assign(id, slot, key);
      const auto it = model.find(id);
      ASSERT_EQ(replaced, it == model.end() ? std::nullopt : std::optional<std::uint32_t>(it->second)) << step;
      model[id] = slot;
    } else {
      const auto erased = index.erase(id, key);
      const auto it = model.find(id);
      ASSERT_EQ(erased, it == model.end() ? std::nullopt : std::optional<std::uint32_t>(it->second)) << step;
      if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(index.size(), model.size()) << step;
    // At least half of the places stay free, also right after growth; an empty table passes as 0
    // <= 0.
    ASSERT_LE(index.size() * 2, index.capacity()) << step;
    if (step % 97 == 0) {
      for (int k = 0; k < id_space; ++k) {
        for (const std::string pad : {"", "x", "xx"}) {
          const std::string probe = "id" + pad + std::to_string(k);
          const auto it = model.find(probe);
          ASSERT_EQ(index.find(probe, key), it == model.end() ? std::nullopt : std::optional(it->second))
              << step << " " << probe;
        }
      }
      std::size_t visited = 0;
      index.for_each([&](std::uint32_t slot) {
        ++visited;
        // A superseded slot still has its id in ids_by_slot, but the model holds the newer slot
        // for that id, so a stale entry left in the index shows up here.
        EXPECT_EQ(model.at(ids_by_slot[slot]), slot);
      });
      ASSERT_EQ(visited, model.size());
    }
  }
}

TEST(IdIndex, AgreesWithAHashMapUnderChurn) {
  check_against_map<IdHash>(1, 20000, 2000);
  check_against_map<OneBucketHash>(2, 3000, 60);
  check_against_map<TwoBucketHash>(3, 3000, 60);
}

TEST(IdIndex, ReserveKeepsEntriesAndEmptyTableFindsNothing) {
  std::vector<std::string> ids = {"a", "b", "c"};
  const auto key = [&](std::uint32_t slot) -> std::string_view { return ids[slot]; };
  IdIndex<IdHash> index;
  EXPECT_EQ(index.find("a", key), std::nullopt);
  EXPECT_EQ(index.erase("a", key), std::nullopt);
  for (std::uint32_t s = 0; s < 3; ++s) ASSERT_EQ(index.assign(ids[s], s, key), std::nullopt);
  index.reserve(1000, key);
  // 1000 entries in a table at most half full need 2000 places, and the next power of two is 2048.
  EXPECT_EQ(index.capacity(), 2048u);
  for (std::uint32_t s = 0; s < 3; ++s) EXPECT_EQ(index.find(ids[s], key), s);
  EXPECT_EQ(index.find("d", key), std::nullopt);
}

}  // namespace
}  // namespace kelvara::store
