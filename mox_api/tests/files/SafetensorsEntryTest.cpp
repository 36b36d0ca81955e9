// Entries of safetensors files: the element-type table in both JSON
// directions and onto device types, the checked byte view, and the flush that
// writers call before they report success.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo/dbn_api/TypeUtils"
#include "kivo/mox_api/Safetensors"
#include "mox_api/src/lib/files/internal/SafetensorsDtypeMap"
#include "mox_api/src/lib/files/internal/SessionSeam"
#include "mox_api/tests/files/TempFiles.h"
#include "qvbase/strings/FormatAdapters"
#include "testing/mox_fixtures/SafetensorsWriter.h"
#include "testing/support/ChildProcess.h"

// msync as the library sees it: the real call, or a failure while a test asks
// for one. The test binary's definition takes the place of the C library's
// for every caller in the process.
namespace {
// Zero lets msync through; any other value is the errno that each call fails with. It is shared by
// the whole process, so a test that sets it must put it back to zero.
std::atomic<int> g_msync_errno{0};
}  // namespace

// C linkage and the C library's signature are what make the library's calls resolve to this
// definition.
extern "C" int msync(void* address, size_t length, int flags) {
  // One load serves both the test and the value, so a store from another thread cannot lead to a
  // failure reported with errno 0.
  if (int const error = g_msync_errno.load()) {
    errno = error;
    return -1;
  }
  // Goes straight to the kernel, because calling msync here would re-enter this function without
  // end. syscall also returns -1 and sets errno on failure, so callers see the usual contract.
  return static_cast<int>(::syscall(SYS_msync, address, length, flags));
}

namespace kivo::mox_api {
namespace {

using mox_fixtures::packed;
using mox_fixtures::pattern_bytes;
using mox_fixtures::SafetensorsEntrySpec;
using mox_fixtures::SafetensorsFileSpec;
using nlohmann::json;
using safetensors_internal::safetensor_dtype_to_tensor_dtype;

// One row holds the three text forms of a dtype. They are separate columns because they can
// differ: value 10 prints as FP8143 but is F8_E4M3 in JSON. A nullptr json_form becomes JSON null.
struct DtypeCase {
  uint32_t value;
  char const* printed;
  json json_form;
  std::string device;  // the device type's name, or the error message
};

TEST(SafetensorsEntryTest, DtypeTable) {
  // Values 0 to 11 have JSON names, 12 is Invalid, and 13 lies past the enumerators to show that a
  // stray value prints its number and is refused instead of passing for a neighbour. F16 is
  // readable in a file but has no device type.
  DtypeCase const cases[] = {
      {0, "F64", "F64", "TENSOR_DTYPE_FP64"},
      {1, "F32", "F32", "TENSOR_DTYPE_FP32"},
      {2, "F16", "F16", "Invalid or unsupported dtype: F16"},
      {3, "BF16", "BF16", "TENSOR_DTYPE_BF16"},
      {4, "I64", "I64", "TENSOR_DTYPE_INT64"},
      {5, "I32", "I32", "TENSOR_DTYPE_INT32"},
      {6, "I16", "I16", "TENSOR_DTYPE_INT16"},
      {7, "I8", "I8", "TENSOR_DTYPE_INT8"},
      {8, "U8", "U8", "TENSOR_DTYPE_UINT8"},
      {9, "BOOL", "BOOL", "TENSOR_DTYPE_BOOL"},
      {10, "FP8143", "F8_E4M3", "TENSOR_DTYPE_FP8_E4M3FN"},
      {11, "FP8152", "F8_E5M2", "TENSOR_DTYPE_FP8_E5M2"},
      {12, "Invalid", nullptr, "Invalid or unsupported dtype: Invalid"},
      {13, "SafetensorsDtype(13)", nullptr, "Invalid or unsupported dtype: SafetensorsDtype(13)"},
  };
  for (DtypeCase const& c : cases) {
    auto const dtype = static_cast<SafetensorsDtype>(c.value);
    EXPECT_EQ(qv::format("{}", dtype), c.printed) << c.value;
    EXPECT_EQ(json(dtype), c.json_form) << c.value;
    qv::Result<tensor_dtype_e> device = safetensor_dtype_to_tensor_dtype(dtype);
    // Success and refusal are folded into one string, so a single column checks both outcomes.
    std::string const got = device.is_ok() ? qv::format("{}", *device) : device.error()->messages().front();
    EXPECT_EQ(got, c.device) << c.value;
    // Values 12 and 13 are both written as null, and null reads back as Invalid, so 13 could not
    // survive the round trip.
    if (c.value < 12) {
      EXPECT_EQ(json(c.json_form).get<SafetensorsDtype>(), dtype) << c.value;
    }
  }
  // Reading is case-sensitive and never matches a number.
  for (json const& unknown : {json("f32"), json(1), json("F8_E4M3FN"), json::array()}) {
    // An unknown dtype reads as Invalid without throwing, even when the JSON value is not a
    // string. The error comes later, when the element size is needed.
    EXPECT_EQ(unknown.get<SafetensorsDtype>(), SafetensorsDtype::Invalid) << unknown.dump();
  }
}

// Each mapping is one scope on the session's profiler, refused or not; the
// profiler is process-wide, so the child keeps its events to itself.
TEST(SafetensorsEntryTest, DtypeMapRecordsItsScope) {
  qv::testing::ChildResult const r = qv::testing::RunInChild([] {
    runtime::utils::Profiler& profiler = session_seam_internal::session_profiler();
    profiler.start_profile();
    (void)safetensor_dtype_to_tensor_dtype(SafetensorsDtype::F32);
    (void)safetensor_dtype_to_tensor_dtype(SafetensorsDtype::F16);
    profiler.end_profile();
    // Events are printed to the child's standard output, the only way their text gets back to the
    // parent for comparison.
    for (runtime::utils::Event const& e : profiler.get_events()) std::printf("%s %s\n", e.ph.c_str(), e.name.c_str());
  });
  // Two calls give two begin and end pairs. The second pair belongs to the refused F16, so the
  // scope is closed on the error path too.
  EXPECT_EQ(r.out,
            "B safetensor_dtype_to_tensor_dtype\nE safetensor_dtype_to_tensor_dtype\n"
            "B safetensor_dtype_to_tensor_dtype\nE safetensor_dtype_to_tensor_dtype\n");
}

TEST(SafetensorsEntryTest, JsonFormOfAnEntry) {
  // The offsets fit the shape: 2 * 3 elements of 2 bytes are 12 bytes, from 16 to 28. The JSON
  // library keeps object keys sorted, which fixes the order in the dumped text.
  SafetensorsTensor const t{SafetensorsDtype::BF16, {2, 3}, {16, 28}};
  EXPECT_EQ(json(t).dump(), R"({"data_offsets":[16,28],"dtype":"BF16","shape":[2,3]})");
  EXPECT_EQ(json(t).get<SafetensorsTensor>(), t);
  SafetensorsTensor const invalid{SafetensorsDtype::Invalid, {}, {0, 1}};
  EXPECT_EQ(json(invalid).dump(), R"({"data_offsets":[0,1],"dtype":null,"shape":[]})");
  EXPECT_EQ(json(invalid).get<SafetensorsTensor>().dtype, SafetensorsDtype::Invalid);
}

// The byte count is passed apart from dtype and shape, so that a case can build an entry whose
// span disagrees with them.
SafetensorsEntrySpec entry(std::string name, json dtype, std::vector<uint64_t> shape, uint64_t bytes) {
  return {std::move(name), std::move(dtype), std::move(shape), pattern_bytes(bytes), std::nullopt};
}

struct ViewCase {
  SafetensorsEntrySpec entry;
  std::string expected;  // "<size> bytes at <begin>", or the error; "{path}" stands for the path
};

TEST(SafetensorsEntryTest, CheckedByteView) {
  // In "huge" the element count itself overflows: 2^32 * 2^32 * 2 is 2^65, which would wrap to 0.
  // In "wide" the count fits, but 2^61 * 8 is 2^64. In "short" 6 elements of 4 bytes need 24, not
  // 20. A scalar counts as one element, so F32 takes 4 bytes.
  ViewCase const cases[] = {
      {entry("scalar", "F32", {}, 4), "4 bytes at 0"},
      {entry("matrix", "BF16", {2, 3}, 12), "12 bytes at 0"},
      // An entry of no elements holds no bytes (filler is refused by the open).
      {entry("empty", "F32", {4, 0}, 0), "0 bytes at 0"},
      {entry("huge", "U8", {1ull << 32, 1ull << 32, 2}, 1),
       "Tensor \"huge\" in safetensors file \"{path}\" has shape [4294967296, 4294967296, 2], whose size in bytes "
       "does not fit in 64 bits"},
      {entry("wide", "F64", {1ull << 61}, 1),
       "Tensor \"wide\" in safetensors file \"{path}\" has shape [2305843009213693952], whose size in bytes does "
       "not fit in 64 bits"},
      {entry("short", "F32", {2, 3}, 20),
       "Tensor \"short\" in safetensors file \"{path}\" spans 20 bytes, but its dtype F32 and shape [2, 3] take 24 "
       "bytes"},
      {entry("scalar_long", "F32", {}, 8),
       "Tensor \"scalar_long\" in safetensors file \"{path}\" spans 8 bytes, but its dtype F32 and shape [] take 4 "
       "bytes"},
      {entry("unknown", "f32", {1}, 4),
       "Tensor \"unknown\" in safetensors file \"{path}\" has dtype Invalid, which has no element size"},
  };
  test::TempDir dir;
  for (ViewCase const& c : cases) {
    std::string const path = dir.write(c.entry.name + ".safetensors", packed({c.entry}));
    // The open accepts these mismatched entries; it is the byte view that refuses them. Each file
    // holds a single entry, which is why the good views begin at 0.
    SafetensorsFile const file = load_safetensors_file(path, false);
    qv::Result<qv::span<std::byte const>> view = file.bytes(c.entry.name);
    std::string const got =
        view.is_ok() ? qv::format("{} bytes at {}", view->size(), view->data() - file.data.get())
                     : view.error()->messages().front();
    std::string expected = c.expected;
    // The temporary path is known only at run time, so it is filled in here; 6 is the length of
    // the placeholder.
    if (size_t at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_EQ(got, expected) << c.entry.name;
  }
}

TEST(SafetensorsEntryTest, ViewsOfMissingEntriesAndReadOnlyFiles) {
  test::TempDir dir;
  std::string const path = dir.write("a.safetensors", packed({entry("a", "U8", {4}, 4)}));
  SafetensorsFile file = load_safetensors_file(path, false);
  EXPECT_EQ(file.bytes("b").error()->messages().front(),
            "Tensor \"b\" is not in safetensors file \"" + path + "\"");
  EXPECT_EQ(file.mutable_bytes("a").error()->messages().front(),
            "Safetensors file \"" + path + "\" is open read-only; tensor \"a\" cannot be written");
  // Entries edited after the open are still held to the data area.
  file.tensors.at("a").data_offsets.end = 5;
  // The data area has 4 bytes, so an end of 5 is one too far. The span would also disagree with
  // the 4 bytes that U8 and [4] take, so this message shows that the offsets are checked first.
  EXPECT_EQ(file.bytes("a").error()->messages().front(),
            "Tensor \"a\" in safetensors file \"" + path + "\" has invalid offsets!");
}

TEST(SafetensorsEntryTest, WritesThroughAWritableFileReachTheFile) {
  test::TempDir dir;
  std::string const path =
      dir.write("w.safetensors", packed({entry("a", "U8", {2}, 2), entry("b", "I16", {2}, 4)}));
  {
    SafetensorsFile file = load_safetensors_file(path, true);
    qv::Result<qv::span<std::byte>> b = file.mutable_bytes("b");
    ASSERT_TRUE(b.is_ok());
    std::memset(b->data(), 0x7f, b->size());
    // The scope ends right after the flush, so the writable mapping is released before the file is
    // opened again.
    ASSERT_TRUE(file.sync().is_ok());
  }
  SafetensorsFile const again = load_safetensors_file(path, false);
  qv::span<std::byte const> a = *again.bytes("a");
  qv::span<std::byte const> b = *again.bytes("b");
  // Entry "a" lies next to "b" and must keep its pattern bytes 0 and 1, which shows that the write
  // stayed within the span of "b".
  EXPECT_EQ(std::vector<std::byte>(a.data(), a.data() + a.size()),
            (std::vector<std::byte>{std::byte{0}, std::byte{1}}));
  EXPECT_EQ(std::vector<std::byte>(b.data(), b.data() + b.size()), std::vector<std::byte>(4, std::byte{0x7f}));
}

TEST(SafetensorsEntryTest, SyncReportsAFailedFlush) {
  test::TempDir dir;
  std::string const path = dir.write("s.safetensors", packed({entry("a", "U8", {2}, 2)}));
  SafetensorsFile writable = load_safetensors_file(path, true);
  SafetensorsFile const read_only = load_safetensors_file(path, false);
  // Both files are opened before the failure is switched on, and both syncs run under it. The
  // read-only one must succeed all the same, as it has nothing to write back.
  g_msync_errno = EIO;
  qv::Result<void> failed = writable.sync();
  qv::Result<void> nothing_to_flush = read_only.sync();
  // Reset before the first assertion, because a failing ASSERT leaves the test at once and would
  // leave msync broken for the tests after it.
  g_msync_errno = 0;
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(failed.error()->messages().front(),
            "Failed to sync safetensors file \"" + path + "\": Input/output error");
  EXPECT_TRUE(nothing_to_flush.is_ok());
  // A failed flush does not stick: the same file can be synced again once msync works.
  EXPECT_TRUE(writable.sync().is_ok());
}

}  // namespace
}  // namespace kivo::mox_api
