// The bodies of follower answers that the leader reads beyond a byte copy:
// a run's list of checkpoints whose memory it took over, and the
// intermediate outputs of one instruction (with the payload of names that
// request carries). Both are written by the follower
// program and read by the leader as untrusted bytes: every read is checked
// against what is left of the body.
#include <cstring>
#include <string>
#include <utility>

#include "kivo/mox_api/MoxTypes"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api {
namespace {

template <typename T>
void put_value(std::vector<std::byte>& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

void put_name(std::vector<std::byte>& out, const std::string& name) {
  put_value(out, static_cast<uint32_t>(name.size()));
  const size_t at = out.size();
  out.resize(at + name.size());
  std::memcpy(out.data() + at, name.data(), name.size());
}

// Reads a body front to back; a read past its end names what it was reading.
class BodyReader {
 public:
  explicit BodyReader(qv::span<const std::byte> body) : body_(body) {}

  size_t left() const { return body_.size() - offset_; }

  qv::Result<uint32_t> count(std::string_view what) {
    if (left() < 4) return qv::Error("The answer ends after {} bytes, within {}", body_.size(), what);
    uint32_t value = 0;
    std::memcpy(&value, body_.data() + offset_, sizeof value);
    offset_ += sizeof value;
    return value;
  }
  qv::Result<std::string> text(uint32_t length, std::string_view what) {
    if (left() < length) {
      return qv::Error("The answer ends after {} bytes, within {} ({} bytes announced, {} left)", body_.size(), what,
                       length, left());
    }
    std::string out(reinterpret_cast<const char*>(body_.data() + offset_), length);
    offset_ += length;
    return out;
  }

 private:
  qv::span<const std::byte> body_;
  size_t offset_ = 0;
};

qv::Result<std::vector<uint32_t>> read_ids(BodyReader& reader, const std::string& name) {
  QV_ASSIGN_OR_RETURN(const uint32_t count, reader.count("an id count"));
  // Sized only by what the body can hold.
  if (uint64_t{count} * 4 > reader.left()) {
    return qv::Error("The answer announces {} ids of \"{}\" but holds {} bytes for them", count, name,
                     reader.left());
  }
  std::vector<uint32_t> ids;
  ids.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    QV_ASSIGN_OR_RETURN(const uint32_t id, reader.count("an id"));
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

std::vector<std::byte> RunParams::taken_over_body(const std::vector<uint64_t>& checkpoint_ids) {
  std::vector<std::byte> body;
  body.reserve(checkpoint_ids.size() * 8);
  for (const uint64_t id : checkpoint_ids) put_value(body, id);
  return body;
}

qv::Result<std::vector<uint64_t>> RunParams::read_taken_over(qv::span<const std::byte> body) {
  if (body.size() % 8 != 0) {
    return qv::Error("A run's answer of {} bytes is no list of 8-byte checkpoint ids", body.size());
  }
  std::vector<uint64_t> ids(body.size() / 8);
  if (!ids.empty()) std::memcpy(ids.data(), body.data(), body.size());
  return ids;
}

std::vector<std::byte> ScheduleOutputsParams::names_payload(const std::vector<std::string>& names) {
  std::vector<std::byte> payload;
  put_value(payload, static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) put_name(payload, name);
  return payload;
}

std::vector<std::byte> ScheduleOutputsParams::answer_body(const Outputs& outputs) {
  std::vector<std::byte> body;
  put_value(body, static_cast<uint32_t>(outputs.size()));
  for (const auto& [name, ids] : outputs) {
    put_name(body, name);
    put_value(body, static_cast<uint32_t>(ids.size()));
    for (const uint32_t id : ids) put_value(body, id);
  }
  return body;
}

qv::Result<ScheduleOutputsParams::Outputs> ScheduleOutputsParams::read_answer(qv::span<const std::byte> body) {
  BodyReader reader(body);
  QV_ASSIGN_OR_RETURN(const uint32_t entries, reader.count("the entry count"));
  // Each entry takes at least its two counts.
  if (uint64_t{entries} * 8 > reader.left()) {
    return qv::Error("The answer announces {} outputs but holds {} bytes for them", entries, reader.left());
  }
  Outputs outputs;
  for (uint32_t e = 0; e < entries; ++e) {
    QV_ASSIGN_OR_RETURN(const uint32_t length, reader.count("a name's length"));
    QV_ASSIGN_OR_RETURN(std::string name, reader.text(length, "a name"));
    QV_ASSIGN_OR_RETURN(std::vector<uint32_t> ids, read_ids(reader, name));
    if (!outputs.emplace(name, std::move(ids)).second) {
      return qv::Error("The answer names output \"{}\" twice", name);
    }
  }
  if (reader.left() != 0) return qv::Error("The answer holds {} bytes after its last output", reader.left());
  return outputs;
}

}  // namespace kivo::mox_api
