// The builders that combine the followers' answers, and the combination of
// the leader's result with theirs.
#include <cstring>

#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxTypes"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api {

// One line (with the error's own location lines) per failed follower; no
// line feed closes the last, so no empty line follows it wherever the text
// is printed.
void VoidBuilder::add_failure(uint32_t rank, const qv::Error& error) {
  if (!errors_.empty()) errors_.push_back('\n');
  errors_.append(qv::format("Error on Rank {}: {}", rank, error));
}

void VoidBuilder::add_response(uint32_t rank, uint64_t, ResponseBody response) {
  if (auto error = response.error()) add_failure(rank, *error);
}

qv::Result<void> VoidBuilder::produce() {
  if (!errors_.empty()) return qv::Error(std::string_view(errors_));
  return {};
}

void VectorBuilder::add_response(uint32_t rank, uint64_t size, ResponseBody response) {
  if (auto error = response.error()) return add_failure(rank, *error);
  if (rank == 0 || rank >= per_rank_.size()) {
    return add_failure(rank, qv::Error("An answer from rank {}, which is no follower of a job of {} ranks", rank,
                                       per_rank_.size()));
  }
  const std::byte* body = response->get();
  if (size != 0 && body == nullptr) {
    return add_failure(rank, qv::Error("The follower announced {} bytes without sending a body", size));
  }
  per_rank_[rank].assign(body, body + size);
}

qv::Result<VectorBuilder::Output> VectorBuilder::produce() {
  if (auto failed = VoidBuilder::produce(); !failed.is_ok()) return std::move(failed).take_error();
  return std::move(per_rank_);
}

DataBuilder::DataBuilder(uint64_t size) : size_(size), data_(std::make_unique<std::byte[]>(size)) {}

void DataBuilder::add_response(uint32_t rank, uint64_t size, ResponseBody response) {
  if (auto error = response.error()) return add_failure(rank, *error);
  const std::byte* body = response->get();
  if (size_ == 0) return;
  if (body == nullptr || size < size_) {
    return add_failure(rank, qv::Error("The follower sent {} bytes of the {} bytes asked for",
                                       body == nullptr ? 0 : size, size_));
  }
  std::byte* out = data_.get();
  for (uint64_t i = 0; i < size_; ++i) out[i] |= body[i];
}

qv::Result<DataBuilder::Output> DataBuilder::produce() {
  if (auto failed = VoidBuilder::produce(); !failed.is_ok()) return std::move(failed).take_error();
  return std::move(data_);
}

namespace dispatch_detail {

qv::Error callback_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return qv::Error("Receiving the followers' answers failed: {}", e.what());
  } catch (...) {
    return qv::Error("Receiving the followers' answers failed with an exception of an unknown type");
  }
}

}  // namespace dispatch_detail

namespace mpi_util {

// The blocks begin at the first character and follow each other without an
// empty line: a report printed after "error: " starts with its banner.
qv::Result<void> combine_errors(qv::optional<const qv::Error&> leader, qv::optional<const qv::Error&> followers) {
  if (!leader.has_value() && !followers.has_value()) return {};
  static constexpr std::string_view kClosing = "\n ===============================================";
  std::string text;
  if (leader.has_value()) {
    text.append("================ LEADER ERROR ================\n")
        .append(qv::format("{}", leader))
        .append(kClosing);
  }
  if (followers.has_value()) {
    if (!text.empty()) text.push_back('\n');
    text.append("================ FOLLOWER ERRORS ================\n")
        .append(qv::format("{}", followers))
        .append(kClosing);
  }
  return qv::Error(std::string_view(text));
}

}  // namespace mpi_util
}  // namespace kivo::mox_api
