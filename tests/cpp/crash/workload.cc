/*
 * Builds a repeatable list of store calls from a seed, tracks what the databases should hold after
 * each call, and performs calls on the real stores. The generator passes each new call through
 * apply_call, so later calls can aim at ids that are live by then; a checker can replay the same
 * function over the acknowledged prefix. open_stores must succeed before run is used, and run then
 * takes the access a call needs before it touches a store. apply_call and run describe the same
 * effects twice, so a change to a call's meaning has to be made in both.
 */
#include "crash/workload.h"

#include <cstdlib>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include "store/store_inspector.h"

namespace kelvara::crash {

// The runner counts kill points under these names in kill mode, so two kinds sharing a name would
// be added together.
const char* kind_name(Call::Kind k) {
  switch (k) {
    case Call::Set: return "set";
    case Call::Batch: return "set_batch";
    case Call::Delete: return "delete";
    case Call::DeleteBatch: return "delete_batch";
    case Call::UpdateMeta: return "update_metadata";
    case Call::Flush: return "flush";
    case Call::Compact: return "compact";
    case Call::Merge: return "merge_from";
    case Call::Reopen: return "reopen";
    case Call::TextItems: return "item list with text";
    case Call::MultiItems: return "multi-vector list";
  }
  return "?";
}

namespace {

// Small enough that random ids often meet existing records, so sets also overwrite and merges also
// collide.
constexpr std::uint32_t ID_POOL = 400;
// probe_filters asks for these same words; a renamed colour would leave its filters matching
// nothing.
const char* const COLORS[] = {"red", "green", "blue", "black"};

// Holds all the state of one list. Choices depend on the model as well as on the random stream, so
// adding, removing or reordering a draw changes the rest of the list for a given seed.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed), seed_(seed) {}

  std::vector<Call> run(std::size_t count) {
    std::vector<Call> calls;
    calls.reserve(count);
    while (calls.size() < count) {
      Call c = next();
      // The model takes the call before the move below empties it, and before the next call is
      // chosen.
      apply_call(c, model_);
      calls.push_back(std::move(c));
    }
    return calls;
  }

 private:
  // Uniform over 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest 32-bit value.
  // The standard leaves the distribution's algorithm to the library, so lists match only between
  // programs using the same one.
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  // Every vector the workload writes is distinct, so each record has one
  // nearest neighbour: itself.
  std::vector<float> fresh_vector() {
    // Each vector has its own engine, so its floats take no draws from rng_ and changing DIMS
    // leaves the choice of calls alone. With seed 1 the first vector is seeded with 1000003 + 1 =
    // 1000004.
    std::mt19937_64 r(seed_ * 1000003u + ++vectors_);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> v(DIMS);
    for (float& x : v) x = unit(r);
    return v;
  }

  Json fresh_metadata() {
    Json m = Json::object();
    m["color"] = COLORS[pick(4)];
    m["n"] = static_cast<int>(pick(100));
    // About one record in three has tags, so the contains filter also meets records without the
    // field.
    if (pick(3) == 0) m["tags"] = Json::array({COLORS[pick(4)], "x"});
    m["note"] = std::string("record ").append(std::to_string(pick(100000)));
    return m;
  }

  std::string any_id() { return std::string("k").append(std::to_string(pick(ID_POOL))); }

  // A live id of the main database (multi-vector documents start with "m"
  // and sort after every main id).
  std::size_t main_records() const {
    // Main ids start with "k" and so sort before "m". A model of k1, k20 and m3 gives 2.
    return static_cast<std::size_t>(
        std::distance(model_.begin(), model_.lower_bound(std::string("m"))));
  }
  std::string live_id() {
    const std::size_t n = main_records();
    // With no main record pick(0) would be out of range, so the id may then name nothing.
    if (n == 0) return any_id();
    auto it = model_.begin();
    std::advance(it, pick(static_cast<std::uint32_t>(n)));
    return it->first;
  }
  bool has_main_record() const { return main_records() > 0; }

  // Distinct ids, about half of them live when the model has records.
  std::vector<std::string> distinct_ids(std::size_t n, bool prefer_live) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    // The cap on tries ends the loop when repeats are frequent, so the result can be shorter than
    // n. For n of at least 1 it is never empty, as the first id is always new.
    for (std::size_t tries = 0; out.size() < n && tries < n * 20; ++tries) {
      std::string id = prefer_live && pick(2) == 0 ? live_id() : any_id();
      if (seen.insert(id).second) out.push_back(std::move(id));
    }
    return out;
  }

  std::vector<store::StoreItem> items_for(const std::vector<std::string>& ids) {
    std::vector<store::StoreItem> items;
    for (const auto& id : ids) items.push_back(store::StoreItem{id, store::Vector(fresh_vector()), fresh_metadata()});
    return items;
  }

  // A unique word and a colour.
  std::string fresh_text() {
    // The counter makes the word unique within the list, while the colour recurs across texts.
    return std::string("w").append(std::to_string(++words_)).append(" ").append(COLORS[pick(4)]);
  }

  // Items with text (also in the metadata, as the Python module writes
  // them); one in four without text, which drops the text a replaced record
  // had.
  std::vector<store::StoreItem> text_items_for(const std::vector<std::string>& ids) {
    std::vector<store::StoreItem> items = items_for(ids);
    for (auto& item : items) {
      if (pick(4) == 0) continue;
      std::string text = fresh_text();
      // The metadata gets its copy first, because the next line moves the string away.
      item.metadata["text"] = text;
      item.text = std::move(text);
    }
    return items;
  }

  std::vector<store::DocumentItem> documents_for(std::size_t n) {
    std::set<std::string> seen;
    std::vector<store::DocumentItem> docs;
    // There is no cap on tries here: n must stay at or below the 60 possible ids. next() asks for
    // at most 8.
    while (docs.size() < n) {
      std::string id = std::string("m").append(std::to_string(pick(60)));
      if (!seen.insert(id).second) continue;
      std::vector<std::vector<float>> tokens;
      // The token count is drawn once, in the initializer, and lies between 1 and 4.
      for (std::uint32_t t = 0, count = 1 + pick(4); t < count; ++t) {
        std::vector<float> v = fresh_vector();
        // Keeps the first 4 of the 8 values, so this relies on TOKEN_DIMS not exceeding DIMS.
        v.resize(TOKEN_DIMS);
        tokens.push_back(std::move(v));
      }
      docs.push_back({std::move(id), std::move(tokens), fresh_metadata()});
    }
    return docs;
  }

  Call next() {
    Call c;
    // The ranges below are weights out of 120: a roll of 0 to 29 is a Set, so a quarter of the
    // calls, while 86 to 89 is a Compact.
    const std::uint32_t roll = pick(120);
    if (roll >= 100) {
      c.kind = roll < 115 ? Call::TextItems : Call::MultiItems;
      if (c.kind == Call::TextItems) c.items = text_items_for(distinct_ids(2 + pick(20), true));
      if (c.kind == Call::MultiItems) c.documents = documents_for(1 + pick(8));
    } else if (roll < 30) {
      c.kind = Call::Set;
      c.items = items_for({pick(3) == 0 ? live_id() : any_id()});
    } else if (roll < 50) {
      c.kind = Call::Batch;
      // One batch in four writes well over 8 KiB of log in one entry run.
      const std::size_t n = pick(4) == 0 ? 130 + pick(80) : 2 + pick(20);
      c.items = items_for(distinct_ids(n, true));
    } else if (roll < 60) {
      c.kind = Call::Delete;
      c.ids = {pick(5) == 0 ? any_id() : live_id()};
    } else if (roll < 68) {
      // Ids that are not live may be among these, so a batch can mix real deletes with misses.
      c.kind = Call::DeleteBatch;
      c.ids = distinct_ids(2 + pick(30), true);
    } else if (roll < 78 && has_main_record()) {
      c.kind = Call::UpdateMeta;
      c.ids = {live_id()};
      c.metadata = fresh_metadata();
      // New text through the metadata alone; otherwise the record's text,
      // if it had one, goes.
      if (pick(3) == 0) c.metadata["text"] = fresh_text();
    } else if (roll < 86) {
      c.kind = Call::Flush;
      // Written while the checkpoint writes its files.
      c.items = items_for(distinct_ids(1 + pick(4), true));
    } else if (roll < 90) {
      c.kind = Call::Compact;
    } else if (roll < 95) {
      c.kind = Call::Merge;
      // Aiming at live ids makes some of the merged records collide with existing ones, which
      // exercises the skipping in apply_call.
      c.items = items_for(distinct_ids(3 + pick(25), true));
    } else {
      c.kind = Call::Reopen;
    }
    return c;
  }

  std::mt19937_64 rng_;
  std::uint64_t seed_;
  std::uint64_t vectors_ = 0;
  std::uint64_t words_ = 0;
  Model model_;
};

}  // namespace

std::vector<Call> generate(std::uint64_t seed, std::size_t count) { return Generator(seed).run(count); }

// Replays a call's full effect, as if it had been acknowledged. Text is not a field of Entry and
// shows up only through the metadata.
void apply_call(const Call& call, Model& model) {
  switch (call.kind) {
    case Call::Set:
    case Call::Batch:
    case Call::TextItems:
      for (const auto& it : call.items) model[it.id] = Entry{it.vector.data, it.metadata};
      break;
    case Call::MultiItems:
      for (const auto& doc : call.documents) {
        Entry e{{}, doc.metadata};
        // Tokens are joined in order into one flat vector: 3 tokens of 4 values give 12 floats.
        for (const auto& t : doc.tokens) e.vector.insert(e.vector.end(), t.begin(), t.end());
        model[doc.id] = std::move(e);
      }
      break;
    case Call::Delete:
    case Call::DeleteBatch:
      for (const auto& id : call.ids) model.erase(id);
      break;
    case Call::UpdateMeta:
      // The metadata is replaced whole, not merged, and the vector stays. An absent id changes
      // nothing.
      if (auto it = model.find(call.ids.front()); it != model.end()) it->second.metadata = call.metadata;
      break;
    case Call::Merge:
      // Ids already live are skipped.
      for (const auto& it : call.items)
        if (!model.contains(it.id)) model[it.id] = Entry{it.vector.data, it.metadata};
      break;
    case Call::Flush:
      // A flush does change the model, because its records are written as part of the call.
      for (const auto& it : call.items) model[it.id] = Entry{it.vector.data, it.metadata};
      break;
    case Call::Compact:
    case Call::Reopen:
      break;
  }
}

// A sibling path, so both databases share a parent directory: "t0/db" gives "t0/db-multi".
std::string multi_path(const std::string& path) { return path + "-multi"; }

namespace {
// A log bound low enough that the workload's writes checkpoint by
// themselves every few calls, so kills land inside automatic checkpoints.
constexpr std::uint64_t LOG_BOUND_ENTRIES = 12;
constexpr std::uint64_t LOG_BOUND_BYTES = 16 << 10;
// The bound is set on the store object, so it is applied again whenever Reopen creates new ones.
void bound_logs(Stores& stores) {
  if (stores.main) stores.main->set_log_bound_for_testing(LOG_BOUND_ENTRIES, LOG_BOUND_BYTES);
  if (stores.multi) stores.multi->set_log_bound_for_testing(LOG_BOUND_ENTRIES, LOG_BOUND_BYTES);
}
}  // namespace

// Stops at the first error. A store opened by then is a local and closes as the function returns.
StoreResult<Stores> open_stores(const std::string& path, bool text, bool sq8) {
  Stores stores;
  store::VectorStoreOptions options;
  options.dimensions = DIMS;
  options.quantization = sq8;
  auto main = store::VectorStore::open_with_options(path, options);
  if (!main.ok()) return Err(std::move(main).error());
  if (text) KELVARA_TRY(main->enable_text_search());
  stores.main.emplace(std::move(main).value());
  vector::muvera::MultiVectorConfig config;
  config.repetitions = 2;
  config.partition_bits = 2;
  config.d_proj = TOKEN_DIMS;
  store::VectorStoreOptions multi;
  multi.multi_vector = store::MultiVectorOptions{TOKEN_DIMS, config};
  auto opened = store::VectorStore::open_with_options(multi_path(path), multi);
  if (!opened.ok()) return Err(std::move(opened).error());
  stores.multi.emplace(std::move(opened).value());
  bound_logs(stores);
  return stores;
}

std::string run(const Call& call, Stores& stores, const std::string& path) {
  auto message = [](const auto& r) { return r.ok() ? std::string() : r.error().message(); };
  // Refers to the optional, not to the store inside, so it stays valid when Reopen replaces the
  // store. For other kinds the main store must be open.
  auto& s = stores.main;
  // Every call enters the stores as a program's threads do: writes through
  // the group commit (the graph brought up to date by the indexer thread),
  // flush, compaction and merging alone.
  // The main store's flush runs as the binding runs it (maintenance
  // access), so that its checkpoint lets writes go on.
  const bool exclusive = call.kind == Call::Flush || call.kind == Call::Compact || call.kind == Call::Merge;
  // Declared outside the branches so that the access lasts through the switch below and ends when
  // the function returns.
  std::optional<store::VectorStore::WriteAccess> write, multi_write;
  std::optional<store::VectorStore::ExclusiveAccess> alone, multi_alone;
  std::optional<store::VectorStore::MaintenanceAccess> maintenance;
  // Reopen takes no access, since it destroys the stores an access would belong to.
  if (call.kind != Call::Reopen) {
    if (call.kind == Call::Flush) {
      if (auto a = s->maintenance_access(); a.ok()) maintenance.emplace(std::move(a).value());
      if (stores.multi)
        if (auto a = stores.multi->exclusive_access(); a.ok()) multi_alone.emplace(std::move(a).value());
    } else if (exclusive) {
      if (auto a = s->exclusive_access(); a.ok()) alone.emplace(std::move(a).value());
      if (stores.multi)
        if (auto a = stores.multi->exclusive_access(); a.ok()) multi_alone.emplace(std::move(a).value());
    } else if (call.kind == Call::MultiItems) {
      if (stores.multi)
        if (auto a = stores.multi->write_access(); a.ok()) multi_write.emplace(std::move(a).value());
    } else if (auto a = s->write_access(); a.ok()) {
      write.emplace(std::move(a).value());
    }
  }
  switch (call.kind) {
    case Call::Set: {
      const auto& it = call.items.front();
      return message(s->set(it.id, it.vector, it.metadata));
    }
    case Call::Batch: return message(s->set_batch(call.items));
    case Call::TextItems: {
      // The call is const, so the texts are dropped from a copy.
      std::vector<store::StoreItem> items = call.items;
      if (!s->has_text_search())
        for (auto& item : items) item.text.reset();
      return message(s->set_batch(std::move(items)));
    }
    case Call::MultiItems:
      if (!stores.multi) return "no multi-vector database";
      return message(stores.multi->store_multi_batch(call.documents));
    case Call::Delete:
    case Call::DeleteBatch: return message(s->delete_batch(call.ids));
    case Call::UpdateMeta: return message(s->update_metadata(call.ids.front(), call.metadata));
    case Call::Flush: {
      // The call's records are written (one batch) by another thread while
      // the main store's checkpoint writes its files, after its cut; after
      // the flush when it holds the store throughout (a whole-file
      // checkpoint) or has nothing to write.
      bool written = call.items.empty();
      std::string write_error;
      const auto write_items = [&] {
        auto access = s->write_access();
        if (!access.ok()) {
          // written stays false here, so the items are tried again after the flush, and that
          // attempt overwrites this error.
          write_error = access.error().message();
          return;
        }
        write_error = message(s->set_batch(call.items));
        // Set even when the batch fails: it is not repeated, and its message is reported through
        // write_error.
        written = true;
      };
      store::test_hooks(*s).during_checkpoint_files([&] {
        // Keeps the batch from being written twice should the hook run more than once.
        if (written) return;
        std::thread writer(write_items);
        // The hook waits for the writer, so the batch has finished before the checkpoint goes on,
        // and written and write_error are not touched by two threads at once.
        writer.join();
      });
      std::string e = message(s->flush());
      // The hook refers to locals of this block, so it must be gone before they are.
      store::test_hooks(*s).during_checkpoint_files(nullptr);
      // Given up before write_items asks for write access on this same thread.
      maintenance.reset();
      if (e.empty() && !written) write_items();
      // An error from the flush itself wins over one from the write, and the multi-vector store is
      // flushed only when both succeeded.
      if (e.empty()) e = write_error;
      return e.empty() && stores.multi ? message(stores.multi->flush()) : e;
    }
    case Call::Compact: {
      std::string e = message(s->compact());
      return e.empty() && stores.multi ? message(stores.multi->compact()) : e;
    }
    case Call::Merge: {
      store::VectorStoreOptions options;
      options.dimensions = DIMS;
      // Built without a path, as a temporary source that lasts only for this call.
      auto other = options.build();
      if (!other.ok()) return other.error().message();
      if (auto r = other->set_batch(call.items); !r.ok()) return r.error().message();
      return message(s->merge_from(*other));
    }
    case Call::Reopen: {
      // Read before the resets below, which would make it false.
      const bool with_multi = stores.multi.has_value();
      write.reset();
      alone.reset();
      maintenance.reset();
      stores.main.reset();
      stores.multi.reset();
      // Opened by path alone, without the options open_stores passes. On failure stores.main stays
      // empty, so the caller must not run further calls on it.
      auto opened = store::VectorStore::open(path);
      if (!opened.ok()) return opened.error().message();
      stores.main.emplace(std::move(opened).value());
      if (with_multi) {
        auto multi = store::VectorStore::open(multi_path(path));
        if (!multi.ok()) return multi.error().message();
        stores.multi.emplace(std::move(multi).value());
      }
      bound_logs(stores);
      return {};
    }
  }
  return "unknown call";
}

std::vector<store::MetadataFilter> probe_filters() {
  using F = store::MetadataFilter;
  // The thresholds fit n, which runs from 0 to 99: gte 50 takes about half the records and gt 90
  // about one in eleven. Negated forms are included beside the plain ones.
  return {F::eq("color", "red"),
          F::in("color", {Json("green"), Json("blue")}),
          F::gte("n", 50.0),
          F::and_({F::lt("n", 30.0), F::eq("color", "black")}),
          F::or_({F::contains("tags", "red"), F::gt("n", 90.0)}),
          F::not_(F::eq("color", "red")),
          F::ne("color", "blue")};
}

}  // namespace kelvara::crash
