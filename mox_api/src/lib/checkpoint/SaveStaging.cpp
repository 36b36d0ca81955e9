// The staging directory of a checkpoint save and its publication by renames.
#include "mox_api/src/lib/checkpoint/internal/SaveStaging"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "qvbase/sys/Files"

namespace kivo::mox_api::checkpoint_internal {
namespace {

namespace fs = std::filesystem;

// The destination without trailing separators: "dst/" names "dst".
fs::path without_trailing_separators(const std::string& destination) {
  std::string text = destination;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::string make_directory(const fs::path& pattern) {
  std::string text = pattern.string();
  if (::mkdtemp(text.data()) == nullptr) {
    throw fs::filesystem_error("cannot create a staging directory for the save", pattern,
                               std::error_code(errno, std::generic_category()));
  }
  return text;
}

std::string staging_directory(const fs::path& destination, bool fresh) {
  if (!fresh) return make_directory(destination / ".saving-XXXXXX");
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  fs::create_directories(parent);
  return make_directory(parent / ("." + destination.filename().string() + ".saving-XXXXXX"));
}

qv::Result<void> renamed(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return qv::Error("Failed to move the saved file \"{}\" to \"{}\": {}", from.string(), to.string(),
                     std::strerror(errno));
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

qv::Result<void> SaveStaging::publish() {
  const fs::path destination(destination_);
  if (fresh_) {
    QV_TRY(renamed(path_, destination));
    published_ = true;
    sync_directory(destination.parent_path().empty() ? fs::path(".") : destination.parent_path());
    return {};
  }
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path_)) {
    if (!entry.is_directory()) files.push_back(entry.path().lexically_relative(path_));
  }
  for (const fs::path& file : files) QV_TRY(renamed(fs::path(path_) / file, destination / file));
  sync_directory(destination);
  return {};
}

}  // namespace kivo::mox_api::checkpoint_internal
