/*
 * Keeps the table of supported runtime versions with their component versions, and a second table
 * that maps ombrel versions to runtime versions. Both are built together on first use and stay
 * unchanged afterwards, so returned references and pointers remain valid until the program's
 * static data is destroyed. Lookups need an exact match, and text is parsed into a version
 * separately from checking that it is supported.
 */
#include "runtime/src/lib/device/RuntimeVersions"

#include "platform/downgrade/parse_version.h"

namespace kivo::runtime::utils {
namespace {

struct Tables {
  std::map<Version, RuntimeVersionInfo> runtimes;
  std::map<Version, Version> ombrels;
};

Tables build_tables() {
  Tables t;
  const RuntimeVersionInfo rows[] = {
      {{1, 12, 0}, {2, 24, 0}, {4, 5, 1}, {4, 2, 0}},    {{1, 13, 0}, {2, 24, 0}, {4, 5, 1}, {4, 3, 0}},
      {{1, 17, 0}, {2, 25, 0}, {4, 8, 0}, {4, 3, 0}},    {{1, 18, 0}, {2, 26, 0}, {4, 8, 0}, {4, 3, 0}},
      {{1, 25, 13}, {2, 27, 1}, {4, 11, 11}, {4, 6, 0}}, {{1, 31, 0}, {2, 29, 0}, {4, 11, 16}, {4, 10, 0}},
      {{1, 32, 3}, {2, 29, 0}, {4, 12, 2}, {4, 10, 1}},  {{1, 34, 0}, {2, 30, 0}, {4, 12, 5}, {4, 11, 0}},
  };
  // Each row is keyed by its own version. emplace keeps the first row if a version is repeated.
  for (const RuntimeVersionInfo& row : rows) t.runtimes.emplace(row.version, row);
  t.ombrels = {
      {{1, 23, 3}, {1, 12, 0}},
      {{1, 23, 5}, {1, 13, 0}},
      {{1, 24, 1}, {1, 17, 0}},
      {{1, 25, 2}, {1, 25, 13}},
  };
  return t;
}

const Tables& tables() {
  // A function-local static is initialized once, even when several threads arrive together.
  static const Tables t = build_tables();
  return t;
}

template <typename Map>
std::string listed_versions(const Map& map) {
  std::string out;
  // Every entry brings its own leading space, giving text such as " v1.12.0 v1.13.0" that can
  // directly follow a message.
  for (const auto& entry : map) out += " v" + entry.first.str();
  return out;
}

Version from_parsed(const downgrade::Version& v) { return Version::from_unsigned(v.major, v.minor, v.patch); }

}  // namespace

std::string RuntimeVersionInfo::str() const {
  return "Runtime_v" + version.str() + "_Info(dbn = " + dbn.str() + " | zunta_runtime = " + zunta_runtime.str() +
         " | qvml = " + qvml.str() + ")";
}

// Builds the tables early, so later lookups do not pay for it.
void init_runtime_version_info() { (void)tables(); }

const std::map<Version, RuntimeVersionInfo>& runtime_version_to_info() { return tables().runtimes; }

const std::map<Version, Version>& ombrel_to_runtime_version() { return tables().ombrels; }

// Returns null for a version not in the table: 1.12.0 is found, 1.12.1 is not.
const RuntimeVersionInfo* get_runtime_version_info_for(const Version& version) {
  const auto& rows = runtime_version_to_info();
  auto it = rows.find(version);
  return it == rows.end() ? nullptr : &it->second;
}

Version get_runtime_version_for(const Version& ombrel) {
  const auto& aliases = ombrel_to_runtime_version();
  auto it = aliases.find(ombrel);
  return it == aliases.end() ? kUnknownVersion : it->second;
}

const RuntimeVersionInfo* get_runtime_latest_version_info() {
  return get_runtime_version_info_for(kLatestRuntimeVersion);
}

std::string supported_target_runtimes() { return listed_versions(runtime_version_to_info()); }

std::string supported_target_ombrels() { return listed_versions(ombrel_to_runtime_version()); }

Version parse_runtime_version(std::string_view text) {
  const Version parsed = from_parsed(downgrade::parse_version(text));
  if (parsed == Version{0, 0, 0}) {
    // Callers ask for the newest version this way; the table always has it.
    if (const RuntimeVersionInfo* latest = get_runtime_latest_version_info()) return latest->version;
  }
  return parsed;
}

// Unlike parse_runtime_version, returns 0.0.0 as parsed instead of replacing it with the newest
// version.
Version parse_ombrel_version(std::string_view text) { return from_parsed(downgrade::parse_version(text)); }

}  // namespace kivo::runtime::utils
