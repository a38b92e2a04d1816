#include "parsing.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "args.h"

namespace kelvara::python {

namespace {

// The value under `key` as a new reference, or empty when absent.
PyRef item_get(PyObject* dict, const char* key) {
  PyRef k = PyRef::check(PyUnicode_InternFromString(key));
  PyObject* v = PyDict_GetItemWithError(dict, k.get());  // borrowed
  if (v == nullptr) throw_if_error();
  return PyRef::borrow(v);
}

std::string at_index(const char* before, std::size_t index, const char* after) {
  return std::string(before) + std::to_string(index) + after;
}

// Item i of a list as a new reference, re-reading the length: converting
// an earlier item may have run user code that changed the list.
PyRef list_item(PyObject* list, Py_ssize_t i) {
  if (i >= PyList_GET_SIZE(list)) return PyRef();
  return PyRef::borrow(PyList_GET_ITEM(list, i));
}

std::string parse_id(PyObject* item, std::size_t index) {
  PyRef id = item_get(item, "id");
  if (!id) raise_invalid(at_index("Item at index ", index, " missing 'id' field"));
  return to_string(id.get());
}

// A key outside `allowed` is refused: a misspelt key ("meta") would
// otherwise drop what it carries without a word.
void check_item_keys(PyObject* item, const std::string& id, std::initializer_list<std::string_view> allowed,
                     const char* allowed_text) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;    // borrowed from the dict
  PyObject* value = nullptr;  // borrowed from the dict
  while (PyDict_Next(item, &pos, &key, &value)) {
    if (PyUnicode_Check(key)) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) throw PyError{};
      const std::string_view name(text, static_cast<std::size_t>(size));
      if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
    }
    PyRef shown = PyRef::check(PyObject_Repr(key));
    raise_invalid("Item '" + id + "': unknown key " + to_string(shown.get()) + " (allowed: " +
                                allowed_text + ")");
  }
}

}  // namespace

std::vector<ParsedItem> parse_batch_items_with_text(PyObject* list) {
  std::vector<ParsedItem> out;
  for (Py_ssize_t i = 0;; ++i) {
    PyRef item = list_item(list, i);
    if (!item) break;
    std::size_t index = static_cast<std::size_t>(i);
    if (!PyDict_Check(item.get())) {
      raise_invalid(at_index("Item at index ", index, " must be a dict"));
    }
    ParsedItem parsed;
    parsed.id = parse_id(item.get(), index);
    const std::string& id = parsed.id;
    check_item_keys(item.get(), id, {"id", "vector", "document", "metadata", "text"},
                    "id, vector, document, metadata, text");

    PyRef document = item_get(item.get(), "document");
    if (document) {
      if (!PyUnicode_Check(document.get())) {
        raise_invalid("Item '" + id + "': 'document' must be a string");
      }
    }
    PyRef vector = item_get(item.get(), "vector");
    if (vector && document) {
      raise_invalid(
            "Item '" + id + "': cannot have both 'vector' and 'document' - use one or the other");
    }
    if (vector) {
      parsed.vector = to_f32_sequence(vector.get());
    } else if (!document) {
      raise_invalid("Item '" + id + "' must have either 'vector' or 'document' field");
    } else {
      parsed.document = to_string(document.get());
    }

    PyRef metadata = item_get(item.get(), "metadata");
    parsed.metadata = metadata ? pyobject_to_json(metadata.get(), "Item '" + parsed.id + "': metadata") : Json::object();

    PyRef text = item_get(item.get(), "text");
    if (text) {
      if (!PyUnicode_Check(text.get())) {
        raise_invalid("Item '" + id + "': 'text' must be a string");
      }
      parsed.text = to_string(text.get());
      if (parsed.metadata.is_object()) {
        if (parsed.metadata.contains("text")) {
          raise_invalid("Item '" + id +
                                      "': cannot have both 'text' field and 'metadata.text' - use "
                                      "one or the other");
        }
        parsed.metadata["text"] = *parsed.text;
      }
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

std::vector<ParsedMultiVecItem> parse_multi_vec_items(PyObject* list) {
  std::vector<ParsedMultiVecItem> out;
  for (Py_ssize_t i = 0;; ++i) {
    PyRef item = list_item(list, i);
    if (!item) break;
    std::size_t index = static_cast<std::size_t>(i);
    if (!PyDict_Check(item.get())) {
      raise_invalid(at_index("Item at index ", index, " must be a dict"));
    }
    ParsedMultiVecItem parsed;
    parsed.id = parse_id(item.get(), index);
    check_item_keys(item.get(), parsed.id, {"id", "vectors", "metadata"},
                    "id, vectors, metadata in a multi-vector database");
    PyRef vectors = item_get(item.get(), "vectors");
    if (!vectors) {
      raise_invalid("Item '" + parsed.id + "' missing 'vectors' field (multi-vector store)");
    }
    parsed.vectors = extract_multi_vector_query(vectors.get());
    if (parsed.vectors.empty()) {
      raise_invalid("Item '" + parsed.id + "': 'vectors' must not be empty");
    }
    PyRef metadata = item_get(item.get(), "metadata");
    parsed.metadata = metadata ? pyobject_to_json(metadata.get(), "Item '" + parsed.id + "': metadata") : Json::object();
    out.push_back(std::move(parsed));
  }
  return out;
}

std::vector<Json> metadata_of(PyObject* metadatas, std::size_t n) {
  std::vector<Json> out(n, Json::object());
  if (metadatas == nullptr) return out;
  for (std::size_t i = 0; i < n; ++i) {
    PyRef m = list_item(metadatas, static_cast<Py_ssize_t>(i));
    if (m) out[i] = pyobject_to_json(m.get(), "metadatas[" + std::to_string(i) + "]");
  }
  return out;
}

std::vector<BatchItem> zip_batch(const std::vector<std::string>& ids,
                                 std::vector<std::vector<float>>&& vectors, PyObject* metadatas) {
  std::vector<Json> metadata = metadata_of(metadatas, ids.size());
  std::vector<BatchItem> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out.push_back(BatchItem{ids[i], std::move(vectors[i]), std::move(metadata[i])});
  }
  return out;
}

}  // namespace kelvara::python
