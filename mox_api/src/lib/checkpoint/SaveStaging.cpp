// The staging directory of a checkpoint save, the copies into it and its
// publication by renames.
#include "mox_api/src/lib/checkpoint/internal/SaveStaging"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kivo/mox_api/FileError"
#include "mox_api/src/lib/checkpoint/internal/PreviousSave"
#include "qvbase/sys/Files"

namespace kivo::mox_api::checkpoint_internal {
namespace {

namespace fs = std::filesystem;

std::error_code system_error_code(int error_number) { return std::error_code(error_number, std::generic_category()); }

// The destination without trailing separators: "dst/" names "dst".
fs::path without_trailing_separators(const std::string& destination) {
  std::string text = destination;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// The refusal names the destination: the template's random part means
// nothing to the caller.
std::string make_directory(const fs::path& pattern, const fs::path& destination) {
  std::string text = pattern.string();
  if (::mkdtemp(text.data()) == nullptr) {
    throw fs::filesystem_error("cannot create a staging directory for the save", destination,
                               system_error_code(errno));
  }
  return text;
}

std::string staging_directory(const fs::path& destination, bool fresh) {
  if (!fresh) return make_directory(destination / ".saving-XXXXXX", destination);
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  fs::create_directories(parent);
  return make_directory(parent / ("." + destination.filename().string() + ".saving-XXXXXX"), destination);
}

void throw_copy_failure(const char* what, const fs::path& path, int error_number) {
  throw fs::filesystem_error(what, path, system_error_code(error_number));
}

qv::Result<void> renamed(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error_number = errno;
    return qv::Error(FileError{to.string(), error_number})
        .and_then("Failed to move the saved file \"{}\" to \"{}\": {}", from.string(), to.string(),
                  std::generic_category().message(error_number));
  }
  return {};
}

// A rename onto a directory fails, with the files before it already moved:
// refused while the destination is still as it was.
qv::Result<void> refuse_directories_in_the_way(const fs::path& destination, const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    const fs::path target = destination / file;
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return qv::Error(FileError{target.string(), EISDIR})
          .and_then("Cannot save the file \"{}\": a directory of that name is in the way", target.string());
    }
  }
  return {};
}

// A rename reaches storage once its directory is synced.
void sync_directory(const fs::path& directory) {
  const qv::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

SaveStaging::SaveStaging(const std::string& destination)
    : destination_(without_trailing_separators(destination).string()) {
  fresh_ = !fs::exists(fs::symlink_status(destination_));
  path_ = staging_directory(destination_, fresh_);
}

SaveStaging::~SaveStaging() {
  if (published_) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void SaveStaging::copy_in(const fs::path& source, const fs::path& relative) const {
  const fs::path target = fs::path(path_) / relative;
  const fs::path shown = fs::path(destination_) / relative;
  const fs::file_status status = fs::status(source);  // throws naming the source
  if (fs::is_directory(status)) return;
  if (!fs::is_regular_file(status)) {
    fs::copy(source, target, fs::copy_options::overwrite_existing);
    return;
  }
  const qv::UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) throw_copy_failure("cannot read the checkpoint file to save", source, errno);
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) throw_copy_failure("cannot read the checkpoint file to save", source, errno);
  const qv::UniqueFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777));
  if (!to) throw_copy_failure("cannot write the saved file", shown, errno);
  const qv::CopyFailure failed = qv::copy_to_end(from.get(), to.get());
  if (failed.error != 0) {
    if (failed.reading) throw_copy_failure("cannot read the checkpoint file to save", source, failed.error);
    throw_copy_failure("cannot write the saved file", shown, failed.error);
  }
}

qv::Result<void> SaveStaging::publish() {
  const fs::path destination(destination_);
  if (fresh_) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      const int error_number = errno;
      return qv::Error(FileError{destination_, error_number})
          .and_then("Failed to move the saved checkpoint \"{}\" to \"{}\": {}", path_, destination_,
                    std::generic_category().message(error_number));
    }
    published_ = true;
    sync_directory(destination.parent_path().empty() ? fs::path(".") : destination.parent_path());
    return {};
  }
  std::vector<fs::path> files;
  std::error_code walked;
  for (auto entry = fs::recursive_directory_iterator(path_, walked);
       !walked && entry != fs::recursive_directory_iterator(); entry.increment(walked)) {
    if (!entry->is_directory()) files.push_back(entry->path().lexically_relative(path_));
  }
  if (walked) {
    return qv::Error(FileError{destination_, walked.value()})
        .and_then("Failed to list the saved files of \"{}\": {}", destination_, walked.message());
  }
  // The index last: until it moves, a load reads the old index with the
  // files it names.
  std::stable_partition(files.begin(), files.end(), [](const fs::path& file) { return file != kCheckpointIndexName; });
  QV_TRY(refuse_directories_in_the_way(destination, files));
  for (const fs::path& file : files) QV_TRY(renamed(fs::path(path_) / file, destination / file));
  sync_directory(destination);
  return {};
}

}  // namespace kivo::mox_api::checkpoint_internal
