// Filter dictionaries: the grammar of the `filter` argument of count(),
// delete_by_filter() and the searches, parsed into a MetadataFilter before
// the store is touched.
#pragma once

#include "binding.h"
#include "store/filter.h"

namespace kelvara::python {

// Parses a filter dict (a dict or subclass). Raises ValueError for a
// malformed filter ("Unknown filter operator: {}", "$and must be an array of
// filters", ...), TypeError for non-str keys and operands of the wrong type,
// RecursionError for nesting beyond the interpreter's recursion limit.
store::MetadataFilter parse_filter(PyObject* dict);

}  // namespace kelvara::python
