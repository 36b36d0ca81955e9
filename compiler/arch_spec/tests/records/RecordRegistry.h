// The test registry of the generated configuration records: what the data
// files say about every record and array of records, for the generic tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "compiler/arch_spec/BaseConstruct"

namespace qv::spec::testing {

struct RegistryRecord;

// The kind of a member, or of an array's element.
struct RegistryKind {
  enum Tag : std::uint8_t {
    kLeaf,          // BitsInteger<width>
    kPacked,        // PackedArray<count, width>
    kPackedArrays,  // ArrayLE<count, PackedArray<inner, width>>
    kRecord,        // a nested record
    kArray,         // ArrayLE<count, element>, element a record or an array
  };
  Tag tag;
  std::uint32_t count;
  std::uint32_t inner;
  std::uint32_t width;
  const RegistryRecord* record;
  const RegistryKind* element;
};

struct RegistryMember {
  const char* name;
  const char* label;
  std::uint32_t offset;  // as the data file states it
  std::uint32_t width;
  RegistryKind kind;
  std::uint64_t default_value;
};

// A record (members set) or an array of records (array set).
struct RegistryRecord {
  const char* generation;
  const char* name;
  std::unique_ptr<BaseConstruct> (*make)();
  // The record's IsSupportedVersion; null for an array.
  bool (*supports)(int major, int minor);
  std::uint32_t bits;
  std::uint32_t leaves;
  std::uint32_t ids;
  std::uint32_t registers;
  int major;
  const int* minors;
  std::size_t minor_count;
  const RegistryMember* members;
  std::size_t member_count;
  const RegistryKind* array;
};

extern const RegistryRecord* const kRegistry[];
extern const std::size_t kRegistrySize;

}  // namespace qv::spec::testing
