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
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kivo/mox_api/FileError"
#include "mox_api/src/lib/checkpoint/internal/PreviousSave"
#include "qvbase/sys/Files"

namespace kivo::mox_api::checkpoint_internal {
namespace {

namespace fs = std::filesystem;

std::string system_text(int error_number) { return std::generic_category().message(error_number); }

// The refusal of a file the save could not write, or read: the path the
// caller knows (never the staging directory's), the step and the system's
// error.
qv::Error refused(const fs::path& shown, std::string_view step, int error_number) {
  return qv::Error(FileError{shown.string(), error_number})
      .and_then("Cannot save the checkpoint: {} \"{}\": {}", step, shown.string(), system_text(error_number));
}

// The destination without trailing separators: "dst/" names "dst".
fs::path without_trailing_separators(const std::string& destination) {
  std::string text = destination;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// A directory of a name no other holds, made with 0777 so that the
// caller's umask (and a default ACL) decide its mode, as they do for any
// directory of the caller's: a fresh staging directory becomes the
// destination. The random part of the name means nothing to the caller:
// a refusal names the destination.
qv::Result<std::string> make_directory(const std::string& prefix, const fs::path& destination) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> letter(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int k = 0; k < 6; ++k) name += kLetters[letter(device)];
    if (::mkdir(name.c_str(), 0777) == 0) return name;
    if (errno != EEXIST) return refused(destination, "cannot create a staging directory for", errno);
  }
  return refused(destination, "cannot create a staging directory for", EEXIST);
}

// The missing parents of a fresh destination, as the caller would make
// them: a refusal names the destination, whichever level it was.
qv::Result<void> make_parents_of(const fs::path& destination) {
  fs::path parent = destination.parent_path();
  if (parent.empty()) return {};
  std::error_code made;
  fs::create_directories(parent, made);
  if (made) return refused(destination, "cannot create the parent directories of", made.value());
  return {};
}

qv::Result<std::string> staging_directory(const fs::path& destination, bool fresh) {
  if (!fresh) return make_directory((destination / ".saving-").string(), destination);
  QV_TRY(make_parents_of(destination));
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  return make_directory((parent / ("." + destination.filename().string() + ".saving-")).string(), destination);
}

qv::Result<void> renamed(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error_number = errno;
    return qv::Error(FileError{to.string(), error_number})
        .and_then("Failed to move the saved file \"{}\" to \"{}\": {}", from.string(), to.string(),
                  system_text(error_number));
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

// What is neither a directory nor a regular file, copied as the standard
// library copies it.
qv::Result<void> copy_special(const fs::path& source, const fs::path& target, const fs::path& shown) {
  std::error_code copied;
  fs::copy(source, target, fs::copy_options::overwrite_existing, copied);
  if (copied) return refused(shown, "cannot write the saved file", copied.value());
  return {};
}

}  // namespace

qv::Result<SaveStaging> SaveStaging::make(const std::string& destination) {
  const fs::path normal = without_trailing_separators(destination);
  std::error_code looked;
  const fs::file_status status = fs::symlink_status(normal, looked);
  const bool fresh = status.type() == fs::file_type::not_found;
  if (looked && !fresh) return refused(normal, "cannot look at", looked.value());
  QV_ASSIGN_OR_RETURN(std::string path, staging_directory(normal, fresh));
  return SaveStaging(normal.string(), std::move(path), fresh);
}

SaveStaging::SaveStaging(SaveStaging&& other) noexcept
    : destination_(std::move(other.destination_)),
      path_(std::exchange(other.path_, std::string())),
      fresh_(other.fresh_),
      published_(other.published_) {}

SaveStaging::~SaveStaging() {
  if (published_ || path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

qv::Result<void> SaveStaging::copy_in(const fs::path& source, const fs::path& relative) const {
  const fs::path target = fs::path(path_) / relative;
  const fs::path shown = fs::path(destination_) / relative;
  std::error_code looked;
  const fs::file_status status = fs::status(source, looked);
  if (looked) return refused(source, "cannot read the checkpoint file to save", looked.value());
  if (fs::is_directory(status)) return {};
  if (!fs::is_regular_file(status)) return copy_special(source, target, shown);
  const qv::UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) return refused(source, "cannot read the checkpoint file to save", errno);
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) return refused(source, "cannot read the checkpoint file to save", errno);
  const qv::UniqueFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777));
  if (!to) return refused(shown, "cannot write the saved file", errno);
  const qv::CopyFailure failed = qv::copy_to_end(from.get(), to.get());
  if (failed.error == 0) return {};
  if (failed.reading) return refused(source, "cannot read the checkpoint file to save", failed.error);
  return refused(shown, "cannot write the saved file", failed.error);
}

qv::Result<void> SaveStaging::make_parents(const fs::path& relative) const {
  std::error_code made;
  fs::create_directories((fs::path(path_) / relative).parent_path(), made);
  if (made) {
    return refused(fs::path(destination_) / relative.parent_path(), "cannot create the directory", made.value());
  }
  return {};
}

qv::Result<void> SaveStaging::make_writable(const fs::path& relative) const {
  std::error_code changed;
  fs::permissions(fs::path(path_) / relative, fs::perms::owner_write, fs::perm_options::add, changed);
  if (changed) {
    return refused(fs::path(destination_) / relative, "cannot make writable the saved file", changed.value());
  }
  return {};
}

qv::Result<void> SaveStaging::publish() {
  const fs::path destination(destination_);
  if (fresh_) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      const int error_number = errno;
      return qv::Error(FileError{destination_, error_number})
          .and_then("Failed to move the saved checkpoint \"{}\" to \"{}\": {}", path_, destination_,
                    system_text(error_number));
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
