// Binding the device runtime and conversion libraries: version gates, stubs,
// lookup order and the messages of every failure.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>

#include "runtime/tests/device/DeviceFixture.h"
#include "testing/support/ChildProcess.h"

namespace kivo::runtime::device_test {
namespace {

namespace fs = std::filesystem;
using utils::Version;

// Source path that `expect_assertion` builds into the expected text, so it must match the file in
// which the binding's assertions stand.
constexpr const char* kBindingFile = "runtime/src/lib/device/CompatibleZuntaRuntime.cpp";

// Every slot of the table, in slot order.
const char* const kSlotNames[] = {
    "zunta_get_raw_data", "zunta_set_raw_data", "zunta_allreduce_raw_data", "zunta_destroy_schedule_attr",
    "zunta_create_schedule_attr", "zunta_set_schedule_attr_flag", "zunta_create_schedule", "zunta_configure_schedule",
    "zunta_configure_schedule_list", "zunta_destroy_schedule", "zunta_run_schedule", "zunta_destroy", "zunta_create",
    "zunta_set_tensors_property", "zunta_set_tensors", "zunta_get_tensors", "zunta_run", "zunta_enqueue_cpu_func",
    "zunta_set_pinned_input_tensors", "zunta_event_wait", "zunta_queue_wait_events", "zunta_alloc_tensors",
    "zunta_free_tensors", "zunta_tensor_destroy_dict", "zunta_tensor_create_dict", "zunta_tensor_fill_dict",
    "zunta_tensor_prop_create_dict", "zunta_tensor_prop_fill_dict", "zunta_tensor_get_entry_by_name",
    "zunta_tensor_prop_destroy_dict", "zunta_argument_get_entry_by_index", "zunta_section_create_list",
    "zunta_section_fill_list", "zunta_section_destroy_list", "zunta_get_counters", "zunta_argument_create_dict",
    "zunta_argument_create_list", "zunta_argument_fill_dict", "zunta_argument_fill_list",
    "zunta_instruction_argument_create_dict", "zunta_instruction_argument_create_list", "zunta_argument_destroy_dict",
    "zunta_argument_destroy_list", "zunta_instruction_argument_destroy_dict", "zunta_instruction_argument_destroy_list",
    "zunta_instruction_argument_fill_dict", "zunta_instruction_argument_fill_list", "zunta_start_profile",
    "zunta_end_profile", "zunta_modify_active_schedules", "zunta_cancel_all", "zunta_comm_size", "zunta_comm_rank",
    "zunta_send_raw_data", "zunta_recv_raw_data", "zunta_set_diag_log_level_attr", "zunta_diag_corr_attr",
    "zunta_create_diag_attr", "zunta_destroy_diag_attr", "zunta_configure_diag", "zunta_create_comm_id",
    "zunta_serialize_comm_id", "zunta_destroy_comm_id", "zunta_comm_add_peer", "zunta_comm_remove_peer",
    "zunta_create_dist", "zunta_get_hw_error_map", "zunta_free_hw_error_map", "zunta_mem_alloc", "zunta_mem_free",
    "zunta_mem_get_hi", "zunta_mem_get_lo", "zunta_mem_get_addr", "zunta_mem_set_from_mem_area",
    "zunta_mem_set_from_file", "zunta_mem_set_from_obj", "zunta_mem_get_to_mem_area", "zunta_mem_get_to_file",
    "zunta_mem_get_to_obj", "zunta_mem_get_buf", "zunta_mem_put_buf", "qv_create_lvuset", "zunta_setup_fifo",
    "zunta_get_fifo_address", "zunta_update_fifo_tail", "zunta_get_inst_ctr", "zunta_fifo_get_instr_ctr",
    "input_conv_function", "output_conv_function",
};
// Names are paired with slots by index, so one entry too few or too many would shift every later
// name onto the wrong slot.
static_assert(std::size(kSlotNames) == 89);

// The minor version from which a slot is looked up (all gates are 4.x.0).
int gate_minor(size_t slot) {
  // Slot 34 is `zunta_get_counters`, 55 to 59 are the diagnostic functions, 60 to 64 the comm id
  // and peer functions, 65 is `zunta_create_dist`, and 82 to 86 run from `zunta_setup_fifo` to
  // `zunta_fifo_get_instr_ctr`. All other slots give 0, so they must be bound at every target.
  if (slot == 34) return 9;
  if (slot >= 55 && slot <= 59) return 8;
  if (slot >= 60 && slot <= 64) return 9;
  if (slot == 65) return 10;
  if (slot >= 82 && slot <= 86) return 11;
  return 0;
}

// Views the table as plain addresses by copying its bytes. This relies on the table holding 89
// function pointers and nothing else, since `sizeof(rt)` bytes go into room for 89 pointers.
std::vector<void*> slots(const utils::CompatibleZuntaRuntime& rt) {
  std::vector<void*> out(89);
  std::memcpy(out.data(), &rt, sizeof(rt));
  return out;
}

// With `RTLD_NOLOAD` the call returns a handle only if the library is already loaded, and null
// otherwise. The addresses looked up through it are therefore those of the copy that the binding
// itself opened.
void* library(const char* file) { return dlopen(file, RTLD_LAZY | RTLD_NOLOAD); }

TEST(Binding, GatedSlotsHoldStubsUntilTheirVersion) {
  bound_runtime();  // opens both libraries
  void* zunta = library("libc_zunta_runtime.so");
  void* xconv = library("libxconv.so");
  ASSERT_NE(zunta, nullptr);
  ASSERT_NE(xconv, nullptr);
  // 4.4.0 lies below every gate and 4.12.5 above them all. 4.8.0 and 4.11.0 sit exactly on a gate,
  // and 4.9.7 and 4.10.2 have a patch number that must make no difference.
  for (const Version& target : {Version{4, 4, 0}, Version{4, 8, 0}, Version{4, 9, 7}, Version{4, 10, 2},
                                Version{4, 11, 0}, Version{4, 12, 5}}) {
    const std::vector<void*> bound = slots(*utils::get_compatible_zunta_runtime(target));
    for (size_t i = 0; i < bound.size(); ++i) {
      // Slots 87 and 88 are the two conversion functions, which live in the other library.
      void* address = dlsym(i >= 87 ? xconv : zunta, kSlotNames[i]);
      // The library exports gated functions too, so a stub found below can only come from the
      // target version, not from a missing symbol.
      ASSERT_NE(address, nullptr) << kSlotNames[i];
      ASSERT_NE(bound[i], nullptr) << kSlotNames[i];
      if (target.minor >= gate_minor(i)) {
        EXPECT_EQ(bound[i], address) << kSlotNames[i] << " at " << target.str();
      } else {
        // A slot behind its gate is filled, but not with the library's function. At 4.8.0, slot 55
        // (gate 8) holds the real address while slot 34 (gate 9) holds a stub.
        EXPECT_NE(bound[i], address) << kSlotNames[i] << " at " << target.str();
      }
    }
  }
  // Each successful `dlopen` took a reference, even with `RTLD_NOLOAD`; these calls give them
  // back.
  dlclose(zunta);
  dlclose(xconv);
}

// Covers one function for each of the gates 4.8 to 4.11, each called at a target below its gate.
// The message must name the version that brings the function, not the target: at 4.7.3 it says
// 4.8.0. The null and zero arguments do not matter, because the stub has to end the process before
// using them.
TEST(Binding, StubsEndTheProcessNamingTheFunctionAndItsVersion) {
  struct Case {
    Version target;
    void (*call)(utils::CompatibleZuntaRuntime&);
    std::string message;
  };
  const Case cases[] = {
      {{4, 8, 0}, [](utils::CompatibleZuntaRuntime& rt) { rt.zunta_get_counters(nullptr, nullptr, 0, nullptr, nullptr); },
       "ERROR: Called zunta_get_counters, but this function isn't available before Zunta Runtime Version 4.9.0!"},
      {{4, 10, 2},
       [](utils::CompatibleZuntaRuntime& rt) { rt.zunta_setup_fifo(nullptr, {}, 0, false, 0, nullptr); },
       "ERROR: Called zunta_setup_fifo, but this function isn't available before Zunta Runtime Version 4.11.0!"},
      {{4, 7, 3}, [](utils::CompatibleZuntaRuntime& rt) { rt.zunta_create_diag_attr(nullptr); },
       "ERROR: Called zunta_create_diag_attr, but this function isn't available before Zunta Runtime Version 4.8.0!"},
      {{4, 9, 0},
       [](utils::CompatibleZuntaRuntime& rt) { rt.zunta_create_dist(nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr); },
       "ERROR: Called zunta_create_dist, but this function isn't available before Zunta Runtime Version 4.10.0!"},
  };
  for (const Case& c : cases) {
    // The stub ends its process, so each case runs in a child and the test itself goes on.
    const qv::testing::ChildResult child = qv::testing::RunInChild([&] {
      auto rt = utils::get_compatible_zunta_runtime(c.target);
      c.call(*rt);
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exit_code, 1);
    // Compares the whole error output, so an extra line from the child fails the test as well.
    EXPECT_EQ(child.err, "[kivo_runtime] [error]: " + c.message + "\n");
  }
}

TEST(Binding, WritesBytesIntoTheSimulatedDeviceAndReadsThemBack) {
  utils::CompatibleZuntaRuntime& rt = bound_runtime();
  ASSERT_EQ(sim().zunta_sim_reset(), ZUNTA_SUCCESS);
  zunta_context_t ctx = rt.zunta_create("program.dbn", nullptr, nullptr, 0, 2, 8);
  ASSERT_NE(ctx, nullptr);
  std::vector<uint8_t> a(100000), b(3000);
  // The two patterns differ from the first byte on (0 in `a`, 1 in `b`), so data that lands on the
  // wrong device shows up.
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 13);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 1);
  // Both writes use the same address, on devices 0 and 1. It lies 17 bytes below 0x20000, so each
  // write starts unaligned and crosses that boundary.
  zunta_raw_data_t writes[] = {{0, 0, 0x20000 - 17, a.size(), a.data()}, {1, 0, 0x20000 - 17, b.size(), b.data()}};
  zunta_raw_data_list_s write_list{2, writes};
  ASSERT_EQ(rt.zunta_set_raw_data(ctx, &write_list, false, 0, nullptr), ZUNTA_SUCCESS);

  std::vector<uint8_t> ra(a.size()), rb(b.size());
  zunta_raw_data_t reads[] = {{0, 0, 0x20000 - 17, ra.size(), ra.data()}, {1, 0, 0x20000 - 17, rb.size(), rb.data()}};
  zunta_raw_data_list_s read_list{2, reads};
  // `handle` holds only a raw pointer to the event, so `event` has to stay alive until the wait is
  // over.
  auto event = std::make_shared<event_handle_s>(event_handle_s{{-1, -1}});
  event_handle_t handle{event.get(), nullptr};
  ASSERT_EQ(rt.zunta_get_raw_data(ctx, &read_list, true, 1, &handle), ZUNTA_SUCCESS);
  // The read was given an event, so `ra` and `rb` may be compared only after this wait.
  ASSERT_EQ(rt.zunta_event_wait(ctx, handle), ZUNTA_SUCCESS);
  EXPECT_EQ(ra, a);
  EXPECT_EQ(rb, b);
  uint8_t direct = 0;
  // Reads the simulator's memory without going through the table. A write and a read that share
  // the same addressing mistake would agree with each other, but not with this byte: `b[5]` is 5 *
  // 7 + 1 = 36, while `a[5]` is 65.
  ASSERT_EQ(sim().zunta_sim_read_memory(1, 0x20000 - 17 + 5, &direct, 1), ZUNTA_SUCCESS);
  EXPECT_EQ(direct, b[5]);

  // And the conversion library through the same table.
  const float value = 1.5f;
  uint16_t bf16 = 0;
  tensor_s t{};
  // A tensor with one dimension of length 1, described alike in all three shapes; the sizes below
  // are in bytes, 4 for FP32 and 2 for BF16.
  t.usr_app_dims.count = t.usr_dbn_dims.count = t.dst_dims.count = 1;
  t.usr_app_dims.dims[0] = t.usr_dbn_dims.dims[0] = t.dst_dims.dims[0] = 1;
  t.usr_buf = const_cast<float*>(&value);
  t.usr_size = 4;
  t.usr_dtype = TENSOR_DTYPE_FP32;
  t.dst_buf = &bf16;
  t.dst_size = 2;
  t.dst_dtype = TENSOR_DTYPE_BF16;
  ASSERT_EQ(rt.input_conv_function(&t, 1), 0);
  // BF16 is the upper half of an FP32 value. 1.5f is 0x3FC00000, so the result is 0x3FC0, with
  // nothing lost to rounding.
  EXPECT_EQ(bf16, 0x3FC0);
  EXPECT_EQ(rt.zunta_destroy(ctx), ZUNTA_SUCCESS);
}

// --- Fresh processes with a chosen library search path ----------------------

// A directory holding every library of the build except the device runtime
// and the conversion library, which each test places (or not) itself.
// libKivoRuntime.so is linked in rather than pointed at, so that its own
// directory (its run-time search path) is this one.
class Scenario {
 public:
  // The process id in the path keeps test processes that run at the same time apart.
  explicit Scenario(const std::string& name)
      : dir_(fs::path(QV_DEVICE_BUILD_DIR) / "runtime_device_scenarios" / (std::to_string(getpid()) + "-" + name)) {
    // Clears what an earlier process with the same id may have left, since creating a link fails
    // when its name is taken.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const fs::directory_entry& entry : fs::directory_iterator(QV_DEVICE_LIB_DIR)) {
      const std::string file = entry.path().filename();
      // `rfind` at position 0 is a prefix test, so names with a version suffix are skipped too. If
      // one stayed, a scenario could find a library it is meant to lack.
      if (file.rfind("libc_zunta_runtime", 0) == 0 || file.rfind("libxconv", 0) == 0) continue;
      if (file == "libKivoRuntime.so") {
        std::error_code error;
        fs::create_hard_link(entry.path(), dir_ / file, error);
        // A hard link cannot cross file systems; a copy also makes this directory the library's
        // own.
        if (error) fs::copy_file(entry.path(), dir_ / file);
      } else {
        fs::create_symlink(entry.path(), dir_ / file);
      }
    }
  }
  ~Scenario() { fs::remove_all(dir_); }

  Scenario& with_simulated_device() { return link(fs::path(QV_DEVICE_LIB_DIR) / "libc_zunta_runtime.so"); }
  Scenario& with_variant(const std::string& variant) {
    return link(fs::path(QV_DEVICE_VARIANT_DIR) / variant / "libc_zunta_runtime.so");
  }
  Scenario& with_xconv() { return link(fs::path(QV_DEVICE_LIB_DIR) / "libxconv.so"); }

  // Runs the probe program in a child with this directory as its library search path. The dynamic
  // loader reads `LD_LIBRARY_PATH` when a program starts, so setting it takes effect only through
  // the `execl` that follows.
  qv::testing::ChildResult bind(const std::string& target) const {
    return qv::testing::RunInChild([&] {
      setenv("LD_LIBRARY_PATH", dir_.c_str(), 1);
      execl(QV_DEVICE_BIND_PROBE, QV_DEVICE_BIND_PROBE, target.c_str(), static_cast<char*>(nullptr));
      // Reached only when `execl` fails. 127 differs from the 0 and 1 that the tests expect, and
      // `_exit` skips the exit handlers inherited from the test process.
      _exit(127);
    });
  }
  // The path that symbol errors are expected to name: the link in this directory, not the file it
  // points to.
  std::string device_library() const { return (dir_ / "libc_zunta_runtime.so").string(); }

 private:
  // The link keeps the target's file name, so a variant takes the place of the normal device
  // library under the same name. Adding two device libraries to one scenario throws, because the
  // name exists already.
  Scenario& link(const fs::path& target) {
    fs::create_symlink(target, dir_ / target.filename());
    return *this;
  }
  fs::path dir_;
};

void expect_bound(const qv::testing::ChildResult& child) {
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.out, "bound\n");
  EXPECT_EQ(child.err, "");
}

// `condition` is the source text of the failed assertion, so renaming a variable in the binding
// code changes what is expected here. Line numbers are stripped first, so that moving code does
// not.
void expect_assertion(const qv::testing::ChildResult& child, const std::string& condition, const std::string& message) {
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(without_line_numbers(child.err), assertion(kBindingFile, condition, message));
}

TEST(BindingProcess, TargetsBelowTheMinimumEndBeforeAnyLibraryIsOpened) {
  Scenario none("min");  // neither library can be found
  // A target needs major version 4 and at least minor 4: 3.9.0 and 5.0.0 fail on the major, 4.3.0
  // and 4.3.9 on the minor, whatever the patch. As no library can be found here, a version message
  // instead of a load error proves that the check comes first.
  for (const char* target : {"4.3.0", "3.9.0", "5.0.0", "4.3.9"}) {
    expect_assertion(none.bind(target), "target_zunta_runtime.is_backward_compatible_with(kMinimumRuntimeVersion)",
                     std::string("Error: Minimum zunta-runtime API version is 4.4.0, but target version provided is ") +
                         target + "!");
  }
}

TEST(BindingProcess, TheDeviceRuntimeLibraryIsOpenedFirst) {
  Scenario none("none");
  expect_assertion(none.bind("4.12.5"), "c_zunta_runtime",
                   "Unable to load the C zunta-runtime: libc_zunta_runtime.so: cannot open shared object file: No "
                   "such file or directory");
  Scenario only_xconv("only_xconv");
  only_xconv.with_xconv();
  // With the conversion library present the message is the same as with neither, so the device
  // library is the one reported.
  expect_assertion(only_xconv.bind("4.12.5"), "c_zunta_runtime",
                   "Unable to load the C zunta-runtime: libc_zunta_runtime.so: cannot open shared object file: No "
                   "such file or directory");
  Scenario no_xconv("no_xconv");
  no_xconv.with_simulated_device();
  expect_assertion(no_xconv.bind("4.12.5"), "xconv",
                   "Unable to load the conversion functions: libxconv.so: cannot open shared object file: No such "
                   "file or directory");
  Scenario full("full");
  full.with_simulated_device().with_xconv();
  // The minimum version itself is accepted.
  expect_bound(full.bind("4.4.0"));
  expect_bound(full.bind("4.12.5"));
}

TEST(BindingProcess, FunctionsNewerThanTheTargetAreNotLookedUp) {
  Scenario no_counters("no_counters");
  no_counters.with_variant("no_counters").with_xconv();
  // `zunta_get_counters` is gated at 4.9, so 4.8.0 binds without it and 4.9.0 is the first minor
  // version that fails.
  expect_bound(no_counters.bind("4.8.0"));
  expect_assertion(no_counters.bind("4.9.0"), "rt->zunta_get_counters",
                   "Can't load C zunta-runtime symbol \"zunta_get_counters\": " + no_counters.device_library() +
                       ": undefined symbol: zunta_get_counters");

  Scenario no_gated("no_gated");
  no_gated.with_variant("no_gated").with_xconv();
  // 4.7.5 is below every gate, so none of the gated functions is needed.
  expect_bound(no_gated.bind("4.7.5"));
  // Slot 34 (4.9) comes before slot 55 (4.8) in the lookup order, but at 4.8
  // only the diagnostic functions are looked up.
  expect_assertion(no_gated.bind("4.8.0"), "rt->zunta_set_diag_log_level_attr",
                   "Can't load C zunta-runtime symbol \"zunta_set_diag_log_level_attr\": " +
                       no_gated.device_library() + ": undefined symbol: zunta_set_diag_log_level_attr");
  // At 4.11.0 every gate is open, so slot 34 is looked up again and, coming before slot 55, is the
  // one reported.
  expect_assertion(no_gated.bind("4.11.0"), "rt->zunta_get_counters",
                   "Can't load C zunta-runtime symbol \"zunta_get_counters\": " + no_gated.device_library() +
                       ": undefined symbol: zunta_get_counters");
}

TEST(BindingProcess, TheFirstMissingFunctionInLookupOrderIsReported) {
  // Slots 8 and 35 are missing; slot 35 is looked up first.
  Scenario missing("missing_two");
  missing.with_variant("missing_two").with_xconv();
  // Lookup order is thus not plain slot order. Neither slot is gated, so the lowest accepted
  // target already needs both.
  expect_assertion(missing.bind("4.4.0"), "rt->zunta_argument_create_dict",
                   "Can't load C zunta-runtime symbol \"zunta_argument_create_dict\": " + missing.device_library() +
                       ": undefined symbol: zunta_argument_create_dict");
}

}  // namespace
}  // namespace kivo::runtime::device_test
