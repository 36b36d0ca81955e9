// Whether two programs may share weights: the first difference between two
// weights signatures, each message of the comparison from a pair of small
// signatures built by hand, and the shard count checked before the walk.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kivo/mox_api/MoxApiImpl"
#include "mox_api/src/lib/program/WeightsSignature"

namespace kivo::mox_api::test {
namespace {

using Signature = MLAppImpl::WeightsSignature;
using Position = Signature::GroupPosition;
using Shards = std::vector<qv::optional<Position>>;

// A one-dimensional FP32 layout in DDR. Only the element count varies, so two layouts from here
// differ exactly when their counts do.
std::shared_ptr<const runtime::TensorLayout> Layout(uint64_t elements) {
  dbn_api::MemoryPool ddr;
  ddr.location = dbn_api::MemoryLocation::kDDR;
  const std::vector<uint64_t> shape{elements};
  return runtime::TensorLayout::contiguous_layout(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, ddr);
}

// One member per offset, each with the four-element layout that Target(4) also uses. Size and
// offsets are taken as given, so a test can change one of them and leave the other alone.
std::shared_ptr<const runtime::GroupLayout> Group(uint64_t size, std::vector<uint64_t> offsets) {
  auto group = std::make_shared<runtime::GroupLayout>();
  group->size = size;
  for (uint64_t offset : offsets) group->sub_tensors.push_back({offset, Layout(4)});
  return group;
}

// The number of entries in `shards` is the target's shard count, and nullopt marks a shard outside
// any group. The default is therefore one ungrouped shard.
Signature::WeightTarget Target(uint64_t elements, Shards shards = {qv::nullopt}) {
  return {Layout(elements), std::move(shards)};
}

// Tensors "a" and "b", one ungrouped target of four elements each.
Signature Plain(std::vector<std::string> names = {"a", "b"}) {
  Signature s;
  for (const std::string& name : names) s.tensors.push_back({name, {Target(4)}});
  return s;
}

// "a" and "b" in one group, at positions 0 and 1.
Signature Grouped() {
  Signature s;
  // Position holds the group's index and then the index within it, so both tensors refer to
  // groups[0], as its first and second member.
  s.tensors = {{"a", {Target(4, {Position{0, 0}})}}, {"b", {Target(4, {Position{0, 1}})}}};
  s.groups = {Group(1024, {0, 512})};
  return s;
}

// The first message of "A".can_share_weights_with("B") and its cause.
std::vector<std::string> Compare(const Signature& a, const Signature& b) {
  // Only the path and the signature are filled in on each side, which is what the comparison is
  // tested on; no DBN file is read.
  MLAppImpl self;
  self.dbn_info->path = "A";
  self.dbn_info->weights_signature = std::make_shared<Signature>(a);
  auto other = std::make_shared<MLAppImpl::DbnInfo>();
  other->path = "B";
  other->weights_signature = std::make_shared<Signature>(b);
  const qv::Result<void> shared = self.can_share_weights_with(other);
  // Messages run from the outermost to the cause. Success becomes the single entry "ok", so a
  // table can expect it like any other message and front() has an element to return.
  return shared.is_ok() ? std::vector<std::string>{"ok"} : shared.error()->messages();
}

std::string First(const Signature& a, const Signature& b) { return Compare(a, b).front(); }

// The message's first line (layouts print over several lines).
std::string FirstLine(const Signature& a, const Signature& b) {
  const std::string text = First(a, b);
  // Without a line break find() gives npos and substr() returns the whole text.
  return text.substr(0, text.find('\n'));
}

TEST(WeightsSignature, FirstDifferenceNamesTensorAndPrograms) {
  // Applies `edit` to a fresh Plain() and returns the result, so no case sees the change made by
  // another.
  auto with = [](auto edit) {
    Signature s = Plain();
    edit(s);
    return s;
  };
  // Where names differ at the same place, the smaller one counts as missing from the other side:
  // at index 1, "b" against "c" reports "b" whichever program holds it. The program named first in
  // the message is therefore the one that has the tensor, not always "A".
  const struct {
    const char* what;
    Signature a, b;
    std::string message;
  } cases[] = {
      {"equal", Plain(), Plain(), "ok"},
      {"equal groups", Grouped(), Grouped(), "ok"},
      {"{a, b} vs {a, c}", Plain(), Plain({"a", "c"}),
       "DBN \"A\" requires checkpoint tensor \"b\" which is missing from DBN \"B\"."},
      {"{a, c} vs {a, b}", Plain({"a", "c"}), Plain(),
       "DBN \"B\" requires checkpoint tensor \"b\" which is missing from DBN \"A\"."},
      {"{a, b} vs {a}", Plain(), Plain({"a"}),
       "DBN \"A\" requires checkpoint tensor \"b\" which is missing from DBN \"B\"."},
      {"{a} vs {a, b}", Plain({"a"}), Plain(),
       "DBN \"B\" requires checkpoint tensor \"b\" which is missing from DBN \"A\"."},
      {"target count", Plain(), with([](Signature& s) { s.tensors[1].targets.push_back(Target(4)); }),
       "DBN \"A\" has 1 targets for tensor \"b\" while DBN \"B\" has 2 targets for this tensor. To share weights, "
       "both DBNs must have the same number of targets for each tensor."},
      {"grouped here only", Grouped(), Plain(),
       "Shard 0 of target 0 of tensor \"a\" is in a group in DBN \"A\" but not in a group in DBN \"B\"."},
      {"grouped there only", Plain(), Grouped(),
       "Shard 0 of target 0 of tensor \"a\" is not in a group in DBN \"A\" but is in a group in DBN \"B\"."},
      {"group count", with([](Signature& s) { s.groups = {Group(512, {0})}; }),
       with([](Signature& s) { s.groups = {Group(512, {0}), Group(512, {0})}; }),
       "DBN \"A\" has 1 groups while DBN \"B\" has 2 groups. To share weights, the DBNs must have the same number "
       "of groups."},
      // The other target lists fewer shards: named, not read past.
      {"fewer shards there", with([](Signature& s) { s.tensors[0].targets[0].shards.push_back(qv::nullopt); }),
       Plain(), "Target 0 of tensor \"a\" has 2 shards in DBN \"A\" but 1 shards in DBN \"B\"."},
      {"fewer shards here", Plain(),
       with([](Signature& s) { s.tensors[0].targets[0].shards.push_back(qv::nullopt); }),
       "Target 0 of tensor \"a\" has 1 shards in DBN \"A\" but 2 shards in DBN \"B\"."},
  };
  // Non-fatal, so one wrong message does not hide the cases after it; the label tells them apart.
  for (const auto& c : cases) EXPECT_EQ(First(c.a, c.b), c.message) << c.what;
}

// Messages that print layouts and positions: their first line, and the
// records after it.
TEST(WeightsSignature, DifferencesPrintBothSides) {
  Signature wider = Plain();
  // Eight elements against four, with the same names, target count and shard count, so the layouts
  // are the first thing to differ.
  wider.tensors[0].targets[0] = Target(8);
  EXPECT_EQ(FirstLine(Plain(), wider), "Target 0 of tensor \"a\" is different between the DBNs.");

  Signature swapped = Grouped();
  // Afterwards "a" is at {0, 1} and "b" at {0, 0}. The groups themselves stay equal, so only the
  // positions can be reported.
  std::swap(swapped.tensors[0].targets[0].shards[0], swapped.tensors[1].targets[0].shards[0]);
  const std::string moved = First(Grouped(), swapped);
  EXPECT_EQ(moved.substr(0, moved.find('\n')),
            "Shard 0 of target 0 of tensor \"a\" is in different groups between the DBNs.");
  EXPECT_NE(moved.find("DBN \"A\": GroupPosition"), std::string::npos) << moved;
  // Index 1 for "a" exists only in the swapped signature, so finding it shows that the position of
  // "B" is printed too.
  EXPECT_NE(moved.find("index_in_group: 1"), std::string::npos) << moved;

  Signature other_offsets = Grouped();
  // Same size and member count, but the second offset is 256 instead of 512. Tensors and positions
  // match, so the comparison gets as far as the groups.
  other_offsets.groups = {Group(1024, {0, 256})};
  EXPECT_EQ(FirstLine(Grouped(), other_offsets), "Group 0 is different between the DBNs.");
  Signature bigger = Grouped();
  // Here the offsets stay and only the size changes, so size alone must make two groups different.
  bigger.groups = {Group(2048, {0, 512})};
  EXPECT_EQ(FirstLine(Grouped(), bigger), "Group 0 is different between the DBNs.");
}

// A recorded reason refuses every comparison, on either side, and stays.
TEST(WeightsSignature, RecordedReasonRefusesEitherSide) {
  Signature refused = Plain();
  // Tensors and targets remain those of Plain(), which would compare as "ok"; the recorded error
  // alone causes the refusal.
  refused.sharing_error = qv::Error("Tensor \"a\" has a target of type kArgin");
  const std::string reason = "Tensor \"a\" has a target of type kArgin";
  // The whole list is compared: the refusal naming the program comes first and the recorded reason
  // follows unchanged as its cause.
  EXPECT_EQ(Compare(refused, Plain()), (std::vector<std::string>{"DBN \"A\" cannot share weights.", reason}));
  EXPECT_EQ(Compare(Plain(), refused), (std::vector<std::string>{"DBN \"B\" cannot share weights.", reason}));
  // With a reason on both sides, the program that was asked is the one named.
  EXPECT_EQ(Compare(refused, refused).front(), "DBN \"A\" cannot share weights.");
}

// A program whose plan was never built has nothing to compare.
TEST(WeightsSignature, UnbuiltPlanIsRefused) {
  MLAppImpl self;
  self.dbn_info->path = "A";
  self.dbn_info->weights_signature = std::make_shared<Signature>(Plain());
  // Its weights_signature is deliberately left unset, which is how a plan that was not built
  // appears to the comparison.
  auto other = std::make_shared<MLAppImpl::DbnInfo>();
  other->path = "B";
  const qv::Result<void> shared = self.can_share_weights_with(other);
  // Fatal, because the next check dereferences the error, which a successful result does not have.
  ASSERT_FALSE(shared.is_ok());
  EXPECT_EQ(shared.error()->messages().front(),
            "DBN \"B\" has no weights signature: its allocation plan was not built.");
}

TEST(WeightsSignature, PositionPrintsAsRecord) {
  // Two different values, so printing the fields in each other's place would be noticed. The
  // checks look for parts of the text and leave its spacing and line breaks open.
  const std::string text = qv::format("{}", Position{2, 5});
  EXPECT_NE(text.find("GroupPosition"), std::string::npos) << text;
  EXPECT_NE(text.find("group_index: 2"), std::string::npos) << text;
  EXPECT_NE(text.find("index_in_group: 5"), std::string::npos) << text;
}

}  // namespace
}  // namespace kivo::mox_api::test
