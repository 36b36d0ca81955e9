/*
 * Turns the product name given with --arch into a three-part version, and versions back into names
 * or text. Two hand-written tables hold the spellings; the reverse tables are derived from them at
 * load, so they must be defined after them. Parsing and the list of supported versions both rest
 * on the product table, so a version that has just a code name can be printed but is neither
 * parsed nor supported. A major number of 0 stands for "no version" throughout.
 */
#include "compiler/arch_spec/ArchVersion"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "qvbase/log/Log"
#include "qvbase/sys/FuzzEscape"

namespace qv::spec {

const ArchVersion ArchVersion::v2_0_0{2, 0, 0};
const ArchVersion ArchVersion::v2_1_0{2, 1, 0};
const ArchVersion ArchVersion::v3_0_0{3, 0, 0};
const ArchVersion ArchVersion::v4_0_0{4, 0, 0};
const ArchVersion ArchVersion::v5_0_0{5, 0, 0};
const ArchVersion ArchVersion::v6_0_0{6, 0, 0};
const ArchVersion ArchVersion::vUndefined{0, 0, 0};

// Built at load in this order; the version values are spelled out so that the
// maps do not depend on the initialisation of the named constants.
const std::map<std::string, ArchVersion> ArchVersion::product_name_to_version_{
    {"qv1", {2, 0, 0}},
    {"qv2", {2, 1, 0}},
    {"qv3", {3, 0, 0}},
    {"qv4", {4, 0, 0}},
};

const std::map<std::string, ArchVersion> ArchVersion::code_name_to_version_{
    {"qo", {2, 0, 0}}, {"qot", {2, 1, 0}}, {"jy", {3, 0, 0}},
    {"jye", {4, 0, 0}}, {"wz", {5, 0, 0}},  {"xv", {6, 0, 0}},
};

namespace {
// If two names shared a version, emplace would keep the alphabetically first one, since the source
// map is walked in key order.
std::map<ArchVersion, std::string> reversed(const std::map<std::string, ArchVersion>& names) {
  std::map<ArchVersion, std::string> result;
  for (const auto& [name, version] : names) result.emplace(version, name);
  return result;
}
}  // namespace

const std::map<ArchVersion, std::string> ArchVersion::version_to_product_name_ =
    reversed(ArchVersion::product_name_to_version_);
const std::map<ArchVersion, std::string> ArchVersion::version_to_code_name_ =
    reversed(ArchVersion::code_name_to_version_);

// Reports failure through the returned vUndefined and a text in error; on success error is left
// untouched. The lookup ignores case, so "QV2" becomes "qv2" and gives {2, 1, 0}.
ArchVersion ArchVersion::expect_parse(const std::string& name, std::string& error) {
  if (name.empty()) {
    error = "Can't determine target architecture version. Did you forget to specify --arch?";
    return vUndefined;
  }
  std::string lower = name;
  // tolower is undefined for negative values other than EOF, so a plain char has to pass through
  // unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "native") {
    error =
        "Architecture autodetection is not supported. Please specify --arch explicitly "
        "(e.g., --arch qv2, --arch qv3, etc.)";
    return vUndefined;
  }
  if (auto it = product_name_to_version_.find(lower); it != product_name_to_version_.end()) {
    return it->second;
  }
  error = "Invalid architecture version in --arch: \"" + name + "\"";
  return vUndefined;
}

// The variant for callers that cannot go on without a version: it logs the error and exits with
// status 1, so a returned version never has major 0.
ArchVersion ArchVersion::parse(const std::string& name) {
  std::string error;
  ArchVersion version = expect_parse(name, error);
  if (version.major == 0) {
    // The text may hold the caller's input verbatim, braces included.
    qv::log(qv::Logger::kError).message("{}", error);
#if defined(QV_FUZZ)
    qv::fuzz::escape_if_armed();
#endif
    std::exit(1);
  }
  return version;
}

// A new product name makes its version supported without further changes here.
std::set<ArchVersion> ArchVersion::supported_archs() {
  std::set<ArchVersion> result;
  for (const auto& [version, name] : version_to_product_name_) result.insert(version);
  return result;
}

bool ArchVersion::validate() const {
  // The set is built on the first call and then reused.
  static const std::set<ArchVersion> supported = supported_archs();
  return supported.count(*this) != 0;
}

// Trailing zero parts are dropped, but a patch number forces the minor one to appear: {3, 0, 0}
// gives "3", {2, 1, 0} gives "2.1" and {2, 0, 1} gives "2.0.1".
std::string ArchVersion::to_string() const {
  std::string text = std::to_string(major);
  if (patch >= 1) {
    text += '.';
    text += std::to_string(minor);
    text += '.';
    text += std::to_string(patch);
  } else if (minor >= 1) {
    text += '.';
    text += std::to_string(minor);
  }
  return text;
}

// A version without a product name, such as {5, 0, 0}, gives an empty string, not an error.
std::string ArchVersion::to_product_name_string() const {
  auto it = version_to_product_name_.find(*this);
  return it != version_to_product_name_.end() ? it->second : std::string();
}

std::string ArchVersion::to_code_name_string() const {
  auto it = version_to_code_name_.find(*this);
  return it != version_to_code_name_.end() ? it->second : std::string();
}

// Hash of the three parts in base 31: {2, 1, 0} gives (2 * 31 + 1) * 31 + 0 = 1953. The arithmetic
// is unsigned so that overflow wraps, and the result is then sign-extended from 32 bits.
std::size_t ArchVersion::operator()() const {
  std::uint32_t h = major;
  h = h * 31u + static_cast<std::uint32_t>(minor);
  h = h * 31u + static_cast<std::uint32_t>(patch);
  return static_cast<std::size_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(h)));
}

}  // namespace qv::spec
