/*
 * Keeps the layout data of constructs (name, parent, offset, registers) in one shared table keyed
 * by unique id, and implements the leaf bit fields on top of it. A construct first gets its id,
 * then its entry is registered, with the parent's id assigned beforehand; names, patches, field
 * records and register numbers are read from the entry after that. The value and width come from
 * the construct itself through ToNumber and SizeInBits. A leaf wider than 32 bits is split over a
 * low and a high register. The numbering code at the end detects when a run of 16-bit ids would
 * start to repeat.
 */
#include "compiler/arch_spec/BaseConstruct"

#include <charconv>

#include "compiler/arch_spec/internal/BitOps"
#include "compiler/arch_spec/internal/CheckFail"

namespace qv::spec {

// Pointers to entries stay valid while others are added, since an unordered_map does not move its
// elements when it rehashes. Name and FindEntry depend on this.
std::unordered_map<UniqueId, ExternalStorage> BaseConstruct::external_storage_;

namespace {

constexpr std::size_t kMaxOffset = 65535;

[[noreturn]] void unique_id_not_initialized(qv::SourceLocation location = qv::SourceLocation::current()) {
  spec_internal::check_failed(location, "Unique ID not initialized");
}

[[noreturn]] void external_storage_not_initialized(
    qv::SourceLocation location = qv::SourceLocation::current()) {
  spec_internal::check_failed(location, "External storage not initialized");
}

const ExternalStorage* lookup(UniqueId id) {
  auto it = BaseConstruct::external_storage_.find(id);
  return it != BaseConstruct::external_storage_.end() ? &it->second : nullptr;
}

void append_decimal(std::string* out, std::uint64_t value) {
  // 20 digits hold the largest 64-bit value in decimal, and 16 are enough in hex, so to_chars
  // cannot run out of room in either helper.
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out->append(digits, end);
}

void append_hex(std::string* out, std::uint64_t value) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  out->append(digits, end);
}

}  // namespace

// ---- BaseConstruct ---------------------------------------------------------

std::uint16_t BaseConstruct::Offset() const { return OffsetImpl(); }

void BaseConstruct::SetUniqueId(UniqueId& counter) { AssignUniqueId(counter, 0); }

// The ids are noted before the id is stored, so a numbering overflow fails before this construct
// takes a shared id. reserved is the number of further ids used up right after this one.
void BaseConstruct::AssignUniqueId(UniqueId id, std::uint64_t reserved) {
  spec_internal::note_ids(id, reserved);
  unique_id_ = id;
}

UniqueId BaseConstruct::GetUniqueId() const {
  if (!unique_id_) unique_id_not_initialized();
  return *unique_id_;
}

// Collects names from this construct up to the root, then writes them in reverse, joined by dots.
// Levels with an empty name are skipped: a nameless root, "hdr" and "len" give "hdr.len". Every
// parent on the way must have an entry, or the call fails.
std::string BaseConstruct::Name() const {
  if (!unique_id_) unique_id_not_initialized();
  const ExternalStorage* entry = lookup(*unique_id_);
  if (entry == nullptr) unique_id_not_initialized();
  std::vector<const std::string*> names{&entry->name};
  while (entry->parent_id) {
    entry = lookup(*entry->parent_id);
    if (entry == nullptr) unique_id_not_initialized();
    names.push_back(&entry->name);
  }
  std::string result;
  for (std::size_t i = names.size(); i-- > 0;) {
    if (names[i]->empty()) continue;
    result += *names[i];
    if (i != 0) result += '.';
  }
  return result;
}

std::uint16_t BaseConstruct::OffsetImpl() const {
  const ExternalStorage* entry = FindEntry();
  if (entry == nullptr) external_storage_not_initialized();
  return entry->offset;
}

const ExternalStorage* BaseConstruct::FindEntry() const {
  return unique_id_ ? lookup(*unique_id_) : nullptr;
}

ExternalStorage* BaseConstruct::FindEntry() {
  // Reuses the const lookup. Casting const away is valid because the table's entries are not const
  // themselves.
  return const_cast<ExternalStorage*>(static_cast<const BaseConstruct*>(this)->FindEntry());
}

// Creates the entry for this id or returns the existing one. A null parent leaves an earlier
// parent link in place.
ExternalStorage& BaseConstruct::RegisterEntry(BaseConstruct* parent) {
  if (!unique_id_) unique_id_not_initialized();
  qv::optional<UniqueId> parent_id;
  // Read before the table is touched, so a parent without an id fails without leaving a blank
  // entry behind.
  if (parent != nullptr) parent_id = parent->GetUniqueId();
  ExternalStorage& entry = external_storage_[*unique_id_];
  if (parent_id) entry.parent_id = parent_id;
  return entry;
}

// ---- BitsIntegerBase -------------------------------------------------------

void BitsIntegerBase::ToString(std::size_t, std::string* out) const { ToStringImpl(out); }

// A leaf has no children, so the walk visits just the leaf itself.
void BitsIntegerBase::Walk(const Visitor& visit) { visit(*this); }

void BitsIntegerBase::Walk(const ConstVisitor& visit) const { visit(*this); }

void BitsIntegerBase::CollectPatches(std::vector<PatchMetadata>& patches, std::uint32_t id,
                                     qv::optional<std::uint32_t> register_base,
                                     qv::optional<std::uint32_t> value_override) const {
  CollectPatchesImpl(patches, id, register_base, value_override);
}

void BitsIntegerBase::CollectFields(std::vector<FieldMetadata>& fields, bool flag,
                                    std::int32_t bit_base) const {
  CollectFieldsImpl(fields, flag, bit_base);
}

void BitsIntegerBase::SetExternalStorage(const std::string& name, BaseConstruct* parent,
                                         std::size_t offset, std::uint32_t& register_counter) {
  SetExternalStorageImpl(name, parent, offset, register_counter);
}

// Writes one line per leaf: offset in hex, registers, width, value. Offset 16, registers 5 and 6,
// 40 bits and value 255 give "[0x0010:5-6]/40 0xff". A leaf that was never registered can still be
// printed, with a zero offset and width in place of the layout.
void BitsIntegerBase::ToStringImpl(std::string* out) const {
  const ExternalStorage* entry = FindEntry();
  if (entry == nullptr) {
    out->append("[0x0000]/0 0x");
  } else {
    const std::size_t size = SizeInBits();
    static constexpr char kHex[] = "0123456789abcdef";
    // Four hex digits always suffice, since the stored offset has 16 bits.
    const char offset[] = {'[',
                           '0',
                           'x',
                           kHex[(entry->offset >> 12) & 15],
                           kHex[(entry->offset >> 8) & 15],
                           kHex[(entry->offset >> 4) & 15],
                           kHex[entry->offset & 15],
                           ':'};
    out->append(offset, sizeof offset);
    append_decimal(out, entry->register_lo);
    // The width is tested too, because SetRegisterHi can give a high register to a narrow leaf.
    if (size >= 33 && entry->register_hi) {
      out->push_back('-');
      append_decimal(out, *entry->register_hi);
    }
    out->append("]/");
    append_decimal(out, size);
    out->append(" 0x");
  }
  append_hex(out, ToNumber());
  out->push_back('\n');
}

// Adds one patch for up to 32 bits and a second one for the upper half of a wider value. With a
// 40-bit value 0x100000002, registers 5 and 6 and a base of 10, the patches are register 15 = 2
// and register 6 = 1.
void BitsIntegerBase::CollectPatchesImpl(std::vector<PatchMetadata>& patches, std::uint32_t id,
                                         qv::optional<std::uint32_t> register_base,
                                         qv::optional<std::uint32_t> value_override) const {
  const ExternalStorage* entry = FindEntry();
  if (entry == nullptr) external_storage_not_initialized();
  const std::uint64_t value = ToNumber();
  const std::uint32_t base = register_base ? *register_base : 0;
  patches.push_back({id, entry->register_lo + base,
                     value_override ? *value_override : static_cast<std::uint32_t>(value)});
  if (SizeInBits() >= 33) {
    // The base moves the low register only.
    patches.push_back({id, entry->register_hi ? *entry->register_hi : 0,
                       value_override ? *value_override : static_cast<std::uint32_t>(value >> 32)});
  }
}

// Describes where the leaf's bits lie, as a position within a 512-bit block and the block's
// number. A 40-bit leaf at offset 504 with base 0 gives low = 504 + 8 = 512, so its low 32 bits
// are at position 0 of block 1 and its high 8 bits at position 504 of block 0.
void BitsIntegerBase::CollectFieldsImpl(std::vector<FieldMetadata>& fields, bool flag,
                                        std::int32_t bit_base) const {
  const ExternalStorage* entry = FindEntry();
  if (entry == nullptr) external_storage_not_initialized();
  const auto size = static_cast<std::uint32_t>(SizeInBits());
  // A negative bit_base works as well: the unsigned sum wraps and comes out as a subtraction,
  // provided that offset plus base is not below zero.
  const std::uint32_t start = std::uint32_t{entry->offset} + static_cast<std::uint32_t>(bit_base);
  // Written most significant bit first, a leaf's low 32 bits are its last 32.
  const std::uint32_t low = start + (size > 32 ? size - 32 : 0);
  std::string name = Name();
  if (size >= 33 && entry->register_hi) {
    // The name is copied here and moved just in the last record, which needs it no longer.
    fields.push_back({name, low % 512, 32, low / 512, flag, entry->register_lo, entry->register_flag});
    fields.push_back({std::move(name), start % 512, static_cast<std::uint16_t>(size - 32), start / 512,
                      flag, *entry->register_hi, entry->register_flag});
  } else {
    fields.push_back({std::move(name), low % 512, static_cast<std::uint16_t>(size > 32 ? 32 : size),
                      low / 512, flag, entry->register_lo, entry->register_flag});
  }
}

// Takes register numbers from the shared counter in call order, so the order in which leaves are
// registered fixes their registers. With the counter at 5, a 40-bit leaf gets 5 and 6 and leaves 7
// for the next one.
void BitsIntegerBase::SetExternalStorageImpl(const std::string& name, BaseConstruct* parent,
                                             std::size_t offset, std::uint32_t& register_counter) {
  // Checked before the entry is made, as the cast to 16 bits below would silently cut a larger
  // offset.
  if (offset > kMaxOffset) {
    spec_internal::check_failed(qv::SourceLocation::current(), "Offset out of bounds ({} > {})",
                                offset, kMaxOffset);
  }
  ExternalStorage& entry = RegisterEntry(parent);
  entry.name = name;
  entry.offset = static_cast<std::uint16_t>(offset);
  entry.register_lo = register_counter++;
  if (SizeInBits() >= 33) entry.register_hi = register_counter++;
}

// Returns the value of the next SizeInBits() characters and moves *pos past them, so consecutive
// fields can be read with the same position. The leaf itself is not changed.
std::uint64_t BitsIntegerBase::ParseImpl(const std::string& text, std::size_t* pos) const {
  const std::size_t n = SizeInBits();
  // Must come first: the folding below reads n characters from p and relies on the text having
  // them.
  spec_internal::check_text_length(text, *pos, n);
  const char* p = text.data() + *pos;
  // Beyond 64 characters only the last 64 can reach the value.
  const std::uint64_t value =
      n <= 64 ? spec_internal::fold_bits_before(p, static_cast<unsigned>(n), text.data() + text.size())
              : spec_internal::fold_chars(p, n);
  *pos += n;
  return value;
}

std::uint32_t BitsIntegerBase::RegisterLoImpl() const {
  const ExternalStorage* entry = FindEntry();
  if (entry == nullptr) external_storage_not_initialized();
  return entry->register_lo;
}

// Two failures are told apart: no entry at all, and an entry whose leaf has just a low register.
std::uint32_t BitsIntegerBase::RegisterHiImpl() const {
  const ExternalStorage* entry = FindEntry();
  if (entry == nullptr) external_storage_not_initialized();
  if (!entry->register_hi) {
    spec_internal::check_failed(qv::SourceLocation::current(), "High register is uninitialized");
  }
  return *entry->register_hi;
}

// The entry holds one register_flag for both halves, so whichever of the two register setters runs
// last decides it.
void BitsIntegerBase::SetRegisterLo(std::uint32_t reg, bool register_flag) {
  ExternalStorage* entry = FindEntry();
  if (entry == nullptr) external_storage_not_initialized();
  entry->register_lo = reg;
  entry->register_flag = register_flag;
}

void BitsIntegerBase::SetRegisterHi(std::uint32_t reg, bool register_flag) {
  ExternalStorage* entry = FindEntry();
  if (entry == nullptr) external_storage_not_initialized();
  entry->register_hi = reg;
  entry->register_flag = register_flag;
}

// Valid offsets run from 0 to size - 1; with size 0 every offset fails.
void BitsIntegerBase::range_check(std::size_t offset, std::size_t size) const {
  if (offset >= size) {
    spec_internal::check_failed(qv::SourceLocation::current(),
                                "BitsIntegers of size {} cannot be accessed at offset {}", size,
                                offset);
  }
}

void BitsIntegerBase::value_does_not_fit() {
  spec_internal::check_failed(qv::SourceLocation::current(), "value will not fit in bit field");
}

// ---- numbering runs and text bounds ----------------------------------------

namespace spec_internal {

void check_text_length(const std::string& text, std::size_t pos, std::uint64_t bits) {
  // The position is compared first because text.size() - pos would wrap to a huge number if pos
  // lay past the end. With 10 characters, position 8 and 3 bits, 10 - 8 = 2 is too short.
  if (pos > text.size() || text.size() - pos < bits) {
    check_failed(qv::SourceLocation::current(),
                 "Bit text too short: {} characters needed at position {}, but the text has {}",
                 bits, pos, text.size());
  }
}

namespace {
// The consecutive ids handed out on this thread: a run continues while each
// construct takes the id right after the last one used.
struct NumberingRun {
  bool active = false;
  std::uint16_t first = 0;
  std::uint16_t next = 0;
  // Wider than the ids on purpose: a 16-bit count would wrap together with them and the overflow
  // would go unnoticed.
  std::uint64_t used = 0;
};
// Each thread has its own run, so constructs numbered on different threads are not counted
// together.
thread_local NumberingRun run;
}  // namespace

// Adds an id and the extra ones after it to the current run, or starts a new run if the id is not
// the expected next one. Id 5 with 2 extra uses 5, 6 and 7, so the count is 3 and id 8 would
// continue the run.
void note_ids(UniqueId first, std::uint64_t extra) {
  const auto id = static_cast<std::uint16_t>(first);
  if (run.active && id == run.next) {
    run.used += extra + 1;
  } else {
    run = {true, id, id, extra + 1};
  }
  // Exactly 65536 ids are allowed, since each 16-bit number is then used once. Passing from 65535
  // to 0 is no error in itself; the total length of the run decides.
  if (run.used > 65536) {
    check_failed(qv::SourceLocation::current(),
                 "Unique ID counter overflow: numbering from {} needs more than 65536 ids, so ids "
                 "would be shared",
                 static_cast<UniqueId>(run.first));
  }
  run.next = static_cast<std::uint16_t>(id + extra + 1);
}

}  // namespace spec_internal

}  // namespace qv::spec
