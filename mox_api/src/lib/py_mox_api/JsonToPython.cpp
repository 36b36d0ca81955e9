/*
 * Converts a parsed JSON value into new Python objects by walking it depth first: arrays and
 * objects call back into the same conversion for each element. The caller must hold the
 * interpreter lock throughout.
 */
#include "mox_api/src/lib/py_mox_api/JsonToPython"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// Leaves the interpreter's recursion count as it found it, also on a throw.
class RecursionScope {
 public:
  RecursionScope() {
    // On failure Python has already set RecursionError and not counted the call; throwing here
    // skips the destructor, so nothing is left twice.
    if (Py_EnterRecursiveCall(" while converting JSON") != 0) throw py::error_already_set();
  }
  ~RecursionScope() { Py_LeaveRecursiveCall(); }
  RecursionScope(const RecursionScope&) = delete;
  RecursionScope& operator=(const RecursionScope&) = delete;
};

py::list array_to_python(const nlohmann::json& value) {
  py::list list;
  for (const nlohmann::json& element : value) list.append(json_to_python(element));
  return list;
}

py::dict object_to_python(const nlohmann::json& value) {
  py::dict dict;
  for (const auto& [key, element] : value.items()) dict[py::str(key)] = json_to_python(element);
  return dict;
}

}  // namespace

py::object json_to_python(const nlohmann::json& value) {
  // Held once per nesting level, so a deeply nested value ends in RecursionError instead of
  // exhausting the native stack.
  RecursionScope scope;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return py::none();
    case nlohmann::json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return py::int_(value.get<nlohmann::json::number_integer_t>());
    // Kept apart from signed integers so that values above the int64 range, such as
    // 18446744073709551615, don't turn negative.
    case nlohmann::json::value_t::number_unsigned:
      return py::int_(value.get<nlohmann::json::number_unsigned_t>());
    case nlohmann::json::value_t::number_float:
      return py::float_(value.get<nlohmann::json::number_float_t>());
    case nlohmann::json::value_t::string:
      return py::str(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return array_to_python(value);
    case nlohmann::json::value_t::object:
      return object_to_python(value);
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  throw std::runtime_error(std::string("JSON value of type ") + value.type_name() + " has no Python form");
}

}  // namespace kivo::mox_api::python
