// Contention on one store: threads writing the same few ids (single sets,
// batches, metadata and vector updates, deletes, deletes by filter) beside
// searches, flushes, compactions, optimize() and ef changes, each through
// the store's accesses. Every search answer is checked for completeness and
// consistency against a ledger of the writes: each write is stamped with a
// shared clock just before it starts and just after it returns, so its
// effect lands in between; a field of a record may show, at a moment of a
// search's window, the value of any write that started before the window
// ended and was not superseded (by a write that started after it ended and
// ended before the window began). Then the store is dropped as a killed
// process leaves it, and the reopen must show what the store showed.
// Short enough to run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/vector_store.h"
#include "store_test_util.h"

namespace kelvara::store {
namespace {

using test_support::TempDir;

constexpr std::size_t DIMS = 8;
constexpr int HOT = 5;            // ids every writer touches
constexpr int BACKGROUND = 200;   // records nobody touches: the graph has work
constexpr int WORKERS = 4;
constexpr int OPS_PER_WORKER = 250;

std::string hot_id(int i) { return std::string("h").append(std::to_string(i)); }
std::string bg_id(int i) { return std::string("bg").append(std::to_string(i)); }

// Version `ver` of a record's vector: no other record or version has it.
std::vector<float> vector_of(std::int64_t ver, int salt) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(ver) * 1000003u + static_cast<std::uint64_t>(salt));
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> v(DIMS);
  for (float& x : v) x = u(rng);
  return v;
}
std::vector<float> hot_vector(int i, std::int64_t ver) { return vector_of(ver, i); }
std::vector<float> bg_vector(int i) { return vector_of(-1 - i, 99); }

Json hot_metadata(int i, std::int64_t ver) { return Json{{"id", hot_id(i)}, {"v", ver}, {"grp", ver % 2}}; }

template <typename... Parts>
std::string say(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

// ------------------------------------------------------------------ ledger

enum Field { LIVE = 0, VEC = 1, MD = 2 };
constexpr std::int64_t ABSENT = -1;  // the value of every field before any write

struct Write {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // 0 while in flight
  bool ok = false;
  // id -> the value each field takes (nullopt: the write leaves it as it is)
  std::map<int, std::array<std::optional<std::int64_t>, 3>> effects;
};

class Ledger {
 public:
  std::uint64_t tick() {
    std::lock_guard lock(mutex_);
    return ++clock_;
  }
  std::shared_ptr<Write> begin(std::map<int, std::array<std::optional<std::int64_t>, 3>> effects) {
    std::lock_guard lock(mutex_);
    auto w = std::make_shared<Write>();
    w->start = ++clock_;
    w->effects = std::move(effects);
    for (const auto& [i, fx] : w->effects) by_id_[i].push_back(w);
    return w;
  }
  void end(const std::shared_ptr<Write>& w, bool ok) {
    std::lock_guard lock(mutex_);
    w->end = ++clock_;
    w->ok = ok;
  }
  std::int64_t version() { return next_version_.fetch_add(1); }

  // For each hot id, the values each field may have held at some moment of
  // [s0, s1].
  std::array<std::array<std::set<std::int64_t>, 3>, HOT> states(std::uint64_t s0, std::uint64_t s1) {
    std::lock_guard lock(mutex_);
    std::array<std::array<std::set<std::int64_t>, 3>, HOT> out;
    for (int i = 0; i < HOT; ++i) {
      for (int f = 0; f < 3; ++f) {
        std::uint64_t newest_done = 0;  // the latest start of a write of f done before s0
        const auto counts = [&](const Write& w) {
          return w.start < s1 && w.effects.at(i)[f].has_value() && !(w.end != 0 && !w.ok);
        };
        for (const auto& w : by_id_[i]) {
          if (counts(*w) && w->end != 0 && w->end < s0) newest_done = std::max(newest_done, w->start);
        }
        if (newest_done == 0) out[i][f].insert(f == LIVE ? 0 : ABSENT);
        for (const auto& w : by_id_[i]) {
          if (counts(*w) && (w->end == 0 || w->end > newest_done)) out[i][f].insert(*w->effects.at(i)[f]);
        }
      }
    }
    return out;
  }

 private:
  std::mutex mutex_;  // guards everything below but next_version_
  std::uint64_t clock_ = 0;
  std::map<int, std::vector<std::shared_ptr<Write>>> by_id_;
  std::atomic<std::int64_t> next_version_{1};
};

using States = std::array<std::array<std::set<std::int64_t>, 3>, HOT>;

int hot_index(const std::string& id) {
  if (id.size() < 2 || id[0] != 'h') return -1;
  return std::stoi(id.substr(1));
}

float l2(std::span<const float> a, std::span<const float> b) {
  float d = 0.0f;
  for (std::size_t n = 0; n < a.size(); ++n) d += (a[n] - b[n]) * (a[n] - b[n]);
  return std::sqrt(d);
}

// A get() of hot id i against the values it may hold.
std::string check_record(int i, const std::optional<std::pair<std::vector<float>, Json>>& got, const States& st) {
  const auto& s = st[static_cast<std::size_t>(i)];
  if (!got) return s[LIVE].contains(0) ? "" : say(hot_id(i), " missing");
  if (!s[LIVE].contains(1)) return say(hot_id(i), " present though deleted");
  if (std::ranges::none_of(s[VEC], [&](std::int64_t v) { return v != ABSENT && got->first == hot_vector(i, v); }))
    return say(hot_id(i), " holds a vector of no version it may hold");
  if (got->second.value("id", std::string()) != hot_id(i)) return say(hot_id(i), " holds another record's metadata");
  if (!s[MD].contains(got->second.value("v", std::int64_t{-2})))
    return say(hot_id(i), " holds metadata version ", got->second.dump(), " it may not hold");
  return "";
}

// One search's answer: each id once, live at some moment of the window,
// with its own metadata in a version it may hold, passing the filter, at
// the distance of a vector it may hold, in order; as many hits as the
// records that pass allow; and a record whose vector stayed the same over
// the window first for its own vector.
std::string check_hits(const std::vector<SearchResult>& hits, const States& st, std::span<const float> query,
                       std::size_t k, std::optional<int> group, std::optional<std::pair<int, std::int64_t>> own) {
  std::set<std::string> seen;
  for (std::size_t n = 0; n < hits.size(); ++n) {
    const SearchResult& h = hits[n];
    if (!seen.insert(h.id).second) return say(h.id, " returned twice");
    if (h.metadata.value("id", std::string()) != h.id) return say(h.id, " with another record's metadata");
    if (n > 0 && h.distance + 1e-6f < hits[n - 1].distance) return "hits out of order";
    const int i = hot_index(h.id);
    std::vector<std::vector<float>> vectors;
    if (i < 0) {
      if (group) return say("background ", h.id, " passed the filter");
      vectors.push_back(bg_vector(std::stoi(h.id.substr(2))));
    } else {
      const auto& s = st[static_cast<std::size_t>(i)];
      if (!s[LIVE].contains(1)) return say(h.id, " returned, deleted before the search began");
      const std::int64_t v = h.metadata.value("v", std::int64_t{-2});
      if (!s[MD].contains(v)) return say(h.id, " with metadata ", h.metadata.dump(), " it may not hold");
      if (group && v % 2 != *group) return say(h.id, " does not pass the filter");
      for (std::int64_t ver : s[VEC])
        if (ver != ABSENT) vectors.push_back(hot_vector(i, ver));
    }
    if (std::ranges::none_of(vectors, [&](const std::vector<float>& v) {
          return std::fabs(l2(query, v) - h.distance) <= 1e-4f + 1e-4f * h.distance;
        }))
      return say(h.id, " at the distance of no vector it may hold");
  }
  std::size_t surely = group ? 0 : BACKGROUND, maybe = surely;
  for (int i = 0; i < HOT; ++i) {
    const auto& s = st[static_cast<std::size_t>(i)];
    const auto passes = [&](std::int64_t v) { return v != ABSENT && (!group || v % 2 == *group); };
    if (s[LIVE] == std::set<std::int64_t>{1} && std::ranges::all_of(s[MD], passes)) ++surely;
    if (s[LIVE].contains(1) && std::ranges::any_of(s[MD], passes)) ++maybe;
  }
  if (hits.size() < std::min(k, surely) || hits.size() > std::min(k, maybe))
    return say(std::to_string(hits.size()), " hits for k=", std::to_string(k), " where ", std::to_string(surely),
               " to ", std::to_string(maybe), " live records pass");
  if (own) {
    const auto& s = st[static_cast<std::size_t>(own->first)];
    if (s[LIVE] == std::set<std::int64_t>{1} && s[VEC] == std::set<std::int64_t>{own->second} &&
        (hits.empty() || hits[0].id != hot_id(own->first) || hits[0].distance > 1e-5f))
      return say(hot_id(own->first), " not first for its own vector");
  }
  return "";
}

// ------------------------------------------------------------------ workload

class Worker {
 public:
  Worker(VectorStore& store, Ledger& ledger, int seed) : store_(store), ledger_(ledger), rng_(seed) {}

  // Gives the first failure, or "".
  std::string run(int ops) {
    for (int op = 0; op < ops && failure_.empty(); ++op) step();
    return failure_;
  }

 private:
  using Effects = std::map<int, std::array<std::optional<std::int64_t>, 3>>;

  int pick() { return static_cast<int>(rng_() % HOT); }

  // Runs `call` under write access, logged in the ledger; a NotFound refusal
  // is expected where `may_be_missing`.
  template <typename Call>
  void write(Effects effects, Call&& call, bool may_be_missing = false) {
    auto w = ledger_.begin(std::move(effects));
    StoreResult<void> r = [&]() -> StoreResult<void> {
      auto access = store_.write_access();
      if (!access.ok()) return Err(access.error());
      return call();
    }();
    ledger_.end(w, r.ok());
    if (!r.ok() && !(may_be_missing && r.error().kind() == ErrorKind::NotFound))
      failure_ = say("write failed: ", r.error().message());
  }

  void step() {
    const unsigned what = rng_() % 100;
    if (what < 12) {
      const int i = pick();
      const std::int64_t v = ledger_.version();
      write({{i, {1, v, v}}}, [&]() -> StoreResult<void> {
        auto r = store_.set(hot_id(i), Vector(hot_vector(i, v)), hot_metadata(i, v));
        if (!r.ok()) return Err(r.error());
        return {};
      });
    } else if (what < 20) {
      std::vector<int> ids(HOT);
      for (int i = 0; i < HOT; ++i) ids[static_cast<std::size_t>(i)] = i;
      std::shuffle(ids.begin(), ids.end(), rng_);
      ids.resize(2 + rng_() % 3);
      Effects fx;
      std::vector<StoreItem> items;
      for (int i : ids) {
        const std::int64_t v = ledger_.version();
        fx[i] = {1, v, v};
        items.push_back(StoreItem{hot_id(i), Vector(hot_vector(i, v)), hot_metadata(i, v)});
      }
      write(std::move(fx), [&]() -> StoreResult<void> {
        auto r = store_.set_batch(std::move(items));
        if (!r.ok()) return Err(r.error());
        return {};
      });
    } else if (what < 36) {
      const int i = pick();
      const std::int64_t v = ledger_.version();
      switch (rng_() % 3) {
        case 0:
          write({{i, {std::nullopt, std::nullopt, v}}}, [&] { return store_.update_metadata(hot_id(i), hot_metadata(i, v)); },
                true);
          break;
        case 1:
          write({{i, {std::nullopt, v, std::nullopt}}},
                [&] { return store_.update(hot_id(i), Vector(hot_vector(i, v)), std::nullopt); }, true);
          break;
        default:
          write({{i, {std::nullopt, v, v}}},
                [&] { return store_.update(hot_id(i), Vector(hot_vector(i, v)), hot_metadata(i, v)); }, true);
      }
    } else if (what < 42) {
      const int a = pick(), b = pick();
      Effects fx{{a, {0, std::nullopt, std::nullopt}}, {b, {0, std::nullopt, std::nullopt}}};
      if (rng_() % 2 == 0) {
        std::vector<std::string> ids{hot_id(a), hot_id(b)};
        write(std::move(fx), [&]() -> StoreResult<void> {
          auto r = store_.delete_batch(ids);
          if (!r.ok()) return Err(r.error());
          return {};
        });
      } else {
        const MetadataFilter filter = MetadataFilter::in("id", {Json(hot_id(a)), Json(hot_id(b))});
        write(std::move(fx), [&]() -> StoreResult<void> {
          auto r = store_.delete_by_filter(filter);
          if (!r.ok()) return Err(r.error());
          return {};
        });
      }
    } else if (what < 46) {
      maintain();
    } else {
      search();
    }
  }

  void maintain() {
    const unsigned what = rng_() % 4;
    StoreResult<void> r = [&]() -> StoreResult<void> {
      if (what < 2) {
        auto access = store_.maintenance_access();
        if (!access.ok()) return Err(access.error());
        if (what == 0) return store_.flush();
        auto c = store_.compact();
        if (!c.ok()) return Err(c.error());
        return {};
      }
      auto access = store_.exclusive_access();
      if (!access.ok()) return Err(access.error());
      if (what == 2) return store_.set_ef_search(rng_() % 2 == 0 ? 64 : 128);
      auto o = store_.optimize();
      if (!o.ok()) return Err(o.error());
      return {};
    }();
    if (!r.ok()) failure_ = say("maintenance call ", std::to_string(what), " failed: ", r.error().message());
  }

  void search() {
    const unsigned kind = rng_() % 4;  // 0 random query, 1 own vector, 2 filtered, 3 get
    const std::size_t ks[] = {1, 5, 10};
    std::size_t k = ks[rng_() % 3];
    std::vector<float> query = vector_of(-1000000 - static_cast<std::int64_t>(rng_() % 1000000), 7);
    std::optional<std::pair<int, std::int64_t>> own;
    std::optional<int> group;
    const int i = pick();
    if (kind == 1) {
      const std::uint64_t now = ledger_.tick();
      const std::set<std::int64_t> vers = ledger_.states(now, now)[static_cast<std::size_t>(i)][VEC];
      std::vector<std::int64_t> real(vers.begin(), vers.end());
      std::erase(real, ABSENT);
      if (real.empty()) return;
      own.emplace(i, real[rng_() % real.size()]);
      query = hot_vector(i, own->second);
      k = 1;
    }
    if (kind == 2) group = static_cast<int>(rng_() % 2);
    const MetadataFilter filter = MetadataFilter::eq("grp", Json(group.value_or(0)));
    const std::uint64_t s0 = ledger_.tick();
    std::optional<StoreResult<std::vector<SearchResult>>> hits;
    std::optional<std::pair<std::vector<float>, Json>> got;
    {
      auto access = store_.read_access();
      if (!access.ok()) {
        failure_ = say("read access refused: ", access.error().message());
        return;
      }
      if (kind == 3) {
        got = store_.get(hot_id(i));
      } else {
        SearchRequest request(query, k);
        if (group) request.filter = &filter;
        hits.emplace(store_.search(request));
      }
    }
    const States st = ledger_.states(s0, ledger_.tick());
    if (kind == 3) {
      failure_ = check_record(i, got, st);
    } else if (!hits->ok()) {
      failure_ = say("search failed: ", hits->error().message());
    } else {
      failure_ = check_hits(**hits, st, query, k, group, own);
    }
  }

  VectorStore& store_;
  Ledger& ledger_;
  std::mt19937 rng_;
  std::string failure_;
};

TEST(Contention, SearchesAreCompleteAndConsistentWhileThreadsWriteTheSameFewIds) {
  TempDir dir;
  auto opened = VectorStoreOptions{}.with_dimensions(DIMS).open(dir.db());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  VectorStore store = std::move(opened).value();
  {
    std::vector<StoreItem> items;
    for (int i = 0; i < BACKGROUND; ++i) items.push_back(StoreItem{bg_id(i), Vector(bg_vector(i)), Json{{"id", bg_id(i)}}});
    ASSERT_TRUE(store.set_batch(std::move(items)).ok());
  }
  Ledger ledger;
  std::vector<std::string> failures(WORKERS);
  std::vector<std::thread> threads;
  for (int t = 0; t < WORKERS; ++t) {
    threads.emplace_back([&, t] { failures[static_cast<std::size_t>(t)] = Worker(store, ledger, 17 + t).run(OPS_PER_WORKER); });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < WORKERS; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "worker " << t;

  // Every write has ended: each id holds a value its last writes may have
  // left, and a store dropped as a killed process leaves it reopens with
  // exactly what the store showed.
  const std::uint64_t end = ledger.tick();
  const States st = ledger.states(end, end);
  std::vector<std::optional<std::pair<std::vector<float>, Json>>> shown;
  {
    auto access = store.read_access();
    ASSERT_TRUE(access.ok());
    for (int i = 0; i < HOT; ++i) {
      shown.push_back(store.get(hot_id(i)));
      EXPECT_EQ(check_record(i, shown.back(), st), "");
    }
  }
  {
    auto access = store.exclusive_access();
    ASSERT_TRUE(access.ok());
    store.discard();
  }
  auto reopened = VectorStore::open(dir.db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->len(), BACKGROUND + static_cast<std::size_t>(std::ranges::count_if(shown, [](const auto& r) {
                                 return r.has_value();
                               })));
  for (int i = 0; i < HOT; ++i) {
    const auto again = reopened->get(hot_id(i));
    EXPECT_EQ(again, shown[static_cast<std::size_t>(i)]) << hot_id(i) << " reopens unlike the store showed it";
    if (again) {
      SearchRequest request(again->first, 1);
      auto hits = reopened->search(request);
      ASSERT_TRUE(hits.ok());
      EXPECT_TRUE(!hits->empty() && hits->front().id == hot_id(i)) << hot_id(i) << " not found by its own vector";
    }
  }
}

// Seeded vectors of uniform floats in [0, 1), and raw draws of the same
// generator.
class RandomVectors {
 public:
  RandomVectors(std::size_t dims, unsigned seed) : dims_(dims), rng_(seed) {}
  std::vector<float> next() {
    std::vector<float> v(dims_);
    for (float& x : v) x = unit_(rng_);
    return v;
  }
  std::uint32_t draw() { return static_cast<std::uint32_t>(rng_()); }

 private:
  std::size_t dims_;
  std::mt19937 rng_;
  std::uniform_real_distribution<float> unit_{0.0f, 1.0f};
};

// Records bg0 .. bg(count - 1) with the next vectors of `random`.
std::vector<StoreItem> background_items(int count, RandomVectors& random) {
  std::vector<StoreItem> items;
  for (int n = 0; n < count; ++n) items.push_back(StoreItem{bg_id(n), Vector(random.next()), Json::object()});
  return items;
}

// A list replacing records the indexer is still taking: 1,000 records, then
// at once 600 of them replaced. Each replaced record is found first by its
// new vector, with 10 hits of 10, while the indexer works and once it is
// done. Whether the second list lands while the indexer works depends on
// timing: 64 dimensions make the first graph slow enough to build, and
// several seeds make it likely.
TEST(Contention, ReplacementsWhileTheIndexerTakesTheFirstListStaySearchable) {
  constexpr std::size_t LIST_DIMS = 64;
  std::size_t short_or_missing = 0, searched = 0;
  std::string first;
  for (int seed = 0; seed < 6; ++seed) {
    auto built = VectorStoreOptions{}.with_dimensions(LIST_DIMS).build();
    ASSERT_TRUE(built.ok());
    VectorStore store = std::move(built).value();
    RandomVectors random(LIST_DIMS, static_cast<unsigned>(seed));
    std::vector<StoreItem> items = background_items(1000, random);
    {
      auto access = store.write_access();
      ASSERT_TRUE(store.set_batch(std::move(items)).ok());
    }
    std::vector<std::pair<std::string, std::vector<float>>> replaced;
    std::vector<StoreItem> again;
    for (int n = 0; n < 1000; ++n) {
      if (random.draw() % 5 < 3) {
        replaced.emplace_back(bg_id(n), random.next());
        again.push_back(StoreItem{replaced.back().first, Vector(replaced.back().second), Json::object()});
      }
    }
    {
      auto access = store.write_access();
      ASSERT_TRUE(store.set_batch(std::move(again)).ok());
    }
    for (const bool waited : {false, true}) {
      if (waited) store.wait_for_graph();
      // A third of them: the race is in how the list lands, not in which
      // record is asked for.
      for (std::size_t r = 0; r < replaced.size(); r += 3) {
        const auto& [id, vector] = replaced[r];
        SearchRequest request(vector, 10);
        auto access = store.read_access();
        auto hits = store.search(request);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        ++searched;
        if (hits->size() != 10 || hits->front().id != id) {
          ++short_or_missing;
          if (first.empty())
            first = say(id, waited ? " (after the indexer finished)" : "", ": ", std::to_string(hits->size()),
                        " hits, first ", hits->empty() ? std::string("none") : hits->front().id);
        }
      }
    }
  }
  EXPECT_EQ(short_or_missing, 0u) << "of " << searched << " searches; first: " << first;
}

// A few ids replaced many times leave a dead node per version in the graph
// (a replacement keeps the old node until a compaction): here nine nodes of
// ten are dead. Each id's current vector must still find it first at k = 1,
// even with the narrowest beam, and a search for ten must give ten live
// records. The graph takes each write before the next (the same graph on
// every run).
TEST(Contention, RecordsReplacedManyTimesAreFoundByTheirOwnVectors) {
  constexpr std::size_t LIST_DIMS = 64;
  constexpr int IDS = 16, VERSIONS = 100;
  std::size_t missed = 0, short_lists = 0, searched = 0;
  std::string first;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    auto built = VectorStoreOptions{}.with_dimensions(LIST_DIMS).build();
    ASSERT_TRUE(built.ok());
    VectorStore store = std::move(built).value();
    RandomVectors random(LIST_DIMS, seed);
    ASSERT_TRUE(store.set_batch(background_items(200, random)).ok());
    store.wait_for_graph();
    std::vector<std::vector<float>> current(IDS);
    for (int ver = 0; ver < VERSIONS; ++ver) {
      for (int i = 0; i < IDS; ++i) {
        current[static_cast<std::size_t>(i)] = random.next();
        ASSERT_TRUE(store.set(hot_id(i), Vector(current[static_cast<std::size_t>(i)]), Json::object()).ok());
        store.wait_for_graph();
      }
    }
    for (int i = 0; i < IDS; ++i) {
      const std::vector<float>& own = current[static_cast<std::size_t>(i)];
      auto one = store.search(SearchRequest(own, 1).with_ef(1));
      auto ten = store.search(SearchRequest(own, 10).with_ef(10));
      ASSERT_TRUE(one.ok() && ten.ok());
      ++searched;
      if (one->empty() || one->front().id != hot_id(i)) {
        ++missed;
        if (first.empty())
          first = say("seed ", std::to_string(seed), ": ", hot_id(i), " found ",
                      one->empty() ? std::string("nothing") : one->front().id);
      }
      short_lists += ten->size() != 10 ? 1 : 0;
    }
  }
  EXPECT_EQ(missed, 0u) << "of " << searched << " own-vector searches; first: " << first;
  EXPECT_EQ(short_lists, 0u) << "of " << searched << " searches for ten";
}

}  // namespace
}  // namespace kelvara::store
