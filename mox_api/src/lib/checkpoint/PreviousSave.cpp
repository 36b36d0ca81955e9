// The weight files of an earlier save in a destination, found before a save
// publishes its own and removed afterwards where the new save lacks them.
#include "mox_api/src/lib/checkpoint/internal/PreviousSave"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>
#include <string>
#include <string_view>

#include "kivo/mox_api/FileError"
#include "mox_api/src/lib/checkpoint/internal/CheckpointIndex"
#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/sys/Files"

namespace kivo::mox_api::checkpoint_internal {
namespace {

// A name of the destination itself: no separator, no NUL, not "." or "..".
bool names_a_file_of_the_directory(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool is_shard_name(const std::string& name) {
  constexpr std::string_view kSuffix = ".safetensors";
  return names_a_file_of_the_directory(name) && name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

// What may go: the index unless it is a directory, a shard only as a
// regular file; links and anything else are left alone.
bool removable(int directory, const std::string& name, bool index) {
  struct stat info {};
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (index) return !S_ISDIR(info.st_mode);
  return S_ISREG(info.st_mode);
}

}  // namespace

PreviousSave find_previous_save(const std::string& destination) {
  PreviousSave previous;
  struct stat info {};
  if (::stat(destination.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return previous;
  const std::string index = destination + "/" + kCheckpointIndexName;
  if (::lstat(index.c_str(), &info) != 0) {
    previous.files.insert(kSingleShardName);
    return previous;
  }
  previous.files.insert(kCheckpointIndexName);
  try {
    for (const std::string& shard : get_checkpoint_shards(destination)) previous.files.insert(shard);
  } catch (const std::exception&) {
    // Unreadable or malformed: the index goes, the files it may name stay.
  }
  return previous;
}

qv::Result<void> remove_previous_save(const std::string& destination, const PreviousSave& previous,
                                      const std::set<std::string>& saved) {
  if (previous.files.empty()) return {};
  const qv::UniqueFd directory(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) {
    return qv::Error(FileError{destination, errno})
        .and_then("Cannot remove the previous save's index from \"{}\"", destination);
  }
  // The index first: once it is gone the old shards are no longer read.
  if (previous.files.contains(kCheckpointIndexName) && !saved.contains(kCheckpointIndexName) &&
      removable(directory.get(), kCheckpointIndexName, true) &&
      ::unlinkat(directory.get(), kCheckpointIndexName, 0) != 0) {
    const std::string index = destination + "/" + kCheckpointIndexName;
    return qv::Error(FileError{index, errno})
        .and_then("Cannot remove the previous save's index \"{}\": a load would read the old shards", index);
  }
  for (const std::string& name : previous.files) {
    if (saved.contains(name) || name == kCheckpointIndexName || !is_shard_name(name)) continue;
    if (!removable(directory.get(), name, false)) continue;
    if (::unlinkat(directory.get(), name.c_str(), 0) != 0) {
      log_internal::warn(qv::format("Cannot remove the previous save's shard \"{}/{}\": {}", destination, name,
                                    std::generic_category().message(errno)));
    }
  }
  return {};
}

}  // namespace kivo::mox_api::checkpoint_internal
