/*
 * Translates between text and the counter enums: one table drives both the lookup of a counter
 * type and the list of choices in its error, while a switch names the unit types.
 */
#include "kivo/dbn_api/Counter"

#include <array>
#include <utility>
#include <vector>

namespace kivo::dbn_api {
namespace {

constexpr std::array<std::pair<std::string_view, Counter::CounterType>, 5> kTypeNames = {{
    {"instr", Counter::CounterType::INSTR},
    {"startdone", Counter::CounterType::STARTDONE},
    {"metapipe", Counter::CounterType::METAPIPE},
    {"bandwidth", Counter::CounterType::BANDWIDTH},
    {"all", Counter::CounterType::ALL},
}};

}  // namespace

qv::Result<Counter::CounterType> Counter::str_to_type(std::string const& name) {
  for (auto const& [text, type] : kTypeNames) {
    // The match is exact and case-sensitive, so "Instr" is an error.
    if (name == text) return type;
  }
  std::vector<std::string> names;
  for (auto const& entry : kTypeNames) names.emplace_back(entry.first);
  return qv::Error("Invalid counter type, choose from: {}", names);
}

std::string_view unit_type_name(Counter::UnitType type) {
  switch (type) {
    case Counter::UnitType::PMU: return "PMU";
    case Counter::UnitType::PCU: return "PCU";
    case Counter::UnitType::AGCU: return "AGCU";
    case Counter::UnitType::SWITCH: return "SWITCH";
  }
  // Reached only by a value outside the enumerators above, which gets an empty view.
  return {};
}

}  // namespace kivo::dbn_api
