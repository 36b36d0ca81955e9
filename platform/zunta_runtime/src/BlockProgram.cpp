/*
 * Turns a DBN, which is a Cap'n Proto message, into a BlockProgram: the sections that run block
 * kernels, the argins that locate their tensors, the memory segments and the schedule names. Both
 * public readers hand their words to read_message, which runs one Reader over the first program
 * and turns exceptions into error text. The Reader's steps depend on their order: schedule calls
 * are matched against the sections found before, and a stream's length argin is looked up among
 * argin names already read. Tensors come from the section calls and, when no memory-copy call gave
 * one, from the argins' names.
 */
#include "platform/zunta_runtime/src/BlockProgram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <capnp/serialize.h>
#include <kj/array.h>
#include <kj/exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <iterator>
#include <string_view>

#include "dbn_capnp/dbn.capnp.h"

namespace zunta_sim {
namespace {

// A file may claim long lists of empty elements that cost it nothing to
// hold; reading is bounded by what the file holds.
constexpr uint64_t kTraversalWordsPerFileWord = 64;

// False when [base, base + size) wraps around the address space.
bool fits_address_space(uint64_t base, uint64_t size) { return size == 0 || base + (size - 1) >= base; }

// Thrown from any depth of the Reader to give up the whole program; read_message catches it and
// returns the text as the result's error.
struct BadProgram {
  std::string text;
};

std::optional<BlockKernel> kernel_named(std::string_view name) {
  if (name == "memcopy_copy") return BlockKernel::kCopy;
  if (name == "memcopy_checksum") return BlockKernel::kChecksum;
  if (name == "memcopy_fill") return BlockKernel::kFill;
  if (name == "add_f32") return BlockKernel::kAddF32;
  return std::nullopt;
}

// Takes "_<decimal>" off the end of `name`.
bool take_number(std::string_view& name, uint32_t& value) {
  // Takes "ahbm_3_0_12" to "ahbm_3_0" with the value 12. Ten digits are enough for UINT32_MAX,
  // 4294967295, and cannot overflow the 64-bit sum below; with an eleventh digit the character
  // before the ten is no underscore, so the name is refused.
  size_t digits = 0;
  while (digits < name.size() && digits < 10 && name[name.size() - 1 - digits] >= '0' &&
         name[name.size() - 1 - digits] <= '9') {
    ++digits;
  }
  // A name of digits alone must be refused before the index is formed, which would otherwise wrap
  // below zero.
  if (digits == 0 || digits == name.size() || name[name.size() - 1 - digits] != '_') return false;
  uint64_t parsed = 0;
  for (char c : name.substr(name.size() - digits)) parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
  if (parsed > UINT32_MAX) return false;
  value = static_cast<uint32_t>(parsed);
  name.remove_suffix(digits + 1);
  return true;
}

// Splits "<prefix><word>_n1_.._nk" into the prefix and the k numbers.
bool split_name(std::string_view name, std::string_view word, uint32_t* numbers, int count,
                std::string_view& prefix) {
  // The numbers come off the end, so the last is filled first: "ahbm_3_0_12" with the word "hbm"
  // gives 3, 0, 12 and the prefix "a". On failure some of the numbers may already be overwritten.
  for (int i = count - 1; i >= 0; --i) {
    if (!take_number(name, numbers[i])) return false;
  }
  if (name.size() < word.size() || name.substr(name.size() - word.size()) != word) return false;
  prefix = name.substr(0, name.size() - word.size());
  return true;
}

// The role and key a symbol name gives, or nothing for other tensors.
std::optional<AddressArgin> tensor_of(std::string_view name) {
  uint32_t n[3] = {};
  std::string_view prefix;
  AddressArgin a;
  if (split_name(name, "hbm", n, 3, prefix) || split_name(name, "ddr", n, 3, prefix)) {
    // Whichever split matched, the word starts right after the prefix, so its three letters tell
    // the two kinds apart.
    a.role = name.substr(prefix.size(), 3) == "hbm" ? BlockRole::kHbmStream : BlockRole::kDdrStream;
    a.key = {std::string(prefix), n[0], n[1], n[2]};
    return a;
  }
  for (auto [word, role] : {std::pair{"checksum", BlockRole::kChecksum}, {"fill_value", BlockRole::kFillValue}}) {
    if (split_name(name, word, n, 1, prefix)) {
      a.role = role;
      // A checksum or fill value has one number, its node; the pool and stream of its key stay 0.
      a.key = {std::string(prefix), n[0], 0, 0};
      return a;
    }
  }
  return std::nullopt;
}

// An operand of "add_f32" named "<prefix>addf32_<vsnode>_<elements>": the
// name gives the node and the float32 elements, the access its role.
std::optional<AddressArgin> add_operand_of(std::string_view name, bool written) {
  uint32_t n[2] = {};
  std::string_view prefix;
  if (!split_name(name, "addf32", n, 2, prefix)) return std::nullopt;
  AddressArgin a;
  a.role = written ? BlockRole::kSum : BlockRole::kAddend;
  a.key = {std::string(prefix), n[0], 0, 0};
  a.vsnode = n[0];
  // Widened before multiplying, since 4 bytes times a 32-bit count can pass 32 bits.
  // "xaddf32_2_256" is 1024 bytes on node 2.
  a.bytes = uint64_t{n[1]} * 4;
  a.written = written;
  return a;
}

// The tensor, node and access an address argin's name gives, less its
// "_lo" or "_hi": "<tensor>_read_<use>" or "<tensor>_write_<use>".
std::optional<AddressArgin> tensor_of_address_argin(std::string_view stem) {
  uint32_t use = 0;
  if (!take_number(stem, use)) return std::nullopt;
  bool written = false;
  if (stem.ends_with("_write")) {
    written = true;
    stem.remove_suffix(6);
  } else if (stem.ends_with("_read")) {
    stem.remove_suffix(5);
  } else {
    return std::nullopt;
  }
  std::optional<AddressArgin> tensor = tensor_of(stem);
  // The access has to be passed on here, because an add operand's role follows from it, while the
  // other tensors have their role from the name.
  if (!tensor) return add_operand_of(stem, written);
  tensor->vsnode = tensor->key.vsnode;
  tensor->written = written;
  return tensor;
}

std::string text_of(capnp::Text::Reader text) { return std::string(text.cStr(), text.size()); }

// Lists are taken from the message once: each fetch counts against the
// traversal limit.
struct Reader {
  explicit Reader(dbn2_0_0::DbnTopoInfo::Reader t) : topo(t), symbols(t.getSymbols()), argins(t.getArgins()) {}

  dbn2_0_0::DbnTopoInfo::Reader topo;
  capnp::List<dbn2_0_0::DbnSymbolInfo>::Reader symbols;
  capnp::List<dbn2_0_0::DbnArginInfo>::Reader argins;
  BlockProgram program;
  std::vector<std::string> argin_names;                 // by argin id
  std::unordered_map<std::string, uint32_t> argin_ids;  // by name, first wins
  bool memcopy_call_addresses = false;  // a memory-copy call gave an address argin

  void read_sections() {
    auto sections = topo.getSections();
    for (uint32_t i = 0; i < sections.size(); ++i) {
      auto name = sections[i].getName();
      if (auto kernel = kernel_named(std::string_view(name.cStr(), name.size()))) program.sections[i] = *kernel;
    }
  }

  void read_argin_names() {
    argin_names.reserve(argins.size());
    for (uint32_t i = 0; i < argins.size(); ++i) {
      argin_names.push_back(text_of(argins[i].getName()));
      argin_ids.try_emplace(argin_names.back(), i);
    }
  }

  void add_argument(dbn2_0_0::DbnSectionCallArg::Reader arg, BlockKernel kernel) {
    const uint32_t argin_count = argins.size();
    // The indices come from the file, so they are checked before use, even for arguments whose
    // tensor is then ignored.
    if (arg.getSymbolIndex() >= symbols.size()) throw BadProgram{"a block-kernel argument names no symbol"};
    if (arg.getArginIdLo() >= argin_count || arg.getArginIdHi() >= argin_count) {
      throw BadProgram{"a block-kernel argument names no argin"};
    }
    auto symbol = symbols[arg.getSymbolIndex()];
    // Any access other than a plain read counts as written, so such an operand of an add is a sum.
    const bool written = arg.getKind() != dbn2_0_0::DbnArgAccess::READ;
    std::optional<AddressArgin> tensor;
    if (kernel == BlockKernel::kAddF32) {
      tensor.emplace();
      tensor->role = written ? BlockRole::kSum : BlockRole::kAddend;
      // An add operand is known by its place in the call: its symbol's name is not looked at, and
      // its length is the symbol's size.
      tensor->bytes = symbol.getSize();
    } else {
      tensor = tensor_of(text_of(symbol.getName()));
      if (!tensor) return;  // a tensor the kernels do not use
      // Add calls leave this unset. A program whose memory-copy calls gave no address still has
      // its argin names read, even when its add calls were complete.
      memcopy_call_addresses = true;
    }
    tensor->hi_argin = arg.getArginIdHi();
    tensor->vsnode = symbol.getVsnodeId();
    tensor->written = written;
    add_address(arg.getArginIdLo(), *tensor);
  }

  // Enters the tensor that the argin `lo` locates, with its stream's length
  // argin.
  void add_address(uint32_t lo, AddressArgin tensor) {
    if (tensor.role == BlockRole::kHbmStream || tensor.role == BlockRole::kDdrStream) {
      const StreamKey& k = tensor.key;
      // The length argin is named after the stream's own key: prefix "a" with 3, 0, 12 looks for
      // "alen_3_0_12". Its value counts blocks, which the kernels turn into bytes.
      const std::string length = k.prefix + "len_" + std::to_string(k.vsnode) + "_" + std::to_string(k.pool) + "_" +
                                 std::to_string(k.stream);
      auto found = argin_ids.find(length);
      if (found == argin_ids.end()) throw BadProgram{"stream has no length argin \"" + length + "\""};
      tensor.length_argin = found->second;
    }
    // Several calls may pass the same argin. The first entry stays, and a later one must agree
    // with it on key, role, high half and byte length.
    auto [slot, added] = program.addresses.try_emplace(lo, tensor);
    const AddressArgin& known = slot->second;
    if (!added && (known.key != tensor.key || known.role != tensor.role || known.hi_argin != tensor.hi_argin ||
                   known.bytes != tensor.bytes)) {
      throw BadProgram{"one address argin locates two tensors"};
    }
  }

  // A stripped program keeps neither symbols nor schedules, but its argins:
  // each address argin pair is named after the tensor it locates and the
  // access of its argument, "<tensor>_<access>_<use>_lo" and "..._hi".
  void read_named_addresses() {
    for (uint32_t lo = 0; lo < argin_names.size(); ++lo) {
      const std::string& name = argin_names[lo];
      // An add section's call already located it.
      if (!name.ends_with("_lo") || program.addresses.contains(lo)) continue;
      const std::string_view stem = std::string_view(name).substr(0, name.size() - 3);
      std::optional<AddressArgin> tensor = tensor_of_address_argin(stem);
      if (!tensor) continue;  // a tensor the kernels do not use
      const std::string hi = std::string(stem) + "_hi";
      auto found = argin_ids.find(hi);
      if (found == argin_ids.end()) throw BadProgram{"address argin \"" + name + "\" has no \"" + hi + "\""};
      tensor->hi_argin = found->second;
      add_address(lo, *tensor);
    }
  }

  void read_schedule(dbn2_0_0::DbnSchedule::Reader schedule) {
    for (auto call : schedule.getSectionCalls()) {
      auto section = program.sections.find(call.getSectionIndex());
      // Calls to sections that are no block kernel are passed over, with their arguments
      // unchecked.
      if (section == program.sections.end()) continue;
      for (auto arg : call.getArgs()) add_argument(arg, section->second);
    }
  }

  void read_segments() {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (auto node : topo.getVsnodeInfo()) {
      for (auto segment : node.getSegments()) {
        if (!fits_address_space(segment.getVaddr(), segment.getSize())) throw BadProgram{"a segment wraps around"};
        ranges.emplace_back(segment.getVaddr(), segment.getSize());
      }
    }
    program.memory = join_ranges(std::move(ranges));
  }

  void read_schedule_names() {
    if (topo.hasMainSchedule()) program.schedule_names.insert("main");
    for (auto schedule : topo.getSchedules()) program.schedule_names.insert(text_of(schedule.getName()));
  }

  void read() {
    read_schedule_names();
    read_sections();
    // The schedule names are kept even when the reading ends here, but errors in the segments,
    // argins and calls are then not reported.
    if (program.empty()) return;
    read_segments();
    read_argin_names();
    // A main schedule the message lacks reads as an empty one, so it needs no check.
    read_schedule(topo.getMainSchedule());
    for (auto schedule : topo.getSchedules()) read_schedule(schedule);
    if (!memcopy_call_addresses) read_named_addresses();
  }
};

BlockProgramResult read_message(kj::ArrayPtr<const capnp::word> words) {
  BlockProgramResult result;
  try {
    capnp::ReaderOptions options;
    // A message of 1000 words may be traversed for 64064 words; going over the limit throws a
    // kj::Exception, reported below as a malformed DBN.
    options.traversalLimitInWords = (words.size() + 1) * kTraversalWordsPerFileWord;
    capnp::FlatArrayMessageReader message(words, options);
    auto topos = message.getRoot<dbn2_0_0::DbnMain>().getTopoInfo();
    if (topos.size() == 0) {
      result.error = "the DBN holds no program";
      return result;
    }
    Reader reader(topos[0]);
    reader.read();
    result.program = std::move(reader.program);
  } catch (const BadProgram& bad) {
    result.error = bad.text;
  } catch (const kj::Exception& e) {
    result.error = "malformed DBN: " + std::string(e.getDescription().cStr());
  } catch (const std::exception& e) {
    result.error = std::string("malformed DBN: ") + e.what();
  }
  if (!result.error.empty()) result.program = {};
  return result;
}

}  // namespace

// Maps each joined range's base to its end, which is exclusive. Once sorted by base, a range can
// only touch the last one joined: base and size pairs (0, 16), (16, 16), (64, 8) give 0 to 32 and
// 64 to 72. Ranges that merely touch are joined too, so a tensor may run from one segment into the
// next.
std::map<uint64_t, uint64_t> join_ranges(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::map<uint64_t, uint64_t> joined;
  for (const auto& [base, size] : ranges) {
    if (size == 0) continue;
    if (!joined.empty() && base <= std::prev(joined.end())->second) {
      auto& end = std::prev(joined.end())->second;
      // A range inside the last one must not shorten it.
      end = std::max(end, base + size);
    } else {
      joined[base] = base + size;
    }
  }
  return joined;
}

// Steps back from the first range that starts beyond the address to the one that could hold it.
bool BlockProgram::within_memory(uint64_t address, uint64_t size) const {
  auto it = memory.upper_bound(address);
  if (it == memory.begin()) return false;
  --it;
  // Compares with the bytes left instead of adding, which could wrap: in a range from 0x1000 to
  // 0x2000, address 0x1ff0 leaves 0x10, so a size of 0x20 fails.
  return address <= it->second && size <= it->second - address;
}

// The result holds its own copies of the names, so the data need only last for this call. Bytes
// after the last whole word are ignored.
BlockProgramResult read_block_program(const void* data, size_t size) {
  // The message is read in place when it is word-aligned, else from a copy.
  const size_t count = size / sizeof(capnp::word);
  if (reinterpret_cast<uintptr_t>(data) % alignof(capnp::word) == 0) {
    return read_message(kj::ArrayPtr<const capnp::word>(static_cast<const capnp::word*>(data), count));
  }
  kj::Array<capnp::word> copy = kj::heapArray<capnp::word>(count);
  std::memcpy(copy.begin(), data, count * sizeof(capnp::word));
  return read_message(copy);
}

BlockProgramResult read_block_program_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A path that cannot be opened or is no regular file gives an empty result without an error
  // text, unlike a file that is too short or malformed.
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  // Read, not mapped: a file cut short while it is read gives a short
  // message, never a fault.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(static_cast<size_t>(st.st_size) / sizeof(capnp::word));
  auto* at = reinterpret_cast<char*>(words.begin());
  size_t left = words.size() * sizeof(capnp::word);
  while (left > 0) {
    const ssize_t n = ::read(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  // The missing bytes are rounded up to words, so a word read in part is dropped: of 80 bytes with
  // 77 read, 3 are left, which costs one word and keeps 9.
  const size_t read_words = words.size() - (left + sizeof(capnp::word) - 1) / sizeof(capnp::word);
  if (read_words == 0) return {{}, "malformed DBN: the file is too short"};
  return read_message(words.slice(0, read_words));
}

}  // namespace zunta_sim
