#include "filters.h"

#include <cmath>
#include <string>
#include <vector>

#include "args.h"
#include "conversions.h"

namespace kelvara::python {

using store::MetadataFilter;

namespace {

class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while parsing a filter") != 0) throw PyError{};
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The value under `key` (a new reference), or empty when the dict lacks it.
PyRef lookup(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; suppresses lookup errors
  return PyRef::borrow(v);
}

std::vector<MetadataFilter> parse_list(PyObject* list, const char* list_error,
                                       const char* element_error) {
  if (!PyList_Check(list)) raise_invalid(list_error);
  std::vector<MetadataFilter> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef element = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (!PyDict_Check(element.get())) raise_invalid(element_error);
    out.push_back(parse_filter(element.get()));
  }
  return out;
}

// A value list taken from a snapshot, so user code run while converting an
// element cannot change what is walked.
std::vector<PyRef> snapshot_items(PyObject* dict) {
  std::vector<PyRef> out;
  PyRef items = PyRef::check(PyDict_Items(dict));
  Py_ssize_t n = PyList_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyRef::borrow(PyList_GET_ITEM(items.get(), i)));
  return out;
}

// TypeError "Filter operator {op} on field '{field}' needs {kind}, got {type}".
[[noreturn]] void wrong_operand(const std::string& op, const std::string& field, const char* kind,
                                PyObject* operand) {
  raise(PyExc_TypeError, "Filter operator " + op + " on field '" + field + "' needs " + kind + ", got " +
                             type_name(operand));
}

void add_operator(std::vector<MetadataFilter>& conditions, const std::string& field,
                  PyObject* op_key, PyObject* operand) {
  if (!PyUnicode_Check(op_key)) {
    raise(PyExc_TypeError, "filter operator must be str, not '" + type_name(op_key) + "'");
  }
  std::string op = to_string(op_key);
  const std::string what = "Filter value for '" + field + "'";
  if (op == "$eq") {
    conditions.push_back(MetadataFilter::eq(field, pyobject_to_json(operand, what)));
  } else if (op == "$ne") {
    conditions.push_back(MetadataFilter::ne(field, pyobject_to_json(operand, what)));
  } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    double bound = 0.0;
    try {
      bound = to_f64(operand);
    } catch (const PyError&) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
      PyErr_Clear();
      wrong_operand(op, field, "a number", operand);
    }
    // NaN compares false with everything: the condition would silently
    // match nothing. An infinity is a usable bound.
    if (std::isnan(bound)) raise_invalid(what + " is NaN, which no value can be compared with");
    if (op == "$gt") conditions.push_back(MetadataFilter::gt(field, bound));
    if (op == "$gte") conditions.push_back(MetadataFilter::gte(field, bound));
    if (op == "$lt") conditions.push_back(MetadataFilter::lt(field, bound));
    if (op == "$lte") conditions.push_back(MetadataFilter::lte(field, bound));
  } else if (op == "$in") {
    if (!PyList_Check(operand)) wrong_operand(op, field, "a list", operand);
    std::vector<store::Json> values;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operand); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(operand, i));
      values.push_back(pyobject_to_json(item.get(), what));
    }
    conditions.push_back(MetadataFilter::in(field, std::move(values)));
  } else if (op == "$contains") {
    if (!PyUnicode_Check(operand)) wrong_operand(op, field, "a str", operand);
    conditions.push_back(MetadataFilter::contains(field, to_string(operand)));
  } else {
    raise_invalid("Unknown filter operator: " + op);
  }
}

}  // namespace

MetadataFilter parse_filter(PyObject* dict) {
  RecursionGuard guard;
  // A key with a dollar sign at this level is an operator: a misspelt one
  // would otherwise be taken as a field name and match nothing.
  for (const PyRef& item : snapshot_items(dict)) {
    PyObject* key = PyTuple_GET_ITEM(item.get(), 0);  // borrowed from the held tuple
    if (!PyUnicode_Check(key)) continue;
    const std::string name = to_string(key);
    if (name.starts_with("$") && name != "$and" && name != "$or" && name != "$not") {
      raise_invalid("Unknown filter operator: " + name);
    }
  }
  if (PyRef v = lookup(dict, "$and")) {
    return MetadataFilter::and_(
        parse_list(v.get(), "$and must be an array of filters", "Each $and element must be a dict"));
  }
  if (PyRef v = lookup(dict, "$or")) {
    return MetadataFilter::or_(
        parse_list(v.get(), "$or must be an array of filters", "Each $or element must be a dict"));
  }
  if (PyRef v = lookup(dict, "$not")) {
    if (!PyDict_Check(v.get())) raise_invalid("$not must be a filter dict");
    return MetadataFilter::not_(parse_filter(v.get()));
  }

  std::vector<MetadataFilter> conditions;
  for (const PyRef& item : snapshot_items(dict)) {
    PyObject* key = PyTuple_GET_ITEM(item.get(), 0);    // borrowed from the held tuple
    PyObject* value = PyTuple_GET_ITEM(item.get(), 1);  // borrowed from the held tuple
    if (!PyUnicode_Check(key)) {
      raise(PyExc_TypeError, "filter field must be str, not '" + type_name(key) + "'");
    }
    std::string field = to_string(key);
    if (PyDict_Check(value)) {
      for (const PyRef& op : snapshot_items(value)) {
        add_operator(conditions, field, PyTuple_GET_ITEM(op.get(), 0), PyTuple_GET_ITEM(op.get(), 1));
      }
    } else {
      conditions.push_back(MetadataFilter::eq(field, pyobject_to_json(value, "Filter value for '" + field + "'")));
    }
  }
  if (conditions.size() == 1) return std::move(conditions.front());
  return MetadataFilter::and_(std::move(conditions));
}

}  // namespace kelvara::python
