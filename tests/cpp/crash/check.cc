/*
 * Judges a database after its writer was killed, by comparing what is on disk with in-memory
 * models of what should be there. check_database opens the stores, copies their records into a
 * Model, sorts any differences into lost, phantom or partial, and runs the index checks on the
 * main store. It then closes everything and opens again to see that the records stay the same. All
 * findings collect in one Verdict, whose counters keep growing while its detail text stays at the
 * first problem.
 */
#include "crash/check.h"
#include "store/store_inspector.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

namespace kelvara::crash {

namespace {

// Comparing bytes rather than floats lets a NaN equal itself and tells 0.0 from -0.0. The size
// test comes first so that memcmp stays inside both buffers.
bool same_bytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool same(const Entry& a, const Entry& b) { return same_bytes(a.vector, b.vector) && a.metadata == b.metadata; }

// The lockstep walk needs both models to iterate in the same key order, and the size test keeps
// `ib` from running past its end.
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
    // Up to 101 opens with 20 ms between them, so about two seconds of waiting. Any other error
    // returns at once. The match is on the exact message text, so a reworded message would end the
    // retries.
    auto opened = store::VectorStore::open(path);
    if (opened.ok() || attempt == 100 || opened.error().message() != "Database is locked by another process")
      return opened;
    ::usleep(20000);
  }
}

Model snapshot(const store::VectorStore& s) {
  Model m;
  inspect(s).records.for_each_live([&](std::uint32_t slot, const store::Record& r) {
    // Missing metadata is recorded as an empty object, so the two compare equal. The values are
    // copied, which lets the model outlive the store.
    Entry e{std::vector<float>(r.vector.begin(), r.vector.end()), r.metadata.value_or(Json::object())};
    if (inspect(s).multivec_storage.has_value()) {
      const auto tokens = inspect(s).multivec_storage->get_tokens(slot);
      e.vector.assign(tokens.floats.begin(), tokens.floats.end());
    }
    m[r.id] = std::move(e);
  });
  return m;
}

void check_store_consistency(store::VectorStore& s, Verdict& v) {
  // An empty store may have no segments, which is fine because the loop below then never reaches
  // them. If the build fails, the filter and text checks are skipped too.
  if (s.len() > 0 && !inspect(s).segments.has_value()) {
    if (auto r = s.rebuild_index(); !r.ok()) {
      ++v.not_rank1;
      note(v, "graph build failed: " + r.error().message());
      return;
    }
  }
  inspect(s).records.for_each_live([&](std::uint32_t slot, const store::Record& r) {
    // Nodes of tombstoned records stay in the graph until a rebuild; the
    // first live hit is what a search gives.
    auto hits = inspect(s).segments->search(r.vector, 16, 64);
    // Stays empty when the search fails or none of its hits is live. An empty optional differs
    // from every slot, so both cases count as not first.
    std::optional<std::uint32_t> first;
    if (hits.ok())
      for (const auto& h : *hits)
        if (inspect(s).records.is_live(h.slot)) {
          first = h.slot;
          break;
        }
    if (first != slot) {
      ++v.not_rank1;
      note(v, "record " + r.id + " not first for its own vector");
    }
  });
  for (const auto& f : probe_filters()) {
    // The expected set comes from testing each live record's metadata directly, with missing
    // metadata treated as an empty object, as in snapshot().
    Bitmap expected;
    inspect(s).records.for_each_live([&](std::uint32_t slot, const store::Record& r) {
      if (f.matches(r.metadata ? *r.metadata : Json::object())) expected.add(slot);
    });
    auto bitmap = f.evaluate_bitmap(inspect(s).metadata_index);
    if (!bitmap) continue;  // the index cannot answer this one exactly
    Bitmap live;
    inspect(s).records.for_each_live([&](std::uint32_t slot, const store::Record&) { live.add(slot); });
    // The index answer is cut down to live slots first, since `expected` holds no others and
    // entries of dead slots would look like errors.
    if ((*bitmap & live) != expected) {
      ++v.filter_mismatch;
      note(v, "index and per-record filter answers differ");
    }
  }
  check_text_index(s, v);
}

void check_text_index(store::VectorStore& s, Verdict& v) {
  if (!inspect(s).text_index.has_value()) return;
  // Returns nothing, so `return mismatch(...)` both records the problem and ends the check. A call
  // without return records it and goes on.
  auto mismatch = [&](const std::string& what) {
    ++v.text_mismatch;
    note(v, what);
  };
  // The index a rebuild from the records' text gives, beside the store's:
  // the same documents, so the same answers with the same scores.
  auto rebuilt = text::TextIndex::open_in_memory_with_config(text::TextSearchConfig::default_config());
  if (!rebuilt.ok()) return mismatch("in-memory text index: " + rebuilt.error().message());
  std::set<std::string> with_text, queries;
  inspect(s).records.for_each_live([&](std::uint32_t, const store::Record& r) {
    const std::string* text = store::record_text(r);
    if (text == nullptr) return;
    with_text.insert(r.id);
    if (!rebuilt->index_document(r.id, *text).ok()) mismatch("in-memory text index refused " + r.id);
    // Splits on single spaces. At the last word find gives npos, which min turns into the text's
    // size, and `end > at` drops the empty pieces that doubled spaces leave.
    for (std::size_t at = 0; at < text->size();) {
      const std::size_t end = std::min(text->find(' ', at), text->size());
      if (end > at) queries.insert(text->substr(at, end - at));
      at = end + 1;
    }
  });
  if (!rebuilt->commit().ok()) return mismatch("in-memory text index: commit failed");
  auto ids = inspect(s).text_index->committed_ids();
  if (!ids.ok()) return mismatch("text index ids: " + ids.error().message());
  const std::set<std::string> indexed(ids->begin(), ids->end());
  if (indexed != with_text) {
    // One id is kept as an example: the last one found, with a missing text taking precedence over
    // a surplus one.
    std::string odd;
    for (const auto& id : indexed)
      if (!with_text.contains(id)) odd = id + " has text in the index but none in its record";
    for (const auto& id : with_text)
      if (!indexed.contains(id)) odd = id + "'s text is missing from the index";
    return mismatch("text index documents differ from the records' text: " + odd);
  }
  // Every word of every live text (each text starts with a word no other
  // has, so a stale text of a record shows), ranked alike.
  for (const std::string& q : queries) {
    // The limit is one above the number of indexed documents, so no matching document is cut off
    // by it.
    auto ours = inspect(s).text_index->search(q, indexed.size() + 1);
    auto theirs = rebuilt->search(q, indexed.size() + 1);
    if (!ours.ok() || !theirs.ok()) return mismatch("text search for " + q + " failed");
    // Sets of id and score ignore the order in which equal scores are returned, but the scores
    // themselves must match exactly.
    auto as_set = [](const std::vector<text::TextHit>& hits) {
      std::set<std::pair<std::string, float>> out;
      for (const auto& h : hits) out.emplace(h.id, h.score);
      return out;
    };
    if (as_set(*ours) != as_set(*theirs)) return mismatch("text search for " + q + " differs from a rebuilt index");
  }
}

namespace {

// The records of both databases of `path`, the main store kept open in
// `main` for further checks.
StoreResult<Model> open_and_snapshot(const std::string& path, std::optional<store::VectorStore>& main) {
  auto opened = open_after_kill(path);
  if (!opened.ok()) return Err(std::move(opened).error());
  // The records are copied before the store moves into `main`, which is filled even if the
  // multi-vector store then fails to open.
  Model m = snapshot(*opened);
  main.emplace(std::move(opened).value());
  if (std::filesystem::exists(multi_path(path) + ".kelv")) {
    auto multi = open_after_kill(multi_path(path));
    if (!multi.ok()) return Err(std::move(multi).error());
    // On an id found in both stores, merge keeps the main store's entry. The multi-vector store
    // closes at the end of this block.
    m.merge(snapshot(*multi));
  }
  return m;
}

}  // namespace

Verdict check_database(const std::string& path, const Model& acked, const Model* with_in_flight) {
  Verdict v;
  Model first;
  {
    // Declared in an inner block so that the store is closed before the second open below.
    std::optional<store::VectorStore> opened;
    auto got = open_and_snapshot(path, opened);
    if (!got.ok()) {
      v.open_failed = true;
      v.open_error = got.error().message();
      note(v, "open failed: " + v.open_error);
      return v;
    }
    first = std::move(got).value();
    const bool matches_acked = same(first, acked);
    const bool matches_flight = with_in_flight != nullptr && same(first, *with_in_flight);
    // A call that changes nothing matches both models and is not reported as applied.
    v.in_flight_applied = matches_flight && !matches_acked;
    if (!matches_acked && !matches_flight) {
      const Model& both = with_in_flight != nullptr ? *with_in_flight : acked;
      for (const auto& [id, e] : acked) {
        auto it = first.find(id);
        // A record the in-flight call replaced or deleted may differ.
        auto alt = both.find(id);
        // True when the call in flight would delete or change this record. Its old, new or missing
        // state is then not counted as lost, and a mix of states shows up as partial below.
        const bool flight_touches = with_in_flight != nullptr && (alt == both.end() || !same(alt->second, e));
        if (it == first.end() || !same(it->second, e)) {
          if (flight_touches) continue;
          ++v.lost;
          note(v, "acknowledged record " + id + (it == first.end() ? " missing" : " differs"));
        }
      }
      // Phantoms are judged by id alone. Wrong bytes under an acknowledged id were already handled
      // in the loop above.
      for (const auto& [id, e] : first) {
        const bool in_a = acked.contains(id);
        const bool in_b = with_in_flight != nullptr && with_in_flight->contains(id);
        if (!in_a && !in_b) {
          ++v.phantom;
          note(v, "phantom record " + id);
        }
      }
      // Neither model matches as a whole, yet no single record is to blame. If the call adds a and
      // b and only a is found, this is where it ends up.
      if (v.lost == 0 && v.phantom == 0) {
        v.partial = true;
        note(v, "the call in flight is partly applied");
      }
    }
    // Runs even when records differ, so one verdict can report both kinds of problem.
    check_store_consistency(*opened, v);
  }
  std::optional<store::VectorStore> reopened;
  // The second open is compared with the first, not with the models, so records already reported
  // as lost do not count again as a reopen difference.
  auto again = open_and_snapshot(path, reopened);
  if (!again.ok()) {
    v.reopen_differs = true;
    note(v, "second open failed: " + again.error().message());
  } else if (!same(*again, first)) {
    v.reopen_differs = true;
    note(v, "second open gives other records");
  }
  return v;
}

}  // namespace kelvara::crash
