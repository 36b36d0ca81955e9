// Saving a checkpoint: the source directory copied to a staging directory,
// the device value of every tensor read straight into its bytes in the
// staged shard files, then the staged files renamed into the destination.
// Headers, offsets and the index stay the source's. A save that fails
// leaves the destination as it was, and a save never writes through a link:
// a shard that is one is replaced by a file of its own. A symbol the source
// files do not hold is not written; the save refuses when that would lose
// a value.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/FileError"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiConfig"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/src/lib/checkpoint/internal/CheckpointTransfers"
#include "mox_api/src/lib/checkpoint/internal/ExpectedSymbols"
#include "mox_api/src/lib/checkpoint/internal/PreviousSave"
#include "mox_api/src/lib/checkpoint/internal/SaveStaging"
#include "mox_api/src/lib/files/internal/SafetensorsDtypeMap"
#include "mox_api/src/lib/files/internal/SafetensorsReader"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/PathText"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::mox_api {
namespace {

namespace fs = std::filesystem;
using checkpoint_internal::Direction;

// The destination is the checkpoint's own directory: the same string, or
// the same directory spelt otherwise (a trailing "/", a relative path).
bool is_same_checkpoint_dir(const std::string& destination, const std::string& source) {
  if (destination == source) return true;
  std::error_code error;
  return fs::equivalent(destination, source, error) && !error;
}

// The source's entries, listed before anything is written: a destination
// inside the source must not be walked while it is being filled.
qv::Result<std::vector<fs::path>> source_entries(const std::string& source) {
  std::vector<fs::path> entries;
  std::error_code walked;
  for (auto entry = fs::recursive_directory_iterator(source, walked);
       !walked && entry != fs::recursive_directory_iterator(); entry.increment(walked)) {
    entries.push_back(entry->path().lexically_relative(source));
  }
  if (walked) {
    return qv::Error(FileError{source, walked.value()})
        .and_then("Cannot save the checkpoint: cannot list the files of \"{}\": {}", source, walked.message());
  }
  return entries;
}

// As the destination would have been filled in place: a directory entry
// copies nothing, so a file below a subdirectory fails to copy.
qv::Result<void> copy_checkpoint_tree(const std::string& source, const std::vector<fs::path>& entries,
                                      const checkpoint_internal::SaveStaging& staging) {
  for (const fs::path& entry : entries) QV_TRY(staging.copy_in(fs::path(source) / entry, entry));
  return {};
}

// In place only the shards are replaced; a shard reached through a link is
// copied from the file the link leads to.
qv::Result<void> copy_shards(const std::string& source, const std::set<std::string>& shards,
                             const checkpoint_internal::SaveStaging& staging) {
  for (const std::string& name : shards) {
    QV_TRY(staging.make_parents(name));
    QV_TRY(staging.copy_in(fs::path(source) / name, name));
  }
  return {};
}

// What the save leaves in the destination of its own: every file and
// directory copied from the source.
std::set<std::string> saved_names(const std::vector<fs::path>& entries) {
  std::set<std::string> names;
  for (const fs::path& entry : entries) names.insert(entry.string());
  return names;
}

// The staged shards are the save's own files: writable by their owner
// whatever the source's permissions were.
qv::Result<void> make_writable(const std::set<std::string>& shards, const checkpoint_internal::SaveStaging& staging) {
  for (const std::string& name : shards) QV_TRY(staging.make_writable(name));
  return {};
}

// What is at the destination, when it is anything but a directory (a link
// is followed): the save would put its files below a file.
qv::Result<void> refuse_destination_other_than_directory(const std::string& destination) {
  std::error_code looked;
  const fs::file_status status = fs::status(destination, looked);
  if (looked && status.type() != fs::file_type::not_found) {
    return qv::Error(FileError{destination, looked.value()})
        .and_then("Cannot save the checkpoint to \"{}\": {}", destination, looked.message());
  }
  if (!fs::exists(status) || fs::is_directory(status)) return {};
  return qv::Error(FileError{destination, ENOTDIR})
      .and_then("Cannot save the checkpoint to \"{}\": it exists and is not a directory", destination);
}

// Flushes the mapping and the file to storage; saving reports success only
// for data that reached the file. A failure names the destination's file.
qv::Result<void> sync_to_disk(const SafetensorsFile& file, const std::string& shown) {
  if (qv::Result<void> synced = file.sync(); !synced.is_ok()) {
    return qv::Error(FileError{shown, errno}).and_then("Failed to synchronise \"{}\"", shown);
  }
  if (::fsync(::fileno(file.file.get())) != 0) {
    const int error_number = errno;
    return qv::Error(FileError{shown, error_number})
        .and_then("Failed to synchronise \"{}\": {}", shown, std::strerror(error_number));
  }
  return {};
}

struct SavedShard {
  std::shared_ptr<SafetensorsFile> file;
  std::string shown;  // its path in the destination
};

qv::Result<void> sync_saved_shards(std::vector<SavedShard>& shards) {
  for (const SavedShard& shard : shards) QV_TRY(sync_to_disk(*shard.file, shard.shown));
  shards.clear();
  return {};
}

// The staged copy gone meanwhile (the staging directory removed by someone
// else) is the destination's file that could not be written.
qv::Result<void> require_staged(const std::string& staged, const std::string& shown) {
  struct stat info {};
  if (::stat(staged.c_str(), &info) != 0) {
    const int error_number = errno;
    return qv::Error(FileError{shown, error_number})
        .and_then("Cannot write the saved file \"{}\": its staged copy is gone: {}", shown,
                  std::strerror(error_number));
  }
  return {};
}

}  // namespace

qv::Result<runtime::KivoTensor> CheckpointImpl::save_target_tensor(const MoxDbnTarget& target,
                                                                   const SafetensorsTensor& entry) const {
  switch (target.type) {
    case MoxDbnTarget::Type::kSymbol: {
      QV_ASSIGN_OR_RETURN(runtime::KivoTensor tensor, load_tensor(target.name));
      QV_TRY(safetensors_internal::safetensor_dtype_to_tensor_dtype(entry.dtype));
      return tensor;
    }
    case MoxDbnTarget::Type::kArgin:
      return qv::Error("Saving checkpoints with argins support TBD");
    default:
      log_internal::throw_error(qv::format("BUG: Received unknown DBN target type: {}", target.type));
  }
}

qv::Result<void> CheckpointImpl::check_save_targets(const std::set<std::string>& shards,
                                                   std::map<std::string, bool>& held) const {
  const MoxMetadata& metadata = *dbn_info->mox_metadata;
  for (const std::string& name : shards) {
    QV_ASSIGN_OR_RETURN(const std::string shard, checkpoint_internal::shard_path(path, name));
    const SafetensorsFile file = load_safetensors_file(shard, false);
    // The staged copy is opened writable, which refuses overlapping entries.
    safetensors_internal::refuse_overlaps(file.tensors, file.path);
    for (const auto& [tensor, entry] : file.tensors) {
      const std::vector<MoxDbnTarget> targets = metadata.safetensor_to_dbn_targets(tensor);
      for (const MoxDbnTarget& target : targets) {
        QV_TRY(save_target_tensor(target, entry));
        if (auto expected = held.find(target.name); expected != held.end()) expected->second = true;
      }
      if (!targets.empty()) QV_TRY(checkpoint_internal::checked_entry_bytes(file, tensor));
    }
  }
  return {};
}

qv::Result<std::vector<std::string>> CheckpointImpl::symbols_with_values(const std::vector<std::string>& names) const {
  std::vector<runtime::KivoRuntime::Transfer> transfers;
  std::vector<std::span<const std::byte>> values;
  for (const std::string& name : names) {
    QV_ASSIGN_OR_RETURN(runtime::KivoTensor tensor, load_tensor(name));
    std::shared_ptr<const runtime::ContiguousTensorLayout> layout = checkpoint_internal::row_major_layout(tensor);
    std::shared_ptr<std::byte[]> bytes(new std::byte[layout->byte_size()]());
    values.emplace_back(bytes.get(), layout->byte_size());
    transfers.push_back({std::move(bytes), std::move(tensor), dbn_info->symbol_prefix + name, false, std::move(layout)});
  }
  QV_TRY(global_session->get_tensors(transfers, 0, nullptr, nullptr));
  std::vector<std::string> written;
  for (size_t i = 0; i < names.size(); ++i) {
    if (std::ranges::any_of(values[i], [](std::byte b) { return b != std::byte{0}; })) written.push_back(names[i]);
  }
  return written;
}

// A load of the save zeroes what its files lack, as the load of the source
// did: a value written since into a symbol the source files do not hold
// would be lost by a save that reports success. The files are copied, not
// composed, so there is no file to add it to: the save is refused instead.
qv::Result<void> CheckpointImpl::check_unheld_symbols(const std::map<std::string, bool>& held) const {
  std::vector<std::string> unheld;
  for (const auto& [name, provided] : held) {
    // Argins have no memory here, and a symbol on other processes' nodes
    // is theirs to read.
    if (provided || !dbn_info->tensor_schedules.contains(name) || dbn_info->tensors_on_other_nodes.contains(name)) {
      continue;
    }
    unheld.push_back(name);
  }
  if (unheld.empty()) return {};
  QV_ASSIGN_OR_RETURN(const std::vector<std::string> written, symbols_with_values(unheld));
  if (written.empty()) return {};
  return qv::Error(
      "Cannot save the checkpoint: symbols {} hold values other than zeros, but the files of \"{}\" do not hold "
      "them, and a save writes only the tensors those files hold",
      written, path);
}

qv::Result<std::shared_ptr<SafetensorsFile>> CheckpointImpl::save_shard(const std::string& shard,
                                                                        QueueBalancer& queues) const {
  auto file = std::make_shared<SafetensorsFile>(load_safetensors_file(shard, true));
  for (const auto& [tensor, entry] : file->tensors) {
    log_internal::trace("Saving tensor \"" + tensor + "\"...");
    // A tensor tied to several symbols is read from the first alone, as a
    // read of it is: reads of each into the same bytes, on queues of their
    // own, would leave whichever landed last, or a mix, once the symbols
    // differ (one written by its own name, or updated by a schedule).
    const std::vector<MoxDbnTarget> targets = dbn_info->mox_metadata->safetensor_to_dbn_targets(tensor);
    if (targets.empty()) continue;
    const MoxDbnTarget& target = targets.front();
    QV_ASSIGN_OR_RETURN(runtime::KivoTensor device, save_target_tensor(target, entry));
    const bool transposed = checkpoint_internal::is_transposed(*dbn_info, entry, device);
    QV_TRY(checkpoint_internal::queue_entry_transfer(
        queues, {file, tensor, entry, std::move(device), target.name, transposed}, Direction::kToHost));
  }
  return file;
}

qv::Result<void> CheckpointImpl::fill_staged_shards(const std::set<std::string>& shards, const std::string& staging,
                                                    const std::string& destination) const {
  std::vector<SavedShard> written;
  {
    QueueBalancer queues;  // waits as it goes, also after a failed shard
    for (const std::string& name : shards) {
      QV_ASSIGN_OR_RETURN(const std::string shard, checkpoint_internal::shard_path(staging, name));
      const std::string shown = destination + "/" + name;
      QV_TRY(require_staged(shard, shown));
      QV_ASSIGN_OR_RETURN(std::shared_ptr<SafetensorsFile> file, save_shard(shard, queues));
      written.push_back({std::move(file), shown});
      if (config().parallel_checkpoint_shard_loading) continue;
      queues.wait();
      QV_TRY(sync_saved_shards(written));
    }
  }
  return sync_saved_shards(written);
}

qv::Result<void> CheckpointImpl::save(const std::string& dir) const { return save(dir, {}); }

qv::Result<void> CheckpointImpl::save(const std::string& dir, const std::set<std::string>& unfiled) const {
  runtime::utils::EventRAII scope(global_session.profiler(), "save_checkpoint");
  const std::string destination = dir.empty() ? path : dir;
  // In place, a checkpoint made without a directory would write shards at
  // the filesystem's root.
  if (destination.empty()) return qv::Error("no checkpoint directory given and none loaded before");
  if (path_text_internal::holds_nul(destination)) {
    return qv::Error(ArgumentError{path_text_internal::nul_refusal("Checkpoint directory", destination)});
  }
  scope.args()["path"] = destination;
  if (weights_lost) return weights_refusal();
  // Without its HBM copy the checkpoint's weights memory may hold another
  // model's data: reading it would save that model's weights.
  if (!has_hbm_copy()) {
    return qv::Error("Cannot save the weights of a swappable checkpoint without its HBM copy: call ensure_hbm_copy() first");
  }
  const bool in_place = is_same_checkpoint_dir(destination, path);
  std::error_code looked;
  if (!in_place && !fs::is_directory(path, looked)) {
    return qv::Error("Source path \"{}\" does not exist or is not a directory!", path);
  }
  QV_TRY(refuse_destination_other_than_directory(destination));
  // The source's shard list: a stale index in the destination must not
  // redirect the writes. Every target is checked before the first byte is
  // written, so a refused save does not even stage anything.
  const std::set<std::string> shards = checkpoint_internal::get_checkpoint_shards(path);
  std::map<std::string, bool> held = checkpoint_internal::expected_symbols(*dbn_info->mox_metadata);
  for (const std::string& name : unfiled) held[name] = false;
  QV_TRY(check_save_targets(shards, held));
  QV_TRY(check_unheld_symbols(held));
  std::vector<fs::path> entries;
  if (!in_place) {
    QV_ASSIGN_OR_RETURN(entries, source_entries(path));
  }
  // In place the previous save is the source itself, which the save keeps.
  const checkpoint_internal::PreviousSave previous =
      in_place ? checkpoint_internal::PreviousSave{} : checkpoint_internal::find_previous_save(destination);
  // Removed with all it holds unless published.
  QV_ASSIGN_OR_RETURN(checkpoint_internal::SaveStaging staging, checkpoint_internal::SaveStaging::make(destination));
  if (in_place) {
    QV_TRY(copy_shards(path, shards, staging));
  } else {
    QV_TRY(copy_checkpoint_tree(path, entries, staging));
  }
  QV_TRY(make_writable(shards, staging));
  QV_TRY(fill_staged_shards(shards, staging.path(), staging.destination()));
  QV_TRY(staging.publish());
  // A load of the destination must read this save: an earlier save's index,
  // and the shards it names that this save did not write, go.
  QV_TRY(checkpoint_internal::remove_previous_save(staging.destination(), previous, saved_names(entries)));
  log_internal::trace("Safetensors checkpoint saved to: " + destination);
  return {};
}

}  // namespace kivo::mox_api
