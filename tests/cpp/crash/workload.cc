#include "crash/workload.h"

#include <random>
#include <set>

namespace kelvara::crash {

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
  }
  return "?";
}

namespace {

constexpr std::uint32_t ID_POOL = 400;
const char* const COLORS[] = {"red", "green", "blue", "black"};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed), seed_(seed) {}

  std::vector<Call> run(std::size_t count) {
    std::vector<Call> calls;
    calls.reserve(count);
    while (calls.size() < count) {
      Call c = next();
      apply_call(c, model_);
      calls.push_back(std::move(c));
    }
    return calls;
  }

 private:
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  // Every vector the workload writes is distinct, so each record has one
  // nearest neighbour: itself.
  std::vector<float> fresh_vector() {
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
    if (pick(3) == 0) m["tags"] = Json::array({COLORS[pick(4)], "x"});
    m["note"] = std::string("record ").append(std::to_string(pick(100000)));
    return m;
  }

  std::string any_id() { return std::string("k").append(std::to_string(pick(ID_POOL))); }

  std::string live_id() {
    if (model_.empty()) return any_id();
    auto it = model_.begin();
    std::advance(it, pick(static_cast<std::uint32_t>(model_.size())));
    return it->first;
  }

  // Distinct ids, about half of them live when the model has records.
  std::vector<std::string> distinct_ids(std::size_t n, bool prefer_live) {
    std::set<std::string> seen;
    std::vector<std::string> out;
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

  Call next() {
    Call c;
    const std::uint32_t roll = pick(100);
    if (roll < 30) {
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
      c.kind = Call::DeleteBatch;
      c.ids = distinct_ids(2 + pick(30), true);
    } else if (roll < 78 && !model_.empty()) {
      c.kind = Call::UpdateMeta;
      c.ids = {live_id()};
      c.metadata = fresh_metadata();
    } else if (roll < 86) {
      c.kind = Call::Flush;
    } else if (roll < 90) {
      c.kind = Call::Compact;
    } else if (roll < 95) {
      c.kind = Call::Merge;
      c.items = items_for(distinct_ids(3 + pick(25), true));
    } else {
      c.kind = Call::Reopen;
    }
    return c;
  }

  std::mt19937_64 rng_;
  std::uint64_t seed_;
  std::uint64_t vectors_ = 0;
  Model model_;
};

}  // namespace

std::vector<Call> generate(std::uint64_t seed, std::size_t count) { return Generator(seed).run(count); }

void apply_call(const Call& call, Model& model) {
  switch (call.kind) {
    case Call::Set:
    case Call::Batch:
      for (const auto& it : call.items) model[it.id] = Entry{it.vector.data, it.metadata};
      break;
    case Call::Delete:
    case Call::DeleteBatch:
      for (const auto& id : call.ids) model.erase(id);
      break;
    case Call::UpdateMeta:
      if (auto it = model.find(call.ids.front()); it != model.end()) it->second.metadata = call.metadata;
      break;
    case Call::Merge:
      // Ids already live are skipped.
      for (const auto& it : call.items)
        if (!model.contains(it.id)) model[it.id] = Entry{it.vector.data, it.metadata};
      break;
    case Call::Flush:
    case Call::Compact:
    case Call::Reopen:
      break;
  }
}

std::string run(const Call& call, std::optional<store::VectorStore>& s, const std::string& path) {
  auto message = [](const auto& r) { return r.ok() ? std::string() : r.error().message(); };
  switch (call.kind) {
    case Call::Set: {
      const auto& it = call.items.front();
      return message(s->set(it.id, it.vector, it.metadata));
    }
    case Call::Batch: return message(s->set_batch(call.items));
    case Call::Delete:
    case Call::DeleteBatch: return message(s->delete_batch(call.ids));
    case Call::UpdateMeta: return message(s->update_metadata(call.ids.front(), call.metadata));
    case Call::Flush: return message(s->flush());
    case Call::Compact: return message(s->compact());
    case Call::Merge: {
      store::VectorStoreOptions options;
      options.dimensions = DIMS;
      auto other = options.build();
      if (!other.ok()) return other.error().message();
      if (auto r = other->set_batch(call.items); !r.ok()) return r.error().message();
      return message(s->merge_from(*other));
    }
    case Call::Reopen: {
      s.reset();
      auto opened = store::VectorStore::open(path);
      if (!opened.ok()) return opened.error().message();
      s.emplace(std::move(opened).value());
      return {};
    }
  }
  return "unknown call";
}

std::vector<store::MetadataFilter> probe_filters() {
  using F = store::MetadataFilter;
  return {F::eq("color", "red"),
          F::in("color", {Json("green"), Json("blue")}),
          F::gte("n", 50.0),
          F::and_({F::lt("n", 30.0), F::eq("color", "black")}),
          F::or_({F::contains("tags", "red"), F::gt("n", 90.0)}),
          F::not_(F::eq("color", "red")),
          F::ne("color", "blue")};
}

}  // namespace kelvara::crash
