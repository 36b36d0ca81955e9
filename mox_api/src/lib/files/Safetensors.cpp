/*
 * Hands out bounds-checked views of a tensor's bytes in a mapped file, and converts dtypes and
 * header entries to and from JSON. Const and mutable access share checked_bytes, which finds the
 * entry, checks its offsets against the data, and then compares its span with the size its dtype
 * and shape take. These checks run again on each access rather than once at opening. Mutable
 * access needs a writable mapping, and a writer calls sync() afterwards to learn whether the
 * changes reached the file.
 */
#include "kivo/mox_api/Safetensors"

#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "mox_api/src/lib/files/internal/SafetensorsEntry"
#include "mox_api/src/lib/files/internal/SafetensorsOffsets"
#include "mox_api/src/lib/internal/JsonErrors"
#include "qvbase/math/Ints"

namespace kivo::mox_api {
namespace {

using json_internal::quoted_name;

struct DtypeRow {
  SafetensorsDtype dtype;
  // Kept as a ready JSON value, so writing copies it and reading compares against it, whatever
  // type the input has.
  nlohmann::json json;
};

// Both JSON directions read this table, first matching row wins: an unknown
// name reads as its first row, Invalid, and a value outside it writes null.
std::array<DtypeRow, 13> const& dtype_table() {
  // Built on the first call, because JSON strings allocate and cannot be constexpr.
  static std::array<DtypeRow, 13> const table{{
      {SafetensorsDtype::Invalid, nullptr},
      {SafetensorsDtype::F64, "F64"},
      {SafetensorsDtype::F32, "F32"},
      {SafetensorsDtype::F16, "F16"},
      {SafetensorsDtype::BF16, "BF16"},
      {SafetensorsDtype::I64, "I64"},
      {SafetensorsDtype::I32, "I32"},
      {SafetensorsDtype::I16, "I16"},
      {SafetensorsDtype::I8, "I8"},
      {SafetensorsDtype::U8, "U8"},
      {SafetensorsDtype::BOOL, "BOOL"},
      {SafetensorsDtype::FP8143, "F8_E4M3"},
      {SafetensorsDtype::FP8152, "F8_E5M2"},
  }};
  return table;
}

// Rows are picked by the enum's numeric value, so their order must follow the enum. The names are
// not always the ones in files: "FP8143" here is "F8_E4M3" in dtype_table.
struct DtypeFacts {
  std::string_view name;
  uint64_t size;
};

// By value 0 to 12.
constexpr std::array<DtypeFacts, 13> kDtypeFacts{{
    {"F64", 8},
    {"F32", 4},
    {"F16", 2},
    {"BF16", 2},
    {"I64", 8},
    {"I32", 4},
    {"I16", 2},
    {"I8", 1},
    {"U8", 1},
    {"BOOL", 1},
    {"FP8143", 1},
    {"FP8152", 1},
    {"Invalid", 0},
}};

// The entry's size in bytes from its dtype and shape, checked.
qv::Result<uint64_t> expected_size(SafetensorsFile const& file, std::string const& name,
                                   SafetensorsTensor const& tensor) {
  // Zero comes back for Invalid and for values outside the table. Without this refusal, such an
  // entry would have an expected size of 0 and pass with an empty span.
  uint64_t const element = safetensors_dtype_size(tensor.dtype);
  if (element == 0) {
    return qv::Error("Tensor {} in safetensors file {} has dtype {}, which has no element size", quoted_name(name),
                     quoted_name(file.path), tensor.dtype);
  }
  // Both multiplications are checked. F32 with shape [2, 3] gives 6 elements and 24 bytes; 2^62
  // F32 elements can still be counted, but their 2^64 bytes overflow in the second step.
  qv::optional<uint64_t> const count = qv::checked_product(tensor.shape);
  uint64_t bytes = 0;
  if (!count.has_value() || __builtin_mul_overflow(*count, element, &bytes)) {
    return qv::Error("Tensor {} in safetensors file {} has shape {}, whose size in bytes does not fit in 64 bits",
                     quoted_name(name), quoted_name(file.path), tensor.shape);
  }
  return bytes;
}

qv::Result<qv::span<std::byte>> checked_bytes(SafetensorsFile const& file, std::string const& name) {
  auto const found = file.tensors.find(name);
  if (found == file.tensors.end()) {
    return qv::Error("Tensor {} is not in safetensors file {}", quoted_name(name), quoted_name(file.path));
  }
  SafetensorsTensor const& tensor = found->second;
  auto const [begin, end] = tensor.data_offsets;
  // What is left of the mapping behind the start of the data: with a 1000-byte mapping and data at
  // byte 100, 900 bytes. A file object without data counts as having none.
  uint64_t const data_size =
      file.data ? file.mapping.length - static_cast<uint64_t>(file.data.get() - file.mapping.address) : 0;
  // This has to come before the subtraction and the pointer arithmetic below, which rely on the
  // offsets.
  if (!safetensors_internal::offsets_valid(tensor, data_size)) {
    return qv::Error("Tensor {} in safetensors file {} has invalid offsets!", quoted_name(name),
                     quoted_name(file.path));
  }
  qv::Result<uint64_t> size = expected_size(file, name, tensor);
  if (!size.is_ok()) return std::move(size).take_error();
  // The span must match exactly, not merely be large enough: an F32 tensor of shape [2, 3] passes
  // with offsets [0, 24] and is refused with [0, 20] or [0, 28].
  if (end - begin != *size) {
    return qv::Error("Tensor {} in safetensors file {} spans {} bytes, but its dtype {} and shape {} take {} bytes",
                     quoted_name(name), quoted_name(file.path), end - begin, tensor.dtype, tensor.shape, *size);
  }
  // The view points into the mapping and does not own it, so it must not outlive the last holder
  // of the data.
  return qv::span<std::byte>(file.data.get() + begin, end - begin);
}

}  // namespace

std::string_view safetensors_dtype_name(SafetensorsDtype dtype) {
  // As an unsigned number a negative value becomes a large one, so a single comparison guards the
  // index at both ends.
  auto const value = static_cast<uint32_t>(dtype);
  return value < kDtypeFacts.size() ? kDtypeFacts[value].name : std::string_view();
}

uint64_t safetensors_dtype_size(SafetensorsDtype dtype) {
  auto const value = static_cast<uint32_t>(dtype);
  return value < kDtypeFacts.size() ? kDtypeFacts[value].size : 0;
}

void to_json(nlohmann::json& j, SafetensorsDtype const& dtype) {
  for (DtypeRow const& row : dtype_table()) {
    if (row.dtype == dtype) {
      j = row.json;
      return;
    }
  }
  j = nullptr;
}

// Does not throw on an unknown name, a number or an object; these match no row and give Invalid. A
// caller that wants to report the unknown name has to keep it itself.
void from_json(nlohmann::json const& j, SafetensorsDtype& dtype) {
  for (DtypeRow const& row : dtype_table()) {
    if (row.json == j) {
      dtype = row.dtype;
      return;
    }
  }
  dtype = SafetensorsDtype::Invalid;
}

// dtype_name is not written, so an entry with an Invalid dtype goes out with a null one.
void to_json(nlohmann::json& j, SafetensorsTensor const& tensor) {
  nlohmann::json dtype;
  to_json(dtype, tensor.dtype);
  j = nlohmann::json{{"dtype", std::move(dtype)},
                     {"shape", tensor.shape},
                     {"data_offsets", {tensor.data_offsets.begin, tensor.data_offsets.end}}};
}

void from_json(nlohmann::json const& j, SafetensorsTensor& tensor) {
  nlohmann::json const& dtype = j.at("dtype");
  from_json(dtype, tensor.dtype);
  // Keeps the text of an unknown dtype, and clears any name left from an earlier use of the same
  // tensor.
  tensor.dtype_name = tensor.dtype == SafetensorsDtype::Invalid && dtype.is_string() ? dtype.get<std::string>() : "";
  nlohmann::json const& shape = j.at("shape");
  if (!shape.is_array()) (void)shape.get<std::vector<uint64_t>>();  // the library's own type error
  tensor.shape.clear();
  tensor.shape.reserve(shape.size());
  for (nlohmann::json const& extent : shape) {
    // A plain get<uint64_t>() would convert -1 or 1.5 silently; entry_number refuses them.
    tensor.shape.push_back(safetensors_internal::entry_number(extent, "shape extent"));
  }
  nlohmann::json const& offsets = j.at("data_offsets");
  tensor.data_offsets.begin = safetensors_internal::entry_number(offsets.at(0), "data offset");
  tensor.data_offsets.end = safetensors_internal::entry_number(offsets.at(1), "data offset");
  // Catches arrays that are too long; one with fewer than two elements has already thrown in at().
  safetensors_internal::refuse_offsets_count(offsets.size());
}

// A deleter has no way to report a failed close, so the result is dropped.
void SafetensorsFile::CloseFile::operator()(std::FILE* file) const { (void)std::fclose(file); }

qv::Result<qv::span<std::byte const>> SafetensorsFile::bytes(std::string const& name) const {
  qv::Result<qv::span<std::byte>> view = checked_bytes(*this, name);
  if (!view.is_ok()) return std::move(view).take_error();
  // Constness is added here because checked_bytes returns a writable view even when the pages are
  // mapped read-only.
  return qv::span<std::byte const>(*view);
}

qv::Result<qv::span<std::byte>> SafetensorsFile::mutable_bytes(std::string const& name) {
  // Tested before the name is looked up, since a write through a read-only mapping would fault.
  if (!mapping.writable) {
    return qv::Error("Safetensors file {} is open read-only; tensor {} cannot be written", quoted_name(path),
                     quoted_name(name));
  }
  return checked_bytes(*this, name);
}

qv::Result<void> SafetensorsFile::sync() const {
  // With nothing to flush this counts as success, so callers need not ask how the file was opened.
  if (!mapping.writable || mapping.address == nullptr) return {};
  // MS_SYNC waits until the pages are written, which lets a write error be returned here.
  if (::msync(mapping.address, mapping.length, MS_SYNC) != 0) {
    return qv::Error("Failed to sync safetensors file {}: {}", quoted_name(path),
                     std::string_view(std::strerror(errno)));
  }
  return {};
}

}  // namespace kivo::mox_api
