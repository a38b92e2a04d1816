// Filter dictionaries: the grammar of the `filter` argument of count(),
// delete_by_filter() and the searches, parsed into a MetadataFilter before
// the store is touched.
#pragma once

#include "binding.h"
#include "store/filter.h"

namespace kelvara::python {

// Parses a filter dict (a dict or subclass; the callers refuse any other
// type with TypeError). Whatever is wrong inside it is a bad filter,
// InvalidArgumentError: a malformed filter ("Unknown filter operator: {}",
// "$and must be an array of filters", ...), a key that is no str, an
// operand of the wrong type ("Filter operator $in on field 'g' needs a
// list, got int"), a value pyobject_to_json refuses, and $and, $or and
// $not nested deeper than MAX_NESTING (a filter holding itself included).
store::MetadataFilter parse_filter(PyObject* dict);

}  // namespace kelvara::python
