// The store's small value types: the vector value, the store's search hit,
// the options of the general query entry and the two input forms (queries
// and stored data).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/layers.h"
#include "store/filter.h"

namespace kelvara::store {

// A vector of 32-bit floats: the argument and result of the store's writes,
// reads and single-vector search.
struct Vector {
  std::vector<float> data;

  Vector() = default;
  explicit Vector(std::vector<float> values) : data(std::move(values)) {}
  std::size_t dim() const { return data.size(); }
  std::span<const float> view() const { return data; }
};

// One hit of a store search. `distance` is the metric's reported distance
// (Euclidean for L2), or the MaxSim score of a reranked multi-vector search,
// where larger is better. `metadata` is never absent: the empty object when
// the record has none (multi-vector searches give null instead).
struct SearchResult {
  std::string id;
  float distance = 0.0f;
  Json metadata = Json::object();

  SearchResult() = default;
  SearchResult(std::string id_, float distance_, Json metadata_)
      : id(std::move(id_)), distance(distance_), metadata(std::move(metadata_)) {}
};

// A search's results in a compact form, for callers that turn them into
// objects of their own (the binding): the ids packed back to back in one
// buffer, and no copy for metadata that is absent or the empty object, so a
// result costs no allocation of its own. Result i is (id(i), distances[i],
// metadata[i]); reusable through clear().
struct SearchHits {
  std::string ids;                     // the results' ids, back to back
  std::vector<std::size_t> id_ends;  // id i is ids[id_ends[i - 1] (0 for i = 0) .. id_ends[i]); size = size()
  std::vector<float> distances;        // size = size()
  // A copy of each result's metadata; none for the empty object (which
  // stands for a record without metadata). size = size()
  std::vector<std::optional<Json>> metadata;

  std::size_t size() const { return distances.size(); }
  std::string_view id(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : id_ends[i - 1];
    return std::string_view(ids).substr(begin, id_ends[i] - begin);
  }
  void reserve(std::size_t n) {
    id_ends.reserve(n);
    distances.reserve(n);
    metadata.reserve(n);
  }
  // Appends a result; `metadata_of` is the record's, or null for none.
  void add(std::string_view id, float distance, const Json* metadata_of) {
    ids.append(id);
    id_ends.push_back(ids.size());
    distances.push_back(distance);
    if (metadata_of == nullptr || (metadata_of->is_object() && metadata_of->empty())) {
      metadata.emplace_back();
    } else {
      metadata.emplace_back(*metadata_of);
    }
  }
  void clear() {
    ids.clear();
    id_ends.clear();
    distances.clear();
    metadata.clear();
  }
};

// MaxSim rerank of a multi-vector search: Off (tag 0), On (tag 1, factor 32)
// or Factor(n) (tag 2).
class Rerank {
 public:
  enum class Tag : std::uint8_t { Off = 0, On = 1, Factor = 2 };
  static constexpr std::size_t DEFAULT_FACTOR = 32;

  static constexpr Rerank off() { return Rerank(Tag::Off, 0); }
  static constexpr Rerank on() { return Rerank(Tag::On, DEFAULT_FACTOR); }
  static constexpr Rerank factor(std::size_t n) { return Rerank(Tag::Factor, n); }
  constexpr Rerank() = default;

  constexpr Tag tag() const { return tag_; }
  // The candidate factor; nothing when Off.
  constexpr std::optional<std::size_t> candidate_factor() const {
    if (tag_ == Tag::Off) return std::nullopt;
    return n_;
  }
  friend constexpr bool operator==(Rerank a, Rerank b) { return a.tag_ == b.tag_ && a.n_ == b.n_; }

 private:
  constexpr Rerank(Tag t, std::size_t n) : tag_(t), n_(n) {}
  Tag tag_ = Tag::Off;
  std::size_t n_ = 0;
};

// Options of the store's general query entry. Each builder sets one field
// and returns the options.
struct SearchOptions {
  std::optional<std::size_t> ef;
  std::optional<MetadataFilter> filter;
  std::optional<float> max_distance;
  Rerank rerank;

  SearchOptions with_ef(std::size_t n) && {
    ef = n;
    return std::move(*this);
  }
  SearchOptions with_filter(MetadataFilter f) && {
    filter = std::move(f);
    return std::move(*this);
  }
  SearchOptions with_max_distance(float d) && {
    max_distance = d;
    return std::move(*this);
  }
  SearchOptions with_rerank(Rerank r) && {
    rerank = r;
    return std::move(*this);
  }
};

// One search of the store (VectorStore::search): the query and how to run
// it. `query` is the vector of a single-vector store; `tokens` the token
// vectors of a multi-vector store's query. `filter` is borrowed (null:
// unfiltered). k and ef above the number of nodes the store holds are cut to
// it: no allocation is ever sized by the caller's number.
struct SearchRequest {
  std::span<const float> query;
  // A multi-vector store's token-set query; when it is not set, `query` is
  // searched as one vector, on a multi-vector store too (a text query's
  // embedding).
  std::optional<std::span<const std::vector<float>>> tokens;
  std::size_t k = 10;
  const MetadataFilter* filter = nullptr;
  std::optional<std::size_t> ef;
  std::optional<float> max_distance;
  // Multi-vector stores only: MaxSim reranking of the candidates.
  Rerank rerank = Rerank::on();

  SearchRequest() = default;
  SearchRequest(std::span<const float> q, std::size_t n) : query(q), k(n) {}

  SearchRequest with_query(std::span<const float> q) && {
    query = q;
    return std::move(*this);
  }
  SearchRequest with_filter(const MetadataFilter* f) && {
    filter = f;
    return std::move(*this);
  }
  SearchRequest with_ef(std::optional<std::size_t> n) && {
    ef = n;
    return std::move(*this);
  }
  SearchRequest with_max_distance(std::optional<float> d) && {
    max_distance = d;
    return std::move(*this);
  }
};

// A query as the general query entry sees it: views of the caller's floats,
// one vector (Single) or one per token (Multi), never copied.
struct QueryData {
  using Single = std::span<const float>;
  using Multi = std::vector<std::span<const float>>;
  std::variant<Single, Multi> value;

  bool is_single() const { return value.index() == 0; }
};

// Any query value: to_query_data(q) gives its QueryData view. Found by
// argument-dependent lookup, resolved at compile time.
template <typename Q>
concept QueryInput = requires(const Q& q) {
  { to_query_data(q) } -> std::same_as<QueryData>;
};

// A list of token vectors queries as Multi, one view per token in order.
inline QueryData to_query_data(const std::vector<std::vector<float>>& tokens) {
  QueryData::Multi views;
  views.reserve(tokens.size());
  for (const auto& t : tokens) views.emplace_back(t);
  return QueryData{std::move(views)};
}
inline QueryData to_query_data(const Vector& v) { return QueryData{QueryData::Single(v.data)}; }

// Owned data handed to the general store entry: Single (tag 0) or Multi
// (tag 1, one vector per token).
struct VectorData {
  using Single = std::vector<float>;
  using Multi = std::vector<std::vector<float>>;
  std::variant<Single, Multi> value;
};

}  // namespace kelvara::store
