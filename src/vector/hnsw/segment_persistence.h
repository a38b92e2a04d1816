// A graph segment as bytes: the segment file layout (node_storage_format.h)
// with the record slots in the slot words. A file never holds a vector
// twice: a full-precision graph that borrows its vectors from the record
// table writes records without them, and an SQ8 graph writes its links and
// trained parameters, its codes (with their norms and sums) derived again
// from the record table's rows when the file is read. Where the files live, their
// names, temporary files, renames, syncs and the directory's manifest are the
// storage module's (storage/segment_directory.h); this code turns a segment
// into the bytes of one file and back.
//
// Everything read is untrusted: lengths and counts are checked against the
// bytes remaining before anything is allocated, every id against the node
// count; a failure is an HNSWError (Storage, Io or Serialization), never a
// crash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "io/file.h"
#include "types/result.h"
#include "types/vector_rows.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/index.h"
#include "vector/hnsw/segment.h"

namespace kelvara::vector::hnsw {

// The file layer's failure as a graph error: OS failures are Io and keep
// their errno (and the system's text); bytes that end early or break their
// format are Storage (damage) with their message.
HNSWError from_io(const io::IoError& e);
// A file-layer result as a graph result.
template <class T>
Result<T, HNSWError> lift(io::IoResult<T> r) {
  if (!r.ok()) return Err(from_io(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// A graph as a segment file holds it: slot words as written, and the id.
struct SegmentGraph {
  HNSWIndex index;
  std::uint64_t id = 0;
  // XXH3-64 of the whole file, when asked for.
  std::optional<std::uint64_t> checksum;
};

// Writes the segment file of `index` into `file` (truncated first) through
// an 8192-byte buffer and gives the XXH3-64 of the bytes written; the caller
// syncs and closes. With `slots` (one per node) each record's slot word is
// written as slots[node] instead of the stored one: how a mutable segment,
// whose slot words are node ids, is saved as it is.
Result<std::uint64_t, HNSWError> write_segment_graph(io::File& file, const HNSWIndex& index, std::uint64_t id,
                                                     std::span<const std::uint32_t> slots = {});
// The settings of the graph a segment file must belong to. The reader
// compares the file's header with them before it allocates anything for the
// records, so a damaged header value never sizes an allocation.
struct SegmentExpectation {
  std::string subject;  // names the file in failures, e.g. "Segment 3"
  std::uint64_t dimensions = 0;
  Metric metric = Metric::L2;
  std::size_t m = 0;
  // The record table (row s is record slot s), which an SQ8 graph's codes
  // are derived from; without it an SQ8 segment file is refused.
  const VectorRows* rows = nullptr;
};

// Reads and checks a segment file (version 1 or 2) from `file`; with `hash`
// the rest of the file is read too and the whole file's checksum given. With
// `expected`, a header that differs from it is a Storage error.
Result<SegmentGraph, HNSWError> read_segment_graph(io::File file, bool hash,
                                                   const SegmentExpectation* expected = nullptr);

// The whole file as written: header, padding, records, auxiliary blob.
std::vector<std::uint8_t> encode_segment_file(const FrozenSegment& segment);
// The same checks over bytes in memory (`rows`: as SegmentExpectation's).
Result<FrozenSegment, HNSWError> parse_segment_file(std::span<const std::uint8_t> bytes,
                                                   const VectorRows* rows = nullptr);

}  // namespace kelvara::vector::hnsw
