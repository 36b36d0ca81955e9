// Whole merges of synthetic programs give the same bytes as before: the merge
// keeps its tables in flat, prefetched forms for speed, and none of that may
// show in the merged program. Each case pins a hash of the serialised output
// (or the refusal's message), under the options that steer symbol naming
// (prefixes, fresh names of generated symbols, linking).
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/dbn/tests/MergeTestSupport.h"
#include "compiler/arch_spec/ArchSpec"

namespace dbn_merge {
namespace {

namespace fx = qv::testing::dbn;
using testing::Inputs;
using testing::RunMerge;

uint64_t MessageHash(kj::ArrayPtr<const capnp::byte> bytes) {
  uint64_t h = 1469598103934665603ull;
  for (capnp::byte b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

fx::Program SyntheticForBytes(uint32_t symbols) {
  fx::SyntheticSpec spec;
  spec.symbols = symbols;
  spec.section_calls = symbols / 20;
  spec.vsnodes = 8;
  spec.sections = symbols / 200;
  spec.schedules = 3;
  return fx::MakeSyntheticProgram(spec);
}

enum class Naming { kSecondPrefixed, kModularLink, kSomeLinked, kBothPrefixed, kNoPrefix };

dbn_merging_options NamingOptions(Naming naming) {
  dbn_merging_options o;
  o.main_schedule_names = {{0, "main"}, {1, "main"}};
  switch (naming) {
    case Naming::kSecondPrefixed: o.name_prefixes[1] = "second_"; break;
    case Naming::kModularLink: o.modular_link = true; break;
    case Naming::kSomeLinked:
      o.link_dbns = true;
      o.linked_symbol_names = {"sym_1", "sym_2", "sym_4"};
      o.name_prefixes[1] = "s_";
      break;
    case Naming::kBothPrefixed:
      o.name_prefixes[0] = "a_";
      o.name_prefixes[1] = "b_";
      break;
    case Naming::kNoPrefix: break;
  }
  return o;
}

struct BytesCase {
  uint32_t symbols;
  Naming naming;
  bool two_inputs;
  uint64_t hash;      // of the merged message, when it merges
  const char* error;  // the refusal, when it does not
};

class MergedBytes : public ::testing::Test {
 protected:
  void SetUp() override { qv::spec::ArchSpec::reset(); }
  void TearDown() override { qv::spec::ArchSpec::reset(); }
};

TEST_F(MergedBytes, SyntheticMergesKeepTheirBytes) {
  const BytesCase cases[] = {
      {2000, Naming::kSecondPrefixed, true, 0xb4da5144a057ed51ull, nullptr},
      {2000, Naming::kSecondPrefixed, false, 0x408c89c114ef2a04ull, nullptr},
      {2000, Naming::kModularLink, false, 0x83ff5b37006678a9ull, nullptr},
      {2000, Naming::kModularLink, true, 0,
       "Linked symbol \"sym_50\" has init function id. Don't currently support init function ids in linked symbols"},
      {2000, Naming::kSomeLinked, true, 0xa67406effec76321ull, nullptr},
      {2000, Naming::kBothPrefixed, true, 0xfc76ef1b38facf8eull, nullptr},
      {2000, Naming::kBothPrefixed, false, 0x452882994f247d6aull, nullptr},
      {2000, Naming::kNoPrefix, true, 0,
       "At DbnMain::topoInfo[0].DbnTopoInfo::symbols[2001], found a symbol of name \"sym_1\" from DBN 2, but we "
       "already have a symbol with this name!"},
      {4000, Naming::kSecondPrefixed, true, 0xf446af9dfbf2e796ull, nullptr},
      {4000, Naming::kSomeLinked, true, 0xf6c6ed4e2a77eb01ull, nullptr},
      {4000, Naming::kBothPrefixed, true, 0x75f66d82caa15436ull, nullptr},
      {4000, Naming::kNoPrefix, false, 0xe4457804ce16801full, nullptr},
      // Large enough that the merge's scratch message outgrows the heap's
      // segment sizes and is mapped.
      {20000, Naming::kSecondPrefixed, true, 0x5c654e47f554d43cull, nullptr},
  };
  for (const BytesCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.symbols << " symbols, naming " << static_cast<int>(c.naming)
                                      << (c.two_inputs ? ", two inputs" : ", one input"));
    const fx::Program program = SyntheticForBytes(c.symbols);
    Inputs inputs;
    inputs.Add(program);
    if (c.two_inputs) inputs.Add(program);
    const dbn_merging_options options = NamingOptions(c.naming);
    auto run = RunMerge(inputs, &options);
    if (c.error != nullptr) {
      EXPECT_FALSE(run.ok);
      EXPECT_EQ(run.error, c.error);
      continue;
    }
    ASSERT_TRUE(run.ok) << run.error;
    const kj::Array<capnp::word> flat = capnp::messageToFlatArray(*run.output);
    EXPECT_EQ(MessageHash(flat.asBytes()), c.hash) << std::hex << MessageHash(flat.asBytes());
  }
}

}  // namespace
}  // namespace dbn_merge
