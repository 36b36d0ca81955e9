// Shared helpers of the enum-encoding tests: the four generations, a scope that
// makes one of them the process's generation, and tables of expected codes that
// name each accessor together with its code in every generation.
#pragma once

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/ArchVersion"
#include "compiler/arch_spec/gen/ArchConstants"

namespace qv::spec::enum_values_testing {

struct Generation {
  const char* name;
  ArchVersion version;
};

inline constexpr Generation kQo{"qo", versions::v2_0_0};
inline constexpr Generation kQot{"qot", versions::v2_1_0};
inline constexpr Generation kJy{"jy", versions::v3_0_0};
inline constexpr Generation kJye{"jye", versions::v4_0_0};
inline constexpr Generation kGenerations[] = {kQo, kQot, kJy, kJye};

// The generation is fixed once per process; tests that visit several of them
// forget the choice on both ends of the scope.
class SelectedGeneration {
 public:
  explicit SelectedGeneration(const Generation& generation) {
    ArchSpec::reset();
    ArchSpec::set_arch(generation.version);
  }
  ~SelectedGeneration() { ArchSpec::reset(); }
  SelectedGeneration(const SelectedGeneration&) = delete;
  SelectedGeneration& operator=(const SelectedGeneration&) = delete;

  const ArchConstants& constants() const { return *arch_constants(); }
};

// Marks a generation that does not answer the accessor.
inline constexpr int64_t kNo = -1;

// One accessor and its code in each generation; qot answers as qo.
template <typename Result>
struct Codes {
  const char* name;
  Result (ArchConstants::*accessor)() const;
  int64_t qo;
  int64_t jy;
  int64_t jye;

  int64_t In(const Generation& generation) const {
    const std::string_view name = generation.name;
    if (name == "jy") return jy;
    if (name == "jye") return jye;
    return qo;
  }
};

inline uint64_t Number(const BitsInteger<64>& encoding) { return encoding.ToNumber(); }
inline uint64_t Number(uint32_t code) { return code; }

// Checks every row whose accessor the generation answers, in each generation.
template <typename Result, std::size_t N>
void ExpectCodes(const Codes<Result> (&rows)[N]) {
  for (const Generation& generation : kGenerations) {
    SelectedGeneration selected(generation);
    const ArchConstants& constants = selected.constants();
    for (const Codes<Result>& row : rows) {
      const int64_t want = row.In(generation);
      if (want == kNo) continue;
      EXPECT_EQ(Number((constants.*row.accessor)()), static_cast<uint64_t>(want))
          << row.name << " in generation " << generation.name;
    }
  }
}

}  // namespace qv::spec::enum_values_testing

// The accessor's name and member pointer, for the tables of codes.
#define QV_ENUM_ACCESSOR(name) #name, &::qv::spec::ArchConstants::name
