// Host attributes: preface functions (compiled C) that turn them into a
// dynamic dimension and an argin, layout changes, and rollback.
#include <cstdio>
#include <future>
#include <limits>
#include <optional>

#include "platform/brel/Wasm.h"
#include "runtime/tests/schedule_runs/RunsFixture.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/WasmTools.h"

namespace kivo::runtime::test {
namespace {

using Change = KivoSchedule::HostAttributeChange;
using Attributes = std::unordered_map<std::string, HostAttribute>;

// "n" (Int64, 4) sets the first dimension of "x" (n x 4 words) and argin
// "bias" to 10 n.
struct AttributeProgram : CopyProgram {
  AttributeProgram() {
    b.p.dimension_names = {"n"};
    b.p.symbols[x].device_format->dims = {4, 4};
    b.p.symbols[x].host_format->dims = {4, 4};
    b.p.symbols[x].size = 64;
    b.p.symbols[x].device_format->dynamic_dims = {0, static_cast<uint64_t>(-1)};
    b.p.symbols[x].host_format->dynamic_dims = {0, static_cast<uint64_t>(-1)};
    b.p.host_attrs = {{fx::DbnHostAttrDataType::INT64, 4, "n"}};
    b.p.preface_funcs = {{{0},
                          {{fx::DbnPrefaceOutputType::DYNAMIC_DIMENSION, 0}, {fx::DbnPrefaceOutputType::ARGIN, bias}}}};
    b.p.main_schedule.preface_func_id = 0;
    b.p.c_functions =
        "int preface_0(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
        "  if (in[0] > 100000) return 3;\n"
        "  out[0] = in[0];\n"
        "  out[1] = in[0] * 10;\n"
        "  return 0;\n"
        "}\n";
  }
};

class HostAttributesTest : public RunsTest {
 protected:
  uint32_t device_bias(const KivoRuntime& runtime, uint32_t bias) {
    uint32_t value = 0;
    EXPECT_EQ(sim().zunta_sim_schedule_user_argin(runtime.device_context(), "main", bias, &value), ZUNTA_SUCCESS);
    return value;
  }
  static uint64_t rows(const KivoSchedule& s) { return s.tensor_layout("x")->logical_layout.shape[0]; }
};

TEST_F(HostAttributesTest, NewValuesChangeLayoutsAndSendPrefaceArgins) {
  AttributeProgram c;
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  EXPECT_EQ(s.host_attributes().at("n"), HostAttribute::int64(4));

  // Growing past the allocation drops it when allowed, and says so.
  const auto all = KivoSchedule::ChangeType(KivoSchedule::kDeallocatedIds | KivoSchedule::kChangedNames |
                                            KivoSchedule::kDeallocatedNames);
  auto change = s.set_host_attributes({{"n", HostAttribute::int64(1000)}}, all, false, true, 0, nullptr);
  ASSERT_TRUE(change.is_ok()) << qv::format("{}", *change.error());
  EXPECT_EQ(change->changed_tensors, std::vector<physical_tensor_id_t>{{c.x}});
  EXPECT_EQ(change->deallocated_tensors, std::vector<physical_tensor_id_t>{{c.x}});
  EXPECT_EQ(change->changed_tensor_names, std::vector<std::string>{"x"});
  EXPECT_EQ(change->deallocated_tensor_names, std::vector<std::string>{"x"});
  EXPECT_EQ(rows(s), 1000u);
  EXPECT_EQ(s.host_attributes().at("n"), HostAttribute::int64(1000));
  EXPECT_EQ(s.preface_argin_values().at(c.bias), 10000u);
  EXPECT_EQ(device_bias(*runtime, c.bias), 10000u);
  EXPECT_FALSE(s.tensor("x").is_ok());

  // The same values again: nothing runs, nothing changes.
  change = s.set_host_attributes({{"n", HostAttribute::int64(1000)}}, all, false, true, 0, nullptr);
  ASSERT_TRUE(change.is_ok());
  EXPECT_TRUE(change->changed_tensors.empty());

  // Only the ids of changed tensors without the other bits.
  AllocateAll(s, *allocator);
  change = s.set_host_attributes({{"n", HostAttribute::int64(2)}}, KivoSchedule::kChangedIdsOnly, false, true, 0,
                                 nullptr);
  ASSERT_TRUE(change.is_ok());
  EXPECT_EQ(change->changed_tensors, std::vector<physical_tensor_id_t>{{c.x}});
  EXPECT_TRUE(change->deallocated_tensors.empty());  // shrinking keeps the allocation
  EXPECT_TRUE(change->changed_tensor_names.empty());
  EXPECT_TRUE(s.tensor("x").is_ok());
}

TEST_F(HostAttributesTest, RefusedChangesRollBackAndALaterEqualChangeStillReachesTheDevice) {
  AttributeProgram c;
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  const auto none = KivoSchedule::kChangedIdsOnly;

  auto refused = s.set_host_attributes({{"n", HostAttribute::int64(1000)}}, none, false, false, 0, nullptr);
  EXPECT_EQ(error_of(refused), "Host attribute changes would result in deallocation of physical tensor "
                               "physical_tensor_id_t { id: 0 }!");
  EXPECT_EQ(s.host_attributes().at("n"), HostAttribute::int64(4));
  EXPECT_EQ(rows(s), 4u);
  EXPECT_TRUE(s.tensor("x").is_ok());
  EXPECT_EQ(s.preface_argin_values().count(c.bias), 0u);  // the rolled-back argin is forgotten

  // The same value once the tensor may go: the argin must still be sent.
  auto change = s.set_host_attributes({{"n", HostAttribute::int64(1000)}}, none, false, true, 0, nullptr);
  ASSERT_TRUE(change.is_ok()) << qv::format("{}", *change.error());
  EXPECT_EQ(device_bias(*runtime, c.bias), 10000u);

  EXPECT_EQ(error_of(s.set_host_attributes({{"n", HostAttribute::float32(1.5f)}}, none, false, true, 0, nullptr)),
            "Attempted to set host attribute \"n\" of schedule \"\" to HostAttribute {\n    dtype: Float32,\n    "
            "value: 1.5,\n}, but this attribute must be of dtype Int64!");
  EXPECT_EQ(error_of(s.set_host_attributes({{"m", HostAttribute::int64(1)}}, none, false, true, 0, nullptr)),
            "Attempting to set host attribute \"m\" on schedule \"\", but this attribute doesn't exist!");
  EXPECT_TRUE(s.set_host_attributes({{"m", HostAttribute::int64(1)}}, none, true, true, 0, nullptr).is_ok());
  EXPECT_EQ(error_of(s.set_host_attributes({{"n", HostAttribute::int64(200000)}}, none, false, true, 0, nullptr)),
            "Failed to run preface function 0 for schedule \"\": the function returned 3");
  EXPECT_EQ(s.host_attributes().at("n"), HostAttribute::int64(1000));
}

// A device schedule recreated with other options starts from the DBN's
// argins; the argins the preface functions made for the current attributes
// must reach it again, as nothing else sends them while the values stand.
TEST_F(HostAttributesTest, ARecreatedDeviceScheduleGetsThePrefaceArginsAgain) {
  AttributeProgram c;
  c.b.p.main_schedule.CallSection({1, {}});  // two instructions: new options recreate it
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  const auto all = KivoSchedule::ChangeType(KivoSchedule::kDeallocatedIds);
  ASSERT_TRUE(s.set_host_attributes({{"n", HostAttribute::int64(1000)}}, all, false, true, 0, nullptr).is_ok());
  ASSERT_EQ(device_bias(*runtime, c.bias), 10000u);
  ScheduleOptions options;
  options.device_program_control = true;
  s.update_options(options);
  EXPECT_EQ(device_bias(*runtime, c.bias), 10000u);
  // Setting the same value again sends nothing, and finds it there.
  ASSERT_TRUE(s.set_host_attributes({{"n", HostAttribute::int64(1000)}}, all, false, true, 0, nullptr).is_ok());
  EXPECT_EQ(device_bias(*runtime, c.bias), 10000u);
}

TEST_F(HostAttributesTest, WithoutRollbackTheArginsGoFirstAndFailuresKeepWhatWasApplied) {
  AttributeProgram c;
  auto [allocator, runtime] = Start(c.b.p, true, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  auto result = s.set_host_attributes_no_rollback({{"n", HostAttribute::int64(1000)}, {"unknown", {}}},
                                                  KivoSchedule::kChangedIdsOnly, 0, nullptr);
  EXPECT_EQ(error_of(result), "Host attribute changes would result in deallocation of physical tensor "
                              "physical_tensor_id_t { id: 0 }!");
  EXPECT_EQ(s.host_attributes().at("n"), HostAttribute::int64(1000));
  EXPECT_EQ(rows(s), 1000u);
  EXPECT_EQ(s.preface_argin_values().at(c.bias), 10000u);
}

// "n" sets the rows of "m1" (n x 4 words), the second member of a 128-byte
// symbol group, at offset 64: four rows fill the group, five would overrun it.
TEST_F(HostAttributesTest, AChangeThatPushesAGroupMemberPastItsGroupIsRefused) {
  AttributeProgram c;
  ProgramBuilder& b = c.b;
  const uint32_t g = b.Symbol("g", {32}, 1024, false);
  const uint32_t m0 = b.Symbol("m0", {4, 4}, 1024);
  const uint32_t m1 = b.Symbol("m1", {4, 4}, 1088);
  b.p.symbols[m1].device_format->dynamic_dims = {0, static_cast<uint64_t>(-1)};
  b.p.symbols[m1].host_format->dynamic_dims = {0, static_cast<uint64_t>(-1)};
  b.p.groups = {{g, {m0, m1}}};
  b.p.main_schedule.CallSection({1, {b.Arg(m0, 1), b.Arg(m1, 1)}});
  auto [allocator, runtime] = Start(b.p, true, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  const auto m1_rows = [&] { return s.tensor_layout(physical_tensor_id_t{m1})->logical_layout.shape[0]; };
  const auto none = KivoSchedule::kChangedIdsOnly;

  for (const bool rollback : {true, false}) {
    SCOPED_TRACE(rollback ? "with rollback" : "without rollback");
    auto grown = rollback ? s.set_host_attributes({{"n", HostAttribute::int64(5)}}, none, false, true, 0, nullptr)
                          : s.set_host_attributes_no_rollback({{"n", HostAttribute::int64(5)}}, none, 0, nullptr);
    ASSERT_FALSE(grown.is_ok());
    EXPECT_EQ(grown.error()->messages(),
              (std::vector<std::string>{
                  "Host attribute changes leave symbol group 2 of schedule \"\" without a valid layout",
                  "Tried to create a GroupLayout with an out of bounds SubTensor. SubTensor 1 extends from offset 64 "
                  "to 144, but GroupLayout only has size 128!"}));
    if (!rollback) break;  // the layouts stay as far as the call got
    EXPECT_EQ(s.host_attributes().at("n"), HostAttribute::int64(4));
    EXPECT_EQ(m1_rows(), 4u);
    auto group = s.allocate_group(*allocator, group_id_t{g});
    ASSERT_TRUE(group.is_ok()) << qv::format("{}", *group.error());
    // A member that shrinks still fits, and keeps the group's memory.
    ASSERT_TRUE(s.set_host_attributes({{"n", HostAttribute::int64(3)}}, none, false, false, 0, nullptr).is_ok());
    EXPECT_EQ(m1_rows(), 3u);
    EXPECT_NE(s.group_layout(group_id_t{g}), nullptr);
  }
}

// The preface argins of a change made with an event go out from a host
// function queued behind what the queue already holds; a schedule destroyed
// before the queue gets there leaves that function nothing to send to.
TEST_F(HostAttributesTest, AScheduleMayGoWhileItsPrefaceArginsAreQueued) {
  AttributeProgram c;
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  auto made = runtime->duplicate_schedule("");
  ASSERT_TRUE(made.is_ok()) << qv::format("{}", *made.error());
  std::optional<qv::indirect<KivoSchedule>> duplicate(std::move(*made));

  // Queue 0 waits until the schedule is gone.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  KivoEventHandle held = runtime->create_event_handle();
  runtime->enqueue_cpu_func(
      [](void* future) {
        static_cast<std::shared_future<void>*>(future)->wait();
        return true;
      },
      0, &held, &opened);
  KivoEventHandle sent = runtime->create_event_handle();
  const auto none = KivoSchedule::kChangedIdsOnly;
  auto change = (*duplicate)->set_host_attributes({{"n", HostAttribute::int64(2)}}, none, false, true, 0, &sent);
  ASSERT_TRUE(change.is_ok()) << qv::format("{}", *change.error());
  duplicate.reset();
  gate.set_value();
  runtime->wait_event(sent);

  // The runtime's own schedule is untouched and still takes changes.
  KivoSchedule& s = *runtime->schedule("");
  EXPECT_EQ(rows(s), 4u);
  ASSERT_TRUE(s.set_host_attributes({{"n", HostAttribute::int64(2)}}, none, false, true, 0, nullptr).is_ok());
  EXPECT_EQ(device_bias(*runtime, c.bias), 20u);
}

// The program's preface function in its WebAssembly forms: compiled from
// its C, written in the text format, and as the first input of a merged
// module (whose second input's functions follow it).
std::vector<std::pair<std::string, std::string>> WasmForms(const std::string& c) {
  const std::string from_c = qv::testing::CToWasm(c);
  const std::string text = qv::testing::WatToWasm(R"((module
    (memory (export "memory") 1)
    (func (export "preface_0") (param $in i32) (param $n i64) (param $out i32) (param $m i32) (result i32)
      (local $x i64)
      (local.set $x (i64.load (local.get $in)))
      (if (i64.gt_u (local.get $x) (i64.const 100000)) (then (return (i32.const 3))))
      (i64.store (local.get $out) (local.get $x))
      (i64.store offset=8 (local.get $out) (i64.mul (local.get $x) (i64.const 10)))
      (i32.const 0))))");
  brel::WasmBinWriter writer;
  brel::WasmBinMerger merger(writer);
  for (int64_t i = 0; i < 2; ++i) {
    const std::string& module = i == 0 ? from_c : text;
    brel::WasmBinReader reader(reinterpret_cast<const uint8_t*>(module.data()), module.size());
    reader.load();
    merger.merge_wasm(reader, i, 0, i);
  }
  std::vector<uint8_t> merged;
  writer.to_bytes(merged);
  return {{"compiled from C", from_c}, {"text format", text}, {"merged", std::string(merged.begin(), merged.end())}};
}

// Every WebAssembly form gives the rows, argins and errors that the C form
// gives, over a table of values, on the simulated device.
TEST_F(HostAttributesTest, WebAssemblyFormsGiveWhatTheCFormGives) {
  const auto all = KivoSchedule::ChangeType(KivoSchedule::kDeallocatedIds);
  auto trace = [&](const fx::Program& program) {
    auto [allocator, runtime] = Start(program, false, RunParams());
    KivoSchedule& s = *runtime->schedule("");
    AllocateAll(s, *allocator);
    std::vector<std::string> steps;
    for (int64_t n : {2, 1000, 7, 200000, 0, 5, 4, 99999}) {
      auto change = s.set_host_attributes({{"n", HostAttribute::int64(n)}}, all, false, true, 0, nullptr);
      const auto argin = s.preface_argin_values().find(CopyProgram().bias);
      steps.push_back(std::to_string(n) + ": " + (change.is_ok() ? "ok" : error_of(change)) + ", rows " +
                      std::to_string(rows(s)) + ", argin " +
                      (argin == s.preface_argin_values().end() ? "none" : std::to_string(argin->second)) +
                      ", device " + std::to_string(device_bias(*runtime, CopyProgram().bias)));
    }
    return steps;
  };
  AttributeProgram c;
  const std::vector<std::string> expected = trace(c.b.p);
  EXPECT_EQ(expected[3], "200000: Failed to run preface function 0 for schedule \"\": the function returned 3, rows 7, "
                         "argin 70, device 70");
  for (const auto& [form, module] : WasmForms(*c.b.p.c_functions)) {
    AttributeProgram w;
    w.b.p.wasm_modules = {module};
    EXPECT_EQ(trace(w.b.p), expected) << form;
  }
}

// A program of 300 schedules, schedule i running preface function i on "n"
// into argin "bias" (failing where n leaves 1 over i + 2): through its
// WebAssembly form every schedule gives what the C form gives.
TEST_F(HostAttributesTest, HundredsOfPrefaceFunctionsGiveWhatTheirCFormGives) {
  constexpr uint32_t kFunctions = 300;
  CopyProgram c;
  c.b.p.host_attrs = {{fx::DbnHostAttrDataType::INT64, 4, "n"}};
  std::string source = "#include <stdint.h>\n";
  for (uint32_t i = 0; i < kFunctions; ++i) {
    c.b.p.preface_funcs.push_back({{0}, {{fx::DbnPrefaceOutputType::ARGIN, c.bias}}});
    fx::Schedule& schedule = c.b.NewSchedule("s" + std::to_string(i));
    schedule.preface_func_id = i;
    schedule.CallSection({0, {c.x_arg, c.y_arg}});
    const std::string k = std::to_string(i);
    source += "int8_t preface_" + k +
              "(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
              "  if (n != 1 || m != 1 || in[0] % " + std::to_string(i + 2) + "u == 1) return 5;\n"
              "  out[0] = in[0] * " + std::to_string(i + 1) + "u + " + k + "u;\n  return 0;\n}\n";
  }
  c.b.p.c_functions = source;
  auto trace = [&](const fx::Program& program) {
    auto [allocator, runtime] = Start(program, false, RunParams());
    std::vector<std::string> steps;
    for (uint32_t i = 0; i < kFunctions; ++i) {
      KivoSchedule& s = *runtime->schedule("s" + std::to_string(i));
      for (int64_t n : {5, 12, 7}) {
        auto change = s.set_host_attributes({{"n", HostAttribute::int64(n)}}, KivoSchedule::kChangedIdsOnly, false,
                                            true, 0, nullptr);
        const auto argin = s.preface_argin_values().find(c.bias);
        steps.push_back(std::to_string(i) + " " + std::to_string(n) + ": " +
                        (change.is_ok() ? "ok" : error_of(change)) + ", argin " +
                        (argin == s.preface_argin_values().end() ? "none" : std::to_string(argin->second)));
      }
    }
    return steps;
  };
  const std::vector<std::string> expected = trace(c.b.p);
  EXPECT_EQ(expected[3 * 299 + 1], "299 12: ok, argin 3899");
  EXPECT_EQ(expected[3 * 2],
            "2 5: Failed to run preface function 2 for schedule \"s2\": the function returned 5, argin none");
  c.b.p.wasm_modules = {qv::testing::CToWasm(source)};
  EXPECT_EQ(trace(c.b.p), expected);
}

// "n" divides: rows n / d % 4 + 4 and argin "bias" 10 n / d, where d is
// n - 5 for a positive n and -1 otherwise, so that 5 divides by zero and
// INT64_MIN overflows its division.
struct DividingProgram : AttributeProgram {
  DividingProgram() {
    b.p.c_functions =
        "int preface_0(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
        "  long long v = (long long)in[0];\n"
        "  long long d = v > 0 ? v - 5 : -1;\n"
        "  out[0] = (unsigned long long)(v / d % 4 + 4);\n"
        "  out[1] = (unsigned long long)(v / d * 10);\n"
        "  return 0;\n"
        "}\n";
  }
};

// A value that makes the program's C preface function trap fails the change
// and leaves the schedule as it was; the next values apply as usual. In a
// child: a trap that is not caught ends the process.
TEST_F(HostAttributesTest, AValueThatMakesThePrefaceFunctionTrapFailsOnlyItsChange) {
  const qv::testing::ChildResult child = qv::testing::RunInChild([&] {
    DividingProgram c;
    auto [allocator, runtime] = Start(c.b.p, false, RunParams());
    KivoSchedule& s = *runtime->schedule("");
    AllocateAll(s, *allocator);
    const int64_t values[] = {6, 5, std::numeric_limits<int64_t>::min(), 10, 5, -3};
    for (const int64_t n : values) {
      auto change = s.set_host_attributes({{"n", HostAttribute::int64(n)}}, KivoSchedule::kChangedIdsOnly, false,
                                          true, 0, nullptr);
      std::printf("%lld: %s, n %lld, rows %llu, device %u\n", static_cast<long long>(n),
                  change.is_ok() ? "ok" : error_of(change).c_str(),
                  static_cast<long long>(s.host_attributes().at("n").value),
                  static_cast<unsigned long long>(rows(s)), device_bias(*runtime, c.bias));
    }
  });
  ASSERT_TRUE(child.exited) << "signal " << child.signal << ": " << child.err;
  const std::string trapped =
      "Failed to run preface function 0 for schedule \"\": the C function trapped: integer division by zero or "
      "overflow in a division";
  EXPECT_EQ(child.out, "6: ok, n 6, rows 6, device 60\n"
                       "5: " + trapped + ", n 6, rows 6, device 60\n"
                       "-9223372036854775808: " + trapped + ", n 6, rows 6, device 60\n"
                       "10: ok, n 10, rows 6, device 20\n"
                       "5: " + trapped + ", n 10, rows 6, device 20\n"
                       "-3: ok, n -3, rows 7, device 30\n");
}

TEST_F(HostAttributesTest, AttributesPrintByTheirType) {
  EXPECT_EQ(qv::format_compact(HostAttribute::int32(-3)), "HostAttribute { dtype: Int32, value: -3 }");
  EXPECT_EQ(qv::format_compact(HostAttribute::float64(0.25)), "HostAttribute { dtype: Float64, value: 0.25 }");
  EXPECT_EQ(qv::format_compact(HostAttribute::boolean(true)), "HostAttribute { dtype: Bool, value: true }");
  EXPECT_EQ(qv::format_compact(HostAttribute{2, HostAttribute::InputDtype::Bool}),
            "HostAttribute { dtype: Bool, value: unknown }");
  EXPECT_EQ(qv::format_compact(HostAttribute{0, static_cast<HostAttribute::InputDtype>(9)}),
            "HostAttribute { dtype: InputDtype(9), value: unknown }");
}

}  // namespace
}  // namespace kivo::runtime::test
