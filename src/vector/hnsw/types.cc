/*
 * Checks the graph parameters and turns them into their compact byte form and back. The encoder
 * and decoder share one fixed field order with no tags, so a change to either must be mirrored in
 * the other.
 */
#include "vector/hnsw/types.h"

#include "vector/hnsw/node_storage.h"

namespace kelvara::vector::hnsw {

std::optional<std::string_view> HNSWParams::validate() const {
  if (m == 0) return "M must be greater than 0";
  // The level-0 list (2*m ids) must fit the record's u16 count.
  if (m > MAX_M) return M_TOO_LARGE;
  if (ef_construction < m) return "ef_construction must be >= M";
  // Negated because every comparison with NaN is false, so a plain ml <= 0 test would let NaN
  // through.
  if (!(ml > 0.0f)) return "ml must be greater than 0";
  if (max_level == 0) return "max_level must be greater than 0";
  return std::nullopt;
}

void HNSWParams::encode(coding::Encoder& out) const {
  out.put_varint(m);
  out.put_varint(ef_construction);
  out.put_f32(ml);
  out.put_varint(seed);
  out.put_u8(max_level);
}

std::vector<std::uint8_t> HNSWParams::to_bytes() const {
  coding::Encoder out;
  encode(out);
  return out.take();
}

// Only the byte form is checked here: m = 0 decodes successfully, and validate() is what rejects
// it.
coding::DecodeResult<HNSWParams> HNSWParams::decode(coding::Decoder& in) {
  HNSWParams p;
  auto m = in.varint<std::uint64_t>();
  if (!m.ok()) return Err(std::move(m).error());
  auto ef = in.varint<std::uint64_t>();
  if (!ef.ok()) return Err(std::move(ef).error());
  auto ml = in.f32();
  if (!ml.ok()) return Err(std::move(ml).error());
  auto seed = in.varint<std::uint64_t>();
  if (!seed.ok()) return Err(std::move(seed).error());
  auto max_level = in.u8();
  if (!max_level.ok()) return Err(std::move(max_level).error());
  p.m = m.value();
  p.ef_construction = ef.value();
  p.ml = ml.value();
  p.seed = seed.value();
  p.max_level = max_level.value();
  return p;
}

}  // namespace kelvara::vector::hnsw
