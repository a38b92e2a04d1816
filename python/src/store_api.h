// The one place where the binding names the store it drives.
#pragma once

#include "binding.h"
#include "store/vector_store.h"

namespace kelvara::python {

using store::VectorStore;
using store::VectorStoreOptions;

}  // namespace kelvara::python
