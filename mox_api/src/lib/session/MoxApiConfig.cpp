/*
 * Turns version text into the target runtime version of a configuration and hands out the
 * session's configuration. Both setters parse first, throw on text they cannot use and assign
 * last, so a refused text leaves the earlier target in place.
 */
#include "kivo/mox_api/MoxApiConfig"

#include "kivo/mox_api/GlobalSession"
#include "mox_api/src/lib/internal/MoxLog"
#include "runtime/src/lib/device/RuntimeVersions"

namespace kivo::mox_api {

namespace {

using runtime::utils::kUnknownVersion;
using runtime::utils::Version;

constexpr const char* kVersionFormatHint = ", expecting a string in the format 'NUMBER.NUMBER.NUMBER' or 'LATEST'";

}  // namespace

Version MoxApiConfig::default_target_runtime_version() {
  // Without a latest entry in the version table, the fixed constant stands in, so the default
  // needs no error path.
  const runtime::utils::RuntimeVersionInfo* latest = runtime::utils::get_runtime_latest_version_info();
  return latest != nullptr ? latest->version : runtime::utils::kLatestRuntimeVersion;
}

void MoxApiConfig::set_target_runtime_version(std::string text) {
  const Version version = runtime::utils::parse_runtime_version(text);
  if (version == kUnknownVersion) {
    log_internal::throw_error("Invalid target runtime version: " + text + kVersionFormatHint);
  }
  target_runtime_version = version;
}

void MoxApiConfig::set_target_ombrel_version(std::string text) {
  const Version ombrel = runtime::utils::parse_ombrel_version(text);
  if (ombrel == kUnknownVersion) {
    log_internal::throw_error("Invalid target ombrel version: " + text + kVersionFormatHint);
  }
  // Tested after the parse, so this text must parse as an ombrel version too. It then takes the
  // runtime setter's path and needs no ombrel-to-runtime lookup.
  if (text == "LATEST") {
    set_target_runtime_version("LATEST");
    return;
  }
  const Version version = runtime::utils::get_runtime_version_for(ombrel);
  // Here the text was well formed but no runtime goes with it, so the message lists the supported
  // versions, not the format.
  if (version == kUnknownVersion) {
    log_internal::throw_error("Invalid target ombrel version: " + text +
                              ", supported: " + runtime::utils::supported_target_ombrels());
  }
  target_runtime_version = version;
}

const char* bitfile_strategy_name(BitfileStrategy strategy) {
  switch (strategy) {
    case BitfileStrategy::kDefault:
      return "kDefault";
    case BitfileStrategy::kNone:
      return "kNone";
    case BitfileStrategy::kStaticDistribution:
      return "kStaticDistribution";
    case BitfileStrategy::kLru:
      return "kLru";
  }
  // Reached by a value outside the enumerators, which a cast from an integer, as in set_configs,
  // can produce. Callers get null then, not a text.
  return nullptr;
}

const MoxApiConfig& config() { return global_session.config(); }

MoxApiConfig& config_mutable() { return global_session.config_mutable(); }

}  // namespace kivo::mox_api
