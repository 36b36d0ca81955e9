#include "mox_api/src/lib/py_mox_api/SliceParsing"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "mox_api/src/lib/py_mox_api/PythonTypeName"
#include "qvbase/strings/FormatAdapters"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// An integer of the key, as Python wrote it (it may not fit 64 bits).
using KeyItem = std::variant<py::int_, py::slice>;

// An int, or anything with __index__ (bools and numpy integers among them);
// a float is never an integer.
std::optional<py::int_> as_integer(const py::handle& value) {
  if (!PyIndex_Check(value.ptr())) return std::nullopt;
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(index);
}

// `value` as an item of the key; `what` and `kinds` name it and what it may
// be in the refusal.
KeyItem key_item(const py::handle& value, const std::string& what, const char* kinds) {
  if (std::optional<py::int_> integer = as_integer(value)) return std::move(*integer);
  if (PySlice_Check(value.ptr())) return py::reinterpret_borrow<py::slice>(value);
  throw py::type_error(qv::format("{} must be {}, but is {}", what, kinds, python_type_name(value)));
}

// A tuple element that is neither fails the whole key.
std::vector<KeyItem> key_items(const py::object& key) {
  if (!py::isinstance<py::tuple>(key)) return {key_item(key, "LVUTensor index", "an int, a slice or a tuple of them")};
  const py::tuple elements = py::reinterpret_borrow<py::tuple>(key);
  std::vector<KeyItem> items;
  items.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    items.push_back(key_item(elements[i], qv::format("LVUTensor index element {}", i), "an int or a slice"));
  }
  return items;
}

// The integer as Python prints it.
std::string int_text(const py::int_& integer) { return py::repr(integer).cast<std::string>(); }

// The value when it fits 64 bits.
std::optional<int64_t> signed_value(const py::int_& integer) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return int64_t{value};
}

Slice index_slice(const py::int_& integer, uint64_t size) {
  const std::optional<int64_t> index = signed_value(integer);
  const int64_t position = !index ? -1 : *index < 0 ? *index + static_cast<int64_t>(size) : *index;
  if (position < 0 || static_cast<uint64_t>(position) >= size) {
    throw py::index_error(qv::format("index out of range: index = {}, size = {}", int_text(integer), size));
  }
  return {static_cast<uint64_t>(position), static_cast<uint64_t>(position) + 1, 1, size, true};
}

// One bound of a slice: its default when None, else an integer.
std::optional<py::int_> slice_bound(const py::slice& range, const char* name) {
  const py::object bound = range.attr(name);
  if (bound.is_none()) return std::nullopt;
  if (std::optional<py::int_> integer = as_integer(bound)) return integer;
  throw py::type_error(
      qv::format("LVUTensor slice {} must be an int or None, but is {}", name, python_type_name(bound)));
}

[[noreturn]] void invalid_slice(const std::string& start, const std::string& stop, const std::string& step,
                                uint64_t size) {
  throw py::index_error(qv::format("invalid slice: start = {}, stop = {}, step = {}, size = {}", start, stop, step,
                                   size));
}

// Each bound is read and converted in turn, start, stop, step; a negative
// stop keeps its two's-complement bits and so always fails `stop <= size`.
// A bound beyond 64 bits fails the same checks, and prints as Python wrote it.
// start == stop is an empty range, as torch takes it (`t[2:2]`, `t[:]` over
// an extent of 0): an empty view that reads and writes nothing. So is a start
// past the stop with both within the extent (`t[2:1]`), as in torch; a bound
// past the extent is still refused, not clamped.
Slice range_slice(const py::slice& range, uint64_t size) {
  const std::optional<py::int_> start_bound = slice_bound(range, "start");
  const std::optional<py::int_> stop_bound = slice_bound(range, "stop");
  const std::optional<py::int_> step_bound = slice_bound(range, "step");
  const std::optional<int64_t> start = start_bound ? signed_value(*start_bound) : int64_t{0};
  const std::optional<int64_t> stop_signed = stop_bound ? signed_value(*stop_bound) : static_cast<int64_t>(size);
  const std::optional<int64_t> step = step_bound ? signed_value(*step_bound) : int64_t{1};
  if (!start || !stop_signed || !step) {
    auto text = [](const std::optional<py::int_>& bound, const std::string& otherwise) {
      return bound ? int_text(*bound) : otherwise;
    };
    invalid_slice(text(start_bound, "0"), text(stop_bound, std::to_string(size)), text(step_bound, "1"), size);
  }
  const uint64_t stop = stop_bound ? static_cast<uint64_t>(*stop_signed) : size;
  if (*start < 0 || static_cast<uint64_t>(*start) > size || *step < 1 || stop > size) {
    invalid_slice(std::to_string(*start), std::to_string(stop), std::to_string(*step), size);
  }
  const uint64_t first = static_cast<uint64_t>(*start);
  return {first, std::max(first, stop), static_cast<uint64_t>(*step), size, false};
}

}  // namespace

std::vector<Slice> to_slices(const py::object& key, qv::span<const uint64_t> shape) {
  const std::vector<KeyItem> items = key_items(key);
  if (items.size() > shape.size()) {
    throw py::index_error(qv::format("too many indices for tensor: tensor is {}-dimensional, but {} were indexed",
                                     shape.size(), items.size()));
  }
  std::vector<Slice> slices;
  slices.reserve(shape.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (const py::int_* index = std::get_if<py::int_>(&items[i])) {
      slices.push_back(index_slice(*index, shape[i]));
    } else {
      slices.push_back(range_slice(std::get<py::slice>(items[i]), shape[i]));
    }
  }
  for (size_t i = items.size(); i < shape.size(); ++i) slices.push_back({0, shape[i], 1, shape[i], false});
  return slices;
}

}  // namespace kivo::mox_api::python
