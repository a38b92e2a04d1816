/*
 * Builds indexes and hands out per-node reads: creation checks the parameters, then lets the
 * storage accept or refuse the dimensions, and only then assembles an empty graph, so a refused
 * request never yields an index.
 */
#include "vector/hnsw/index.h"

#include <string>

namespace kelvara::vector::hnsw {

Result<void, HNSWError> HNSWIndex::validate_l2_required(const HNSWParams& params, Metric distance_fn,
                                                        std::string_view mode_name) {
  if (auto text = params.validate()) return Err(HNSWError::invalid_params(*text));
  if (distance_fn != Metric::L2)
    return Err(HNSWError::invalid_params(std::string(mode_name) + " only supports L2 distance function"));
  return {};
}

Result<HNSWIndex, HNSWError> HNSWIndex::create(std::uint64_t dimensions, const HNSWParams& params,
                                               Metric distance_fn, bool use_quantization) {
  if (use_quantization) {
    // Runs params.validate() itself, which is why the plain check sits only in the else branch;
    // bad parameters are reported before a wrong metric.
    KELVARA_TRY(validate_l2_required(params, distance_fn, "SQ8 quantization"));
  } else if (auto text = params.validate()) {
    return Err(HNSWError::invalid_params(*text));
  }
  // Dimension limits of the record layout (and of SQ8) are refused here,
  // before any vector arrives.
  auto storage = NodeStorage::create(static_cast<std::size_t>(dimensions), static_cast<std::size_t>(params.m),
                                     params.max_level, use_quantization);
  // A storage refusal reaches the caller as invalid_params too, carrying the storage's own
  // message.
  if (!storage.ok()) return Err(HNSWError::invalid_params(storage.error()));
  // No entry point, since no node is linked yet; the seed becomes the generator's starting state,
  // so equal seeds start the same level sequence.
  return build(std::move(storage).value(), std::nullopt, params, distance_fn, params.seed);
}

// Checks nothing: the parts must already agree with each other. The constructor it calls also
// turns norm keeping on for cosine and off otherwise.
HNSWIndex HNSWIndex::build(NodeStorage storage, std::optional<NodeId> entry_point, const HNSWParams& params,
                           Metric distance_fn, std::uint64_t rng_state) {
  return HNSWIndex(std::move(storage), entry_point, params, distance_fn, rng_state);
}

std::optional<std::span<const float>> HNSWIndex::get_vector(NodeId node) const {
  // With len 5, node 5 gives none; an SQ8 storage gives none for every node, and
  // get_vector_dequantized serves those.
  if (storage_.is_sq8() || node >= storage_.len()) return std::nullopt;
  return storage_.vector(node);
}

std::vector<NodeId> HNSWIndex::get_neighbors_level0(NodeId node) const {
  const auto list = storage_.neighbors(node);
  // Copies the ids, so the caller's list stays unchanged by later inserts.
  return {list.begin(), list.end()};
}

// Neither node nor level is checked here, unlike in get_vector; the caller passes an existing node
// and level.
std::vector<NodeId> HNSWIndex::get_neighbors(NodeId node, std::uint8_t level) const {
  const auto list = storage_.neighbors_at_level(node, level);
  return {list.begin(), list.end()};
}

}  // namespace kelvara::vector::hnsw
