#include "mox_api/src/lib/py_mox_api/HwException"

#include <cerrno>
#include <stdexcept>

#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api::python {

HwException::HwException(const HwError& error)
    : std::system_error(EIO, std::generic_category(), qv::format("HW error: {} - {}", error.text, error.details)),
      record_(error) {}

void throw_hw_error(const HwError& error) {
  switch (error.kind) {
    case 0:
      throw TileFaultException(error);
    case 1:
      throw DramUeException(error);
    case 2:
      throw ScratchpadUeException(error);
    case 3:
      throw NumericalException(error);
    case 4:
      throw D2dUeException(error);
    default:
      throw HwException(error);
  }
}

void throw_hw_error_or(const std::string& message) {
  if (!initialized()) throw std::runtime_error(message);
  // The queries' own failures ("No hardware errors found") are not shown:
  // they only mean that the caller's message is raised.
  for (bool clear : {true, false}) {
    qv::Result<HwError> error = get_hw_error(clear);
    if (error.is_ok()) throw_hw_error(*error);
  }
  throw std::runtime_error(message);
}

}  // namespace kivo::mox_api::python
