// Element-type and memory-order conversions of libxconv, with exact bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/zunta_api/xconv.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes bytes_of(std::initializer_list<T> values) {
  Bytes out(values.size() * sizeof(T));
  size_t i = 0;
  for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
  return out;
}

Bytes f32(std::initializer_list<uint32_t> bits) { return bytes_of<uint32_t>(bits); }

size_t size_of(tensor_dtype_t dtype) {
  static const size_t kSizes[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 2, 1, 1, 1};
  return kSizes[dtype];
}

void set_dims(tensor_dims_s& dims, const std::vector<uint64_t>& shape) {
  dims.count = shape.size();
  for (size_t i = 0; i < shape.size() && i < ZUNTA_MAX_TENSOR_RANK; ++i) dims.dims[i] = shape[i];
}

tensor_s descriptor(const std::vector<uint64_t>& shape, Bytes& usr, tensor_dtype_t usr_dtype, tensor_morder_t usr_morder,
                    Bytes& dst, tensor_dtype_t dst_dtype, tensor_morder_t dst_morder) {
  tensor_s t{};
  std::strcpy(t.name, "t");
  set_dims(t.usr_app_dims, shape);
  set_dims(t.usr_dbn_dims, shape);
  set_dims(t.dst_dims, shape);
  t.usr_buf = usr.data();
  t.usr_size = usr.size();
  t.usr_dtype = usr_dtype;
  t.usr_morder = usr_morder;
  t.dst_buf = dst.data();
  t.dst_size = dst.size();
  t.dst_dtype = dst_dtype;
  t.dst_morder = dst_morder;
  return t;
}

// Converts `input` (host side) to the device type and returns the device bytes.
Bytes to_device(const Bytes& input, tensor_dtype_t from, tensor_dtype_t to) {
  Bytes usr = input;
  const uint64_t n = input.size() / size_of(from);
  Bytes dst(n * size_of(to), 0xAB);
  tensor_s t = descriptor({n}, usr, from, TENSOR_MORDER_RM, dst, to, TENSOR_MORDER_RM);
  EXPECT_EQ(input_conv_function(&t, 1), XCONV_SUCCESS);
  return dst;
}

// Converts device bytes back to the host type.
Bytes to_host(const Bytes& device, tensor_dtype_t device_type, tensor_dtype_t host_type) {
  Bytes dst = device;
  const uint64_t n = device.size() / size_of(device_type);
  Bytes usr(n * size_of(host_type), 0xAB);
  tensor_s t = descriptor({n}, usr, host_type, TENSOR_MORDER_RM, dst, device_type, TENSOR_MORDER_RM);
  EXPECT_EQ(output_conv_function(&t, 1), XCONV_SUCCESS);
  return usr;
}

struct ElementCase {
  std::string what;
  tensor_dtype_t from;
  tensor_dtype_t to;
  Bytes input;
  Bytes expected;
};

class ElementConversion : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ElementConversion, ToDeviceAndBack) {
  const ElementCase& c = GetParam();
  EXPECT_EQ(to_device(c.input, c.from, c.to), c.expected) << c.what;
  // The same pair read back the other way round: device type `from`, host type `to`.
  EXPECT_EQ(to_host(c.input, c.from, c.to), c.expected) << c.what;
}

constexpr uint32_t kOne = 0x3F800000;

INSTANTIATE_TEST_SUITE_P(
    Table, ElementConversion,
    ::testing::Values(
        // FP32 -> BF16: round to nearest, ties to even; NaN stays NaN (quiet).
        ElementCase{"fp32->bf16", TENSOR_DTYPE_FP32, TENSOR_DTYPE_BF16,
                    f32({kOne, 0x3F808000, 0x3F818000, 0x3F808001, 0x7FC00001, 0x7F800001, 0x7F800000, 0x80000000,
                         0x7F7FFFFF, 0xC0490FDB}),
                    bytes_of<uint16_t>({0x3F80, 0x3F80, 0x3F82, 0x3F81, 0x7FC0, 0x7FC0, 0x7F80, 0x8000, 0x7F80, 0xC049})},
        ElementCase{"bf16->fp32", TENSOR_DTYPE_BF16, TENSOR_DTYPE_FP32, bytes_of<uint16_t>({0x3F80, 0xC049, 0x0001}),
                    f32({kOne, 0xC0490000, 0x00010000})},
        // FP64 -> BF16 rounds once from the exact value: 1 + 2^-8 + 2^-30 is
        // just above the tie and goes up (through FP32 it would tie to even).
        ElementCase{"fp64->bf16", TENSOR_DTYPE_FP64, TENSOR_DTYPE_BF16,
                    bytes_of<double>({1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -30), -1e300}),
                    bytes_of<uint16_t>({0x3F81, 0xFF80})},
        // FP8 E4M3FN: max 448, no infinity: overflow and infinity give NaN.
        ElementCase{"fp32->e4m3", TENSOR_DTYPE_FP32, TENSOR_DTYPE_FP8_E4M3FN,
                    bytes_of<float>({1.0f, -2.0f, 448.0f, 464.0f, 480.0f, std::ldexp(1.0f, -9), std::ldexp(1.0f, -10),
                                     std::ldexp(3.0f, -10), INFINITY, 0.3f}),
                    Bytes{0x38, 0xC0, 0x7E, 0x7E, 0x7F, 0x01, 0x00, 0x02, 0x7F, 0x2A}},
        ElementCase{"e4m3->fp32", TENSOR_DTYPE_FP8_E4M3FN, TENSOR_DTYPE_FP32, Bytes{0x38, 0x7E, 0x01, 0xFE, 0x7F},
                    bytes_of<float>({1.0f, 448.0f, std::ldexp(1.0f, -9), -448.0f, NAN})},
        // FP8 E5M2: has infinity; max 57344.
        ElementCase{"fp32->e5m2", TENSOR_DTYPE_FP32, TENSOR_DTYPE_FP8_E5M2,
                    bytes_of<float>({1.0f, 57344.0f, 61440.0f, -INFINITY, NAN, std::ldexp(1.0f, -16)}),
                    Bytes{0x3C, 0x7B, 0x7C, 0xFC, 0x7F, 0x01}},
        ElementCase{"e5m2->fp32", TENSOR_DTYPE_FP8_E5M2, TENSOR_DTYPE_FP32, Bytes{0x3C, 0x7B, 0x7C, 0x01},
                    bytes_of<float>({1.0f, 57344.0f, INFINITY, std::ldexp(1.0f, -16)})},
        // Integers clamp to the target's range.
        ElementCase{"int32->int8", TENSOR_DTYPE_INT32, TENSOR_DTYPE_INT8, bytes_of<int32_t>({300, -300, -7, 127}),
                    bytes_of<int8_t>({127, -128, -7, 127})},
        ElementCase{"int64->uint64", TENSOR_DTYPE_INT64, TENSOR_DTYPE_UINT64, bytes_of<int64_t>({-1, INT64_MAX}),
                    bytes_of<uint64_t>({0, uint64_t(INT64_MAX)})},
        ElementCase{"uint64->int64", TENSOR_DTYPE_UINT64, TENSOR_DTYPE_INT64, bytes_of<uint64_t>({UINT64_MAX, 5}),
                    bytes_of<int64_t>({INT64_MAX, 5})},
        ElementCase{"uint16->int16", TENSOR_DTYPE_UINT16, TENSOR_DTYPE_INT16, bytes_of<uint16_t>({40000, 12}),
                    bytes_of<int16_t>({32767, 12})},
        // Floats to integers truncate toward zero and clamp; NaN gives 0.
        ElementCase{"fp32->int32", TENSOR_DTYPE_FP32, TENSOR_DTYPE_INT32,
                    bytes_of<float>({3.9f, -3.9f, NAN, 1e10f, -1e10f, 2147483520.0f}),
                    bytes_of<int32_t>({3, -3, 0, INT32_MAX, INT32_MIN, 2147483520})},
        ElementCase{"fp32->uint8", TENSOR_DTYPE_FP32, TENSOR_DTYPE_UINT8, bytes_of<float>({-5.0f, 255.5f, 300.0f, 0.99f}),
                    Bytes{0, 255, 255, 0}},
        ElementCase{"fp64->uint64", TENSOR_DTYPE_FP64, TENSOR_DTYPE_UINT64,
                    bytes_of<double>({18446744073709551616.0, 9007199254740993.0}),
                    bytes_of<uint64_t>({UINT64_MAX, 9007199254740992ull})},
        // Integers to floats round once.
        ElementCase{"int64->fp32", TENSOR_DTYPE_INT64, TENSOR_DTYPE_FP32, bytes_of<int64_t>({16777217, 16777219, -3}),
                    bytes_of<float>({16777216.0f, 16777220.0f, -3.0f})},
        ElementCase{"uint64->fp64", TENSOR_DTYPE_UINT64, TENSOR_DTYPE_FP64, bytes_of<uint64_t>({UINT64_MAX}),
                    bytes_of<double>({18446744073709551616.0})},
        ElementCase{"int32->bf16", TENSOR_DTYPE_INT32, TENSOR_DTYPE_BF16, bytes_of<int32_t>({257, 259, -1}),
                    bytes_of<uint16_t>({0x4380, 0x4382, 0xBF80})},
        // BOOL: any non-zero value (and NaN) is true; true is 1.
        ElementCase{"fp32->bool", TENSOR_DTYPE_FP32, TENSOR_DTYPE_BOOL, bytes_of<float>({0.5f, 0.0f, -0.0f, NAN}),
                    Bytes{1, 0, 0, 1}},
        ElementCase{"bool->fp32", TENSOR_DTYPE_BOOL, TENSOR_DTYPE_FP32, Bytes{0, 1, 7}, bytes_of<float>({0.0f, 1.0f, 1.0f})},
        ElementCase{"int8->bool", TENSOR_DTYPE_INT8, TENSOR_DTYPE_BOOL, Bytes{0, 0xFF, 2}, Bytes{0, 1, 1}},
        // The same type is copied bit for bit.
        ElementCase{"fp32->fp32", TENSOR_DTYPE_FP32, TENSOR_DTYPE_FP32, f32({0x7FC00001, 0x80000000}),
                    f32({0x7FC00001, 0x80000000})}),
    [](const ::testing::TestParamInfo<ElementCase>& info) {
      std::string name;
      for (char c : info.param.what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(MemoryOrder, RowMajorToColumnMajorSwapsTheLastTwoDimensions) {
  // Two 2x3 matrices, stored row-major on the host.
  Bytes usr = bytes_of<float>({0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15});
  Bytes dst(usr.size() / 2);
  tensor_s t = descriptor({2, 2, 3}, usr, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, dst, TENSOR_DTYPE_BF16, TENSOR_MORDER_CM);
  ASSERT_EQ(input_conv_function(&t, 1), XCONV_SUCCESS);
  Bytes expected = to_device(bytes_of<float>({0, 3, 1, 4, 2, 5, 10, 13, 11, 14, 12, 15}), TENSOR_DTYPE_FP32,
                             TENSOR_DTYPE_BF16);
  EXPECT_EQ(dst, expected);

  // And back: the host receives row-major FP32 again.
  Bytes back(usr.size(), 0xAB);
  tensor_s r = descriptor({2, 2, 3}, back, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, dst, TENSOR_DTYPE_BF16, TENSOR_MORDER_CM);
  ASSERT_EQ(output_conv_function(&r, 1), XCONV_SUCCESS);
  EXPECT_EQ(back, usr);
}

TEST(MemoryOrder, ColumnMajorHostToRowMajorDevice) {
  Bytes usr = bytes_of<int32_t>({0, 3, 1, 4, 2, 5});  // 2x3, column-major
  Bytes dst(usr.size());
  tensor_s t = descriptor({2, 3}, usr, TENSOR_DTYPE_INT32, TENSOR_MORDER_CM, dst, TENSOR_DTYPE_INT32, TENSOR_MORDER_RM);
  ASSERT_EQ(input_conv_function(&t, 1), XCONV_SUCCESS);
  EXPECT_EQ(dst, bytes_of<int32_t>({0, 1, 2, 3, 4, 5}));
}

TEST(MemoryOrder, RankOneColumnMajorIsRowMajor) {
  Bytes usr = bytes_of<int16_t>({1, 2, 3});
  Bytes dst(usr.size());
  tensor_s t = descriptor({3}, usr, TENSOR_DTYPE_INT16, TENSOR_MORDER_RM, dst, TENSOR_DTYPE_INT16, TENSOR_MORDER_CM);
  ASSERT_EQ(input_conv_function(&t, 1), XCONV_SUCCESS);
  EXPECT_EQ(dst, usr);
}

TEST(MemoryOrder, PaddedOrdersKeepElementOrderAndZeroThePadding) {
  Bytes usr = bytes_of<float>({1, 2, 3});
  Bytes dst(16, 0xAB);  // one element of padding
  tensor_s t = descriptor({3}, usr, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, dst, TENSOR_DTYPE_FP32, TENSOR_MORDER_RMVA);
  ASSERT_EQ(input_conv_function(&t, 1), XCONV_SUCCESS);
  EXPECT_EQ(dst, bytes_of<float>({1, 2, 3, 0}));

  Bytes back(12, 0);
  tensor_s r = descriptor({3}, back, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, dst, TENSOR_DTYPE_FP32, TENSOR_MORDER_RMVA);
  ASSERT_EQ(output_conv_function(&r, 1), XCONV_SUCCESS);
  EXPECT_EQ(back, usr);
}

struct VectorAlignedCase {
  std::string what;
  std::vector<uint64_t> shape;
  tensor_morder_t order;
  std::vector<float> host;                         // row-major
  std::vector<std::pair<uint64_t, float>> device;  // byte offset, element; every other byte is 0
  uint64_t device_size;
};

class VectorAligned : public ::testing::TestWithParam<VectorAlignedCase> {};

// Every run of the innermost stored dimension starts on a 64-byte vector, as
// the device addresses these orders; the gaps are zero, both ways round.
TEST_P(VectorAligned, RunsStartOnVectors) {
  const VectorAlignedCase& c = GetParam();
  Bytes usr(c.host.size() * 4);
  std::memcpy(usr.data(), c.host.data(), usr.size());
  Bytes dst(c.device_size, 0xAB);
  tensor_s t = descriptor(c.shape, usr, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, dst, TENSOR_DTYPE_FP32, c.order);
  ASSERT_EQ(input_conv_function(&t, 1), XCONV_SUCCESS);
  Bytes expected(c.device_size, 0);
  for (const auto& [offset, value] : c.device) std::memcpy(expected.data() + offset, &value, 4);
  EXPECT_EQ(dst, expected);

  Bytes back(usr.size(), 0xAB);
  tensor_s r = descriptor(c.shape, back, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, dst, TENSOR_DTYPE_FP32, c.order);
  ASSERT_EQ(output_conv_function(&r, 1), XCONV_SUCCESS);
  EXPECT_EQ(back, usr);

  // A device buffer that ends inside the last element is refused.
  uint64_t end = 0;
  for (const auto& entry : c.device) end = std::max<uint64_t>(end, entry.first + 4);
  Bytes short_dst(end - 1, 0xAB);
  tensor_s s = descriptor(c.shape, usr, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, short_dst, TENSOR_DTYPE_FP32, c.order);
  EXPECT_EQ(input_conv_function(&s, 1), XCONV_ERROR_SIZE);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, VectorAligned,
    ::testing::Values(
        // Rows of 3 FP32 elements, each in a vector of its own.
        VectorAlignedCase{"rmva_rows", {2, 3}, TENSOR_MORDER_RMVA, {1, 2, 3, 4, 5, 6},
                          {{0, 1}, {4, 2}, {8, 3}, {64, 4}, {68, 5}, {72, 6}}, 128},
        // A row of 17 elements takes two vectors; the next row starts after them.
        VectorAlignedCase{"rmva_two_vectors", {2, 17}, TENSOR_MORDER_RMVA,
                          {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36},
                          {{0, 0}, {4, 1}, {8, 2}, {12, 3}, {16, 4}, {20, 5}, {24, 6}, {28, 7}, {32, 8},
                           {36, 9}, {40, 10}, {44, 11}, {48, 12}, {52, 13}, {56, 14}, {60, 15}, {64, 16},
                           {128, 20}, {132, 21}, {136, 22}, {140, 23}, {144, 24}, {148, 25}, {152, 26}, {156, 27},
                           {160, 28}, {164, 29}, {168, 30}, {172, 31}, {176, 32}, {180, 33}, {184, 34}, {188, 35},
                           {192, 36}},
                          256},
        // Columns of 2 FP32 elements (a 2x3 matrix stored column-major),
        // each column in a vector of its own.
        VectorAlignedCase{"cmva_columns", {2, 3}, TENSOR_MORDER_CMVA, {1, 2, 3, 4, 5, 6},
                          {{0, 1}, {4, 4}, {64, 2}, {68, 5}, {128, 3}, {132, 6}}, 192},
        // The tiled orders, as the device's region lists address them: the
        // vector dimension's vector index sits at its place in the dimension
        // order, and an element's place in its vector innermost of all.
        // CVRM: the rows of a column fill a vector, columns 64 bytes apart.
        VectorAlignedCase{"cvrm_matrix", {2, 3}, TENSOR_MORDER_CVRM, {1, 2, 3, 4, 5, 6},
                          {{0, 1}, {64, 2}, {128, 3}, {4, 4}, {68, 5}, {132, 6}}, 192},
        // CVRM of rank 3: the vector dimension is the middle one.
        VectorAlignedCase{"cvrm_rank_3", {2, 2, 2}, TENSOR_MORDER_CVRM, {1, 2, 3, 4, 5, 6, 7, 8},
                          {{0, 1}, {64, 2}, {4, 3}, {68, 4}, {128, 5}, {192, 6}, {132, 7}, {196, 8}}, 256},
        // RVCM: a row's columns fill vectors, rows 64 bytes apart, so the
        // 17th column lies past every row's first vector.
        VectorAlignedCase{"rvcm_two_vectors", {2, 17}, TENSOR_MORDER_RVCM,
                          {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36},
                          {{0, 0}, {4, 1}, {8, 2}, {12, 3}, {16, 4}, {20, 5}, {24, 6}, {28, 7}, {32, 8},
                           {36, 9}, {40, 10}, {44, 11}, {48, 12}, {52, 13}, {56, 14}, {60, 15}, {128, 16},
                           {64, 20}, {68, 21}, {72, 22}, {76, 23}, {80, 24}, {84, 25}, {88, 26}, {92, 27},
                           {96, 28}, {100, 29}, {104, 30}, {108, 31}, {112, 32}, {116, 33}, {120, 34}, {124, 35},
                           {192, 36}},
                          256},
        // DVDM: the first dimension fills vectors; the last two are stored
        // outside it, the last of them 64 bytes apart.
        VectorAlignedCase{"dvdm", {2, 2, 3}, TENSOR_MORDER_DVDM, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                          {{0, 1}, {64, 2}, {128, 3}, {192, 4}, {256, 5}, {320, 6},
                           {4, 7}, {68, 8}, {132, 9}, {196, 10}, {260, 11}, {324, 12}},
                          384},
        // CINVCOMVA_CONV2D: channels fill vectors, the batch dimension is
        // stored innermost of the rest.
        VectorAlignedCase{"conv2d", {2, 2, 1, 2}, TENSOR_MORDER_CINVCOMVA_CONV2D, {1, 2, 3, 4, 5, 6, 7, 8},
                          {{0, 1}, {128, 2}, {4, 3}, {132, 4}, {64, 5}, {192, 6}, {68, 7}, {196, 8}}, 256}),
    [](const ::testing::TestParamInfo<VectorAlignedCase>& info) { return info.param.what; });

struct BadCase {
  std::string what;
  void (*spoil)(tensor_s&);
  int expected;
};

class RefusedDescriptor : public ::testing::TestWithParam<BadCase> {};

TEST_P(RefusedDescriptor, ReturnsItsStatusAndWritesNothing) {
  Bytes usr = bytes_of<float>({1, 2, 3, 4});
  Bytes dst(8, 0xAB);
  tensor_s t = descriptor({4}, usr, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, dst, TENSOR_DTYPE_BF16, TENSOR_MORDER_RM);
  GetParam().spoil(t);
  EXPECT_EQ(input_conv_function(&t, 1), GetParam().expected) << GetParam().what;
  EXPECT_EQ(dst, Bytes(8, 0xAB)) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedDescriptor,
    ::testing::Values(
        BadCase{"rank21", [](tensor_s& t) { t.dst_dims.count = 21; }, XCONV_ERROR_RANK},
        BadCase{"usr_rank21", [](tensor_s& t) { t.usr_app_dims.count = 21; }, XCONV_ERROR_RANK},
        BadCase{"dbn_rank21", [](tensor_s& t) { t.usr_dbn_dims.count = 21; }, XCONV_ERROR_RANK},
        BadCase{"counts_differ", [](tensor_s& t) { t.usr_app_dims.dims[0] = 3; }, XCONV_ERROR_SIZE},
        BadCase{"usr_size", [](tensor_s& t) { t.usr_size = 12; }, XCONV_ERROR_SIZE},
        BadCase{"dst_size_large", [](tensor_s& t) { t.dst_size = 6; }, XCONV_ERROR_SIZE},
        BadCase{"count_overflow",
                [](tensor_s& t) {
                  t.dst_dims.count = t.usr_app_dims.count = 2;
                  t.dst_dims.dims[0] = t.usr_app_dims.dims[0] = 1ull << 33;
                  t.dst_dims.dims[1] = t.usr_app_dims.dims[1] = 1ull << 33;
                },
                XCONV_ERROR_SIZE},
        BadCase{"null_usr", [](tensor_s& t) { t.usr_buf = nullptr; }, XCONV_ERROR_NULL_BUFFER},
        BadCase{"null_dst", [](tensor_s& t) { t.dst_buf = nullptr; }, XCONV_ERROR_NULL_BUFFER},
        BadCase{"dtype", [](tensor_s& t) { t.dst_dtype = tensor_dtype_t(14); }, XCONV_ERROR_DTYPE},
        BadCase{"morder", [](tensor_s& t) { t.usr_morder = tensor_morder_t(11); }, XCONV_ERROR_MORDER},
        BadCase{"transpose", [](tensor_s& t) { t.usr_is_transpose = 1; }, XCONV_ERROR_UNSUPPORTED},
        // Interleaved orders have no placement here, and an order needs the
        // dimensions its arithmetic names.
        BadCase{"interleaved", [](tensor_s& t) { t.dst_morder = TENSOR_MORDER_COL_PWCVRM; }, XCONV_ERROR_UNSUPPORTED},
        BadCase{"row_interleaved", [](tensor_s& t) { t.dst_morder = TENSOR_MORDER_CVRM_ROW_INTERLEAVE64; },
                XCONV_ERROR_UNSUPPORTED},
        BadCase{"tiled_order_of_too_few_dimensions",
                [](tensor_s& t) { t.dst_morder = TENSOR_MORDER_CINVCOMVA_CONV3D; }, XCONV_ERROR_UNSUPPORTED},
        BadCase{"overlap", [](tensor_s& t) { t.dst_buf = static_cast<uint8_t*>(t.usr_buf) + 8; }, XCONV_ERROR_OVERLAP}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.what; });

TEST(Descriptors, ARefusedDescriptorStopsTheBatch) {
  Bytes usr0 = bytes_of<float>({1}), usr2 = bytes_of<float>({2});
  Bytes dst0(2, 0), dst1(2, 0xAB), dst2(2, 0xAB);
  Bytes usr1 = bytes_of<float>({3});
  tensor_s t[3] = {
      descriptor({1}, usr0, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, dst0, TENSOR_DTYPE_BF16, TENSOR_MORDER_RM),
      descriptor({1}, usr1, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, dst1, TENSOR_DTYPE_BF16, TENSOR_MORDER_RM),
      descriptor({1}, usr2, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, dst2, TENSOR_DTYPE_BF16, TENSOR_MORDER_RM),
  };
  t[1].dst_size = 4;
  EXPECT_EQ(input_conv_function(t, 3), XCONV_ERROR_SIZE);
  EXPECT_EQ(dst0, bytes_of<uint16_t>({0x3F80}));
  EXPECT_EQ(dst1, Bytes(2, 0xAB));
  EXPECT_EQ(dst2, Bytes(2, 0xAB));
  EXPECT_EQ(input_conv_function(nullptr, 1), XCONV_ERROR_NULL_DESCRIPTOR);
  EXPECT_EQ(input_conv_function(nullptr, 0), XCONV_SUCCESS);
}

TEST(Descriptors, EmptyTensorNeedsNoBuffers) {
  tensor_s t{};
  t.dst_dims.count = t.usr_app_dims.count = 1;  // shape [0]
  t.usr_dtype = TENSOR_DTYPE_FP32;
  t.dst_dtype = TENSOR_DTYPE_BF16;
  EXPECT_EQ(input_conv_function(&t, 1), XCONV_SUCCESS);
  // The same type both sides (a plain copy) and a column-major side, at rank
  // 15 with every extent 0: no copy of nothing from a null buffer.
  for (tensor_morder_t morder : {TENSOR_MORDER_RM, TENSOR_MORDER_CM}) {
    tensor_s same{};
    same.dst_dims.count = same.usr_app_dims.count = same.usr_dbn_dims.count = 15;
    same.usr_dtype = same.dst_dtype = TENSOR_DTYPE_UINT8;
    same.dst_morder = morder;
    EXPECT_EQ(input_conv_function(&same, 1), XCONV_SUCCESS);
    EXPECT_EQ(output_conv_function(&same, 1), XCONV_SUCCESS);
  }
}

}  // namespace
