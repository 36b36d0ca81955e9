// Test-only lookup of any architecture constant, feature or constraint by
// name, printed as text. The tables behind it are generated with the
// constants (ConstantsProbeTable.cpp); only the probe tool links them.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/arch_spec/gen/ArchConstants"
#include "compiler/arch_spec/gen/ArchConstraints"
#include "compiler/arch_spec/gen/ArchFeatures"

namespace qv::spec::probe {

// One accessor: its name and a pointer to it.
template <typename Object, typename Result>
struct Named {
  const char* name;
  Result (Object::*get)() const;
};

// The printed value of the accessor called `name`, nullopt when no accessor
// has that name. An accessor the object's generation does not answer ends the
// process, as it does for any caller.
std::optional<std::string> PrintConstant(const ArchConstants& object, std::string_view name);
std::optional<std::string> PrintFeature(const ArchFeatures& object, std::string_view name);
std::optional<std::string> PrintConstraint(const ArchConstraints& object, std::string_view name);

// Every name, constants in declaration order, then features and constraints.
std::span<const std::string_view> AllNames();

// --- Printing ---------------------------------------------------------------

inline std::string Print(bool value) { return value ? "true" : "false"; }
inline std::string Print(uint8_t value) { return std::to_string(unsigned{value}); }
inline std::string Print(int8_t value) { return std::to_string(int{value}); }
inline std::string Print(int value) { return std::to_string(value); }
inline std::string Print(uint32_t value) { return std::to_string(value); }
inline std::string Print(unsigned long value) { return std::to_string(value); }
inline std::string Print(long value) { return std::to_string(value); }
// The shortest text that reads back as the same double.
inline std::string Print(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}
inline std::string Print(const std::string& value) { return "\"" + value + "\""; }
inline std::string Print(const BitsInteger<64>& value) { return Print(static_cast<unsigned long>(value.ToNumber())); }

template <typename T>
std::string Print(const std::vector<T>& values) {
  std::string text = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += ", ";
    text += Print(values[i]);
  }
  return text + "}";
}

inline std::string Join(std::initializer_list<std::string> parts) {
  std::string text = "{";
  bool first = true;
  for (const std::string& part : parts) {
    if (!first) text += ", ";
    text += part;
    first = false;
  }
  return text + "}";
}

inline std::string Print(const ArchFeatures::AgcuVagThrottling& r) { return Join({Print(r.present)}); }
inline std::string Print(const ArchFeatures::DotpAccumulation& r) {
  return Join({Print(r.present), Print(static_cast<unsigned long>(r.first)), Print(static_cast<unsigned long>(r.second))});
}
inline std::string Print(const ArchFeatures::HbmSupport& r) {
  return Join({Print(r.present), Print(r.bandwidths), Print(r.stacks), Print(static_cast<long>(r.latency)),
               Print(r.port_bandwidth), Print(static_cast<unsigned long>(r.submodule_size)), Print(r.ports),
               Print(r.submodules_per_tile)});
}
inline std::string Print(const ArchFeatures::PcuOutputThrottle& r) {
  return Join({Print(r.present), Print(static_cast<unsigned long>(r.limit))});
}
inline std::string Print(const ArchConstraints::PcuJy216TimingFlop& r) {
  return Join({Print(r.present), Print(static_cast<unsigned long>(r.value))});
}

template <typename Object, typename Result, size_t N>
[[gnu::noinline]]
std::optional<std::string> Find(const Named<Object, Result> (&table)[N], const Object& object,
                                std::string_view name) {
  for (const auto& entry : table) {
    if (name == entry.name) return Print((object.*entry.get)());
  }
  return std::nullopt;
}

}  // namespace qv::spec::probe
