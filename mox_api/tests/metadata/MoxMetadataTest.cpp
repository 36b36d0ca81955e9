// The per-model metadata reader: its own refusals and the JSON library's, in
// the order the reader meets them, its warnings, what each version keeps, and
// the edge cases of graphs, targets, user tensors and buffers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "mox_api/tests/metadata/MetadataTestSupport.h"
#include "testing/support/ChildProcess.h"

namespace kivo::mox_api::test {
namespace {

// The names of `name`'s parent user tensors, as the metadata lists them.
std::vector<std::string> ParentNames(const MoxMetadata& m, const std::string& name) {
  // The names are copied out of the pointer-like entries so that a test can compare them as plain
  // strings. Order and repeats are kept, because the user tensor tests rely on both.
  std::vector<std::string> names;
  for (const auto& parent : m.parent_tensor_names(name)) names.push_back(*parent);
  return names;
}

using nlohmann::json;

// Prefix of the refusals the reader raises itself. Errors of the JSON library carry none, so the
// tables below mark those rows with a leading "json " instead.
const std::string kError = "[mox_api][error]: ";

// GoogleTest constructs a new fixture for each test, so the paths are worked out anew and no test
// depends on another having run first.
class MoxMetadataTest : public ::testing::Test {
 protected:
  // Declared before the paths because members are initialised in declaration order and each path's
  // initialiser calls dir_.File.
  ScratchDir dir_;
  std::string dbn_ = dir_.File("m.dbn");
  // This name and the next must follow the reader's own rule for the stem "m"; the expected
  // messages are built from them, not from what the reader reports.
  std::string meta_ = dir_.File("m_mox_meta.json");
  std::string aux_ = dir_.File("m_mox_tensors.safetensors");
};

// A valid file of `version` with one graph "g" and an auxiliary input.
MetadataBuilder Minimal(json version) {
  // The version is a json value, not an integer, so that a test can also write a string, a
  // negative number or a float there.
  MetadataBuilder b(std::move(version));
  b.graph("g", {"x"}, {"y"}, json::object());
  // "x" is an input of graph "g", while "aux" belongs to no graph and so has to be found in the
  // auxiliary tensors file. The next line puts it there, which keeps the unedited file free of
  // warnings.
  b.input("aux").input("x");
  b.aux_tensors = {"aux"};
  b.parameter("w", {{"dbn_w"}});
  return b;
}

// Each row damages the minimal file and compares the whole outcome. The rows named "before" hold
// two faults at once: the one reported shows which step the reader takes first, so reordering the
// reader's steps breaks them even if each check still works alone.
TEST_F(MoxMetadataTest, RefusalsInTheOrderOfTheSteps) {
  const std::string kVersions = ", but we only support versions: [2, 3, 4, 5, 6]";
  struct Case {
    // Printed when the row fails, since the expected text alone may be shared by several rows.
    const char* what;
    json version;
    // Null when the version by itself is the fault. The lambdas capture nothing, which is what
    // lets them convert to a plain function pointer.
    void (*edit)(MetadataBuilder&);
    std::string expected;  // after kError, or a "json <id>: " outcome
  } const cases[] = {
      {"version 1", 1, nullptr, "Got metadata version 1 in file \"META\"" + kVersions},
      {"version 7", 7, nullptr, "Got metadata version 7 in file \"META\"" + kVersions},
      // The library would narrow these to 2 and 4294967295.
      {"version past 32 bits", 4294967298u, nullptr, "Got metadata version 4294967298 in file \"META\"" + kVersions},
      {"negative version", -1, nullptr, "Got metadata version -1 in file \"META\"" + kVersions},
      {"float version past 32 bits", 1e10, nullptr, "Got metadata version 10000000000.0 in file \"META\"" + kVersions},
      {"version before graphs", 7, [](MetadataBuilder& b) { b.doc["graphs"]["g"].erase("argins"); },
       "Got metadata version 7 in file \"META\"" + kVersions},
      {"graph without argins", 3, [](MetadataBuilder& b) { b.doc["graphs"]["g"].erase("argins"); },
       "Got metadata version 3with no argins in g graph"},
      {"graphs before parameters", 4,
       [](MetadataBuilder& b) {
         // Without argins the graph is refused, and in version 4 the untyped target would be
         // refused too. The expected text is the graph's, so graphs are read first.
         b.doc["graphs"]["g"].erase("argins");
         b.doc["parameters"]["w"] = {"plain"};
       },
       "Got metadata version 4with no argins in g graph"},
      {"target as a plain string", 3, [](MetadataBuilder& b) { b.doc["parameters"]["w"] = {"dbn_w"}; },
       "Mox Metadata V3 expects each dbn tensor parameter to have a name and a type"},
      {"target without a type", 5, [](MetadataBuilder& b) { b.doc["parameters"]["w"] = {{{"name", "dbn_w"}}}; },
       "Mox Metadata V3 expects each dbn tensor parameter to have a name and a type"},
      {"type Symbol", 3, [](MetadataBuilder& b) { b.parameter("w", {{"dbn_w", "Symbol"}}); },
       "Found dbn target of type \"Symbol\", but only values of \"symbol\" and \"argin\" are supported!"},
      {"targets before auxiliary tensors", 6,
       [](MetadataBuilder& b) {
         // The type "weight" is unsupported, and "missing" is in neither the auxiliary file nor a
         // graph. The target's message wins, so parameters are read before the auxiliary check.
         b.parameter("w", {{"dbn_w", "weight"}});
         b.input("missing");
       },
       "Found dbn target of type \"weight\", but only values of \"symbol\" and \"argin\" are supported!"},
      {"auxiliary tensors before user tensors", 4,
       [](MetadataBuilder& b) {
         // The input is not provided, and user_tensors becomes an array where the other tests give
         // an object. The auxiliary error is expected, so user tensors come later.
         b.input("missing");
         b.doc["user_tensors"] = json::array();
       },
       "MLApp metadata of \"DBN\" listed auxiliary input tensors not provided by checkpoint at \"AUX\"!"},
      {"version as a string", "2", nullptr,
       "json 302: [json.exception.type_error.302] type must be number, but is string"},
      {"no parameters", 3, [](MetadataBuilder& b) { b.doc.erase("parameters"); },
       "json 403: [json.exception.out_of_range.403] key 'parameters' not found"},
      {"graph not an object", 3, [](MetadataBuilder& b) { b.doc["graphs"]["g"] = json::array(); },
       "json 304: [json.exception.type_error.304] cannot use at() with array"},
      {"graphs not an object", 3, [](MetadataBuilder& b) { b.doc["graphs"] = json::array(); },
       "json 302: [json.exception.type_error.302] type must be object, but is array"},
      {"categories not an object", 6, [](MetadataBuilder& b) { b.doc["category_weights_map"] = {"w"}; },
       "json 302: [json.exception.type_error.302] type must be object, but is array"},
      {"input names not strings", 2, [](MetadataBuilder& b) { b.doc["inputs"] = {1}; },
       "json 302: [json.exception.type_error.302] type must be string, but is number"},
      {"shape past 64 bits", 4,
       [](MetadataBuilder& b) {
         // The helper writes a well-formed tensor first; only its shape is then replaced. 1e30
         // lies far above the largest unsigned 64-bit value, about 1.8e19.
         b.user_tensor("u", {1}, {"d"}, {0}, {{{}, "w"}});
         b.doc["user_tensors"]["u"]["shape"] = {1e30};
       },
       "Number 1e+30 in user tensor \"u\" is not an unsigned 64-bit integer!"},
  };
  for (const Case& c : cases) {
    MetadataBuilder b = Minimal(c.version);
    // Applied before the row's own edit. The comparison is between json values, so the row with
    // the string "2" does not match and keeps its argins.
    if (c.version == 2) b.doc["graphs"]["g"].erase("argins");
    if (c.edit != nullptr) c.edit(b);
    Attempt a = WriteAndRead(b, dbn_);
    // A text starting with "json " is the library's error, which is expected with the metadata
    // file named; any other text is the reader's and gets its prefix.
    std::string expected = c.expected.rfind("json ", 0) == 0 ? InMetadataFile(c.expected, meta_) : kError + c.expected;
    // The table writes META, DBN and AUX where a message quotes a path, and the fixture's paths
    // are filled in here.
    for (auto [from, to] : {std::pair<std::string, std::string>{"META", meta_}, {"DBN", dbn_}, {"AUX", aux_}}) {
      // The quotes are part of the search, so the same letters elsewhere in a message or in a path
      // already inserted are left alone. Replacing from at + 1 keeps the opening quote, and
      // from.size() stops short of the closing one. Each word is replaced once at most.
      size_t at = expected.find("\"" + from + "\"");
      if (at != std::string::npos) expected.replace(at + 1, from.size(), to);
    }
    EXPECT_EQ(a.outcome, expected) << c.what;
  }
}

// In turn: an empty file, an unclosed object, text after the value, a comment, and a trailing
// comma. None is accepted leniently.
TEST_F(MoxMetadataTest, MalformedTextIsTheLibrarysParseError) {
  for (const char* text : {"", "{", "{} x", "// note\n{}", "{\"mox_metadata_version\": 2,}"}) {
    MetadataBuilder b = Minimal(2);
    b.raw_text = text;
    Attempt a = WriteAndRead(b, dbn_);
    // Only the start is compared, because the rest of the message differs with the position and
    // the token of each text. rfind with position 0 tests for a prefix without searching further.
    EXPECT_EQ(a.outcome.rfind("json 101: [json.exception.parse_error.101]", 0), 0u) << text << ": " << a.outcome;
    // An empty message leaves just what InMetadataFile adds, so this checks that the error ends by
    // naming the file.
    EXPECT_TRUE(a.outcome.ends_with(InMetadataFile("", meta_))) << text << ": " << a.outcome;
  }
  // Not an object at all: its first key cannot be looked up.
  MetadataBuilder b = Minimal(2);
  // This text is valid JSON, so parsing succeeds and the failure comes from the first lookup by
  // key, with another error number.
  b.raw_text = "[2]";
  EXPECT_EQ(WriteAndRead(b, dbn_).outcome,
            InMetadataFile("json 304: [json.exception.type_error.304] cannot use at() with array", meta_));
}

TEST_F(MoxMetadataTest, CompanionFilesAreNamedAfterTheStem) {
  std::filesystem::create_directories(dir_.File("models"));
  const std::string dbn = dir_.File("models/m.dbn");
  // Read before anything is written there, so the refusal itself reveals the path the reader
  // derived: the directory is kept and ".dbn" gives way to the companion's ending.
  EXPECT_EQ(Read(dbn).outcome, kError + "Unable to open \"" + dir_.File("models/m_mox_meta.json") + "\"!");
  Attempt a = WriteAndRead(Minimal(3), dbn);
  ASSERT_EQ(a.outcome, "ok");
  EXPECT_TRUE(std::filesystem::exists(dir_.File("models/m_mox_meta.json")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("models/m_mox_tensors.safetensors")));
  EXPECT_EQ(a.metadata->aux_tensor_names, std::set<std::string>{"aux"});

  // A path shorter than four characters is its own stem.
  const std::string here = std::filesystem::current_path();
  // "ab" is a relative path, so the files land in the working directory. That directory belongs to
  // the whole process, hence the restore at the end of the test.
  std::filesystem::current_path(dir_.File("models"));
  // EXPECT, not ASSERT, from here on: a fatal failure would return from the test before the
  // working directory is put back.
  EXPECT_TRUE(Minimal(3).write("ab"));
  EXPECT_EQ(Read("ab").outcome, "ok");
  EXPECT_TRUE(std::filesystem::exists("ab_mox_meta.json"));
  // Later tests in the same process would otherwise run from inside this test's scratch directory.
  std::filesystem::current_path(here);
}

// Only a regular file is read: a FIFO without a writer would hold the
// construction for ever (the child's alarm ends a test that waits), and a
// directory holds no text.
TEST_F(MoxMetadataTest, CompanionThatIsNoRegularFileIsRefusedWithoutWaiting) {
  // Opening a FIFO for reading blocks until a writer appears, and none does here.
  ASSERT_EQ(::mkfifo(dir_.File("fifo_mox_meta.json").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_.File("dir_mox_meta.json"));
  const std::vector<std::string> stems = {"fifo", "dir"};
  // The child keeps the alarm to itself: SIGALRM ends a process by default, so a reader that hangs
  // costs the child and not the whole test program.
  const qv::testing::ChildResult r = qv::testing::RunInChild([&] {
    ::alarm(10);
    for (const std::string& stem : stems) std::printf("%s\n", Read(dir_.File(stem + ".dbn")).outcome.c_str());
  });
  // A child ended by the alarm has not exited normally, so a hang fails here with the child's
  // error output.
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
  std::string want;
  for (const std::string& stem : stems) {
    // Both kinds get the same refusal as a file that does not exist, one line each in the order of
    // the stems.
    want += kError + "Unable to open \"" + dir_.File(stem + "_mox_meta.json") + "\"!\n";
  }
  EXPECT_EQ(r.out, want);
}

TEST_F(MoxMetadataTest, MissingAuxiliaryTensorsFileFailsEvenWithoutInputs) {
  // No input is listed, so nothing would need to be looked up in the auxiliary file; its absence
  // is an error all the same.
  MetadataBuilder b(3);
  Attempt a = WriteAndRead(b, dbn_, /*aux_file=*/false);
  // Compared up to the colon only, since the reason that follows is not the reader's own wording.
  EXPECT_EQ(a.outcome.rfind(kError + "Unable to open safetensors file \"" + aux_ + "\": ", 0), 0u) << a.outcome;
}

TEST_F(MoxMetadataTest, AuxiliaryTensorWarningsPrecedeTheMissingInputsError) {
  MetadataBuilder b = Minimal(3);
  // Listed with b before a, while the warnings name a_missing first: the report is sorted, not in
  // file order. "run_input" becomes an input of graph "h" below, so it does not count as missing.
  b.input("b_missing").input("a_missing").input("run_input");
  b.graph("h", {"run_input"}, {}, json::object());
  // "stray" and "another" are in the file but in no input list. They too are written out of order
  // and reported sorted.
  b.aux_tensors = {"aux", "stray", "another"};
  Attempt a = WriteAndRead(b, dbn_);
  EXPECT_EQ(a.outcome,
            kError + "MLApp metadata of \"" + dbn_ +
                "\" listed auxiliary input tensors not provided by checkpoint at \"" + aux_ + "\"!");
  // The warnings must all be out before the error is raised, unknown tensors first and then the
  // missing ones, or the user would see the error without the names.
  EXPECT_EQ(a.err,
            "[mox_api][warn]: Unknown auxilary tensor: another\n"
            "[mox_api][warn]: Unknown auxilary tensor: stray\n"
            "[mox_api][warn]: Missing auxiliary tensors: \n"
            "[mox_api][warn]: a_missing\n"
            "[mox_api][warn]: b_missing\n");

  // A stray tensor alone is only a warning, and a graph input need not be in the file.
  b.doc["inputs"] = {"aux", "run_input"};
  a = WriteAndRead(b, dbn_);
  ASSERT_EQ(a.outcome, "ok");
  EXPECT_EQ(a.err,
            "[mox_api][warn]: Unknown auxilary tensor: another\n"
            "[mox_api][warn]: Unknown auxilary tensor: stray\n");
  // The stray tensors are dropped with their warning and do not join the known names.
  EXPECT_EQ(a.metadata->aux_tensor_names, std::set<std::string>{"aux"});
}

// One full file per version, read back key by key. Version 3 adds argins and argin targets, 4 user
// tensors, 5 the optimizer and gradient keys, and 6 categories, signature and buffers; every
// condition below marks one of these steps.
TEST_F(MoxMetadataTest, EachVersionKeepsItsOwnKeys) {
  using Set = std::unordered_set<std::string>;
  for (uint32_t version = 2; version <= 6; ++version) {
    // Adds the version to each failure message of this round.
    SCOPED_TRACE(version);
    Attempt a = WriteAndRead(mox_fixtures::full_metadata(version), dbn_);
    ASSERT_EQ(a.outcome, "ok");
    EXPECT_EQ(a.err, "");
    const MoxMetadata& m = *a.metadata;
    EXPECT_EQ(m.version, version);
    const GraphMetadata& g = m.graphs.at("fwd");
    EXPECT_EQ(g.inputs, (std::vector<std::string>{"x", "aux_run"}));
    EXPECT_EQ(g.outputs, std::vector<std::string>{"y"});
    using Argins = std::unordered_map<std::string, runtime::KivoArgin>;
    EXPECT_EQ(g.argins, (version == 2 ? Argins{} : Argins{{"lr", 7}, {"mask", 4294967295u}}));
    EXPECT_EQ(m.aux_tensor_names, std::set<std::string>{"aux_file"});
    // From version 3 on the argin target "lr" is counted among the checkpoint symbols as well, so
    // despite its name the set is not limited to symbol targets.
    EXPECT_EQ(m.checkpoint_symbols, (version == 2 ? Set{"dbn_w", "dbn_w_copy"} : Set{"dbn_w", "dbn_w_copy", "lr"}));
    EXPECT_EQ(m.checkpoint_targets.at("w"),
              (std::vector<MoxDbnTarget>{{"dbn_w", MoxDbnTarget::Type::kSymbol},
                                         {"dbn_w_copy", MoxDbnTarget::Type::kSymbol}}));
    // "step" feeds only an argin, so a version 2 file, whose targets are all symbols, has no entry
    // for it.
    EXPECT_EQ(m.checkpoint_targets.count("step"), version == 2 ? 0u : 1u);
    // A parameter without targets keeps an empty entry; at() would throw if it had been left out.
    EXPECT_TRUE(m.checkpoint_targets.at("unused").empty());
    EXPECT_EQ(m.user_tensors.size(), version >= 4 ? 1u : 0u);
    using Names = std::vector<std::string>;
    EXPECT_EQ(ParentNames(m, "w2"), (version >= 4 ? Names{"experts"} : Names{}));
    EXPECT_EQ(m.optimizer_types, (version >= 5 ? Names{"adam"} : Names{}));
    EXPECT_EQ(m.fp32_mw_map.size(), version >= 5 ? 1u : 0u);
    EXPECT_EQ(m.output_grad_map.size(), version >= 5 ? 1u : 0u);
    EXPECT_EQ(m.grad_tensors, (version >= 5 ? Set{"w_grad"} : Set{}));
    EXPECT_EQ(m.optimizer_tensors, (version >= 5 ? Set{"w_m", "w_v"} : Set{}));
    EXPECT_EQ(m.category_weights_map.size(), version == 6 ? 2u : 0u);
    // Before version 6 the signature stays a null json value, not an empty object.
    EXPECT_EQ(m.model_signature, (version == 6 ? json{{"inputs", {"x"}}} : json()));
    // "step" feeds only an argin, which never joins the buffers.
    EXPECT_EQ(m.buffer_symbols, (version == 6 ? Set{"dbn_w", "dbn_w_copy"} : Set{}));
  }
}

// Values from -2147483648 to 4294967295 are accepted, and negative ones are stored modulo 2^32:
// -2147483648 becomes 2147483648. The rows just outside both ends are refused; 4294967301 would
// turn into 5 if it were simply narrowed.
TEST_F(MoxMetadataTest, ArginsAreThirtyTwoBits) {
  struct Case {
    json value;
    std::string expected;  // the stored value, or the error after kError
  } const cases[] = {
      {0, "0"},
      {4294967295u, "4294967295"},
      {-1, "4294967295"},  // all-ones, as writers give it
      {-2147483648, "2147483648"},
      {7.9, "7"},  // the library's own conversion
      {4294967296u, "Argin \"a\" of graph \"g\" has the value 4294967296, which does not fit in 32 bits!"},
      {4294967301u, "Argin \"a\" of graph \"g\" has the value 4294967301, which does not fit in 32 bits!"},
      {-2147483649, "Argin \"a\" of graph \"g\" has the value -2147483649, which does not fit in 32 bits!"},
      {1e300, "Argin \"a\" of graph \"g\" has the value 1e+300, which does not fit in 32 bits!"},
      {"7", "json 302: [json.exception.type_error.302] type must be number, but is string"},
  };
  for (const Case& c : cases) {
    MetadataBuilder b = Minimal(3);
    // The whole object is replaced, so "a" is the only argin and the one an error can name.
    b.doc["graphs"]["g"]["argins"] = {{"a", c.value}};
    Attempt a = WriteAndRead(b, dbn_);
    // The outcome picks the comparison, yet a wrong one cannot pass: a value stored where an error
    // is expected is compared with the error's text, and an error where a value is expected is
    // compared with that error text.
    if (a.outcome == "ok") {
      EXPECT_EQ(std::to_string(a.metadata->graphs.at("g").argins.at("a")), c.expected) << c.value;
    } else {
      EXPECT_EQ(a.outcome, c.expected.rfind("json ", 0) == 0 ? InMetadataFile(c.expected, meta_) : kError + c.expected)
          << c.value;
    }
  }
}

TEST_F(MoxMetadataTest, GraphsTargetsAndVersionTwo) {
  // Version 2: argins are not read, targets are plain symbol names.
  MetadataBuilder v2 = Minimal(2);
  // From version 3 on a string here is the library's error 302, so the "ok" below shows that
  // version 2 never looks at it.
  v2.doc["graphs"]["g"]["argins"] = {{"ignored", "not even a number"}};
  v2.parameter("w", {{"s1"}, {"s2"}});
  v2.parameter("empty", {});
  Attempt a = WriteAndRead(v2, dbn_);
  ASSERT_EQ(a.outcome, "ok");
  EXPECT_TRUE(a.metadata->graphs.at("g").argins.empty());
  EXPECT_EQ(a.metadata->safetensor_to_dbn_targets("w"),
            (std::vector<MoxDbnTarget>{{"s1", MoxDbnTarget::Type::kSymbol}, {"s2", MoxDbnTarget::Type::kSymbol}}));
  // "empty" adds nothing to the symbols, and the set merges the targets of all parameters.
  EXPECT_EQ(a.metadata->checkpoint_symbols, (std::unordered_set<std::string>{"s1", "s2"}));

  // The graph whose name sorts last among those with "types" sets them.
  MetadataBuilder v5 = Minimal(5);
  // Added out of order on purpose, so that file order and name order give different answers.
  v5.graph("b", {}, {}).graph("a", {}, {}).graph("c", {}, {});
  // In name order the graphs are a, b, c. "a" sets adam twice, "b" replaces that with sgd, and "c"
  // has no "types" and leaves it, so the result is sgd alone and not a merged list.
  v5.doc["graphs"]["b"]["types"] = {"sgd"};
  v5.doc["graphs"]["a"]["types"] = {"adam", "adam"};
  // The argin comes first, and the expected targets keep the order of the file.
  v5.parameter("w", {{"lr", "argin"}, {"dbn_w", "symbol"}});
  v5.doc["parameters"]["w"][0]["extra"] = 1;  // other keys are ignored
  a = WriteAndRead(v5, dbn_);
  ASSERT_EQ(a.outcome, "ok");
  EXPECT_EQ(a.metadata->optimizer_types, std::vector<std::string>{"sgd"});
  EXPECT_EQ(a.metadata->safetensor_to_dbn_targets("w"),
            (std::vector<MoxDbnTarget>{{"lr", MoxDbnTarget::Type::kArgin}, {"dbn_w", MoxDbnTarget::Type::kSymbol}}));
  EXPECT_EQ(a.metadata->checkpoint_symbols, (std::unordered_set<std::string>{"lr", "dbn_w"}));
}

// Each row puts a key into a version that does not read it, mostly the one just before its first.
// A writer may therefore leave newer keys in an older file without effect.
TEST_F(MoxMetadataTest, KeysOutsideTheirVersionsAreIgnored) {
  struct Case {
    uint32_t version;
    const char* key;
    json value;
  } const cases[] = {
      {4, "fp32_mw_map", {{"a", "b"}}},   {4, "output_grads", {{"a", "b"}}}, {4, "grads", {"a"}},
      {4, "optim_dict", {"a"}},           {5, "model_signature", {1, 2}},    {5, "buffer_dict", {"w"}},
      {5, "category_weights_map", {{"c", {"w"}}}},                          {3, "user_tensors", {{"u", 1}}},
      // Outside their versions even the wrong types pass.
      {4, "grads", "not a list"},         {5, "category_weights_map", 3},    {2, "user_tensors", "x"},
  };
  for (const Case& c : cases) {
    MetadataBuilder b = Minimal(c.version);
    if (c.version == 2) b.doc["graphs"]["g"].erase("argins");
    // The values are mostly ones a newer version would keep: "w" in buffer_dict, for instance, is
    // a real parameter whose symbol would fill buffer_symbols in version 6.
    b.set(c.key, c.value);
    b.set("no_such_key", {{"anything", 1}});
    if (c.version == 4) b.doc["graphs"]["g"]["types"] = "not read before 5";
    Attempt a = WriteAndRead(b, dbn_);
    // Fatal, because the metadata is dereferenced next and a refused file has none to offer.
    ASSERT_EQ(a.outcome, "ok") << c.key;
    const MoxMetadata& m = *a.metadata;
    // All version-dependent fields are checked in every row, so a key that spills into another
    // field is noticed too.
    EXPECT_TRUE(m.fp32_mw_map.empty() && m.output_grad_map.empty() && m.grad_tensors.empty() &&
                m.optimizer_tensors.empty() && m.model_signature.is_null() && m.buffer_symbols.empty() &&
                m.category_weights_map.empty() && m.user_tensors.empty() && m.optimizer_types.empty())
        << c.version << " " << c.key;
  }
}

TEST_F(MoxMetadataTest, BufferDictTakesOnlySymbolTargets) {
  MetadataBuilder b = Minimal(6);
  // One parameter with both kinds of target: "buf" joins the buffers, while "step" is left out.
  b.parameter("mixed", {{"step", "argin"}, {"buf", "symbol"}});
  b.parameter("only_argin", {{"lr", "argin"}});
  // A name that is no parameter is passed over without an error, and "only_argin" contributes
  // nothing.
  b.set("buffer_dict", {"mixed", "only_argin", "not_a_parameter"});
  Attempt a = WriteAndRead(b, dbn_);
  ASSERT_EQ(a.outcome, "ok");
  EXPECT_EQ(a.metadata->buffer_symbols, std::unordered_set<std::string>{"buf"});
}

TEST_F(MoxMetadataTest, UserTensorsAndTheirParents) {
  MetadataBuilder b = Minimal(4);
  // "b_user" before "a_user" in the file: parents list them by name.
  b.user_tensor("b_user", {4}, {"d"}, {0}, {{{}, "shared"}});
  // Dimension "e" has size 2 and no counterpart in the components, which are told apart by the
  // indices 0 and 1; "d" is their dimension 0. Both components name the same tensor, so it gets
  // this parent twice.
  b.user_tensor("a_user", {2, 4}, {"e", "d"}, {std::nullopt, 0}, {{{0}, "shared"}, {{1}, "shared"}});
  // Two components with one index: the later name replaces the earlier one.
  b.user_tensor("dup", {1, 3}, {"e", "d"}, {std::nullopt, 0}, {{{0}, "first"}, {{0}, "second"}});
  b.doc["user_tensors"]["dup"]["dimension_map"] = {nullptr, 0};
  Attempt a = WriteAndRead(b, dbn_);
  ASSERT_EQ(a.outcome, "ok");
  const MoxMetadata& m = *a.metadata;
  // One entry per component that refers to the tensor, ordered by the user tensor's name: two from
  // a_user, then one from b_user.
  EXPECT_EQ(ParentNames(m, "shared"), (std::vector<std::string>{"a_user", "a_user", "b_user"}));
  EXPECT_EQ(ParentNames(m, "second"), std::vector<std::string>{"dup"});
  // Parents follow the components that remain, so the replaced name has none, and asking for an
  // unknown name gives an empty list.
  EXPECT_TRUE(ParentNames(m, "first").empty());
  const MoxTensorMetadata& dup = m.tensors().at("dup");
  EXPECT_EQ(dup.components, (std::map<std::vector<uint64_t>, std::string>{{{0}, "second"}}));
  EXPECT_EQ(dup.shape, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(dup.dimension_names, (std::vector<std::string>{"e", "d"}));
  // Fatal, since the two elements are indexed right after. The null written above must come back
  // as an empty optional and not as 0, which is a valid dimension.
  ASSERT_EQ(dup.dimension_map.size(), 2u);
  EXPECT_FALSE(dup.dimension_map[0].has_value());
  EXPECT_EQ(*dup.dimension_map[1], 0u);
}

TEST_F(MoxMetadataTest, TraceLineOfTheUserTensorsAtLevelThree) {
  MetadataBuilder b = Minimal(4);
  b.user_tensor("u", {2, 4}, {"e", "d"}, {std::nullopt, 0}, {{{0}, "w0"}, {{1}, "w1"}});
  // Written once by the parent; both children read the same file.
  ASSERT_TRUE(b.write(dbn_));
  for (int level : {2, 3}) {
    // The level is a global, so it is changed in a child and stays unchanged for the other tests.
    // The child's error output is also captured apart from this process's.
    qv::testing::ChildResult r = qv::testing::RunInChild([&] {
      logging::verbose_level = level;
      MoxMetadata m(dbn_);
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
    // Nothing at level 2, one line at level 3. The tensor's text comes from the formatter itself,
    // so this test pins the prefix, the brackets and the name around it.
    EXPECT_EQ(r.err, level < 3 ? ""
                               : "[mox_api][trace]: [\"u\": " +
                                     qv::format_compact(MoxTensorMetadata({2, 4}, {"e", "d"}, {qv::nullopt, 0},
                                                                          {{{0}, "w0"}, {{1}, "w1"}})) +
                                     "]\n");
  }
}

}  // namespace
}  // namespace kivo::mox_api::test
