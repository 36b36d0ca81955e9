// Build and Parse of a synthetic configuration record of 46,600 bits that
// mixes leaf fields, packed arrays of every storage layout and arrays of
// packed arrays, against memcpy of the same image (the floor) and a naive
// std::vector<bool> packer (the peer). Also counts heap allocations inside
// Build, Parse and Walk, which must be zero.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/ConstructAllocations.h"
#include "bench/common/ConstructLoops.h"
#include "bench/common/NsPerBitReporter.h"
#include "bench/common/SummaryLines.h"
#include "compiler/arch_spec/Constructs"

namespace {

using namespace qv::spec;

// ---- the synthetic record ----------------------------------------------------

// 2,330 bits in the generated record form.
class MixedRecord : public BaseConstruct {
 public:
  BitsInteger<13> id;
  BitsInteger<32> mask;
  BitsInteger<1> enable;
  BitsInteger<52> base;
  PackedArray<12, 3> selects;
  PackedArray<12, 5> values;
  PackedArray<24, 14> offsets;
  PackedArray<18, 24> strides;
  PackedArray<5, 40> bounds;
  PackedArray<32, 6> lanes;
  PackedArray<156, 1> flags;
  ArrayLE<12, PackedArray<6, 3>> stages;
  ArrayLE<3, PackedArray<52, 1>> enables;
  ArrayLE<8, PackedArray<8, 7>> routes;

  // The same pos pointer goes to each member in turn, so a member starts reading where the one
  // before it stopped.
  void Parse(const std::string& text, std::size_t* pos) override {
    Each([&](BaseConstruct& m) { m.Parse(text, pos); });
  }
  void Build(ConfigBuilder& builder) const override {
    Each([&](const BaseConstruct& m) { m.Build(builder); });
  }
  // A literal that must equal the sum of the member widths: 98 bits for the four leaves, 1,412 for
  // the seven packed arrays and 820 for the three nested arrays. Changing a field means changing
  // this and kBits.
  std::size_t SizeInBits() const override { return 2330; }
  void ToString(std::size_t indent, std::string* out) const override {
    Each([&](const BaseConstruct& m) { m.ToString(indent + 1, out); });
  }
  void Walk(const Visitor& visit) override {
    Each([&](BaseConstruct& m) { m.Walk(visit); });
  }
  void Walk(const ConstVisitor& visit) const override {
    Each([&](const BaseConstruct& m) { m.Walk(visit); });
  }
  void CollectPatches(std::vector<PatchMetadata>& patches, std::uint32_t tag,
                      qv::optional<std::uint32_t> base_reg,
                      qv::optional<std::uint32_t> value) const override {
    Each([&](const BaseConstruct& m) { m.CollectPatches(patches, tag, base_reg, value); });
  }
  void CollectFields(std::vector<FieldMetadata>& fields, bool flag, std::int32_t bit_base) const override {
    Each([&](const BaseConstruct& m) { m.CollectFields(fields, flag, bit_base); });
  }
  // The counter is shared by reference and raised before each member, so ids used up inside a
  // nested member are not handed out again to the next one.
  void SetUniqueId(UniqueId& counter) override {
    BaseConstruct::SetUniqueId(counter);
    Each([&](BaseConstruct& m) { m.SetUniqueId(++counter); });
  }
  void SetExternalStorage(const std::string& name, BaseConstruct* parent, std::size_t offset,
                          std::uint32_t& registers) override {
    // Entries are keyed by unique id, so ids must be assigned first. A second call under the same
    // id keeps the first entry and does not descend into the members.
    auto [entry, inserted] = external_storage_.try_emplace(GetUniqueId());
    if (!inserted) return;
    entry->second.name = name;
    if (parent != nullptr) entry->second.parent_id = parent->GetUniqueId();
    // Stored before the loop below moves offset on. The cast keeps 16 bits, enough for offsets
    // inside a 46,600-bit record that starts at 0.
    entry->second.offset = static_cast<std::uint16_t>(offset);
    Each([&](BaseConstruct& m) {
      m.SetExternalStorage("m", this, offset, registers);
      // Each member's start is the sum of the widths before it: from 0, id is at 0, mask at 13,
      // enable at 45, base at 46 and selects at 98.
      offset += m.SizeInBits();
    });
  }

 private:
  template <typename F>
  void Each(F&& f) {
    // The one list of members behind every traversal. The comma operator runs left to right, so
    // this order is the image order for Build and Parse alike; a member left out here would be
    // neither built nor parsed.
    f(id), f(mask), f(enable), f(base), f(selects), f(values), f(offsets), f(strides), f(bounds),
        f(lanes), f(flags), f(stages), f(enables), f(routes);
  }
  template <typename F>
  void Each(F&& f) const {
    // Reuses the list above; members are handed on as const, so f cannot change them through this
    // overload.
    const_cast<MixedRecord*>(this)->Each([&](BaseConstruct& m) { f(static_cast<const BaseConstruct&>(m)); });
  }
};

using Synthetic = ArrayLE<20, MixedRecord>;
// Divisor of every reported rate, so it must match the size of Synthetic. It comes to exactly
// 5,825 bytes, so the image needs no padding.
constexpr std::size_t kBits = 20 * 2330;

struct Fixture {
  Synthetic record;
  ConfigBuilder image;
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<unsigned, std::uint64_t>> leaves;  // (width, value), image order

  Fixture() {
    // The fixed seed gives the same record on each run.
    std::mt19937_64 random(7);
    record.Walk([&](BitsIntegerBase& leaf) {
      const std::size_t width = leaf.SizeInBits();
      // Keeps the value within the leaf: width 13 masks with 8,191. Width 64 is handled apart
      // because shifting a 64-bit value by 64 is undefined.
      leaf = width == 64 ? random() : random() & ((std::uint64_t{1} << width) - 1);
    });
    record.Build(image);
    bytes = image.to_bytes();
    bytes2bits(bytes, &text);
    record.Walk([&](const BitsIntegerBase& leaf) {
      leaves.emplace_back(static_cast<unsigned>(leaf.SizeInBits()), leaf.ToNumber());
    });
  }
};

Fixture& fixture() {
  // Built on first use and never freed. The benchmarks call this before their timed loops, so
  // set-up is not measured.
  static Fixture* f = new Fixture;
  return *f;
}

void BM_Build(benchmark::State& state) { qv::bench::BuildLoop(state, fixture().record, kBits); }

void BM_Parse(benchmark::State& state) { qv::bench::ParseLoop<Synthetic>(state, fixture().text, kBits); }

void BM_MemcpyFloor(benchmark::State& state) { qv::bench::MemcpyLoop(state, fixture().bytes, kBits); }

void BM_VectorBoolBuild(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<bool> bits;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations do not pay for growth.
    bits.clear();
    for (const auto& [width, value] : f.leaves) {
      // Highest bit first: value 5 of width 3 pushes 1, 0, 1.
      for (unsigned b = width; b-- > 0;) bits.push_back((value >> b) & 1);
    }
    benchmark::DoNotOptimize(bits);
  }
  state.SetItemsProcessed(state.iterations() * kBits);
}

void BM_VectorBoolParse(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<bool> bits;
  std::vector<std::uint64_t> values(f.leaves.size());
  for (auto _ : state) {
    bits.clear();
    for (char c : f.text) bits.push_back(c == '1');
    std::size_t at = 0;
    for (std::size_t i = 0; i < f.leaves.size(); ++i) {
      std::uint64_t value = 0;
      // Rebuilds the value from its highest bit: 1, 0, 1 gives 1, 2, 5. The index is unchecked, so
      // the leaf widths together must not exceed the text length.
      for (unsigned b = 0; b < f.leaves[i].first; ++b) value = (value << 1) | bits[at++];
      values[i] = value;
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(state.iterations() * kBits);
}

// main looks the results up by these function names, so a rename must be made there too.
BENCHMARK(BM_Build);
BENCHMARK(BM_Parse);
BENCHMARK(BM_MemcpyFloor);
BENCHMARK(BM_VectorBoolBuild);
BENCHMARK(BM_VectorBoolParse);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qv::bench::NsPerBitReporter reporter(kBits);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  Fixture& f = fixture();
  const qv::bench::ConstructAllocations allocations = qv::bench::CountConstructAllocations(f.record, f.text);

  auto& ns = reporter.ns_per_bit;
  // A benchmark filter can leave cases out; without this check, operator[] would insert zeros and
  // the ratios would be meaningless.
  if (ns.count("BM_Build") && ns.count("BM_Parse") && ns.count("BM_MemcpyFloor") &&
      ns.count("BM_VectorBoolBuild") && ns.count("BM_VectorBoolParse")) {
    std::printf("\nrecord of %zu bits\n", kBits);
    std::printf("Build %.3f ns/bit, Parse %.3f ns/bit\n", ns["BM_Build"], ns["BM_Parse"]);
    // The limit of 0.5 asks for at most half the peer's time per bit. The outcome is only printed
    // and does not affect the exit status.
    qv::bench::print_ratio_line(38, "Build over std::vector<bool> packer", ns["BM_Build"] / ns["BM_VectorBoolBuild"],
                                0.5);
    qv::bench::print_ratio_line(38, "Parse over std::vector<bool> unpacker",
                                ns["BM_Parse"] / ns["BM_VectorBoolParse"], 0.5);
    qv::bench::print_information_line(38, "Build over memcpy of the image", ns["BM_Build"] / ns["BM_MemcpyFloor"],
                                      "fields are placed one by one; the peer copies the finished image");
  }
  // The exit status depends on the allocation counts alone: 1 if any of them is not zero.
  return allocations.Report();
}
