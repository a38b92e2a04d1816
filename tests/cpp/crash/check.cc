#include "crash/check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvara::crash {

namespace {

bool same_bytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool same(const Entry& a, const Entry& b) { return same_bytes(a.vector, b.vector) && a.metadata == b.metadata; }

bool same(const Model& a, const Model& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first || !same(ia->second, ib->second)) return false;
  return true;
}

void note(Verdict& v, const std::string& what) {
  if (v.detail.empty()) v.detail = what;
}

}  // namespace

StoreResult<store::VectorStore> open_after_kill(const std::string& path) {
  // The kernel can release a killed process's lock a moment after the
  // process was reaped (the last reference to a mapped file is dropped
  // asynchronously), so "locked" is retried for a while.
  for (int attempt = 0;; ++attempt) {
    auto opened = store::VectorStore::open(path);
    if (opened.ok() || attempt == 100 || opened.error().message() != "Database is locked by another process")
      return opened;
    ::usleep(20000);
  }
}

Model snapshot(const store::VectorStore& s) {
  Model m;
  for (auto& item : s.items())
    m[item.id] = Entry{std::move(item.vector.data), item.metadata.is_null() ? Json::object() : item.metadata};
  return m;
}

void check_store_consistency(store::VectorStore& s, Verdict& v) {
  if (s.len() > 0 && !s.segments.has_value()) {
    if (auto r = s.rebuild_index(); !r.ok()) {
      ++v.not_rank1;
      note(v, "graph build failed: " + r.error().message());
      return;
    }
  }
  s.records.for_each_live([&](std::uint32_t slot, const store::Record& r) {
    // Nodes of tombstoned records stay in the graph until a rebuild; the
    // first live hit is what a search gives.
    auto hits = s.segments->search(r.vector, 16, 64);
    std::optional<std::uint32_t> first;
    if (hits.ok())
      for (const auto& h : *hits)
        if (s.records.is_live(h.slot)) {
          first = h.slot;
          break;
        }
    if (first != slot) {
      ++v.not_rank1;
      note(v, "record " + r.id + " not first for its own vector");
    }
  });
  for (const auto& f : probe_filters()) {
    Bitmap expected;
    s.records.for_each_live([&](std::uint32_t slot, const store::Record& r) {
      if (f.matches(r.metadata ? *r.metadata : Json::object())) expected.add(slot);
    });
    auto bitmap = f.evaluate_bitmap(s.metadata_index);
    if (!bitmap) continue;  // the index cannot answer this one exactly
    Bitmap live;
    s.records.for_each_live([&](std::uint32_t slot, const store::Record&) { live.add(slot); });
    if ((*bitmap & live) != expected) {
      ++v.filter_mismatch;
      note(v, "index and per-record filter answers differ");
    }
  }
}

Verdict check_database(const std::string& path, const Model& acked, const Model* with_in_flight) {
  Verdict v;
  Model first;
  {
    auto opened = open_after_kill(path);
    if (!opened.ok()) {
      v.open_failed = true;
      v.open_error = opened.error().message();
      note(v, "open failed: " + v.open_error);
      return v;
    }
    first = snapshot(*opened);
    const bool matches_acked = same(first, acked);
    const bool matches_flight = with_in_flight != nullptr && same(first, *with_in_flight);
    if (!matches_acked && !matches_flight) {
      const Model& both = with_in_flight != nullptr ? *with_in_flight : acked;
      for (const auto& [id, e] : acked) {
        auto it = first.find(id);
        // A record the in-flight call replaced or deleted may differ.
        auto alt = both.find(id);
        const bool flight_touches = with_in_flight != nullptr && (alt == both.end() || !same(alt->second, e));
        if (it == first.end() || !same(it->second, e)) {
          if (flight_touches) continue;
          ++v.lost;
          note(v, "acknowledged record " + id + (it == first.end() ? " missing" : " differs"));
        }
      }
      for (const auto& [id, e] : first) {
        const bool in_a = acked.contains(id);
        const bool in_b = with_in_flight != nullptr && with_in_flight->contains(id);
        if (!in_a && !in_b) {
          ++v.phantom;
          note(v, "phantom record " + id);
        }
      }
      if (v.lost == 0 && v.phantom == 0) {
        v.partial = true;
        note(v, "the call in flight is partly applied");
      }
    }
    check_store_consistency(*opened, v);
  }
  auto again = open_after_kill(path);
  if (!again.ok()) {
    v.reopen_differs = true;
    note(v, "second open failed: " + again.error().message());
  } else if (!same(snapshot(*again), first)) {
    v.reopen_differs = true;
    note(v, "second open gives other records");
  }
  return v;
}

}  // namespace kelvara::crash
