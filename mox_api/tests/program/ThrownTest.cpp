// What the C++ interface throws, caught as an embedding program catches it:
// every failure the README lists as thrown is a std::runtime_error (a handler
// for it takes each one, so none ends the program in std::terminate), and a
// malformed JSON file is the JSON library's exception, a std::exception that
// names the file. Each case runs in a child of its own: they start sessions,
// and some refuse start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/mox_api/ArgumentError"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/CheckpointTensorSpec"
#include "kivo/mox_api/MoxApiConfig"
#include "kivo/mox_api/SessionProfiling"
#include "mox_api/tests/program/PlanFixture.h"

namespace kivo::mox_api::test {
namespace {

// Pairs failing calls with the text and the kind of exception each must produce, and checks them
// one at a time. An entry's call sets up its own files, session or configuration and hands just
// the failing step to caught_as_runtime_error(), which keeps the exception's text and whether it
// was an ArgumentRefusal. The first test runs the table, one child process and one temporary
// directory per entry, and compares the text as a prefix after putting in the directory's path.
// The second test needs a different handler, because malformed metadata surfaces as a JSON parse
// error. Damaged programs are first written whole and then overwritten.
constexpr char kThrownTag[] = "[mox_api][error]: ";

// What `body` threw, as the README's handler takes it: only a
// std::runtime_error is caught, so anything else fails the child.
struct Caught {
  // The complete what(), tag included; it stays empty when nothing was thrown, so the text
  // comparison in the test fails as well.
  std::string text;
  bool argument_refusal = false;
};

// An exception of another type is not caught here: it leaves through the caller's call and fails
// the child, which is the outcome wanted for a type the README's handler would miss.
Caught caught_as_runtime_error(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::runtime_error& e) {
    // Catching by reference keeps the dynamic type, and the pointer form of dynamic_cast gives
    // null for a plain std::runtime_error instead of throwing.
    return {e.what(), dynamic_cast<const ArgumentRefusal*>(&e) != nullptr};
  }
  // Reached only when body() returns normally. ADD_FAILURE does not return, so it can be used in a
  // function that has a result.
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

// A program in `dir` ("m.dbn" with its companions) whose "fwd" makes y from
// x and the weight w.
std::string WrittenProgram(const fx::TempDir& dir) {
  PlanProgramSpec spec;
  spec.symbols = {PlanSymbol{"x"}, PlanSymbol{"y"}, PlanSymbol{"w"}};
  PlanGraph forward;
  forward.name = "fwd";
  forward.inputs = {"x"};
  forward.outputs = {"y"};
  forward.uses = {"x", "y", "w"};
  spec.graphs = {forward};
  spec.parameters = {{"w", {mox_fixtures::TargetSpec{"w"}}}};
  const std::string path = dir.File("m.dbn");
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning a
  // string cannot do.
  EXPECT_TRUE(mox_fixtures::write_plan_program(path, spec)) << path;
  return path;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and a reader
// opened afterwards sees all the bytes.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string BytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One entry of the list: the call, and the start of its text after the tag.
struct ThrownEntry {
  std::string name;
  // Runs in the child. Only the step under test goes through caught_as_runtime_error(), so an
  // exception from the set-up is not taken for the expected one.
  std::function<Caught(const fx::TempDir& dir)> call;
  std::string text;               // "PATH" stands for the case's directory
  bool argument_refusal = false;  // the caller's argument: ValueError in Python
};

// A program whose DBN file is replaced by `bytes` after it was written
// whole, so that its companions stay.
Caught ConstructedFrom(const fx::TempDir& dir, const std::function<std::string(const std::string&)>& bytes) {
  const std::string path = WrittenProgram(dir);
  // The old content is read in full before WriteBytes truncates the file, so `bytes` can return a
  // part or an altered copy of it.
  WriteBytes(path, bytes(BytesOf(path)));
  return caught_as_runtime_error([&] { MLApp app(path, false, false); });
}

// The same damage as in ConstructedFrom, but met by get_checkpoint_spec() with no MLApp
// constructed.
Caught SpecOf(const fx::TempDir& dir, const std::function<std::string(const std::string&)>& bytes) {
  const std::string path = WrittenProgram(dir);
  WriteBytes(path, bytes(BytesOf(path)));
  return caught_as_runtime_error([&] { (void)get_checkpoint_spec(path); });
}

const std::vector<ThrownEntry>& Entries() {
  static const std::vector<ThrownEntry> entries = {
      {"an MLApp without device or service",
       [](const fx::TempDir& dir) {
         // The test calls UseMockMode() before the entry, so this case takes the variable away
         // again. The change ends with this child and does not reach the other entries.
         unsetenv("KIVO_RUNTIME_MOCK");
         setenv("QVML_SERVER", "unix:///nonexistent/qvml.sock", 1);
         const std::string path = WrittenProgram(dir);
         return caught_as_runtime_error([&] { MLApp app(path, false, false); });
       },
       "Failed to detect hardware architecture: "},
      {"a missing DBN",
       [](const fx::TempDir& dir) {
         // No program is written here, so the temporary directory has no such file.
         return caught_as_runtime_error([&] { MLApp app(dir.File("missing.dbn"), false, false); });
       },
       "Cannot open DBN file PATH/missing.dbn: No such file or directory"},
      {"an empty DBN",
       [](const fx::TempDir& dir) { return ConstructedFrom(dir, [](const std::string&) { return ""; }); },
       "Cannot open DBN file PATH/m.dbn: the file is not a DBN (", true},
      {"a DBN cut short",
       [](const fx::TempDir& dir) {
         // Integer division: a file of 101 bytes keeps its first 50.
         return ConstructedFrom(dir, [](const std::string& whole) { return whole.substr(0, whole.size() / 2); });
       },
       "Cannot open DBN file PATH/m.dbn: the file is not a DBN (", true},
      {"a damaged DBN",
       [](const fx::TempDir& dir) {
         // Overwrites the first 16 bytes and keeps the length, so the refusal comes from the
         // content and not from a short file. substr(16) needs a file of at least 16 bytes.
         return ConstructedFrom(dir,
                                [](const std::string& whole) { return std::string(16, '\xff') + whole.substr(16); });
       },
       "Cannot open DBN file PATH/m.dbn: the file is not a DBN (", true},
      {"the checkpoint spec of a damaged DBN",
       [](const fx::TempDir& dir) {
         return SpecOf(dir, [](const std::string& whole) { return std::string(16, '\xff') + whole.substr(16); });
       },
       "Cannot open DBN file PATH/m.dbn: the file is not a DBN (", true},
      {"a missing checkpoint directory",
       [](const fx::TempDir& dir) {
         MLApp app(WrittenProgram(dir), false, false);
         MoxMemoryManager& manager = StartSession();
         // The program and the session are valid and ready by now, which leaves the missing
         // directory as the reason for the failure.
         return caught_as_runtime_error([&] { (void)app.load_checkpoint(manager, dir.File("missing")); });
       },
       "Unable to open safetensors file \"PATH/missing/model.safetensors\": No such file or directory"},
      {"a checkpoint path that is empty",
       [](const fx::TempDir& dir) {
         MLApp app(WrittenProgram(dir), false, false);
         MoxMemoryManager& manager = StartSession();
         // Expected as a plain std::runtime_error: the entry leaves argument_refusal false
         // although the bad value is an argument.
         return caught_as_runtime_error([&] { (void)app.load_checkpoint(manager, ""); });
       },
       "Empty checkpoint path given to load_checkpoint()!"},
      {"start-up with a registered DBN that has vanished",
       [](const fx::TempDir& dir) {
         MLApp app(WrittenProgram(dir), false, false);
         ::unlink(dir.File("m.dbn").c_str());
         // Construction had to find the file, so it is deleted only afterwards; start-up opens it
         // again for merging. The app is still alive during the call.
         return caught_as_runtime_error([] { (void)initialize(-1, -1); });
       },
       "Can't open input dbn file \"PATH/m.dbn\" for merging: No such file or directory"},
      {"start-up over an earlier output that cannot be removed",
       [](const fx::TempDir& dir) {
         MLApp app(WrittenProgram(dir), false, false);
         // Puts a non-empty directory where start-up wants to remove a file, which a plain remove
         // cannot do. The path has to match the relative "./_out/combined.dbn" of the message, so
         // the case depends on the session directory being entered first.
         std::filesystem::create_directories(dir.File("_out/combined.dbn/inside"));
         return caught_as_runtime_error([] { (void)initialize(-1, -1); });
       },
       "Mox API: Cannot remove the DBN file \"./_out/combined.dbn\" of an earlier run: "},
      {"start-up with an unknown bitfile strategy",
       [](const fx::TempDir& dir) {
         MLApp app(WrittenProgram(dir), false, false);
         // A value outside the named strategies, which the message prints as its number. The
         // configuration is process-wide, so the change must stay in this child.
         config_mutable().bitfile_strategy = static_cast<BitfileStrategy>(7);
         return caught_as_runtime_error([] { (void)initialize(-1, -1); });
       },
       "Unknown bitfile strategy: BitfileStrategy(7)"},
      {"a positional run of an unknown schedule",
       [](const fx::TempDir& dir) {
         MLApp app(WrittenProgram(dir), false, false);
         MoxMemoryManager& manager = StartSession();
         // A usable checkpoint is needed so that the schedule name is the only thing wrong with
         // the run.
         const MLApp::CheckpointLock checkpoint = *app.create_dummy_checkpoint(manager);
         return caught_as_runtime_error(
             [&] { (void)app.run(manager, *checkpoint->write(), MLAppImpl::PositionalInputs{}, {}, "nope"); });
       },
       "Unknown schedule: \"nope\"!"},
      {"the inputs of an unknown schedule",
       [](const fx::TempDir& dir) {
         MLApp app(WrittenProgram(dir), false, false);
         // No session is started: the name is refused on the constructed program alone.
         return caught_as_runtime_error([&] { (void)app.get_schedule_input_tensors("nope"); });
       },
       "Unknown schedule: \"nope\"!"},
      {"the outputs of an unknown schedule",
       [](const fx::TempDir& dir) {
         MLApp app(WrittenProgram(dir), false, false);
         return caught_as_runtime_error([&] { (void)app.get_schedule_output_tensors("nope"); });
       },
       "Unknown schedule: \"nope\"!"},
      {"deactivating a category without an activated tensor set",
       [](const fx::TempDir& dir) {
         MLApp app(WrittenProgram(dir), false, false);
         MoxMemoryManager& manager = StartSession();
         const MLApp::CheckpointLock checkpoint = *app.create_dummy_checkpoint(manager);
         return caught_as_runtime_error(
             [&] { checkpoint->write()->deactivate_tensor_set_checkpoint(manager, "nope"); });
       },
       "No tensor set checkpoint is activated in category \"nope\"! Activated categories: none.", true},
      {"a profile path holding a NUL",
       [](const fx::TempDir& dir) {
         return caught_as_runtime_error(
             [&] { profiler_ns::save_profile(dir.File("p.json") + std::string("\0/x", 3)); });
       },
       "Profile file \"PATH/p.json\\u0000/x\" holds a NUL character, which no file name can hold", true},
  };
  return entries;
}

TEST(Thrown, EveryListedFailureIsARuntimeError) {
  for (const ThrownEntry& entry : Entries()) {
    SCOPED_TRACE(entry.name);
    // Created in the parent, so it outlives the child, and new for each entry, so no output of an
    // earlier case is found.
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      UseMockMode();
      EnterSessionDirectory(dir);
      const Caught caught = entry.call(dir);
      std::string expected = kThrownTag + entry.text;
      // Searches from the start after each replacement, so it ends only if the directory's path
      // does not itself contain "PATH". With /tmp/d, "PATH/m.dbn" becomes "/tmp/d/m.dbn".
      for (size_t at = expected.find("PATH"); at != std::string::npos; at = expected.find("PATH")) {
        expected.replace(at, 4, dir.path());
      }
      // Compares only as many characters as expected, so entries ending in "(" or ": " leave the
      // rest of the message open. A shorter text is compared whole and differs.
      EXPECT_EQ(caught.text.substr(0, expected.size()), expected) << caught.text;
      EXPECT_EQ(caught.argument_refusal, entry.argument_refusal) << caught.text;
    });
  }
}

// A malformed per-model metadata file is the JSON library's exception, which
// names the file: construction and get_checkpoint_spec alike.
TEST(Thrown, MalformedMetadataIsTheJsonLibrarysExceptionNamingTheFile) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    const std::string path = WrittenProgram(dir);
    // Written after the program, so this content is what the readers find under that name.
    const std::string meta = dir.File("m_mox_meta.json");
    // 27 characters that stop after the comma, so the parser meets the end of input at column 28,
    // the column checked below.
    WriteBytes(meta, "{\"mox_metadata_version\": 2,");
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { MLApp app(path, false, false); }, [&] { (void)get_checkpoint_spec(path); }}) {
      // Only the JSON library's parse error is handled; another type would escape and fail the
      // child.
      try {
        call();
        ADD_FAILURE() << "a malformed metadata file was accepted";
      } catch (const nlohmann::json::parse_error& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text.starts_with("[json.exception.parse_error.101] parse error at line 1, column 28: ")) << text;
        EXPECT_TRUE(text.ends_with(" (in model metadata file \"" + meta + "\")")) << text;
      }
    }
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
