#include "vector/hnsw/neighbor_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "vector/hnsw/atomic_bitvec.h"

namespace kelvara::vector::hnsw::neighbor_storage {
namespace {

std::vector<std::uint32_t> iota_ids(std::size_t n, std::uint32_t first = 0) {
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

std::vector<std::uint32_t> view(const NeighborStorage& s, std::uint32_t node, std::size_t level) {
  std::vector<std::uint32_t> out;
  s.with_neighbors(node, level, [&](std::span<const std::uint32_t> ids) {
    out.assign(ids.begin(), ids.end());
  });
  return out;
}

// Runs f(t) on `threads` threads and joins them.
template <class F>
void run_threads(unsigned threads, F f) {
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(f, t);
  for (std::thread& th : pool) th.join();
}

TEST(NeighborStorage, ConstructionAndAllocation) {
  NeighborStorage s(16, 8);
  EXPECT_EQ(s.max_m, 16u);
  EXPECT_EQ(s.max_m0, 512u);
  EXPECT_EQ(s.max_levels, 8);
  EXPECT_EQ(s.level0.capacity(), 512u);
  EXPECT_EQ(s.upper.capacity(), 128u);

  s.allocate_node(0, 0);
  s.allocate_node(1, 2);
  s.allocate_node(2, 0);
  EXPECT_EQ(s.level0.rows(), 3u);
  // Upper tables reach only the highest node with a level above 0.
  EXPECT_EQ(s.upper.rows(), 2u);
  for (std::uint32_t v = 0; v < 3; ++v) EXPECT_EQ(s.neighbor_count(v, 0), 0u);
}

TEST(NeighborStorage, RowsKeepTheFirstIdsUpToTheirCapacity) {
  NeighborStorage s(16, 8);
  s.allocate_node(0, 1);
  s.set_neighbors(0, 0, iota_ids(600));
  EXPECT_EQ(s.get_neighbors(0, 0), iota_ids(512));
  s.set_neighbors(0, 1, iota_ids(200, 1000));
  EXPECT_EQ(s.get_neighbors(0, 1), iota_ids(128, 1000));

  // A shorter replacement publishes only the new ids.
  s.set_neighbors(0, 0, std::vector<std::uint32_t>{7, 8});
  EXPECT_EQ(s.get_neighbors(0, 0), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(s.neighbor_count(0, 0), 2u);
}

// A row's count lies in the same block as its ids: rows side by side, each
// filled to capacity (by set_neighbors and by appends), keep their own count
// and ids.
TEST(NeighborStorage, FullRowsLeaveTheirNeighboursIntact) {
  NeighborStorage s(2, 1, 4, 2);  // level-0 rows of 4 ids
  for (std::uint32_t v = 0; v < 4; ++v) s.allocate_node(v, 0);
  s.set_neighbors(1, 0, iota_ids(9, 100));
  for (std::uint32_t i = 0; i < 5; ++i) s.add_neighbor(2, 0, 200 + i);
  s.set_neighbors(0, 0, iota_ids(4, 0));
  EXPECT_EQ(s.get_neighbors(0, 0), iota_ids(4, 0));
  EXPECT_EQ(s.get_neighbors(1, 0), iota_ids(4, 100));
  EXPECT_EQ(s.get_neighbors(2, 0), iota_ids(4, 200));
  EXPECT_EQ(s.neighbor_count(3, 0), 0u);
  EXPECT_TRUE(s.get_neighbors(3, 0).empty());
}

TEST(NeighborStorage, AddNeighborAppendsUntilTheRowIsFull) {
  NeighborStorage s(16, 8);
  s.allocate_node(0, 0);
  s.set_neighbors(0, 0, std::vector<std::uint32_t>{4, 5, 6});
  EXPECT_TRUE(s.add_neighbor(0, 0, 9));
  EXPECT_EQ(s.neighbor_count(0, 0), 4u);
  EXPECT_EQ(s.get_neighbors(0, 0).back(), 9u);

  s.set_neighbors(0, 0, iota_ids(512));
  EXPECT_FALSE(s.add_neighbor(0, 0, 999));
  EXPECT_EQ(s.get_neighbors(0, 0), iota_ids(512));

  // M = 40: upper rows of 320 slots, but an 8-bit count stops them at 255.
  NeighborStorage wide(40, 8);
  wide.allocate_node(0, 1);
  EXPECT_EQ(wide.upper.capacity(), 255u);
  for (std::uint32_t i = 0; i < 255; ++i) ASSERT_TRUE(wide.add_neighbor(0, 1, i)) << i;
  EXPECT_FALSE(wide.add_neighbor(0, 1, 255));
  EXPECT_EQ(wide.neighbor_count(0, 1), 255u);
  EXPECT_EQ(wide.get_neighbors(0, 1), iota_ids(255));
}

TEST(NeighborStorage, ViewsAndContainsSeeOnlyTheirPrefix) {
  NeighborStorage s(16, 8);
  s.allocate_node(0, 1);
  s.set_neighbors(0, 0, iota_ids(100));
  s.set_neighbors(0, 1, iota_ids(40));
  EXPECT_EQ(view(s, 0, 0), iota_ids(64));
  EXPECT_EQ(view(s, 0, 1), iota_ids(32));

  // Level 0 searches the whole list; upper levels only the first 32 ids.
  EXPECT_TRUE(s.contains_neighbor(0, 0, 90));
  EXPECT_TRUE(s.contains_neighbor(0, 1, 31));
  EXPECT_FALSE(s.contains_neighbor(0, 1, 32));
  EXPECT_FALSE(s.contains_neighbor(0, 1, 39));
  EXPECT_FALSE(s.contains_neighbor(0, 0, 100));
}

TEST(NeighborStorage, MissingRowsReadEmptyAndIgnoreWrites) {
  NeighborStorage s(16, 8);
  s.allocate_node(0, 0);  // no upper links
  s.allocate_node(1, 2);  // levels 1 and 2
  struct Case {
    const char* what;
    std::uint32_t node;
    std::size_t level;
  };
  for (const Case& c : {Case{"level above the node's top", 1, 3},
                        Case{"node without upper links", 0, 1},
                        Case{"node beyond the table", 5, 0},
                        Case{"node beyond the upper table", 5, 1}}) {
    SCOPED_TRACE(c.what);
    s.set_neighbors(c.node, c.level, std::vector<std::uint32_t>{1, 2});
    EXPECT_FALSE(s.add_neighbor(c.node, c.level, 1));
    EXPECT_TRUE(s.get_neighbors(c.node, c.level).empty());
    EXPECT_EQ(s.neighbor_count(c.node, c.level), 0u);
    EXPECT_FALSE(s.contains_neighbor(c.node, c.level, 1));
    bool called = false;
    s.with_neighbors(c.node, c.level, [&](std::span<const std::uint32_t>) { called = true; });
    EXPECT_FALSE(called);
  }
  // The node's real rows are untouched.
  EXPECT_EQ(s.neighbor_count(1, 2), 0u);
  EXPECT_EQ(s.neighbor_count(0, 0), 0u);
  EXPECT_EQ(s.level0.rows(), 2u);
}

TEST(AtomicBitVec, BitsAndBounds) {
  EXPECT_EQ(AtomicBitVec(0).word_count(), 0u);
  EXPECT_EQ(AtomicBitVec(64).word_count(), 1u);
  EXPECT_EQ(AtomicBitVec(65).word_count(), 2u);

  AtomicBitVec bits(65);
  bits.set(65);  // beyond the capacity: nothing
  EXPECT_FALSE(bits.is_ready(65));
  for (std::size_t i : {0u, 63u, 64u}) {
    EXPECT_FALSE(bits.is_ready(i));
    bits.set(i);
    EXPECT_TRUE(bits.is_ready(i));
  }
  EXPECT_FALSE(bits.is_ready(1));
  EXPECT_FALSE(bits.is_ready(62));
  AtomicBitVec empty(0);
  empty.set(0);
  EXPECT_FALSE(empty.is_ready(0));
}

// ---- Concurrency ------------------------------------------------------------

constexpr unsigned THREADS = 16;

// Many threads append to the same level-0 and upper rows at once (separate
// mutexes, so the two levels of a node also race each other). The locks must
// lose no append and admit none past the capacity.
TEST(NeighborStorageConcurrency, AppendsToOneRowAreSerialised) {
  constexpr std::uint32_t NODES = 64;
  NeighborStorage s(16, 8);  // level-0 capacity 512, upper 128
  for (std::uint32_t v = 0; v < NODES; ++v) s.allocate_node(v, 1);
  constexpr std::uint32_t PER_THREAD = 48;  // 768 attempts per row
  std::atomic<std::size_t> accepted0{0}, accepted1{0};
  std::atomic<unsigned> waiting{THREADS};
  run_threads(THREADS, [&](unsigned t) {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
    for (std::uint32_t k = 0; k < PER_THREAD; ++k) {
      const std::uint32_t id = t * 1000 + k;
      for (std::uint32_t v = 0; v < NODES; ++v) {
        if (s.add_neighbor(v, 0, id)) accepted0.fetch_add(1);
        if (s.add_neighbor(v, 1, id)) accepted1.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(accepted0.load(), NODES * 512u);
  EXPECT_EQ(accepted1.load(), NODES * 128u);
  for (std::uint32_t v = 0; v < NODES; ++v) {
    for (std::size_t level : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "node " << v << " level " << level);
      const std::vector<std::uint32_t> ids = s.get_neighbors(v, level);
      ASSERT_EQ(ids.size(), level == 0 ? 512u : 128u);
      ASSERT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), ids.size());
      // Each thread's ids arrive in the order it appended them.
      std::vector<std::int64_t> last(THREADS, -1);
      for (std::uint32_t id : ids) {
        const std::uint32_t t = id / 1000, k = id % 1000;
        ASSERT_LT(t, THREADS);
        ASSERT_LT(k, PER_THREAD);
        ASSERT_GT(static_cast<std::int64_t>(k), last[t]);
        last[t] = k;
      }
    }
  }
}

TEST(NeighborStorage, LinkOrReselectAppendsThenReselectsAtTheBound) {
  NeighborStorage s(4, 8, /*level0_row=*/16, /*upper_row=*/8);  // limits 8 and 4, bounds 16 and 8
  s.allocate_node(0, 1);
  s.allocate_node(1, 0);
  std::vector<std::vector<std::uint32_t>> seen;  // what each re-selection received
  auto keep_last = [&](std::size_t keep) {
    return [&seen, keep](std::span<const std::uint32_t> list) {
      seen.emplace_back(list.begin(), list.end());
      return std::vector<std::uint32_t>(list.end() - static_cast<std::ptrdiff_t>(keep), list.end());
    };
  };
  for (const std::size_t level : {0u, 1u}) {
    SCOPED_TRACE(level);
    const std::size_t bound = level == 0 ? 16 : 8, limit = bound / 2;
    seen.clear();
    for (std::uint32_t id = 100; id < 100 + bound; ++id)
      EXPECT_EQ(s.link_or_reselect(0, level, id, bound, keep_last(limit)), id - 99);
    EXPECT_EQ(s.link_or_reselect(0, level, 103, bound, keep_last(limit)), bound);  // already there
    EXPECT_TRUE(seen.empty());
    // The next id re-selects the full row plus that id, under the lock.
    EXPECT_EQ(s.link_or_reselect(0, level, 7, bound, keep_last(limit)), limit);
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::uint32_t> expected = iota_ids(bound, 100);
    expected.push_back(7);
    EXPECT_EQ(seen[0], expected);
    EXPECT_EQ(s.get_neighbors(0, level),
              std::vector<std::uint32_t>(expected.end() - static_cast<std::ptrdiff_t>(limit), expected.end()));
    // Rows and searches read whole rows, past the 64/32-id views.
    std::vector<std::uint32_t> out(bound);
    EXPECT_EQ(s.copy_neighbors(0, level, out), limit);
  }
  // No row: nothing happens.
  EXPECT_EQ(s.link_or_reselect(1, 1, 5, 8, keep_last(4)), 0u);
  EXPECT_EQ(s.link_or_reselect(9, 0, 5, 8, keep_last(4)), 0u);
}

TEST(NeighborStorageConcurrency, LinkOrReselectLosesNoLink) {
  // Every thread links its ids into the same rows; a re-selection keeps the
  // whole list (up to the row size), so every id that was ever linked is
  // present at the end unless a re-selection dropped it on purpose.
  constexpr std::uint32_t NODES = 8, PER_THREAD = 40;
  NeighborStorage s(16, 8, /*level0_row=*/THREADS * PER_THREAD, 8);
  for (std::uint32_t v = 0; v < NODES; ++v) s.allocate_node(v, 0);
  std::atomic<std::size_t> reselections{0};
  run_threads(THREADS, [&](unsigned t) {
    for (std::uint32_t k = 0; k < PER_THREAD; ++k)
      for (std::uint32_t v = 0; v < NODES; ++v)
        s.link_or_reselect(v, 0, t * 1000 + k, /*bound=*/PER_THREAD, [&](std::span<const std::uint32_t> list) {
          reselections.fetch_add(1);
          return std::vector<std::uint32_t>(list.begin(), list.end());
        });
  });
  EXPECT_GT(reselections.load(), 0u);
  for (std::uint32_t v = 0; v < NODES; ++v) {
    const std::vector<std::uint32_t> ids = s.get_neighbors(v, 0);
    EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), THREADS * PER_THREAD) << v;
  }
}

// A reader that sees count c sees the ids written before that count was
// published: with one appending writer every read is an exact prefix.
TEST(NeighborStorageConcurrency, ReadersSeeOnlyPublishedPrefixes) {
  NeighborStorage s(16, 8);
  s.allocate_node(0, 1);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> bad{0};
  auto is_prefix = [](std::span<const std::uint32_t> ids, std::uint32_t base) {
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i] != base + i) return false;
    return true;
  };
  std::atomic<unsigned> started{0};
  std::thread writer([&] {
    while (started.load() < THREADS - 1) std::this_thread::yield();
    // Slot i always receives the same id, so every published count covers
    // an exact prefix, across resets too.
    for (int round = 0; round < 200; ++round) {
      s.set_neighbors(0, 0, {});
      s.set_neighbors(0, 1, {});
      for (std::uint32_t i = 0; i < 512; ++i) s.add_neighbor(0, 0, 1 + i);
      for (std::uint32_t i = 0; i < 128; ++i) s.add_neighbor(0, 1, 5000 + i);
    }
    done.store(true);
  });
  run_threads(THREADS - 1, [&](unsigned t) {
    started.fetch_add(1);
    while (!done.load()) {
      const std::size_t level = t % 2;
      const std::uint32_t base = level == 0 ? 1 : 5000;
      const std::vector<std::uint32_t> ids = s.get_neighbors(0, level);
      if (!is_prefix(ids, base)) bad.fetch_add(1);
      s.with_neighbors(0, level, [&](std::span<const std::uint32_t> v) {
        if (!is_prefix(v, base)) bad.fetch_add(1);
      });
      if (s.neighbor_count(0, level) > (level == 0 ? 512u : 128u)) bad.fetch_add(1);
    }
  });
  writer.join();
  EXPECT_EQ(bad.load(), 0u);
}

// A node's list written before its ready bit is set is whole for any thread
// that sees the bit.
TEST(NeighborStorageConcurrency, ReadyBitPublishesFinishedLists) {
  constexpr std::uint32_t N = 256;
  NeighborStorage s(4, 4);
  for (std::uint32_t v = 0; v < N; ++v) s.allocate_node(v, 1);
  AtomicBitVec ready(N);
  std::vector<std::uint32_t> plain(N, 0);  // plain memory, published by the bit alone
  std::atomic<std::size_t> bad{0};
  std::thread writer([&] {
    for (std::uint32_t v = 0; v < N; ++v) {
      s.set_neighbors(v, 0, iota_ids(8, v));
      s.set_neighbors(v, 1, iota_ids(4, v));
      plain[v] = v + 1;
      ready.set(v);
    }
  });
  run_threads(THREADS - 1, [&](unsigned) {
    for (std::uint32_t v = 0; v < N; ++v) {
      while (!ready.is_ready(v)) std::this_thread::yield();
      if (s.get_neighbors(v, 0) != iota_ids(8, v) || s.get_neighbors(v, 1) != iota_ids(4, v) ||
          plain[v] != v + 1)
        bad.fetch_add(1);
    }
  });
  writer.join();
  EXPECT_EQ(bad.load(), 0u);
}

// The builder's protocol on many threads: each inserted node writes its own
// lists, then links back from each chosen neighbour (append under the
// neighbour's mutex, flag it when it outgrows its limit, re-select it when
// its row is full); readers walk lists meanwhile; a parallel pass then trims
// the flagged nodes. Afterwards every level-0 list holds at most 2M ids and
// every upper list at most M, and every id is a node of that level.
TEST(NeighborStorageConcurrency, BuildProtocolKeepsListsWithinLimits) {
  constexpr std::uint32_t N = 3000;
  constexpr std::size_t M = 8;
  constexpr std::uint8_t MAX_LEVEL = 4;
  auto limit = [](std::size_t level) { return level == 0 ? 2 * M : M; };

  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> levels(N);
  std::vector<std::vector<std::uint32_t>> at_level(MAX_LEVEL + 1);
  NeighborStorage s(M, MAX_LEVEL);
  for (std::uint32_t v = 0; v < N; ++v) {
    std::uint8_t level = 0;
    while (level < MAX_LEVEL && rng() % 4 == 0) ++level;
    levels[v] = level;
    s.allocate_node(v, level);
    for (std::size_t l = 0; l <= level; ++l) at_level[l].push_back(v);
  }
  AtomicBitVec needs_pruning(N);
  AtomicBitVec ready(N);
  // Stand-in for the heuristic: keep the ids nearest to the node by id.
  auto select = [](std::vector<std::uint32_t> ids, std::uint32_t base, std::size_t keep) {
    auto dist = [base](std::uint32_t x) { return x > base ? x - base : base - x; };
    std::sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) {
      return dist(a) != dist(b) ? dist(a) < dist(b) : a < b;
    });
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() > keep) ids.resize(keep);
    return ids;
  };

  std::atomic<std::uint32_t> next{0};
  std::atomic<std::size_t> bad_reads{0};
  run_threads(THREADS, [&](unsigned t) {
    std::mt19937_64 local(t);
    for (std::uint32_t v = next.fetch_add(1); v < N; v = next.fetch_add(1)) {
      for (std::size_t lc = 0; lc <= levels[v]; ++lc) {
        // Readers' side: walk a few lists of this level; every id must be a
        // node that has the level.
        for (int probe = 0; probe < 4; ++probe) {
          const std::vector<std::uint32_t>& pool = at_level[lc];
          const std::uint32_t u = pool[local() % pool.size()];
          s.with_neighbors(u, lc, [&](std::span<const std::uint32_t> ids) {
            for (std::uint32_t x : ids)
              if (x >= N || levels[x] < lc) bad_reads.fetch_add(1);
          });
        }
        const std::vector<std::uint32_t>& pool = at_level[lc];
        std::vector<std::uint32_t> candidates;
        for (int k = 0; k < 24; ++k) {
          const std::uint32_t u = pool[local() % pool.size()];
          if (u != v) candidates.push_back(u);
        }
        const std::vector<std::uint32_t> selected = select(candidates, v, limit(lc));
        s.set_neighbors(v, lc, selected);
        for (std::uint32_t nb : selected) {
          if (s.contains_neighbor(nb, lc, v)) continue;
          if (s.add_neighbor(nb, lc, v)) {
            if (s.neighbor_count(nb, lc) > limit(lc)) needs_pruning.set(nb);
          } else {
            std::vector<std::uint32_t> list = s.get_neighbors(nb, lc);
            list.push_back(v);
            s.set_neighbors(nb, lc, select(list, nb, limit(lc)));
          }
        }
      }
      ready.set(v);
    }
  });
  EXPECT_EQ(bad_reads.load(), 0u);

  // Before pruning, every overlong list must have been flagged.
  std::vector<std::uint32_t> flagged;
  for (std::uint32_t v = 0; v < N; ++v) {
    ASSERT_TRUE(ready.is_ready(v));
    if (needs_pruning.is_ready(v)) {
      flagged.push_back(v);
      continue;
    }
    for (std::size_t lc = 0; lc <= levels[v]; ++lc)
      EXPECT_LE(s.neighbor_count(v, lc), limit(lc)) << "unflagged node " << v;
  }
  EXPECT_FALSE(flagged.empty());

  std::atomic<std::size_t> next_flagged{0};
  run_threads(THREADS, [&](unsigned) {
    for (std::size_t i = next_flagged.fetch_add(1); i < flagged.size();
         i = next_flagged.fetch_add(1)) {
      const std::uint32_t v = flagged[i];
      for (std::size_t lc = 0; lc <= levels[v]; ++lc) {
        std::vector<std::uint32_t> list = s.get_neighbors(v, lc);
        if (list.size() > limit(lc)) s.set_neighbors(v, lc, select(list, v, limit(lc)));
      }
    }
  });

  for (std::uint32_t v = 0; v < N; ++v) {
    for (std::size_t lc = 0; lc <= MAX_LEVEL; ++lc) {
      const std::vector<std::uint32_t> ids = s.get_neighbors(v, lc);
      if (lc > levels[v]) {
        EXPECT_TRUE(ids.empty());
        continue;
      }
      EXPECT_LE(ids.size(), limit(lc)) << "node " << v << " level " << lc;
      EXPECT_EQ(ids.size(), s.neighbor_count(v, lc));
      for (std::uint32_t x : ids) {
        ASSERT_LT(x, N);
        EXPECT_NE(x, v);
        EXPECT_GE(levels[x], lc);
      }
    }
  }
}

}  // namespace
}  // namespace kelvara::vector::hnsw::neighbor_storage
