#include "filters.h"

#include <cmath>
#include <string>
#include <vector>

#include "args.h"
#include "conversions.h"

namespace kelvara::python {

using store::MetadataFilter;

namespace {

MetadataFilter parse_at(PyObject* dict, std::size_t depth);

// A value inside a filter: anything pyobject_to_json refuses is a bad
// filter (InvalidArgumentError), whatever its Python type.
store::Json filter_value(PyObject* obj, const std::string& what) {
  try {
    return pyobject_to_json(obj, what);
  } catch (const PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyRef type_ref = PyRef::steal(type);
    PyRef value_ref = PyRef::steal(value);
    PyRef tb_ref = PyRef::steal(tb);
    PyRef text = PyRef::check(PyObject_Str(value_ref.get()));
    raise_invalid(to_string(text.get()));
  }
}

// A key of a filter dict: a str, else a bad filter.
std::string filter_key(PyObject* key, const char* what) {
  if (!PyUnicode_Check(key)) raise_invalid(std::string(what) + " must be str, not '" + type_name(key) + "'");
  return to_string(key, what);
}

// The value under `key` (a new reference), or empty when the dict lacks it.
PyRef lookup(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; suppresses lookup errors
  return PyRef::borrow(v);
}

std::vector<MetadataFilter> parse_list(PyObject* list, const char* list_error,
                                       const char* element_error, std::size_t depth) {
  if (!PyList_Check(list)) raise_invalid(list_error);
  std::vector<MetadataFilter> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef element = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (!PyDict_Check(element.get())) raise_invalid(element_error);
    out.push_back(parse_at(element.get(), depth + 1));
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

// InvalidArgumentError "Filter operator {op} on field '{field}' needs
// {kind}, got {type}".
[[noreturn]] void wrong_operand(const std::string& op, const std::string& field, const char* kind,
                                PyObject* operand) {
  raise_invalid("Filter operator " + op + " on field '" + field + "' needs " + kind + ", got " +
                type_name(operand));
}

void add_operator(std::vector<MetadataFilter>& conditions, const std::string& field,
                  PyObject* op_key, PyObject* operand) {
  std::string op = filter_key(op_key, "filter operator");
  const std::string what = "Filter value for '" + field + "'";
  if (op == "$eq") {
    conditions.push_back(MetadataFilter::eq(field, filter_value(operand, what)));
  } else if (op == "$ne") {
    conditions.push_back(MetadataFilter::ne(field, filter_value(operand, what)));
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
      values.push_back(filter_value(item.get(), what));
    }
    conditions.push_back(MetadataFilter::in(field, std::move(values)));
  } else if (op == "$contains") {
    if (!PyUnicode_Check(operand)) wrong_operand(op, field, "a str", operand);
    conditions.push_back(MetadataFilter::contains(field, to_string(operand, what)));
  } else {
    raise_invalid("Unknown filter operator: " + op);
  }
}

MetadataFilter parse_at(PyObject* dict, std::size_t depth) {
  // A filter that holds itself never ends: it meets the same limit.
  if (depth >= MAX_NESTING) {
    raise_invalid("Filter nests $and, $or and $not deeper than " + std::to_string(MAX_NESTING) +
                  " levels (or holds itself)");
  }
  // A key with a dollar sign at this level is an operator: a misspelt one
  // would otherwise be taken as a field name and match nothing.
  for (const PyRef& item : snapshot_items(dict)) {
    PyObject* key = PyTuple_GET_ITEM(item.get(), 0);  // borrowed from the held tuple
    if (!PyUnicode_Check(key)) continue;
    const std::string name = filter_key(key, "filter field");
    if (name.starts_with("$") && name != "$and" && name != "$or" && name != "$not") {
      raise_invalid("Unknown filter operator: " + name);
    }
  }
  if (PyRef v = lookup(dict, "$and")) {
    return MetadataFilter::and_(
        parse_list(v.get(), "$and must be an array of filters", "Each $and element must be a dict", depth));
  }
  if (PyRef v = lookup(dict, "$or")) {
    return MetadataFilter::or_(
        parse_list(v.get(), "$or must be an array of filters", "Each $or element must be a dict", depth));
  }
  if (PyRef v = lookup(dict, "$not")) {
    if (!PyDict_Check(v.get())) raise_invalid("$not must be a filter dict");
    return MetadataFilter::not_(parse_at(v.get(), depth + 1));
  }

  std::vector<MetadataFilter> conditions;
  for (const PyRef& item : snapshot_items(dict)) {
    PyObject* key = PyTuple_GET_ITEM(item.get(), 0);    // borrowed from the held tuple
    PyObject* value = PyTuple_GET_ITEM(item.get(), 1);  // borrowed from the held tuple
    std::string field = filter_key(key, "filter field");
    if (PyDict_Check(value)) {
      for (const PyRef& op : snapshot_items(value)) {
        add_operator(conditions, field, PyTuple_GET_ITEM(op.get(), 0), PyTuple_GET_ITEM(op.get(), 1));
      }
    } else {
      conditions.push_back(MetadataFilter::eq(field, filter_value(value, "Filter value for '" + field + "'")));
    }
  }
  if (conditions.size() == 1) return std::move(conditions.front());
  return MetadataFilter::and_(std::move(conditions));
}

}  // namespace

MetadataFilter parse_filter(PyObject* dict) { return parse_at(dict, 0); }

}  // namespace kelvara::python
