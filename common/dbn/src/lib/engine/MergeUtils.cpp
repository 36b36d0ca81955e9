/*
 * Turns enum values, type tags and raw bytes into readable text. A value without a known name
 * gives a fallback such as "UNKNOWN", in some cases with its raw number, except that
 * target_to_string returns nullopt.
 */
#include "dbn/MergeUtils"

#include "compiler/arch_spec/DbnTargetArch"

namespace dbn_merge {

std::optional<std::string> target_to_string(dbn2_0_0::DbnTargetDev target) {
  const auto raw = static_cast<uint16_t>(target);
  if (raw == 0) return std::string("Vo");
  auto version = dbn_utils::dbn_target_arch_version(raw);
  if (!version) return std::nullopt;
  std::string name = version->to_code_name_string();
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// Printable ASCII is copied and other bytes become four characters, which is the worst case
// reserved for: 0x0A gives "\x0A". A backslash is itself printable and is not escaped, so the text
// cannot always be turned back into the bytes.
std::string data_to_string(kj::ArrayPtr<const kj::byte> data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(data.size() * 4);
  for (kj::byte b : data) {
    if (b >= 0x20 && b <= 0x7E) {
      text.push_back(static_cast<char>(b));
    } else {
      text += "\\x";
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 0xF]);
    }
  }
  return text;
}

std::string type_to_string(capnp::DynamicValue::Type type) {
  // The case numbers have to match the declaration order of Cap'n Proto's DynamicValue::Type.
  switch (static_cast<int>(type)) {
    case 1:
      return "VOID";
    case 2:
      return "BOOL";
    case 3:
      return "INT";
    case 4:
      return "UINT";
    case 5:
      return "FLOAT";
    case 6:
      return "TEXT";
    case 7:
      return "DATA";
    case 8:
      return "LIST";
    case 9:
      return "ENUM";
    case 10:
      return "STRUCT";
    case 11:
      return "CAPABILITY";
    case 12:
      return "ANY_POINTER";
    default:
      return "UNKNOWN";
  }
}

std::string enum_to_string(capnp::DynamicEnum value) {
  // A raw value that the compiled schema does not list has no enumerant, so its number is reported
  // instead.
  KJ_IF_MAYBE (enumerant, value.getEnumerant()) {
    return std::string(enumerant->getProto().getName().cStr());
  }
  return "UNKNOWN (Raw: " + std::to_string(value.getRaw()) + ")";
}

std::string mem_loc_to_string(dbn2_0_0::DbnMemoryLocation location) {
  switch (static_cast<uint16_t>(location)) {
    case 0:
      return "Host";
    case 1:
      return "DDR";
    case 2:
      return "Remote";
    case 3:
      return "HBM";
    default:
      return "UNKNOWN (Raw: " + std::to_string(static_cast<uint16_t>(location)) + ")";
  }
}

std::string mem_type_to_string(dbn2_0_0::DbnMemoryType type) {
  return static_cast<uint16_t>(type) == 0 ? "Input" : "Non-Input";
}

}  // namespace dbn_merge
