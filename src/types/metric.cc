#include "types/metric.h"

#include <cmath>
#include <string>

#include "distance/distance.h"

namespace kelvara {

std::string_view Metric::name() const {
  switch (value_) {
    case Cosine: return "Cosine";
    case InnerProduct: return "InnerProduct";
    case L2: break;
  }
  return "L2";
}

std::optional<Metric> Metric::from_name(std::string_view name) {
  if (name == "L2") return L2;
  if (name == "Cosine") return Cosine;
  if (name == "InnerProduct") return InnerProduct;
  return std::nullopt;
}

Result<Metric, Error> Metric::parse(std::string_view name) {
  // ASCII lower-casing gives the same answer as full Unicode lower-casing
  // here: the only non-ASCII characters whose lower case is ASCII are the
  // Kelvin sign (to "k") and the dotted capital I (to "i" plus a combining
  // dot, never a bare "i"), and no accepted name contains a "k".
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "l2" || lower == "euclidean") return Metric(L2);
  if (lower == "cosine") return Metric(Cosine);
  if (lower == "ip" || lower == "dot") return Metric(InnerProduct);
  return Err(Error(ErrorKind::InvalidArgument, "Unknown metric: '" + std::string(name) + "'. Valid: l2, euclidean, cosine, dot, ip"));
}

std::string_view Metric::option_name() const {
  switch (value_) {
    case Cosine: return "cosine";
    case InnerProduct: return "ip";
    case L2: break;
  }
  return "l2";
}

float Metric::distance_for_comparison(std::span<const float> a, std::span<const float> b) const {
  switch (value_) {
    case Cosine: return distance::cosine_distance(a, b);
    case InnerProduct: return distance::NegDot::distance(a, b);
    case L2: break;
  }
  return distance::l2_distance_squared(a, b);
}

float Metric::distance_for_comparison_precomputed(std::span<const float> query,
                                                  std::span<const float> v,
                                                  float query_norm) const {
  if (value_ == Cosine) return distance::cosine_distance_precomputed(query, v, query_norm);
  return distance_for_comparison(query, v);
}

float Metric::comparison_to_actual(float d) const { return value_ == L2 ? std::sqrt(d) : d; }

}  // namespace kelvara
