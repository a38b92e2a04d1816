// The one place where the binding names the store it drives, and the error
// for store operations this build does not offer yet.
#pragma once

#include <string>

#include "binding.h"
#include "vector/store/vector_store.h"

namespace kelvara::python {

using vector::store::VectorStore;
using vector::store::VectorStoreOptions;

[[noreturn]] inline void store_unavailable(const char* method) {
  raise(PyExc_NotImplementedError,
        std::string(method) + " is not available in this build: its store operation is not built yet");
}

}  // namespace kelvara::python
