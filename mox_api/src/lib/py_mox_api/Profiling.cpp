// The session profiler from Python: the switches, named events and the
// ProfileContext context manager.
#include <pybind11/stl.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "kivo/mox_api/SessionProfiling"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/PathArguments"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// A profile file that could not be written raises the OSError that Python's
// own open() would (FileNotFoundError, PermissionError, ...), naming the file.
void save_profile(const std::string& path) {
  try {
    profiler_ns::save_profile(path);
  } catch (const std::filesystem::filesystem_error& unsaved) {
    errno = unsaved.code().value();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, unsaved.path1().c_str());
    throw py::error_already_set();
  }
}

// Refused when made, not when the profile would be saved on exit.
ProfileContext profile_context(const std::optional<PathArgument>& file_path) {
  if (!file_path) return ProfileContext{};
  return ProfileContext{path_argument(*file_path, "file_path")};
}

}  // namespace

void define_profile_switches(py::module_& m) {
  m.def("start_profile", &profiler_ns::start_profile);
  m.def("end_profile", &profiler_ns::end_profile);
  m.def("save_profile", [](const PathArgument& path) { save_profile(path_argument(path, "path")); });
}

void define_profile_context(ProfileContextClass& cls, py::module_& m) {
  cls.def(py::init(&profile_context),
          py::arg("file_path") = py::none());
  cls.def("__enter__", [](ProfileContext&) { profiler_ns::start_profile(); });
  // Ends the profile even when the body raised, and returns False so that
  // the body's exception goes on.
  cls.def("__exit__", [](ProfileContext& context, py::object, py::object, py::object) {
    profiler_ns::end_profile();
    if (context.file_path) save_profile(*context.file_path);
    return false;
  });
  m.def(
      "profile_context", &profile_context,
      py::arg("file_path") = py::none());
  // The metadata must be a dict; the event carries only its name.
  m.def(
      "start_event", [](const std::string& name, const py::dict&) { profiler_ns::start_event(name); },
      py::arg("eventname"), py::arg("metadata") = py::dict());
  m.def(
      "end_event", [](const std::string& name, const py::dict&) { profiler_ns::end_event(name); },
      py::arg("eventname"), py::arg("metadata") = py::dict());
}

}  // namespace kivo::mox_api::python
