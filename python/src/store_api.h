// The one place where the binding names the store it drives.
#pragma once

#include "binding.h"
#include "vector/store/vector_store.h"

namespace kelvara::python {

using vector::store::VectorStore;
using vector::store::VectorStoreOptions;

}  // namespace kelvara::python
