// The schema-driven engine over a schema with every kind of value.
#include <capnp/any.h>
#include <capnp/dynamic.h>
#include <capnp/message.h>
#include <gtest/gtest.h>
#include <kj/string.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dbn/MergeCore"
#include "dbn/MergeState"
#include "engine_test/engine_test.capnp.h"

namespace dbn_merge {
namespace {

using capnp::DynamicList;
using capnp::DynamicStruct;
using capnp::DynamicValue;
using engine_test::Everything;

// Input messages, an output message, a state and a buffer for one merge.
class EngineFixture {
 public:
  // The messages live behind unique_ptr because a MallocMessageBuilder can be neither copied nor
  // moved, while the builders in roots_ point into them. The state is sized for the same n, so its
  // per-input tables match the number of readers that Merge passes.
  explicit EngineFixture(size_t n) : state_(n) {
    for (size_t i = 0; i < n; ++i) inputs_.push_back(std::make_unique<capnp::MallocMessageBuilder>());
    output_root_ = output_.initRoot<Everything>();
    for (auto& m : inputs_) roots_.push_back(m->initRoot<Everything>());
    // Filling the buffer with 'x' makes leftovers visible: a merge that forgot the terminator or
    // the zero fill behind its message would leave x's for the tests to find.
    std::memset(err_, 'x', sizeof(err_));
  }

  // The returned builder is a handle into the message, so setters called on this copy still change
  // the input.
  Everything::Builder in(size_t i) { return roots_[i]; }
  Everything::Builder out() { return output_root_; }
  GlobalState& state() { return state_; }
  const char* err() const { return err_; }

  // Takes readers of the inputs as they stand now, so tests fill the inputs and register overrides
  // before this call and look at out() and err() after it. The root LocalState has no path yet;
  // the engine starts it with the struct's name, which is why messages and override keys begin
  // with "Everything".
  bool Merge() {
    std::vector<DynamicStruct::Reader> readers;
    for (auto& root : roots_) readers.push_back(capnp::toDynamic(root.asReader()));
    LocalState root;
    root.global = &state_;
    return merge_struct(readers, capnp::toDynamic(output_root_), err_, root);
  }

 private:
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> inputs_;
  std::vector<Everything::Builder> roots_;
  capnp::MallocMessageBuilder output_;
  // Cap'n Proto builders have no default constructor, so this one starts as an explicit null and
  // gets its real value in the constructor body.
  Everything::Builder output_root_{nullptr};
  GlobalState state_;
  char err_[1024];
};

// Sets a value of every kind the engine can merge and leaves some defaults inside: inners[0] has
// no label, numbers[0] is 0 and the second inner list is empty. The union fields stay unset,
// because the engine refuses any struct with a union.
void FillSample(Everything::Builder e) {
  e.setFlag(true);
  e.setI8(-8);
  e.setI16(-16);
  e.setI32(-32);
  e.setI64(-64);
  e.setU8(8);
  e.setU16(16);
  e.setU32(32);
  e.setU64(64);
  e.setF32(1.5f);
  e.setF64(2.25);
  e.setText("hello");
  // asBytes leaves out the terminating zero, so the field holds exactly the two bytes 1 and 2.
  e.setData(kj::StringPtr("\x01\x02").asBytes());
  e.setColour(engine_test::Colour::BLUE);
  e.initInner().setValue(3);
  // This has to be getInner: a second initInner would allocate a fresh struct and lose the value
  // 3.
  e.getInner().setLabel("in");
  auto inners = e.initInners(2);
  inners[0].setValue(10);
  inners[1].setLabel("second");
  // Gives [[0, 7], []], so the copy has to handle both a filled and an empty inner list.
  auto lists = e.initLists(2);
  lists.init(0, 2).set(1, 7);
  lists.init(1, 0);
  auto numbers = e.initNumbers(3);
  for (uint32_t i = 0; i < 3; ++i) numbers.set(i, i * 100);
  auto texts = e.initTexts(2);
  texts.set(0, "a");
  texts.set(1, "b");
  e.initFloats(2).set(1, -0.5);
  e.initFlags(3).set(1, true);
  e.initColours(2).set(1, engine_test::Colour::GREEN);
  e.initBytes(1).set(0, -7);
}

// Comparing whole messages as text covers all set fields with one EXPECT_EQ, and a failure prints
// both sides.
std::string Text(Everything::Reader r) { return kj::str(r).cStr(); }

TEST(MergeEngine, EqualInputsCopyEveryKindOfValue) {
  // A single input has nothing to disagree with but must still be copied in full; two and three
  // inputs also go through the comparison.
  for (size_t n : {1u, 2u, 3u}) {
    EngineFixture f(n);
    for (size_t i = 0; i < n; ++i) FillSample(f.in(i));
    ASSERT_TRUE(f.Merge()) << f.err();
    EXPECT_EQ(Text(f.out()), Text(f.in(0))) << n << " inputs";
  }
}

// Every message of the engine, with the inputs that provoke it.
struct MessageCase {
  const char* name;
  // Receives two blank inputs. What an edit leaves alone reads as its default, so setting one side
  // is enough to make them differ: the bool case sets only the second flag and gets "Input 1: 0
  // Input 2: 1".
  std::function<void(Everything::Builder first, Everything::Builder second)> edit;
  std::string message;
};

// The messages are compared word for word. Inputs are numbered from 1 in them, while list elements
// in the path are numbered from 0.
TEST(MergeEngine, MessagesOfTheGenericRules) {
  const std::vector<MessageCase> cases = {
      {"bool", [](auto, auto b) { b.setFlag(true); },
       "merge_value: At Everything::flag, boolean inputs differ: Input 1: 0 Input 2: 1"},
      {"int8",
       [](auto a, auto b) {
         // 8-bit values have to be printed as numbers; streamed as characters, -1 and 5 would come
         // out as unprintable bytes.
         a.setI8(-1);
         b.setI8(5);
       },
       "merge_value: At Everything::i8, signed integer inputs differ: Input 1: -1 Input 2: 5"},
      {"int64", [](auto a, auto) { a.setI64(std::numeric_limits<int64_t>::min()); },
       "merge_value: At Everything::i64, signed integer inputs differ: Input 1: -9223372036854775808 Input 2: 0"},
      {"uint8",
       [](auto a, auto b) {
         a.setU8(200);
         b.setU8(201);
       },
       "merge_value: At Everything::u8, unsigned integer inputs differ: Input 1: 200 Input 2: 201"},
      {"uint32",
       [](auto a, auto b) {
         a.setU32(7);
         b.setU32(8);
       },
       "merge_value: At Everything::u32, unsigned integer inputs differ: Input 1: 7 Input 2: 8"},
      {"uint64", [](auto a, auto) { a.setU64(~uint64_t{0}); },
       "merge_value: At Everything::u64, unsigned integer inputs differ: Input 1: 18446744073709551615 Input 2: 0"},
      {"float32",
       [](auto a, auto b) {
         a.setF32(0.5f);
         // A third is printed with six significant digits, the default stream precision, so two
         // floats that differ only further back would look alike in the message.
         b.setF32(1.0f / 3);
       },
       "merge_value: At Everything::f32, float inputs differ: Input 1: 0.5 Input 2: 0.333333"},
      {"nan",
       [](auto a, auto b) {
         // NaN compares unequal even to itself, so two inputs that both hold NaN count as
         // different although the message shows the same word twice.
         a.setF64(std::nan(""));
         b.setF64(std::nan(""));
       },
       "merge_value: At Everything::f64, float inputs differ: Input 1: nan Input 2: nan"},
      {"text",
       [](auto a, auto b) {
         a.setText("one");
         b.setText("two");
       },
       "merge_value: At Everything::text, string inputs differ: Input 1: \"one\" Input 2: \"two\""},
      {"data",
       [](auto a, auto b) {
         // Printable bytes are shown as they are and the others as two upper-case hex digits: 'A'
         // stays, the newline becomes \x0A and 0xff becomes \xFF. This keeps the message on one
         // line.
         a.setData(kj::StringPtr("A\n").asBytes());
         b.setData(kj::StringPtr("\xff").asBytes());
       },
       "merge_value: At Everything::data, string inputs differ: Input 1: \"A\\x0A\" Input 2: \"\\xFF\""},
      {"enum",
       [](auto a, auto b) {
         a.setColour(engine_test::Colour::GREEN);
         // The schema has no enumerant 9, as can happen with data from a newer schema. There is no
         // name to print, so the message falls back to the raw number.
         b.setColour(static_cast<engine_test::Colour>(9));
       },
       "merge_value: At Everything::colour, enum inputs differ: Input 1: green Input 2: UNKNOWN (Raw: 9)"},
      {"nested struct",
       [](auto a, auto b) {
         // Stepping into a struct appends its type name as well as the field, giving
         // "inner.Inner::value". Override keys are written in the same form.
         a.initInner().setValue(1);
         b.initInner().setValue(2);
       },
       "merge_value: At Everything::inner.Inner::value, unsigned integer inputs differ: Input 1: 1 Input 2: 2"},
      {"struct in one input only", [](auto a, auto) { a.initInner().setLabel("only"); },
       "merge_value: At Everything::inner.Inner::label, string inputs differ: Input 1: \"only\" Input 2: \"\""},
      {"list sizes",
       [](auto a, auto b) {
         // Lists under the generic rule must have equal lengths. The elements here are all blank,
         // so the size is the only thing that can be reported.
         a.initInners(2);
         b.initInners(3);
       },
       "merge_list: At Everything::inners, input lists have different sizes: Input 1: 2 Input 2: 3"},
      {"struct list element",
       [](auto a, auto b) {
         a.initInners(2)[1].setValue(4);
         b.initInners(2);
       },
       "merge_value: At Everything::inners[1].Inner::value, unsigned integer inputs differ: Input 1: 4 Input 2: 0"},
      {"list of lists element",
       [](auto a, auto b) {
         // The first input holds [[0, 3]] and the second [[0, 0]]. Each list level adds its own
         // index, so the path ends in [0][1].
         a.initLists(1).init(0, 2).set(1, 3);
         b.initLists(1).init(0, 2);
       },
       "merge_value: At Everything::lists[0][1], unsigned integer inputs differ: Input 1: 3 Input 2: 0"},
      {"inner list sizes",
       [](auto a, auto b) {
         a.initLists(1).init(0, 2);
         b.initLists(1).init(0, 1);
       },
       "merge_list: At Everything::lists[0], input lists have different sizes: Input 1: 2 Input 2: 1"},
      {"scalar list element",
       [](auto a, auto b) {
         a.initNumbers(3).set(2, 5);
         b.initNumbers(3).set(2, 6);
       },
       "merge_value: At Everything::numbers[2], unsigned integer inputs differ: Input 1: 5 Input 2: 6"},
      {"float list element",
       [](auto a, auto b) {
         // The NaN rule holds for list elements too. Element 0 is 0 in both inputs and passes, so
         // the path names element 1.
         a.initFloats(2).set(1, std::nan(""));
         b.initFloats(2).set(1, std::nan(""));
       },
       "merge_value: At Everything::floats[1], float inputs differ: Input 1: nan Input 2: nan"},
      {"bool list element",
       [](auto a, auto b) {
         a.initFlags(3).set(2, true);
         b.initFlags(3);
       },
       "merge_value: At Everything::flags[2], boolean inputs differ: Input 1: 1 Input 2: 0"},
      {"enum list element",
       [](auto a, auto b) {
         a.initColours(1).set(0, engine_test::Colour::RED);
         b.initColours(1).set(0, engine_test::Colour::BLUE);
       },
       "merge_value: At Everything::colours[0], enum inputs differ: Input 1: red Input 2: blue"},
      {"int8 list element",
       [](auto a, auto b) {
         a.initBytes(1).set(0, -3);
         b.initBytes(1).set(0, 3);
       },
       "merge_value: At Everything::bytes[0], signed integer inputs differ: Input 1: -3 Input 2: 3"},
      {"text list element",
       [](auto a, auto b) {
         a.initTexts(1).set(0, "x");
         b.initTexts(1).set(0, "y");
       },
       "merge_value: At Everything::texts[0], string inputs differ: Input 1: \"x\" Input 2: \"y\""},
      {"union", [](auto a, auto) { a.initWithUnion().setPlain(1); },
       "merge_struct: At Everything::withUnion.WithUnion, encountered union but we do not support unions yet!"},
      {"union in a list",
       [](auto a, auto b) {
         // The elements are blank and equal, yet the merge fails: the engine looks at whether the
         // schema has a union, not at whether the inputs disagree about it.
         a.initUnionList(1);
         b.initUnionList(1);
       },
       "merge_struct: At Everything::unionList[0].WithUnion, encountered union but we do not support unions yet!"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the fields set by one edit from causing another case's
    // error first.
    EngineFixture f(2);
    c.edit(f.in(0), f.in(1));
    EXPECT_FALSE(f.Merge()) << c.name;
    EXPECT_EQ(std::string(f.err()), c.message) << c.name;
  }
}

// The checks that only a custom merger's own calls can reach.
TEST(MergeEngine, MessagesOfDirectCalls) {
  capnp::MallocMessageBuilder m;
  auto e = m.initRoot<Everything>();
  e.setU32(1);
  e.setText("t");
  auto inner = e.initInner();
  GlobalState state(2);
  LocalState ctx;
  ctx.global = &state;
  // The path is preset by hand because no walk from a root leads here. It shows up as "P" in the
  // value messages and as the prefix of the struct names below.
  ctx.path = "P";
  char err[1024];

  auto er = capnp::toDynamic(e.asReader());
  // A text slot serves as output for both calls. The first fails because its inputs are UINT and
  // TEXT; in the second the inputs agree on UINT, so only the comparison with the output is left
  // to fail.
  DynamicValue::Builder text_out = capnp::toDynamic(e).get("text");
  EXPECT_FALSE(merge_value({er.get("u32"), er.get("text")}, text_out, err, ctx));
  EXPECT_STREQ(err, "merge_value: At P, inputs have differring types: Input 1: UINT Input 2: TEXT");
  EXPECT_FALSE(merge_value({er.get("u32"), er.get("u32")}, text_out, err, ctx));
  EXPECT_STREQ(err, "merge_value: At P, inputs and output have differring types: Inputs: UINT Output: TEXT");

  // Inputs and output are all ANY_POINTER here, so both type comparisons pass and the call gets as
  // far as finding no rule for that type.
  auto any_message = std::make_unique<capnp::MallocMessageBuilder>();
  auto any = any_message->getRoot<capnp::AnyPointer>();
  DynamicValue::Builder any_out = any;
  EXPECT_FALSE(merge_value({any.asReader(), any.asReader()}, any_out, err, ctx));
  EXPECT_STREQ(err, "merge_value: At P, unsupported type: ANY_POINTER");

  // The output matches the first input, so the error can only come from the second input's schema.
  // The next call has a single input, which leaves only the output to mismatch.
  EXPECT_FALSE(merge_struct({er, capnp::toDynamic(inner.asReader())}, capnp::toDynamic(e), err, ctx));
  EXPECT_STREQ(err, "merge_struct: Struct schemas don't match! Input 1: P.Everything Input 2: P.Inner");
  EXPECT_FALSE(merge_struct({er}, capnp::toDynamic(inner), err, ctx));
  EXPECT_STREQ(err, "merge_struct: Input and output schemas don't match! Input: P.Everything Output: P.Inner");
}

TEST(MergeEngine, ThreeInputsNameTheFirstThatDiffers) {
  // The values are 0, 1 and 2. Both later inputs differ from the first, but only the earlier one
  // is reported.
  EngineFixture f(3);
  f.in(1).setU16(1);
  f.in(2).setU16(2);
  EXPECT_FALSE(f.Merge());
  EXPECT_STREQ(f.err(), "merge_value: At Everything::u16, unsigned integer inputs differ: Input 1: 0 Input 2: 1");

  EngineFixture g(3);
  // The lists are [1, 0], [1, 0] and [0, 0]. The report pairs inputs 1 and 3, not 2 and 3: each
  // input is held against the first one, not against its neighbour.
  g.in(2).initNumbers(2);
  g.in(0).initNumbers(2).set(0, 1);
  g.in(1).initNumbers(2).set(0, 1);
  EXPECT_FALSE(g.Merge());
  EXPECT_STREQ(g.err(),
               "merge_value: At Everything::numbers[0], unsigned integer inputs differ: Input 1: 1 Input 3: 0");
}

TEST(MergeEngine, EmptyAndNullFieldsStayUnset) {
  EngineFixture f(2);
  // initInners(0) writes a non-null pointer to an empty list, unlike the text and inner fields,
  // which are null in both inputs. The merged field stays null in either case.
  f.in(0).initInners(0);
  f.in(1).initInners(0);
  ASSERT_TRUE(f.Merge()) << f.err();
  EXPECT_FALSE(f.out().hasInners());  // an empty list is not written
  EXPECT_FALSE(f.out().hasText());    // null in every input: skipped
  EXPECT_FALSE(f.out().hasInner());
}

TEST(MergeEngine, CustomMergersWinOverGenericRules) {
  EngineFixture f(2);
  // The inputs disagree on u32, inners[1].value and numbers[0], so the generic rules would fail on
  // each. The merge can succeed only if the registered mergers replace them.
  f.in(0).setU32(7);
  f.in(1).setU32(8);
  f.in(0).initInners(2)[1].setValue(1);
  f.in(1).initInners(2)[1].setValue(2);
  f.in(0).initNumbers(2).set(0, 1);
  f.in(1).initNumbers(2).set(0, 2);
  f.in(0).initInner().setValue(1);
  f.in(1).initInner().setValue(1);
  f.in(0).initTexts(0);
  f.in(1).initTexts(0);
  auto& table = f.state().overrides;
  // merge_nothing reports success without writing, so the output field keeps its default of 0.
  table["Everything::u32"] = merge_nothing;
  table["Everything::inners[*].Inner::value"] = merge_nothing;
  // This key names one element only. numbers[1] still follows the generic rule, which accepts it
  // because it is 0 in both inputs.
  table["Everything::numbers[0]"] = merge_nothing;
  table["Everything::texts"] = concat_lists;
  table["Everything::inner"] = [](const std::vector<DynamicValue::Reader>&, DynamicValue::Builder& out, char*,
                                  LocalState ctx) {
    capnp::MallocMessageBuilder m;
    auto replacement = m.initRoot<engine_test::Inner>();
    replacement.setValue(42);
    // The replacement's message is destroyed when this lambda returns, and the test reads 42 after
    // that, so set_output must leave a copy in the output rather than a reference.
    ctx.set_output(replacement.asReader());
    return out.as<DynamicStruct>().get("value").as<uint32_t>() == 42;  // the slot follows the written value
  };
  ASSERT_TRUE(f.Merge()) << f.err();
  EXPECT_EQ(f.out().getU32(), 0u);
  EXPECT_EQ(f.out().getInners()[1].getValue(), 0u);
  EXPECT_EQ(f.out().getNumbers()[0], 0u);
  EXPECT_EQ(f.out().getInner().getValue(), 42u);
  EXPECT_TRUE(f.out().hasTexts());  // concatenation writes even an empty list
  EXPECT_EQ(f.out().getTexts().size(), 0u);
}

// Scalar fields that the inputs agree on are copied without the generic
// rule's machinery; these are the cases where agreeing bits are not the
// whole story.
TEST(MergeEngine, AgreedScalarsStillFollowMergersAndNumbers) {
  {
    // A merger registered for the field runs even when the inputs agree.
    EngineFixture f(2);
    // Both inputs hold the same values, so plain copying would give 7 and 5. The zeros expected
    // below show that the mergers were asked first.
    for (size_t i = 0; i < 2; ++i) {
      f.in(i).setU32(7);
      f.in(i).initInners(1)[0].setValue(5);
    }
    f.state().overrides["Everything::u32"] = merge_nothing;
    f.state().overrides["Everything::inners[*].Inner::value"] = merge_nothing;
    ASSERT_TRUE(f.Merge()) << f.err();
    EXPECT_EQ(f.out().getU32(), 0u);
    EXPECT_EQ(f.out().getInners()[0].getValue(), 0u);
  }
  {
    // Floats compare as numbers: -0 and +0 agree (the first is kept).
    EngineFixture f(2);
    // The two zeros have different bit patterns but are equal as numbers, so a comparison of raw
    // bits alone would wrongly refuse them. The sign bit checked below shows that the first
    // input's value was kept.
    f.in(0).setF64(-0.0);
    f.in(1).setF64(0.0);
    f.in(0).setFlag(true);
    f.in(1).setFlag(true);
    ASSERT_TRUE(f.Merge()) << f.err();
    EXPECT_TRUE(std::signbit(f.out().getF64()));
    EXPECT_TRUE(f.out().getFlag());
  }
  // A struct written without data words reads its defaults.
  capnp::MallocMessageBuilder empty;
  empty.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 0);
  for (const uint32_t value : {0u, 5u}) {
    EngineFixture f(1);
    f.in(0).setU32(value);
    // The fixture only supplies the second input and its state is sized for one, so the call gets
    // its own state for two inputs.
    GlobalState state(2);
    LocalState root;
    root.global = &state;
    capnp::MallocMessageBuilder out;
    std::vector<DynamicStruct::Reader> readers{capnp::toDynamic(empty.getRoot<Everything>().asReader()),
                                               capnp::toDynamic(f.in(0).asReader())};
    char err[1024] = {};
    const bool ok = merge_struct(readers, capnp::toDynamic(out.initRoot<Everything>()), err, root);
    // The default of u32 is 0, so a written 0 agrees with it and the merge succeeds, while a
    // written 5 is reported as a difference.
    EXPECT_EQ(ok, value == 0);
    if (value != 0) {
      EXPECT_STREQ(err, "merge_value: At Everything::u32, unsigned integer inputs differ: Input 1: 0 Input 2: 5");
    }
  }
}

TEST(MergeEngine, ListMergersSeeTheirElementIndex) {
  EngineFixture f(2);
  for (size_t i = 0; i < 2; ++i) {
    auto inners = f.in(i).initInners(3);
    // The inputs hold 0, 1, 2 and 100, 101, 102, so every element differs and only the element
    // merger below lets the merge succeed.
    for (uint32_t k = 0; k < 3; ++k) inners[k].setValue(100 * i + k);
  }
  // Both mergers capture this counter by reference: merge_list_with_iter advances it through the
  // pointer, and the element merger reads it to learn which element it is working on.
  uint32_t counter = 0;
  std::vector<uint32_t> seen;
  auto& table = f.state().overrides;
  table["Everything::inners"] = [&](const std::vector<DynamicValue::Reader>& in, DynamicValue::Builder& out, char* err,
                                    LocalState ctx) {
    auto lists = transform<DynamicList::Reader>(in, [](const DynamicValue::Reader& v) { return v.as<DynamicList>(); });
    DynamicList::Builder list = out.as<DynamicList>();
    LocalState list_ctx = ctx;
    // Allocating the output list gives the slot a new list, so the local builder must be fetched
    // again or elements would go to the old one. Only the copy's init_output is replaced; the
    // lambda calls the one in ctx, which would be endless recursion if ctx itself had been
    // changed.
    list_ctx.init_output = [&](uint32_t n) {
      ctx.init_output(n);
      list = out.as<DynamicList>();
    };
    return merge_list_with_iter(lists, list, &counter, err, list_ctx);
  };
  table["Everything::inners[*].Inner::value"] = [&](const std::vector<DynamicValue::Reader>& in, DynamicValue::Builder&,
                                                    char*, LocalState ctx) {
    seen.push_back(counter);
    // Takes the second input's value, so element 2 ends up as 102.
    ctx.set_output(in[1]);
    return true;
  };
  ASSERT_TRUE(f.Merge()) << f.err();
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(counter, 3u);  // afterwards: the element count
  EXPECT_EQ(f.out().getInners()[2].getValue(), 102u);
}

TEST(MergeEngine, ConcatenationCopiesAllInputsThenExtras) {
  EngineFixture f(2);
  f.in(0).initInners(1)[0].setValue(1);
  // The lists have one and two elements. The generic rule would refuse the different sizes, while
  // concatenation accepts them and yields 1 + 2 + 1 = 4 elements, the last one being the extra.
  auto second = f.in(1).initInners(2);
  second[0].setValue(2);
  second[1].setLabel("x");
  capnp::MallocMessageBuilder extra_message;
  auto extra = extra_message.initRoot<engine_test::Inner>();
  extra.setValue(9);
  f.state().overrides["Everything::inners"] = [&](const std::vector<DynamicValue::Reader>& in,
                                                  DynamicValue::Builder& out, char* err, LocalState ctx) {
    // The extra is passed as a reader into extra_message, which therefore has to outlive the
    // merge.
    return concat_lists_with_extras(in, out, err, ctx, {extra.asReader()});
  };
  ASSERT_TRUE(f.Merge()) << f.err();
  auto out = f.out().getInners();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].getValue(), 1u);
  EXPECT_EQ(out[1].getValue(), 2u);
  EXPECT_EQ(std::string(out[2].getLabel().cStr()), "x");
  EXPECT_EQ(out[3].getValue(), 9u);
}

TEST(MergeEngine, OverrideLookupWidensIndicesFromTheRight) {
  GlobalState state(1);
  LocalState ctx;
  ctx.global = &state;
  // Builds a merger that merges nothing and only leaves its digit in err, so a lookup can be
  // identified by running what it returned.
  auto tag = [](int t) {
    return [t](const std::vector<DynamicValue::Reader>&, DynamicValue::Builder&, char* err, LocalState) {
      err[0] = static_cast<char>('0' + t);
      return true;
    };
  };
  // Returns the digit of the merger found for the path, or -1 if there is none. The empty inputs
  // and the one-byte buffer suffice only because the tagged mergers touch nothing but err[0].
  auto which = [&](const std::string& path) {
    ctx.path = path;
    auto merger = get_override(ctx);
    if (!merger) return -1;
    char err[1] = {0};
    capnp::DynamicValue::Builder unused;
    (*merger)({}, unused, err, ctx);
    return err[0] - '0';
  };
  // A key with a fixed index matches that index only. Looking up topoInfo[1] also tries
  // topoInfo[*], which is not registered, so it finds nothing.
  state.overrides["DbnMain::topoInfo[0]"] = tag(1);
  state.overrides["DbnMain::tileInfo[*].DbnVstileInfo::bitfile"] = tag(2);
  // Three overlapping keys show the order of the search. [2][7] is not registered, so its last
  // index is widened and [2][*] gives 4. [3][7] goes on through [3][*] to [*][*] and gives 3.
  state.overrides["DbnMain::tileInfoDefect[*][*].X::b"] = tag(3);
  state.overrides["DbnMain::tileInfoDefect[2][*].X::b"] = tag(4);
  state.overrides["DbnMain::tileInfoDefect[*][7].X::b"] = tag(5);
  EXPECT_EQ(which("DbnMain::topoInfo[0]"), 1);
  EXPECT_EQ(which("DbnMain::topoInfo[1]"), -1);
  EXPECT_EQ(which("DbnMain::tileInfo[12].DbnVstileInfo::bitfile"), 2);
  EXPECT_EQ(which("DbnMain::tileInfoDefect[2][7].X::b"), 4);  // right-hand wildcard first
  EXPECT_EQ(which("DbnMain::tileInfoDefect[3][7].X::b"), 3);  // [*][7] is never tried
  EXPECT_EQ(which("DbnMain::tileInfoDefect[2][*].X::b"), 4);
  EXPECT_EQ(which("DbnMain"), -1);
}

TEST(MergeEngine, StateStartsEmptyWithUnknownTotals) {
  GlobalState state(3);
  for (auto* maps : {&state.argin_remap, &state.dimension_name_remap, &state.host_attr_remap, &state.symbol_remap,
                     &state.preface_func_remap}) {
    // There is one map per input, since each input's old numbers and names are remapped
    // separately.
    ASSERT_EQ(maps->size(), 3u);
    for (const auto& m : *maps) EXPECT_TRUE(m.empty());
  }
  for (auto* totals : {&state.cumulative_dbn_section_counts, &state.cumulative_dbn_argin_function_count,
                       &state.cumulative_dbn_symbol_function_count, &state.cumulative_dbn_host_function_count,
                       &state.cumulative_dbn_preface_function_count}) {
    // The totals start at the largest uint32_t value and not at 0, so a total that was never
    // filled in can be told from an input that really has none.
    EXPECT_EQ(*totals, (std::vector<uint32_t>(3, 0xFFFFFFFF)));
  }
  EXPECT_FALSE(state.version.has_value());
  EXPECT_EQ(state.num_inputs, 3u);
  EXPECT_TRUE(state.options.overlap_segments);
  std::ostringstream v;
  v << Version{2, 19, 0};
  EXPECT_EQ(v.str(), "2.19.0");
}

TEST(MergeEngine, ErrorBufferHoldsAtMost1023Characters) {
  EngineFixture f(2);
  // 2000 characters cannot fit into the 1024-byte buffer, so the message is cut: 1023 characters
  // are kept from its start and the last byte is the terminator.
  const std::string long_text(2000, 'q');
  f.in(0).setText(long_text);
  EXPECT_FALSE(f.Merge());
  const std::string expected_start = "merge_value: At Everything::text, string inputs differ: Input 1: \"";
  EXPECT_EQ(std::strlen(f.err()), 1023u);
  EXPECT_EQ(std::string(f.err(), expected_start.size()), expected_start);
  EXPECT_EQ(f.err()[1023], '\0');

  EngineFixture g(2);
  // A short message this time. The fixture filled the buffer with x's, so the zeros checked below
  // show that everything behind the message was overwritten too.
  g.in(0).setU8(1);
  EXPECT_FALSE(g.Merge());
  for (size_t i = std::strlen(g.err()); i < 1024; ++i) ASSERT_EQ(g.err()[i], '\0') << i;  // zero-filled

  // A null buffer: still false, nothing written anywhere.
  capnp::MallocMessageBuilder a, b, out;
  // The inputs are built by hand because the fixture's Merge passes its own buffer. They differ in
  // u8, 1 against the default 0, so the merge has an error to report and nowhere to put it.
  a.initRoot<Everything>().setU8(1);
  b.initRoot<Everything>();
  GlobalState state(2);
  LocalState root;
  root.global = &state;
  EXPECT_FALSE(merge_struct(
      {capnp::toDynamic(a.getRoot<Everything>().asReader()), capnp::toDynamic(b.getRoot<Everything>().asReader())},
      capnp::toDynamic(out.initRoot<Everything>()), nullptr, root));
}

}  // namespace
}  // namespace dbn_merge
