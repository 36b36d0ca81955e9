/*
 * Turns C++ exceptions leaving the module's functions into Python errors whose message survives
 * even when it is not valid UTF-8. The translator rethrows the exception to learn its type, and
 * whatever it throws again passes on to pybind11's next translator. Only argument refusals, and
 * texts that fail strict decoding, are set as Python errors here. All of this calls the Python C
 * API, so the interpreter lock must be held.
 */
#include "mox_api/src/lib/py_mox_api/ExceptionTranslation"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "kivo/mox_api/ArgumentError"
#include "mox_api/src/lib/py_mox_api/HwException"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

bool is_utf8(const char* text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict");
  if (decoded == nullptr) {
    // The failed decoding left a Python error pending, which must not outlive this test.
    PyErr_Clear();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

// Each undecodable byte becomes a lone surrogate, for example 0xFF becomes U+DCFF, so Python code
// can recover the original bytes. If even this decoding fails, the type is still raised, with an
// empty message.
void set_error(PyObject* type, const char* text) {
  PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "surrogateescape");
  if (message == nullptr) {
    PyErr_Clear();
    PyErr_SetString(type, "");
    return;
  }
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

// The Python type pybind11 gives `e`; null for the types this translation
// leaves to pybind11 whatever their text.
PyObject* python_type(const std::exception& e) {
  if (dynamic_cast<const py::value_error*>(&e) != nullptr) return PyExc_ValueError;
  if (dynamic_cast<const py::type_error*>(&e) != nullptr) return PyExc_TypeError;
  if (dynamic_cast<const py::index_error*>(&e) != nullptr) return PyExc_IndexError;
  if (dynamic_cast<const py::key_error*>(&e) != nullptr) return PyExc_KeyError;
  if (dynamic_cast<const py::attribute_error*>(&e) != nullptr) return PyExc_AttributeError;
  // Tested after the five types above, which also derive from builtin_exception and would
  // otherwise end here.
  if (dynamic_cast<const py::builtin_exception*>(&e) != nullptr) {
    // Stop-iteration, buffer and import errors, cast errors: pybind11's own.
    return dynamic_cast<const py::cast_error*>(&e) != nullptr ? PyExc_RuntimeError : nullptr;
  }
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
      dynamic_cast<const std::domain_error*>(&e) != nullptr || dynamic_cast<const std::length_error*>(&e) != nullptr ||
      dynamic_cast<const std::range_error*>(&e) != nullptr) {
    return PyExc_ValueError;
  }
  if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&e) != nullptr) return PyExc_OverflowError;
  // Left to pybind11, which raises MemoryError for it.
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return nullptr;
  return PyExc_RuntimeError;
}

void translate(std::exception_ptr thrown) {
  if (!thrown) return;
  try {
    std::rethrow_exception(thrown);
  } catch (const ArgumentRefusal& refusal) {
    set_error(PyExc_ValueError, refusal.what());
  } catch (const py::error_already_set&) {
    // Already carries a Python error. It derives from std::exception, so this handler must precede
    // the general one.
    throw;
  } catch (const HwException&) {
    throw;  // its registered Python type
  } catch (const std::exception& e) {
    // Null either because the text is valid UTF-8 or because python_type leaves the type to
    // pybind11; both go on unchanged.
    PyObject* type = is_utf8(e.what()) ? nullptr : python_type(e);
    if (type == nullptr) throw;
    set_error(type, e.what());
  }
}

}  // namespace

// A local translator sees only exceptions from this module's own functions and is tried before the
// global ones.
void register_exception_translation(py::module_&) { py::register_local_exception_translator(&translate); }

}  // namespace kivo::mox_api::python
