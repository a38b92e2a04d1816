// open(): the module's one function and the only way to get a database
// (collections aside). Converts its arguments into the store's options; the
// store decides whether the database lives in memory, in an existing data
// file or in a new one (VectorStore::open_database), and the result is
// wrapped in a new VectorDatabase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "binding.h"

namespace kelvara::python {

extern PyMethodDef OPEN_METHOD_DEF;

// The multi-vector settings open() accepts.
struct MultiVectorSettings {
  std::uint8_t repetitions = 8;
  std::uint8_t partition_bits = 4;
  std::optional<std::uint8_t> d_proj = 16;
  std::uint64_t seed = 42;
  std::optional<std::uint8_t> pool_factor;
};

// absent/None: off; a bool: itself; "sq8"/"scalar" in any case: on.
bool parse_quantization(PyObject* value);
// absent/None/False: single-vector; True: defaults; a dict: its keys.
std::optional<MultiVectorSettings> parse_multi_vector(PyObject* value);

}  // namespace kelvara::python
