// The session's merge of its registered DBNs into the combined and the
// stripped combined program.
#include <capnp/message.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "dbn/dbn_merging"
#include "kivo/mox_api/GlobalSession"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/session/SessionPrograms"
#include "mox_api/src/lib/session/internal/MappedDbn"
#include "mox_api/src/lib/session/internal/PrivateFile"
#include "platform/downgrade/downgrade_dbn.h"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api {
namespace {

// Room for the merger's error text. Both users zero the buffer first, so it reads as an empty
// string if a failed merge writes nothing into it.
constexpr size_t kMergeErrorBytes = 1024;

// A file of an earlier run would otherwise survive a failed merge or write
// and be taken for this run's.
void remove_stale(const std::string& path) {
  // A path with no file counts as removed, so a first run passes here.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  // Saved at once, because building the message below may itself change errno.
  const int error = errno;
  log_internal::throw_error("Mox API: Cannot remove the DBN file " + log_internal::double_quoted(path) +
                            " of an earlier run: " + std::strerror(error));
}

// Writes the message in `version` at `path`, which stands for `shown` (the
// name the caller knows); the downgrading writer's failure becomes the
// session's.
void write_session_dbn(capnp::MallocMessageBuilder& message, const std::string& path, const std::string& shown,
                       runtime::utils::Version version) {
  const downgrade::Version target{static_cast<uint32_t>(version.major), static_cast<uint32_t>(version.minor),
                                  static_cast<uint32_t>(version.patch)};
  bool downgraded = false;
  try {
    // The result only decides whether the warning below is logged; a failure is taken from an
    // exception, not from a false return.
    downgraded = downgrade::downgrade_dbn(message, path, target);
  } catch (const std::exception& e) {
    log_internal::throw_error("Mox API: Failed to write DBN file " + log_internal::double_quoted(shown) + ": " +
                              e.what());
  }
  if (downgraded) log_internal::warn("Mox API: Merged DBN file " + shown + " downgraded to version " + version.str());
}

// The message written under a private name beside `public_path`.
session_internal::PrivateFile write_private(capnp::MallocMessageBuilder& message, const std::string& public_path,
                                            runtime::utils::Version version) {
  // The returned handle carries the private name, and publishing is left to whoever receives it.
  // Errors and warnings still speak of `public_path`, the only name the caller has seen.
  session_internal::PrivateFile file = session_internal::PrivateFile::claim(public_path);
  write_session_dbn(message, file.path(), public_path, version);
  return file;
}

// The same, then published at `public_path`.
session_internal::PrivateFile write_and_publish(capnp::MallocMessageBuilder& message, const std::string& public_path,
                                                runtime::utils::Version version) {
  session_internal::PrivateFile file = write_private(message, public_path, version);
  // A failed write throws before this point, so an incomplete file is never published.
  file.publish();
  return file;
}

// Carries none of the registered schedule names or prefixes: those go into the first merge, whose
// result is the only input of the strip.
dbn_merge::dbn_merging_options stripping_options() {
  dbn_merge::dbn_merging_options options;
  options.strip = true;
  return options;
}

// Merges `combined` alone with stripping into `stripped`, from memory.
void strip(capnp::MallocMessageBuilder& combined, capnp::MallocMessageBuilder& stripped) {
  const dbn_merge::dbn_merging_options options = stripping_options();
  // The reader points into the memory of `combined`, which must stay alive and unchanged until the
  // merge returns.
  std::vector<dbn2_0_0::DbnMain::Reader> inputs{combined.getRoot<dbn2_0_0::DbnMain>().asReader()};
  auto root = stripped.initRoot<dbn2_0_0::DbnMain>();
  char error[kMergeErrorBytes] = {};
  if (!dbn_merge::merge_dbns(inputs, root, error, &options)) {
    log_internal::throw_error(std::string("Mox API: Failed strip DBNs ") + error);
  }
}

}  // namespace

void KivoRuntimeAccessor::merge_dbns(const std::vector<std::string>& paths, capnp::MallocMessageBuilder& builder,
                                     const dbn_merge::dbn_merging_options& options) const {
  // Declared before the readers: dropped after them.
  std::vector<std::unique_ptr<session_internal::MappedDbn>> mapped;
  std::vector<dbn2_0_0::DbnMain::Reader> inputs;
  mapped.reserve(paths.size());
  inputs.reserve(paths.size());
  for (const std::string& path : paths) {
    mapped.push_back(std::make_unique<session_internal::MappedDbn>(path));
    // Inputs keep the order of `paths`. For the registered list that position is also the id under
    // which add_dbn stored the schedule name and prefix: the second path is input 1 and its prefix
    // is "dbn_1_". Sorting or skipping paths here would break that match.
    inputs.push_back(mapped.back()->root());
  }
  auto root = builder.initRoot<dbn2_0_0::DbnMain>();
  char error[kMergeErrorBytes] = {};
  if (!dbn_merge::merge_dbns(inputs, root, error, &options)) {
    log_internal::throw_error("Mox API: Failed to combine DBNs at " + qv::format_compact(paths) + ":\n" + error);
  }
}

void KivoRuntimeAccessor::combine_and_strip_dbns(const std::string& combined_path, const std::string& stripped_path,
                                                 runtime::utils::Version dbn_version) const {
  (void)session_internal::write_session_programs(*this, combined_path, stripped_path, dbn_version);
}

// Runs the same two merges for one DBN but writes no file: the full program is dropped on return
// and only `stripped` reaches the caller.
void KivoRuntimeAccessor::combine_and_strip_alone(const std::string& path, capnp::MallocMessageBuilder& stripped) const {
  capnp::MallocMessageBuilder combined;
  // registrations() returns a copy made under the lock. That temporary lives until the end of this
  // statement, so the options stay valid throughout the merge without holding the lock.
  merge_dbns({path}, combined, registrations().merge_options);
  strip(combined, stripped);
}

namespace session_internal {

SessionPrograms write_session_programs(const KivoRuntimeAccessor& session, const std::string& combined_path,
                                       const std::string& stripped_path, runtime::utils::Version dbn_version) {
  // Both paths are cleared before any merging, so a failure in either stage cannot leave an
  // earlier run's program at the path it did not reach.
  remove_stale(combined_path);
  remove_stale(stripped_path);
  // One snapshot supplies both the paths and the options. Two separate calls could straddle a
  // registration and return lists of different lengths.
  const KivoRuntimeAccessor::Registrations registered = session.registrations();
  capnp::MallocMessageBuilder combined;
  session.merge_dbns(registered.dbn_paths, combined, registered.merge_options);
  // The combined program is published before stripping begins, so a failed strip throws after this
  // file has already been published.
  PrivateFile combined_file = write_and_publish(combined, combined_path, dbn_version);

  // The merged program is stripped from memory, not read back.
  capnp::MallocMessageBuilder stripped;
  strip(combined, stripped);
  PrivateFile stripped_file = write_and_publish(stripped, stripped_path, dbn_version);
  return SessionPrograms{std::move(combined_file), std::move(stripped_file)};
}

// Unlike write_session_programs, this neither removes files at the two paths nor publishes to
// them. Both programs stay under private names, and the caller decides through the returned
// handles what happens to them.
SessionPrograms write_programs_alone(const KivoRuntimeAccessor& session, const std::string& dbn_path,
                                     const std::string& combined_path, const std::string& stripped_path,
                                     runtime::utils::Version dbn_version) {
  capnp::MallocMessageBuilder combined;
  session.merge_dbns({dbn_path}, combined, session.registrations().merge_options);
  PrivateFile combined_file = write_private(combined, combined_path, dbn_version);
  capnp::MallocMessageBuilder stripped;
  strip(combined, stripped);
  PrivateFile stripped_file = write_private(stripped, stripped_path, dbn_version);
  return SessionPrograms{std::move(combined_file), std::move(stripped_file)};
}

}  // namespace session_internal
}  // namespace kivo::mox_api
