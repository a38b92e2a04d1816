/*
 * Converts the Python lists given to a write into typed records, raising at the first entry that
 * does not fit. For item lists, each dict is fetched by position, its id is read first so that
 * later messages can name the item, its keys are checked, and then its fields are converted.
 * Keyword lists take another path, where metadata is expanded to one entry per record and zipped
 * with ids and vectors. Results are built in local vectors, so an exception discards the partial
 * list.
 */
#include "parsing.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "args.h"

namespace kelvara::python {

namespace {

// The value under `key` as a new reference, or empty when absent.
PyRef item_get(PyObject* dict, const char* key) {
  // Key literals in Python source are usually interned as well, so the lookup can often match by
  // identity without comparing text.
  PyRef k = PyRef::check(PyUnicode_InternFromString(key));
  PyObject* v = PyDict_GetItemWithError(dict, k.get());  // borrowed
  // Null without a Python error set means absent; with one, the lookup itself failed and the error
  // is passed on.
  if (v == nullptr) throw_if_error();
  return PyRef::borrow(v);
}

std::string at_index(const char* before, std::size_t index, const char* after) {
  return std::string(before) + std::to_string(index) + after;
}

// Item i of a list as a new reference, re-reading the length: converting
// an earlier item may have run user code that changed the list.
PyRef list_item(PyObject* list, Py_ssize_t i) {
  // The empty reference doubles as the end marker for the loops that call this.
  if (i >= PyList_GET_SIZE(list)) return PyRef();
  return PyRef::borrow(PyList_GET_ITEM(list, i));
}

std::string parse_id(PyObject* item, std::size_t index) {
  PyRef id = item_get(item, "id");
  if (!id) raise_invalid(at_index("Item at index ", index, " missing 'id' field"));
  // Absence was handled above, so an 'id' of None arrives here and is reported as type 'NoneType'.
  if (!PyUnicode_Check(id.get())) {
    raise(PyExc_TypeError, at_index("Item at index ", index, " has an 'id' of type '") + type_name(id.get()) +
                               "'; ids are str");
  }
  return to_string(id.get(), at_index("argument 'id_or_items': Item at index ", index, " 'id'"));
}

// An item's metadata: absent or None is the empty object, as for set(id,
// vector) without metadata.
Json item_metadata(PyObject* item, const std::string& id) {
  PyRef metadata = item_get(item, "metadata");
  // None counts as absent for metadata only; the other fields of an item treat it as a value of
  // the wrong type.
  if (!metadata || metadata.get() == Py_None) return Json::object();
  return pyobject_to_json(metadata.get(), "Item '" + id + "': metadata");
}

// A str field of an item, or TypeError "Item '{id}': '{key}' must be a
// str, not '{type}'".
std::string item_string(PyObject* value, const std::string& id, const char* key) {
  if (!PyUnicode_Check(value)) {
    raise(PyExc_TypeError, "Item '" + id + "': '" + key + "' must be a str, not '" + type_name(value) + "'");
  }
  return to_string(value, "argument 'id_or_items': Item '" + id + "': '" + key + "'");
}

// Item i of an item list as a new reference (empty past the end);
// TypeError when it is not a dict.
PyRef dict_item(PyObject* list, Py_ssize_t i) {
  PyRef item = list_item(list, i);
  // The later PyDict_ calls rely on this check. An empty reference is passed through untested, as
  // it marks the end of the list.
  if (item && !PyDict_Check(item.get())) {
    raise(PyExc_TypeError, at_index("Item at index ", static_cast<std::size_t>(i), " must be a dict, not '") +
                               type_name(item.get()) + "'");
  }
  return item;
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
      // The text belongs to the str object, so the view needs no copy and holds as long as the key
      // does. A null return means the key cannot be encoded as UTF-8, for instance because of a
      // lone surrogate.
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) throw PyError{};
      const std::string_view name(text, static_cast<std::size_t>(size));
      if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
    }
    // Reached by an unknown str and by any key that is no str, such as 5; the repr is made only
    // for the key being refused.
    PyRef shown = PyRef::check(PyObject_Repr(key));
    raise_invalid("Item '" + id + "': unknown key " + to_string(shown.get()) + " (allowed: " +
                                allowed_text + ")");
  }
}

}  // namespace

std::vector<ParsedItem> parse_batch_items_with_text(PyObject* list) {
  return convert_named("id_or_items", [&] {
    std::vector<ParsedItem> out;
    // The loop has no bound of its own, because converting an item may run user code that resizes
    // the list; it ends when dict_item finds nothing at position i.
    for (Py_ssize_t i = 0;; ++i) {
      PyRef item = dict_item(list, i);
      if (!item) break;
      std::size_t index = static_cast<std::size_t>(i);
      ParsedItem parsed;
      parsed.id = parse_id(item.get(), index);
      // Refers into `parsed`, so the record may be moved away only after the last message that
      // uses the id.
      const std::string& id = parsed.id;
      check_item_keys(item.get(), id, {"id", "vector", "document", "metadata", "text"},
                      "id, vector, document, metadata, text");

      PyRef document = item_get(item.get(), "document");
      // Converted before the check for both fields, so a document that is no str raises TypeError
      // even when a vector is present too.
      if (document) parsed.document = item_string(document.get(), id, "document");
      PyRef vector = item_get(item.get(), "vector");
      if (vector && document) {
        raise_invalid("Item '" + id + "': cannot have both 'vector' and 'document' - use one or the other");
      }
      if (vector) {
        parsed.vector = to_f32_sequence(vector.get());
      } else if (!document) {
        raise_invalid("Item '" + id + "' must have either 'vector' or 'document' field");
      }

      parsed.metadata = item_metadata(item.get(), id);

      PyRef text = item_get(item.get(), "text");
      if (text) {
        parsed.text = item_string(text.get(), id, "text");
        // Text is kept in its own field and also copied into the metadata: text "hi" with metadata
        // {"n": 1} stores {"n": 1, "text": "hi"}. An existing "text" entry is refused instead of
        // overwritten. Metadata that is not an object has no keys to set, so it is left as it is.
        if (parsed.metadata.is_object()) {
          if (parsed.metadata.contains("text")) {
            raise_invalid("Item '" + id +
                          "': cannot have both 'text' field and 'metadata.text' - use one or the other");
          }
          parsed.metadata["text"] = *parsed.text;
        }
      }
      out.push_back(std::move(parsed));
    }
    return out;
  });
}

std::vector<ParsedMultiVecItem> parse_multi_vec_items(PyObject* list) {
  return convert_named("id_or_items", [&] {
    std::vector<ParsedMultiVecItem> out;
    for (Py_ssize_t i = 0;; ++i) {
      PyRef item = dict_item(list, i);
      if (!item) break;
      ParsedMultiVecItem parsed;
      parsed.id = parse_id(item.get(), static_cast<std::size_t>(i));
      // The single-vector fields are not allowed here: an item with "vector" is refused as having
      // an unknown key before the missing 'vectors' is noticed.
      check_item_keys(item.get(), parsed.id, {"id", "vectors", "metadata"},
                      "id, vectors, metadata in a multi-vector database");
      PyRef vectors = item_get(item.get(), "vectors");
      if (!vectors) {
        raise_invalid("Item '" + parsed.id + "' missing 'vectors' field (multi-vector store)");
      }
      // The same reader serves multi-vector queries in search().
      parsed.vectors = extract_multi_vector_query(vectors.get(), nullptr);
      if (parsed.vectors.empty()) {
        raise_invalid("Item '" + parsed.id + "': 'vectors' must not be empty");
      }
      parsed.metadata = item_metadata(item.get(), parsed.id);
      out.push_back(std::move(parsed));
    }
    return out;
  });
}

std::vector<Json> metadata_of(PyObject* metadatas, std::size_t n) {
  // Starting from n empty objects settles the gaps: for n = 3 and [{"a": 1}, None] the result is
  // {"a": 1}, {} and {}. Entries beyond n are not read.
  std::vector<Json> out(n, Json::object());
  if (metadatas == nullptr) return out;
  return convert_named("metadatas", [&] {
    for (std::size_t i = 0; i < n; ++i) {
      PyRef m = list_item(metadatas, static_cast<Py_ssize_t>(i));
      if (m && m.get() != Py_None) out[i] = pyobject_to_json(m.get(), "metadatas[" + std::to_string(i) + "]");
    }
    return out;
  });
}

std::vector<BatchItem> zip_batch(const std::vector<std::string>& ids,
                                 std::vector<std::vector<float>>&& vectors, PyObject* metadatas) {
  // Done before any vector is moved, so metadata that fails to convert raises while the caller's
  // vectors are still intact.
  std::vector<Json> metadata = metadata_of(metadatas, ids.size());
  std::vector<BatchItem> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The ids are copied, while vectors and metadata are moved, which leaves the caller's vectors
    // emptied. The index into `vectors` is unchecked and relies on both lists having the same
    // length.
    out.push_back(BatchItem{ids[i], std::move(vectors[i]), std::move(metadata[i])});
  }
  return out;
}

}  // namespace kelvara::python
