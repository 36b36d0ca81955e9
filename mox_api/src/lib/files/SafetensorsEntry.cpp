/*
 * Reads one tensor's header entry through a JSON view and holds the number rules that the
 * document-based from_json shares. Bad input is thrown as a JSON library exception, to which the
 * file reader adds the file's name. The offsets are not checked against the data here; read_entry
 * returns the facts about the shape that its caller needs for that.
 */
#include "mox_api/src/lib/files/internal/SafetensorsEntry"

#include <string>
#include <vector>

#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api::safetensors_internal {

// Only values stored as unsigned pass: 5 is returned, while -5, 1.5 and even 1e3, which is parsed
// as floating point, are type errors.
uint64_t entry_number(nlohmann::json const& j, std::string_view what) {
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_float()) {
    double const value = j.get<double>();
    // The library reads a whole number past 64 bits as a floating-point one.
    if (value >= 18446744073709551616.0) {
      throw nlohmann::json::out_of_range::create(
          406, qv::format("number {} does not fit in an unsigned 64-bit value", j.dump()), &j);
    }
  }
  if (j.is_number()) {
    throw nlohmann::json::type_error::create(
        302, qv::format("{} {} is not an unsigned integer", what, j.dump()), &j);
  }
  return j.get<uint64_t>();  // the library's own type error
}

void refuse_offsets_count(size_t count) {
  if (count == 2) return;
  throw nlohmann::json::out_of_range::create(
      401, qv::format("data_offsets has {} elements, but [begin, end] has 2", count), nullptr);
}

EntryShape read_entry(json_internal::JsonView entry, SafetensorsTensor& tensor) {
  nlohmann::json const dtype = entry.at("dtype").shallow();  // an object or array names no dtype, as an empty one
  from_json(dtype, tensor.dtype);
  tensor.dtype_name = tensor.dtype == SafetensorsDtype::Invalid && dtype.is_string() ? dtype.get<std::string>() : "";
  json_internal::JsonView const shape = entry.at("shape");
  if (!shape.is_array()) (void)shape.shallow().get<std::vector<uint64_t>>();  // the library's own type error
  tensor.shape.clear();
  EntryShape read;
  for (json_internal::JsonView const extent : shape.elements()) {
    uint64_t const value = entry_number(extent.shallow(), "shape extent");
    // The rank counts each extent, but no more than kMaxEntryRank are stored, so a very long shape
    // costs no memory and the caller can still refuse it by its true rank.
    if (read.rank++ < kMaxEntryRank) tensor.shape.push_back(value);
    // Also notes a zero among the extents that were not stored, which tensor.shape alone would not
    // show.
    read.no_elements = read.no_elements || value == 0;
  }
  json_internal::JsonView const offsets = entry.at("data_offsets");
  tensor.data_offsets.begin = entry_number(offsets.at(size_t{0}).shallow(), "data offset");
  tensor.data_offsets.end = entry_number(offsets.at(size_t{1}).shallow(), "data offset");
  size_t count = 0;
  for (json_internal::JsonView const offset : offsets.elements()) {
    (void)offset;
    ++count;
  }
  // Comes after both offsets are read, so a bad number is reported ahead of a wrong count.
  refuse_offsets_count(count);
  return read;
}

}  // namespace kivo::mox_api::safetensors_internal
