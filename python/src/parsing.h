// Item parsing for set(): item dicts and keyword lists become typed records
// before anything touches the store. Every item is converted before the first
// write and the first bad item raises, so a rejected list writes nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "conversions.h"

namespace kelvara::python {

// One item of an item list in a single-vector database.
struct ParsedItem {
  std::string id;
  std::vector<float> vector;  // empty when the item gave a document instead
  Json metadata;              // the empty object when the item has none
  std::optional<std::string> text;
  std::optional<std::string> document;
};

// One item of an item list in a multi-vector database.
struct ParsedMultiVecItem {
  std::string id;
  std::vector<std::vector<float>> vectors;
  Json metadata;
};

// The input element of the store's batch write.
struct BatchItem {
  std::string id;
  std::vector<float> vector;
  Json metadata;
};

std::vector<ParsedItem> parse_batch_items_with_text(PyObject* list);
std::vector<ParsedMultiVecItem> parse_multi_vec_items(PyObject* list);

// The metadata of n records from the optional `metadatas` list (list of n
// entries, or null for the empty object each).
std::vector<Json> metadata_of(PyObject* metadatas, std::size_t n);

// Zips ids, one vector per id and the optional `metadatas` list (one entry
// per id). ids.size() == vectors.size().
std::vector<BatchItem> zip_batch(const std::vector<std::string>& ids,
                                 std::vector<std::vector<float>>&& vectors,
                                 PyObject* metadatas /* list or null */);

}  // namespace kelvara::python
