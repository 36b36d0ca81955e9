#include "mox_api/src/lib/files/internal/SafetensorsReader"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mox_api/src/lib/files/internal/SafetensorsEntry"
#include "mox_api/src/lib/files/internal/SafetensorsHeaderCopy"
#include "mox_api/src/lib/files/internal/SafetensorsOffsets"
#include "mox_api/src/lib/files/internal/SafetensorsPlainHeader"
#include "mox_api/src/lib/internal/JsonErrors"
#include "mox_api/src/lib/internal/JsonSyntax"
#include "mox_api/src/lib/internal/JsonView"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/PathText"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api::safetensors_internal {
namespace {

using json_internal::quoted_name;
using log_internal::throw_error;
using runtime::utils::Profiler;

// The longest run of input the event pass may hold at once (see
// read_general_header): a regular header's longest is a name or a metadata
// string.
constexpr uint64_t kMaxEventPassRun = uint64_t{1} << 20;

// Releases the whole mapping when the last holder of `data` lets go. The
// flush of a writable mapping cannot report anything here; writers call
// SafetensorsFile::sync() first.
struct MappingRelease {
  void* address;
  size_t length;
  bool writable;

  void operator()(std::byte*) const {
    if (writable) (void)::msync(address, length, MS_SYNC);
    (void)::munmap(address, length);
  }
};

[[noreturn]] void refuse_not_regular(std::string const& path) {
  throw_error("Unable to open safetensors file " + quoted_name(path) + ": not a regular file");
}

// Opened without blocking: a FIFO named as a shard would otherwise wait for
// a writer for ever (it holds no bytes to map, and is refused there).
std::unique_ptr<std::FILE, SafetensorsFile::CloseFile> open_stream(std::string const& path, bool writable) {
  if (path_text_internal::holds_nul(path)) {
    throw_error("Unable to open safetensors file " + path_text_internal::shown_path(path) +
                ": the path holds a NUL character, which no file name can hold");
  }
  int const fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK);
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, writable ? "rb+" : "rb");
  if (file == nullptr) {
    int const error = errno;
    if (fd >= 0) ::close(fd);
    // A directory opened for writing: refused as every other file that is
    // not a regular one.
    if (error == EISDIR) refuse_not_regular(path);
    throw_error("Unable to open safetensors file " + quoted_name(path) + ": " + std::strerror(error));
  }
  return std::unique_ptr<std::FILE, SafetensorsFile::CloseFile>(file);
}

// A FIFO, a directory or a device holds no bytes to map (or endless ones):
// only a regular file is read, as the DBN and index readers do.
uint64_t file_size(std::FILE* file, std::string const& path) {
  struct stat status {};
  if (::fstat(::fileno(file), &status) != 0) {
    throw_error("Unable to determine size of safetensors file " + quoted_name(path) + ": " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) refuse_not_regular(path);
  return static_cast<uint64_t>(status.st_size);
}

// Maps the whole file, unpopulated, and hands the mapping at once to its
// owner, so that every later failure releases it (a mapping in an arena goes
// with its region). Returns the owner of the mapping's start. Population waits
// until the header has been read: a file whose header is refused costs no
// more than its header's pages, whatever data follows it.
std::shared_ptr<std::byte[]> map_file(std::FILE* file, uint64_t size, std::string const& path, OpenMode mode) {
  int const protection = mode.writable ? PROT_READ | PROT_WRITE : PROT_READ;
  int const flags = mode.writable ? MAP_SHARED : MAP_PRIVATE;
  if (!mode.writable && mode.arena != nullptr) {
    if (auto placed = map_in_arena(*mode.arena, ::fileno(file), size, /*populate=*/false)) return placed;
  }
  void* address = ::mmap(nullptr, size, protection, flags, ::fileno(file), 0);
  if (address == MAP_FAILED) {
    int const error = errno;
    throw_error("Failed to mmap safetensors file " + quoted_name(path) + ": " + std::strerror(error));
  }
  return std::shared_ptr<std::byte[]>(static_cast<std::byte*>(address),
                                      MappingRelease{address, size, mode.writable});
}


// The profiler's "mmap safetensor" pair around the mapping, and around its
// population when there is one; ended on every way out.
class MappingEvent {
 public:
  explicit MappingEvent(Profiler& profiler) : profiler_(&profiler) { profiler.start_event("mmap safetensor"); }
  MappingEvent(MappingEvent const&) = delete;
  MappingEvent& operator=(MappingEvent const&) = delete;
  ~MappingEvent() { end(); }

  void end() {
    if (profiler_ != nullptr) profiler_->end_event("mmap safetensor");
    profiler_ = nullptr;
  }

 private:
  Profiler* profiler_;
};

void refuse_unless_object(nlohmann::json const& header, std::string const& path) {
  if (!header.is_object() && !header.is_null()) {
    throw_error("Safetensors file " + quoted_name(path) + " has a header that is neither a JSON object nor null!");
  }
}

// The header text starts behind its 8-byte length.
constexpr uint64_t kHeaderOffset = 8;

// The JSON library's exceptions name the file they were thrown for; `header`
// is the text read.
template <typename Read>
auto naming_file(std::string const& path, std::string_view header, Read read) {
  try {
    return read();
  } catch (nlohmann::json::exception const& e) {
    json_internal::rethrow_with_suffix(e, " (in safetensors file " + quoted_name(path) + ")", header, kHeaderOffset);
  }
}

void refuse_invalid_offsets(std::string const& name, std::string const& path) {
  throw_error("Tensor " + quoted_name(name) + " in safetensors file " + quoted_name(path) + " has invalid offsets!");
}

// Last of an entry's checks: a layout takes no more dimensions.
void refuse_rank(std::string const& name, uint64_t rank, std::string const& path) {
  if (rank <= kMaxEntryRank) return;
  throw_error("Tensor " + quoted_name(name) + " in safetensors file " + quoted_name(path) + " has " +
              std::to_string(rank) + " dimensions, more than the " + std::to_string(kMaxEntryRank) +
              " a tensor layout can have!");
}

// Strict: one JSON value, whitespace around it, a NUL byte ends the text.
nlohmann::json parse_header(std::byte const* text, uint64_t length, std::string const& path) {
  auto const* begin = reinterpret_cast<char const*>(text);
  nlohmann::json header = nlohmann::json::parse(begin, begin + length, nullptr, true, false);
  refuse_unless_object(header, path);
  return header;
}

// A header outside the plain form (escaped or non-ASCII names, metadata of
// other shapes) read without building the JSON document: a SAX pass
// that accepts only a plainly regular header (an object of entries, each an
// object of exactly "dtype" as a string, "shape" as an array of unsigned
// integers and "data_offsets" as two of them, names unique, offsets inside
// the data; "__metadata__" skipped whatever it holds) and gives up at the
// first thing outside that. Anything it gives up on (including every parse
// error) is read again by the document path, which alone decides what is
// refused and with which text; what it accepts, the document path would
// read the same.
//
// Entries go straight into the name-ordered map. Writers put names in
// ascending order, so each one lands at the map's end in constant time;
// collecting them first and sorting afterwards made a large header cost
// more than its size.
class RegularHeader {
 public:
  using json = nlohmann::json;

  explicit RegularHeader(uint64_t data_size) : data_size_(data_size) {}

  std::map<std::string, SafetensorsTensor> entries;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_float(json::number_float_t, json::string_t const&) { return scalar(); }
  bool binary(json::binary_t&) { return false; }
  bool parse_error(size_t, std::string const&, nlohmann::detail::exception const&) { return false; }

  bool number_unsigned(json::number_unsigned_t value) {
    if (skipping()) return skip_scalar();
    if (field_ != Field::kShape && field_ != Field::kOffsets) return false;
    if (!in_array_) return false;
    if (field_ == Field::kShape) {
      if (entry().shape.size() == kMaxFastArrayLength) return false;
      entry().shape.push_back(value);
      return true;
    }
    if (offsets_read_ == 2) return false;
    (offsets_read_++ == 0 ? entry().data_offsets.begin : entry().data_offsets.end) = value;
    return true;
  }

  bool string(json::string_t& value) {
    if (skipping()) return skip_scalar();
    if (field_ != Field::kDtype || depth_ != 2) return false;
    entry().dtype = dtype_named(value);
    if (entry().dtype == SafetensorsDtype::Invalid) entry().dtype_name = value;
    return finish_field();
  }

  bool start_object(size_t) {
    if (skipping()) return skip_open();
    if (depth_ == 0 || (depth_ == 1 && entry_ != nullptr)) return ++depth_ <= 2;
    return false;
  }

  bool key(json::string_t& name) {
    if (skipping()) return true;
    if (depth_ == 1) return start_entry(name);
    if (depth_ != 2 || field_ != Field::kNone) return false;
    return start_field(name);
  }

  bool end_object() {
    if (skipping()) return skip_close();
    if (depth_ == 2 && !finish_entry()) return false;
    --depth_;
    return true;
  }

  bool start_array(size_t) {
    if (skipping()) return skip_open();
    if ((field_ != Field::kShape && field_ != Field::kOffsets) || in_array_) return false;
    in_array_ = true;
    return true;
  }

  bool end_array() {
    if (skipping()) return skip_close();
    if (!in_array_ || (field_ == Field::kOffsets && offsets_read_ != 2)) return false;
    in_array_ = false;
    return finish_field();
  }

 private:
  enum class Field { kNone, kDtype, kShape, kOffsets };

  SafetensorsTensor& entry() { return *entry_; }
  bool skipping() const { return skip_depth_ > 0 || skip_next_; }
  bool scalar() { return skipping() ? skip_scalar() : false; }
  bool skip_scalar() {
    skip_next_ = false;
    return true;
  }
  // Metadata nested deeper than writers nest it goes to the document path
  // at once: a pass to its end here would only double what reading a
  // hostile header costs.
  bool skip_open() {
    skip_next_ = false;
    return ++skip_depth_ <= kMaxSkippedDepth;
  }
  bool skip_close() {
    --skip_depth_;
    return true;
  }

  // Entries mostly share one dtype: the JSON conversion runs once per
  // distinct name.
  SafetensorsDtype dtype_named(json::string_t const& name) {
    if (!last_dtype_ || name != last_dtype_->first) {
      SafetensorsDtype dtype = SafetensorsDtype::Invalid;
      from_json(json(name), dtype);
      last_dtype_.emplace(name, dtype);
    }
    return last_dtype_->second;
  }

  bool start_entry(json::string_t const& name) {
    if (name == "__metadata__") {
      skip_next_ = true;
      return true;
    }
    // Copied, not moved: the lexer keeps its grown buffer for the next name
    // instead of regrowing it a character at a time.
    const size_t before = entries.size();
    auto at = entries.try_emplace(entries.end(), name);
    if (entries.size() == before) return false;  // a repeated name: the document keeps the last
    entry_ = &at->second;
    seen_ = 0;
    offsets_read_ = 0;
    return true;
  }

  bool start_field(json::string_t const& name) {
    if (name == "dtype") field_ = Field::kDtype;
    else if (name == "shape") field_ = Field::kShape;
    else if (name == "data_offsets") field_ = Field::kOffsets;
    else return false;
    const unsigned bit = 1u << static_cast<unsigned>(field_);
    if ((seen_ & bit) != 0) return false;  // a repeated field: the document keeps the last
    seen_ |= bit;
    return true;
  }

  bool finish_field() {
    field_ = Field::kNone;
    return true;
  }

  bool finish_entry() {
    SafetensorsTensor const& entry = *entry_;
    entry_ = nullptr;
    return seen_ == 0b1110 && offsets_valid(entry, data_size_);  // all three fields, offsets inside the data
  }

  static constexpr int kMaxSkippedDepth = 64;

  uint64_t data_size_;
  int depth_ = 0;                          // 1 in the header object, 2 in an entry
  SafetensorsTensor* entry_ = nullptr;     // the open entry
  Field field_ = Field::kNone;
  unsigned seen_ = 0;  // the fields of the current entry, one bit each
  bool in_array_ = false;
  int offsets_read_ = 0;
  bool skip_next_ = false;  // the value after "__metadata__" is next
  int skip_depth_ = 0;      // open objects and arrays inside it
  std::optional<std::pair<std::string, SafetensorsDtype>> last_dtype_;
};

// Consumes the header: each member is taken out before it is read, so its
// name moves into the entry and the parsed text's memory is reused as the
// entries grow.
std::map<std::string, SafetensorsTensor> read_entries(nlohmann::json& header, uint64_t data_size,
                                                      std::string const& path) {
  std::map<std::string, SafetensorsTensor> tensors;
  if (header.is_null()) return tensors;
  auto& members = header.get_ref<nlohmann::json::object_t&>();
  // Members come in ascending name order, so each entry goes to the end.
  while (!members.empty()) {
    auto member = members.extract(members.begin());
    if (member.key() == "__metadata__") continue;
    SafetensorsTensor tensor;
    from_json(member.mapped(), tensor);
    if (!offsets_valid(tensor, data_size)) refuse_invalid_offsets(member.key(), path);
    refuse_rank(member.key(), tensor.shape.size(), path);
    tensors.emplace_hint(tensors.end(), std::move(member.key()), std::move(tensor));
  }
  return tensors;
}

// The entries of a checked header, read from its text as read_entries reads
// them from its document: in name order, each checked before the next is
// read, so a refused header costs no more than its entries up to the first
// bad one; nothing of an entry but its three members is looked at, and no
// more of a shape is kept than a layout takes.
std::map<std::string, SafetensorsTensor> read_checked_header(std::string_view text, uint64_t data_size,
                                                             std::string const& path) {
  json_internal::JsonView const header = json_internal::JsonView::document(text);
  std::map<std::string, SafetensorsTensor> tensors;
  if (header.is_null()) return tensors;
  if (!header.is_object()) refuse_unless_object(header.shallow(), path);
  for (json_internal::JsonMembers::Member const member : header.members()) {
    std::string name = member.name();
    if (name == "__metadata__") continue;
    SafetensorsTensor tensor;
    EntryShape const shape = read_entry(member.value(), tensor);
    if (!offsets_valid(tensor.data_offsets, shape.no_elements, data_size)) refuse_invalid_offsets(name, path);
    refuse_rank(name, shape.rank, path);
    tensors.emplace_hint(tensors.end(), std::move(name), std::move(tensor));
  }
  return tensors;
}

// A header outside the plain form: checked first, then read in one event
// pass when regular, else from its text. The event pass's lexer holds what
// it reads since a string or number began, so a header with a long run of
// that is read from its text alone.
std::map<std::string, SafetensorsTensor> read_general_header(std::string_view text, uint64_t data_size,
                                                             std::string const& path) {
  return naming_file(path, text, [&] {
    json_internal::JsonSyntaxFacts const facts = json_internal::check_json_syntax(text);
    auto const* bytes = reinterpret_cast<std::byte const*>(text.data());
    if (facts.longest_lexer_run <= kMaxEventPassRun) {
      if (auto regular = read_regular_header(bytes, text.size(), data_size)) return std::move(*regular);
    }
    return read_checked_header(text, data_size, path);
  });
}

}  // namespace

// Like MAP_POPULATE it reports nothing: pages it could not bring in fault in
// when touched. A kernel without MADV_POPULATE_READ (before 5.14) starts the
// file's read-ahead instead.
void populate(SafetensorsFile::Mapping const& mapping) {
  if (::madvise(mapping.address, mapping.length, MADV_POPULATE_READ) != 0 && errno == EINVAL) {
    (void)::madvise(mapping.address, mapping.length, MADV_WILLNEED);
  }
}

std::optional<std::map<std::string, SafetensorsTensor>> read_regular_header(std::byte const* text, uint64_t length,
                                                                           uint64_t data_size) {
  auto const* begin = reinterpret_cast<char const*>(text);
  RegularHeader header(data_size);
  if (!nlohmann::json::sax_parse(begin, begin + length, &header, nlohmann::json::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  return std::move(header.entries);
}

std::map<std::string, SafetensorsTensor> read_header_document(std::byte const* text, uint64_t length,
                                                              uint64_t data_size, std::string const& path) {
  return naming_file(path, std::string_view(reinterpret_cast<char const*>(text), length), [&] {
    nlohmann::json header = parse_header(text, length, path);
    return read_entries(header, data_size, path);
  });
}

std::map<std::string, SafetensorsTensor> read_header_kept(std::byte const* text, uint64_t length, uint64_t data_size,
                                                          std::string const& path) {
  std::string_view const header(reinterpret_cast<char const*>(text), length);
  return naming_file(path, header, [&] {
    (void)json_internal::check_json_syntax(header);
    return read_checked_header(header, data_size, path);
  });
}

void refuse_overlaps(std::map<std::string, SafetensorsTensor> const& tensors, std::string const& path) {
  std::vector<std::pair<SafetensorsTensor::Offsets, std::string const*>> ranges;
  ranges.reserve(tensors.size());
  for (auto const& [name, tensor] : tensors) {
    // An entry of no bytes cannot be changed, nor change another.
    if (tensor.data_offsets.begin < tensor.data_offsets.end) ranges.emplace_back(tensor.data_offsets, &name);
  }
  std::sort(ranges.begin(), ranges.end(),
            [](auto const& a, auto const& b) { return a.first.begin < b.first.begin; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first.begin < ranges[i - 1].first.end) {
      throw_error("Tensors " + quoted_name(*ranges[i - 1].second) + " and " + quoted_name(*ranges[i].second) +
                  " in safetensors file " + quoted_name(path) + " overlap; it cannot be opened writable!");
    }
  }
}

SafetensorsFile open_safetensors_file(std::string const& path, OpenMode mode, Profiler& profiler) {
  runtime::utils::EventRAII scope(profiler, "load_safetensors_file_" + path);
  SafetensorsFile result;
  result.path = path;
  result.file = open_stream(path, mode.writable);
  uint64_t const size = file_size(result.file.get(), path);
  bool const populated = !mode.writable && mode.populate;
  MappingEvent mapping_event(profiler);
  std::shared_ptr<std::byte[]> mapping = map_file(result.file.get(), size, path, mode);
  if (!populated) mapping_event.end();
  result.mapping = {mapping.get(), size, mode.writable};
  // Checked and read from one copy of its own, never from the shared pages.
  std::string const header = read_header_copy(::fileno(result.file.get()), size, path);
  uint64_t const n = header.size();
  result.data = std::shared_ptr<std::byte[]>(std::move(mapping), result.mapping.address + 8 + n);
  std::string_view const text(header);
  if (auto plain = read_plain_header(text, size - 8 - n)) {
    result.tensors = std::move(*plain);
  } else {
    result.tensors = read_general_header(text, size - 8 - n, path);
  }
  if (mode.writable) refuse_overlaps(result.tensors, path);
  if (populated) populate(result.mapping);
  return result;
}

}  // namespace kivo::mox_api::safetensors_internal
