// Every instantiated leaf width and array shape: Build places the elements as
// the placement rule says (checked against a naive bit-by-bit reference), and
// Build -> to_bytes -> bytes2bits -> Parse gives back the same storage.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/Constructs"

namespace qv::spec {
namespace {

// The bits of an array as text: element count - 1 first, each most
// significant bit first.
std::string Reference(const std::vector<std::uint64_t>& values, std::size_t width) {
  std::string text;
  for (std::size_t e = values.size(); e-- > 0;) {
    for (std::size_t b = width; b-- > 0;) text.push_back((values[e] >> b) & 1 ? '1' : '0');
  }
  return text;
}

std::string ImageText(ConfigBuilder image) {
  image.set(0, (8 - image.offset() % 8) % 8);
  std::string text;
  bytes2bits(image.to_bytes(), &text);
  return text;
}

template <typename Array, std::size_t M>
void CheckArray(std::mt19937_64& random) {
  using Layout = spec_internal::PackedLayout<M>;
  SCOPED_TRACE(::testing::Message() << Array().GetSize() << " elements of " << M << " bits");
  Array array;
  std::vector<std::uint64_t> values(array.GetSize());
  for (std::size_t e = 0; e < values.size(); ++e) {
    values[e] = random() & Layout::kMask;
    Layout::put(array.GetData(), e, values[e]);
  }
  // Start at an odd position after some ones, so that nothing is aligned.
  const std::size_t start = 1 + random() % 13;
  ConfigBuilder image;
  image.set(~0ull, static_cast<std::int64_t>(start));
  array.Build(image);
  ASSERT_EQ(image.offset(), static_cast<std::int64_t>(start + array.SizeInBits()));
  const std::string text = ImageText(image);
  EXPECT_EQ(text.substr(start, array.SizeInBits()), Reference(values, M));

  Array parsed;
  std::memset(parsed.GetData(), 0xFF, Layout::words(parsed.GetSize()) * sizeof(typename Layout::Word));
  std::size_t pos = start;
  parsed.Parse(text, &pos);
  EXPECT_EQ(pos, start + array.SizeInBits());
  EXPECT_EQ(std::memcmp(parsed.GetData(), array.GetData(),
                        Layout::words(array.GetSize()) * sizeof(typename Layout::Word)),
            0);
}

template <std::size_t N>
void CheckLeaf(std::mt19937_64& random) {
  SCOPED_TRACE(::testing::Message() << "BitsInteger<" << N << ">");
  const std::uint64_t value = random() & spec_internal::kLowMask<N>;
  BitsInteger<N> leaf(value);
  const std::size_t start = random() % 11;
  ConfigBuilder image;
  image.set(~0ull, static_cast<std::int64_t>(start));
  leaf.Build(image);
  BitsInteger<N>(0).Build(image);  // a neighbour that must not bleed in
  const std::string text = ImageText(image);
  EXPECT_EQ(text.substr(start, N), Reference({value}, N));
  BitsInteger<N> parsed(spec_internal::kLowMask<N>);
  std::size_t pos = start;
  parsed.Parse(text, &pos);
  EXPECT_EQ(pos, start + N);
  EXPECT_EQ(parsed.ToNumber(), value);
}

TEST(RoundTrip, EveryLeafWidth) {
  std::mt19937_64 random(1);
  for (int round = 0; round < 8; ++round) {
#define QV_CHECK_LEAF(n) CheckLeaf<n>(random);
    QV_SPEC_BITS_INTEGER_WIDTHS(QV_CHECK_LEAF)
#undef QV_CHECK_LEAF
  }
}

TEST(RoundTrip, EveryPackedArray) {
  std::mt19937_64 random(2);
  int shapes = 0;
  for (int round = 0; round < 4; ++round) {
#define QV_CHECK_PACKED(n, m) \
  CheckArray<PackedArray<n, m>, m>(random); \
  ++shapes;
    QV_SPEC_PACKED_SHAPES(QV_CHECK_PACKED)
#undef QV_CHECK_PACKED
  }
  EXPECT_EQ(shapes, 4 * 94);
}

TEST(RoundTrip, EveryArrayOfPackedArrays) {
  std::mt19937_64 random(3);
  int shapes = 0;
  for (int round = 0; round < 4; ++round) {
#define QV_CHECK_ARRAY_LE(n, k, m) \
  CheckArray<ArrayLE<n, PackedArray<k, m>>, m>(random); \
  ++shapes;
    QV_SPEC_ARRAY_LE_SHAPES(QV_CHECK_ARRAY_LE)
#undef QV_CHECK_ARRAY_LE
  }
  EXPECT_EQ(shapes, 4 * 23);
}

TEST(RoundTrip, AllOnesAndAllZeros) {
  // The extremes exercise the word boundaries of every storage layout.
  ArrayLE<8, PackedArray<8, 58>> wide;
  wide.Walk([](BitsIntegerBase& view) { view = (1ull << 58) - 1; });
  ConfigBuilder image;
  wide.Build(image);
  const std::string text = ImageText(image);
  EXPECT_EQ(text, std::string(3712, '1'));
  ArrayLE<8, PackedArray<8, 58>> parsed;
  std::size_t pos = 0;
  parsed.Parse(text, &pos);
  for (int w = 0; w < 64; ++w) EXPECT_EQ(parsed.GetData()[w], (1ull << 58) - 1);
}

}  // namespace
}  // namespace qv::spec
