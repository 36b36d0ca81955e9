#include "mox_api/src/lib/py_mox_api/SliceParsing"

#include <pybind11/stl.h>

#include <string>
#include <variant>

#include "qvbase/strings/FormatAdapters"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// pybind11 tries the alternatives in order, first without implicit
// conversions: an int (or anything with __index__, bools included) before a
// slice object; a float is never an integer.
using KeyItem = std::variant<long, py::slice>;

// pybind11's cast, its failure naming the type of `value` whatever the
// binding library's own text says.
template <typename T>
T cast_naming_type(const py::handle& value) {
  try {
    return py::cast<T>(value);
  } catch (const py::cast_error&) {
    const std::string type = py::str(py::type::handle_of(value));
    throw py::cast_error("Unable to cast Python instance of type " + type +
                         " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for "
                         "details)");
  }
}

// A tuple element that does not convert fails the whole key.
std::vector<KeyItem> key_items(const py::object& key) {
  if (py::isinstance<py::tuple>(key)) return cast_naming_type<std::vector<KeyItem>>(key);
  return {cast_naming_type<KeyItem>(key)};
}

Slice index_slice(long index, uint64_t size) {
  const long position = index < 0 ? index + static_cast<long>(size) : index;
  if (position < 0 || static_cast<uint64_t>(position) >= size) {
    throw py::index_error(qv::format("index out of range: index = {}, size = {}", int64_t{index}, size));
  }
  return {static_cast<uint64_t>(position), static_cast<uint64_t>(position) + 1, 1, size, true};
}

// Each bound is read and converted in turn, start, stop, step; a negative
// stop keeps its two's-complement bits and so always fails `stop <= size`.
Slice range_slice(const py::slice& range, uint64_t size) {
  const py::object start_attr = range.attr("start");
  const int64_t start = start_attr.is_none() ? 0 : cast_naming_type<long>(start_attr);
  const py::object stop_attr = range.attr("stop");
  const uint64_t stop = stop_attr.is_none() ? size : static_cast<uint64_t>(cast_naming_type<long>(stop_attr));
  const py::object step_attr = range.attr("step");
  const int64_t step = step_attr.is_none() ? 1 : cast_naming_type<long>(step_attr);
  if (start < 0 || static_cast<uint64_t>(start) >= stop || step < 1 || stop > size) {
    throw py::index_error(
        qv::format("invalid slice: start = {}, stop = {}, step = {}, size = {}", start, stop, step, size));
  }
  return {static_cast<uint64_t>(start), stop, static_cast<uint64_t>(step), size, false};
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
    if (const long* index = std::get_if<long>(&items[i])) {
      slices.push_back(index_slice(*index, shape[i]));
    } else {
      slices.push_back(range_slice(std::get<py::slice>(items[i]), shape[i]));
    }
  }
  for (size_t i = items.size(); i < shape.size(); ++i) slices.push_back({0, shape[i], 1, shape[i], false});
  return slices;
}

}  // namespace kivo::mox_api::python
