// The layers the store builds on, by the short names the store's code uses:
// the graph, the metadata index and the multi-vector encoder.
#pragma once

namespace kelvara::vector::hnsw {}
namespace kelvara::vector::metadata {}
namespace kelvara::vector::muvera {}

namespace kelvara::store {

namespace hnsw = vector::hnsw;
namespace metadata = vector::metadata;
namespace muvera = vector::muvera;

}  // namespace kelvara::store
