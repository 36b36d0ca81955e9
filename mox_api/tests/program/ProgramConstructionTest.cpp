// Program construction: what a program derives from its DBN and metadata,
// what it registers with the session, and what it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "mox_api/tests/program/ProgramFixture.h"
#include "testing/mox_fixtures/MemCopyProgram.h"

namespace kivo::mox_api::test {
namespace {

constexpr char kErrorTag[] = "[mox_api][error]: ";

TEST(ProgramConstruction, DerivesScheduleTablesAndRegisters) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    ExpertProgramSpec first;
    first.graphs = {{"fwd", {"a", "b", "a", "c", "b"}, {"y", "z", "y"}, {{"lr", 7}, {"steps", 3}}},
                    {"bwd", {"y"}, {"a"}}};
    first.weights = {"w"};
    first.dbn_metadata = {{"compiler", "7.1"}};
    ExpertProgramSpec second;
    second.graphs = {{"fwd", {"x"}, {"y"}, {{"lr", 1}}}};

    const MLApp a(WriteExpert(dir.File("a.dbn"), first), /*transpose_weights=*/true, /*swappable=*/false);
    const MLApp b(WriteExpert(dir.File("b.dbn"), second), false, false);

    EXPECT_EQ(a.get_schedule_input_tensors("fwd"), (std::vector<std::string>{"a", "b", "", "c", ""}));
    EXPECT_EQ(a.get_schedule_output_tensors("fwd"), (std::vector<std::string>{"y", "z", "y"}));
    EXPECT_EQ(a.get_schedules(), (std::set<std::string>{"bwd", "fwd"}));
    EXPECT_EQ(a.get_symbols(), (std::set<std::string>{"a", "b", "c", "w", "y", "z"}));
    EXPECT_EQ(a.get_metadata().at("compiler"), "7.1");
    EXPECT_EQ(a.dbn_path(), dir.File("a.dbn"));

    const MLAppImpl::DbnInfo& info_a = *a.implementation().dbn_info;
    const MLAppImpl::DbnInfo& info_b = *b.implementation().dbn_info;
    EXPECT_TRUE(info_a.transpose_weights);
    EXPECT_EQ(info_a.symbol_prefix, "dbn_0_");
    EXPECT_EQ(info_b.symbol_prefix, "dbn_1_");
    EXPECT_EQ(info_a.symbol_base, 0u);
    EXPECT_EQ(info_b.symbol_base, 6u);  // the six symbols of the first program
    EXPECT_EQ(info_a.schedule_argins.at("fwd"),
              (std::unordered_map<std::string, runtime::KivoArgin>{{"dbn_0_lr", 7}, {"dbn_0_steps", 3}}));
    EXPECT_TRUE(info_a.schedule_argins.at("bwd").empty());
    EXPECT_EQ(info_b.schedule_argins.at("fwd"), (std::unordered_map<std::string, runtime::KivoArgin>{{"dbn_1_lr", 1}}));
    EXPECT_EQ(RegisteredCount(), 2u);
    EXPECT_EQ(a.application_id(), 0u);  // no scale-out: no id drawn
    EXPECT_EQ(global_session.next_application_id.load(), 0u);
  });
}

// The path loses its last four characters, whatever they are; a shorter
// path stays whole.
TEST(ProgramConstruction, AuxiliaryTensorsPathDropsFourCharacters) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const struct {
      const char* path;
      const char* aux;
    } cases[] = {
        {"m.dbn", "m_mox_tensors.safetensors"},
        {"abc", "abc_mox_tensors.safetensors"},
        {"model", "m_mox_tensors.safetensors"},
    };
    for (const auto& c : cases) {
      ExpertProgramSpec spec;
      spec.aux_inputs = {"aux"};
      spec.graphs = {{"fwd", {"x", "aux"}, {"y"}}};
      const MLApp app(WriteExpert(c.path, spec), false, false);
      EXPECT_EQ(app.implementation().dbn_info->aux_tensors_path, c.aux) << c.path;
      EXPECT_EQ(app.implementation().dbn_info->aux_tensor_names, (std::set<std::string>{"aux"})) << c.path;
    }
  });
}

// Dynamic dimensions are refused only on auxiliary tensors and checkpoint
// symbols; a refused program registers nothing.
TEST(ProgramConstruction, DynamicDimensionsRefusedOnAuxiliaryAndCheckpointSymbols) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    const struct {
      const char* symbol;
      std::vector<int64_t> dims;
      std::string refusal;  // "" when accepted
    } cases[] = {
        {"aux", {-1}, ""},
        {"w", {-1}, ""},
        {"aux", {3}, "Auxiliary tensor aux should not have dynamic dims"},
        {"w", {0}, "Checkpoint symbol w should not have dynamic dims"},
        {"x", {5}, ""},
    };
    size_t registered = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
      ExpertProgramSpec spec;
      spec.graphs = {{"fwd", {"x", "aux"}, {"y"}}};
      spec.aux_inputs = {"aux"};
      spec.weights = {"w"};
      spec.dynamic_dims[cases[i].symbol] = cases[i].dims;
      const std::string path = WriteExpert(dir.File("p" + std::to_string(i) + ".dbn"), spec);
      const std::string thrown = thrown_text([&] { MLApp app(path, false, false); });
      if (cases[i].refusal.empty()) {
        EXPECT_EQ(thrown, "") << i;
        ++registered;
      } else {
        EXPECT_EQ(thrown, kErrorTag + cases[i].refusal) << i;
      }
      EXPECT_EQ(RegisteredCount(), registered) << i;
    }
  });
}

// A multi-rank job that has not switched scale-out on builds locally only:
// no request, no leader line, no application id.
TEST(ProgramConstruction, MultiRankWithoutScaleOutStaysLocal) {
  fx::TempDir dir;
  for (const char* size : {"0", "1", "4"}) {
    const qv::testing::ChildResult r = ExpectPassesInChild([&] {
      UseMockMode();
      ::setenv("PMI_SIZE", size, 1);
      const MLApp app(WriteExpert(dir.File(std::string("m") + size + ".dbn"), ExpertProgramSpec()), false, false);
      EXPECT_EQ(app.application_id(), 0u);
      EXPECT_EQ(global_session.next_application_id.load(), 0u);
    });
    EXPECT_EQ(r.err.find("[Leader]"), std::string::npos) << size << "\n" << r.err;
  }
}

// The session's refusal is thrown in the base library's full form, causes and
// locations included, behind the library's own tag only.
TEST(ProgramConstruction, SessionRefusalIsThrownFormatted) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    ExpertProgramSpec two_nodes;
    two_nodes.vsnodes = 2;
    const MLApp first(WriteExpert(dir.File("one.dbn"), ExpertProgramSpec()), false, false);
    const std::string path = WriteExpert(dir.File("two.dbn"), two_nodes);
    const std::string thrown = thrown_text([&] { MLApp app(path, false, false); });
    EXPECT_EQ(thrown.rfind(std::string(kErrorTag) + "Can't load DBN \"" + path +
                               "\" because this DBN uses 2 LVUs while the previously loaded DBNs use 1 LVUs.",
                           0),
              0u)
        << thrown;
    EXPECT_NE(thrown.find("\n  at "), std::string::npos) << thrown;
    const MLApp next(WriteExpert(dir.File("next.dbn"), ExpertProgramSpec()), false, false);
    EXPECT_EQ(next.implementation().dbn_info->symbol_prefix, "dbn_1_");
  });
}

// A swappable program needs the memory-copy program and a chip with HBM;
// its DBN stays registered when either is missing.
TEST(ProgramConstruction, SwappableNeedsMemoryCopyProgramAndHbm) {
  fx::TempDir dir;
  const struct {
    const char* chip;
    fx::DbnTargetDev target;
    bool memcopy_file;
    std::string refusal;  // "" when accepted
  } cases[] = {
      {"qv4", fx::DbnTargetDev::JYE, true, ""},
      {"qv4", fx::DbnTargetDev::JYE, false, "failed to create the memcopy app\n"},
      {"qv1", fx::DbnTargetDev::QO, true, "Copy DBNs are only supported with HBM!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip + std::string(c.memcopy_file ? " with" : " without") + " memory-copy program");
    fx::TempDir bundle;
    if (c.memcopy_file) {
      qv::testing::mox::WriteMemCopyProgram({}, bundle.File(qv::testing::mox::MemCopyFileName(c.chip, 1, 1)));
    }
    ExpectPassesInChild([&] {
      ::setenv("KIVO_RUNTIME_MOCK", c.chip, 1);
      global_session.config_mutable().memcopy_bundle_path = bundle.path();
      ExpertProgramSpec spec;
      spec.target = c.target;
      const std::string path = WriteExpert(dir.File(std::string(c.chip) + ".dbn"), spec);
      const std::string thrown = thrown_text([&] { MLApp app(path, false, /*swappable=*/true); });
      if (c.refusal.empty()) {
        EXPECT_EQ(thrown, "");
      } else {
        EXPECT_EQ(thrown.rfind(kErrorTag + c.refusal, 0), 0u) << thrown;
      }
      EXPECT_EQ(global_session.get_memcopy_app() != nullptr, c.memcopy_file);
      EXPECT_EQ(global_session.registrations().dbn_paths.front(), path);
    });
  }
}

// A memory-copy program that is not where it was looked for is refused with
// the setting that names its directory, whether the caller set it or the
// installation's directory was searched.
TEST(ProgramConstruction, MissingMemoryCopyProgramNamesItsSetting) {
  fx::TempDir dir;
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "memcopy_bundle_path set" : "memcopy_bundle_path unset");
    ExpectPassesInChild([&] {
      UseMockMode();
      if (configured) global_session.config_mutable().memcopy_bundle_path = dir.path();
      const std::string path = WriteExpert(dir.File("m.dbn"), ExpertProgramSpec());
      const std::string thrown = thrown_text([&] { MLApp app(path, false, /*swappable=*/true); });
      EXPECT_EQ(thrown.rfind(std::string(kErrorTag) + "failed to create the memcopy app\n", 0), 0u) << thrown;
      const std::string cause =
          std::string("/memcopy_qv4_1_i1.dbn\": No such file or directory (") +
          (configured ? "the directory is memcopy_bundle_path's: set it to the directory that holds "
                        "memcopy_qv4_1_i1.dbn)"
                      : "memcopy_bundle_path is not set, so the installation's directory was searched: set "
                        "memcopy_bundle_path to the directory that holds memcopy_qv4_1_i1.dbn)");
      EXPECT_NE(thrown.find(cause), std::string::npos) << thrown;
      if (configured) {
        EXPECT_NE(thrown.find("\"" + dir.path() + "/memcopy_qv4_1_i1.dbn\""), std::string::npos) << thrown;
      }
    });
  }
}

// Without a mock variable the management service names the chip. One that
// is down is thrown, with what to do about it (the target asked, the
// variables that name another or a mock chip), before anything is
// registered; the process goes on, and once a mock variable names the chip
// the next program is built.
TEST(ProgramConstruction, NoChipGenerationIsThrownAndTheProcessGoesOn) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    ::unsetenv("KIVO_RUNTIME_MOCK");
    ::unsetenv("TORCH_LVU_JIT_MOCK");
    const std::string target = "unix://" + dir.File("nobody.sock");
    ::setenv("QVML_SERVER", target.c_str(), 1);
    const std::string path = WriteExpert(dir.File("m.dbn"), ExpertProgramSpec());
    const std::string thrown = thrown_text([&] { MLApp app(path, false, /*swappable=*/true); });
    EXPECT_EQ(thrown.rfind(std::string(kErrorTag) +
                               "Failed to detect hardware architecture: QVML GetSystemPlatformInfo failed (14): ",
                           0),
              0u)
        << thrown;
    for (const std::string& advice : {"\"" + target + "\"", std::string("QVML_SERVER"), std::string("KIVO_RUNTIME_MOCK")}) {
      EXPECT_NE(thrown.find(advice), std::string::npos) << advice << " in " << thrown;
    }
    EXPECT_EQ(RegisteredCount(), 0u);
    EXPECT_EQ(global_session.get_memcopy_app(), nullptr);

    UseMockMode();
    const MLApp app(path, false, false);
    EXPECT_EQ(RegisteredCount(), 1u);
  });
}

TEST(ProgramConstruction, RefusedOnceTheRuntimeExists) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    const std::string path = WriteExpert(dir.File("m.dbn"), ExpertProgramSpec());
    InstallRuntime(path, /*mock=*/true);
    EXPECT_EQ(thrown_text([&] { MLApp app(path, false, false); }),
              std::string(kErrorTag) +
                  "Can't create a new MLAppImpl because we've already loaded a checkpoint! Make sure to create all of "
                  "your MLAppImpl instances before you load a checkpoint for any of them.");
    EXPECT_EQ(RegisteredCount(), 0u);
  });
}

// The reader would end the process on these; construction throws instead.
TEST(ProgramConstruction, UnreadableDbnThrows) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    const std::string garbage = dir.File("garbage.dbn");
    std::ofstream(garbage) << "not a message at all";
    for (const std::string& path : {dir.File("missing.dbn"), dir.path(), garbage}) {
      const std::string thrown = thrown_text([&] { MLApp app(path, false, false); });
      EXPECT_EQ(thrown.rfind(std::string(kErrorTag) + "Cannot open DBN file " + path + ": ", 0), 0u) << thrown;
    }
    // A file that does not open is the caller's program, not a combined one.
    EXPECT_EQ(thrown_text([&] { MLApp app(dir.File("missing.dbn"), false, false); }),
              std::string(kErrorTag) + "Cannot open DBN file " + dir.File("missing.dbn") + ": No such file or directory");
    EXPECT_EQ(thrown_text([&] { MLApp app(dir.path(), false, false); }),
              std::string(kErrorTag) + "Cannot open DBN file " + dir.path() + ": not a regular file");
    EXPECT_EQ(RegisteredCount(), 0u);
  });
}

// A target device the reader has no architecture for would end the process
// when the program is registered under its architecture name.
TEST(ProgramConstruction, UnknownTargetDeviceThrows) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    ExpertProgramSpec spec;
    spec.target = static_cast<qv::testing::dbn::DbnTargetDev>(6);
    const std::string path = WriteExpert(dir.File("t6.dbn"), spec);
    EXPECT_EQ(thrown_text([&] { MLApp app(path, false, false); }),
              std::string(kErrorTag) + "Cannot open DBN file " + path +
                  ": The DBN's target device (DbnTargetDev 6) is not one this runtime knows!");
    EXPECT_EQ(RegisteredCount(), 0u);
  });
}

TEST(ProgramConstruction, MovedProgramKeepsItsImplementation) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    MLApp a(WriteExpert(dir.File("a.dbn"), ExpertProgramSpec()), false, false);
    MLApp b(std::move(a));
    EXPECT_EQ(b.dbn_path(), dir.File("a.dbn"));
    MLApp c(WriteExpert(dir.File("c.dbn"), ExpertProgramSpec()), false, false);
    c = std::move(b);
    EXPECT_EQ(c.dbn_path(), dir.File("a.dbn"));
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
