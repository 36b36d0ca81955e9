// Callers' DBN files, opened with the refusals the caller is told, and the
// exception that names a caller's argument as the fault.
#include "mox_api/src/lib/internal/CallerDbn"

#include <cstring>

#include "kivo/mox_api/ArgumentError"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/sys/Files"

namespace kivo::mox_api {

ArgumentRefusal::~ArgumentRefusal() = default;

namespace dbn_file_internal {

std::unique_ptr<dbn_api::KivoDbnApi> open_callers_dbn(const std::string& path) {
  const qv::RegularFile opened = qv::open_regular_file(path.c_str());
  if (opened.not_regular) log_internal::throw_error(qv::format("Cannot open DBN file {}: not a regular file", path));
  if (!opened.fd) {
    log_internal::throw_error(qv::format("Cannot open DBN file {}: {}", path, std::strerror(opened.error)));
  }
  qv::Result<std::unique_ptr<dbn_api::KivoDbnApi>> dbn = dbn_api::KivoDbnApi::open_checked(path);
  // The file opened, so what the reader refuses is its contents.
  if (!dbn.is_ok()) {
    throw ArgumentRefusal(log_internal::error_text(qv::format(
        "Cannot open DBN file {}: the file is not a DBN (its contents do not read as one: {})", path,
        dbn.error()->messages().front())));
  }
  // A program is registered under its architecture's name, which the reader
  // has only for a target it knows; for another one it ends the process.
  if (!(*dbn)->has_known_target()) {
    log_internal::throw_error(
        qv::format("Cannot open DBN file {}: The DBN's target device ({}) is not one this runtime knows!", path,
                   (*dbn)->get_target_name()));
  }
  return std::move(*dbn);
}

}  // namespace dbn_file_internal
}  // namespace kivo::mox_api
