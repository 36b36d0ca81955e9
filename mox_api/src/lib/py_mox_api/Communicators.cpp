// Communicators of the runtime's device peers: an opaque, picklable byte
// string per process, and the peer functions over them.
#include <pybind11/stl.h>

#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/mox_api/GlobalSession"
#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/PythonTypeName"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// The length comes from the view, not from a terminator, so zero bytes inside the string are kept,
// and empty bytes give an empty communicator. The content is not checked here.
Communicator communicator_of(const py::bytes& bytes) {
  const std::string_view view = bytes;
  const auto* first = reinterpret_cast<const std::byte*>(view.data());
  return Communicator{std::vector<std::byte>(first, first + view.size())};
}

py::bytes bytes_of(const Communicator& communicator) {
  return py::bytes(reinterpret_cast<const char*>(communicator.bytes.data()), communicator.bytes.size());
}

// Takes the one-element tuple that the pickling lambda below makes; a tuple of another size is
// refused before its element is read.
Communicator communicator_from_state(const py::tuple& state) {
  if (state.size() != 1) throw std::runtime_error("Invalid state!");
  // Converting to bytes raises TypeError for any other element.
  return communicator_of(py::bytes(py::object(state[0])));
}

}  // namespace

void define_communicators(CommunicatorClass& cls, py::module_& m) {
  cls.def(py::init(&communicator_of));
  cls.def_property_readonly("bytes", &bytes_of);
  cls.def(py::pickle([](const Communicator& c) { return py::make_tuple(bytes_of(c)); }, &communicator_from_state));
  m.def("create_local_communicator", [] { return Communicator{create_local_communicator()}; });
  // The call guard gives up the interpreter lock only after pybind11 has converted both arguments,
  // so the body works on a plain int and the C++ communicator.
  m.def(
      "add_peer", [](Int<int, "rank"> rank, const Communicator& c) { unwrap(add_peer(rank.value, c.bytes)); },
      py::call_guard<py::gil_scoped_release>());
  m.def("remove_peers", [](const py::args& args) {
    // Converted before anything else, so a non-integer removes no peer.
    std::vector<int> ranks;
    for (size_t i = 0; i < args.size(); ++i) {
      // Accepts whatever has __index__, numpy integers included; a float comes back null and is
      // refused, not rounded.
      const py::object index = python_index(args[i]);
      if (!index) {
        throw py::type_error(qv::format("remove_peers() argument {} must be an int, but is {}", i + 1,
                                        python_type_name(args[i])));
      }
      // On overflow the call returns -1 and raises nothing, so the flag must be tested too: 2**64
      // would otherwise pass as rank -1. A value such as 2**31 fits a long long, leaves the flag
      // at 0 and is caught by the INT_MAX test.
      int overflow = 0;
      const long long rank = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      if (overflow != 0 || rank < INT_MIN || rank > INT_MAX) {
        throw py::value_error(qv::format("remove_peers() argument {} must be a rank from {} to {}, but is {}", i + 1,
                                         INT_MIN, INT_MAX, py::str(args[i]).cast<std::string>()));
      }
      ranks.push_back(static_cast<int>(rank));
    }
    // Given up only here, since the loop above handles Python objects; from here on only the plain
    // ints are used.
    py::gil_scoped_release released;
    unwrap(remove_peers(ranks));
  });
}

}  // namespace kivo::mox_api::python
