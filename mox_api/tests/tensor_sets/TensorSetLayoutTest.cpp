// Tensor sets of a checkpoint of the tensor-set model: the two plans of each
// category, the layout derived from them, and sets allocated from the layout
// with their copies in and out.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kivo/mox_api/TensorSet"
#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/memory_management/CoAllocationPlan"

namespace kivo::mox_api::test {
namespace {

using runtime::CoAllocationPlan;
using LayoutPtr = std::shared_ptr<const TensorSetLayout>;

// A checkpoint of the tensor-set model with its schedules and plans.
struct SetCase {
  // The order of these members matters: the session is started in the directory, the app is made
  // from the session and the checkpoint from the app. They are destroyed in reverse, so each goes
  // before what it was built from.
  fx::TempDir dir;
  CheckpointSession session;
  std::shared_ptr<MLAppImpl> app;
  qv::indirect<CheckpointImpl> ckpt;

  explicit SetCase(bool mock, bool swappable = false)
      : session(StartCheckpointSession(dir, SetOptions(mock, swappable))),
        app(mx::MakeTensorSetApp(session.program, session.dbn_path, swappable)),
        ckpt(app->construct_checkpoint("")) {
    // Schedules are set up before the plans, which the tests later look up in every schedule slot.
    // Failures are reported with EXPECT because gtest's ASSERT macros cannot be used in a
    // constructor.
    auto schedules = ckpt->init_schedules(*app);
    EXPECT_TRUE(schedules.is_ok()) << qv::format("{}", *schedules.error());
    auto plans = ckpt->init_coallocation_plans();
    EXPECT_TRUE(plans.is_ok()) << qv::format("{}", *plans.error());
  }

  // A swappable checkpoint plans with the session's memory-copy program.
  static CheckpointSessionOptions SetOptions(bool mock, bool swappable) {
    CheckpointSessionOptions options = Options(mock, swappable);
    // This has to be set before the session starts, which holds because the options are built as
    // an argument of StartCheckpointSession.
    options.program.tensor_sets = true;
    return options;
  }

  uint32_t id_of(const std::string& name) const { return session.program.tensor(name).id; }

  // Turns the tensor ids of a plan back into program names by a linear search. The result is a
  // set, so order does not count, and an id the program does not know is silently dropped.
  std::set<std::string> names_in(const CoAllocationPlan& plan) const {
    std::set<std::string> names;
    for (const auto& [id, region] : plan.tensors()) {
      for (const mx::CheckpointTensor& t : session.program.tensors) {
        if (t.id == id.id) names.insert(t.name);
      }
    }
    return names;
  }

  // Returns the layout or throws with the error text, since a gtest ASSERT cannot be used in a
  // function that returns a value. Tests that expect a failure call get_tensor_set_layout directly
  // instead.
  LayoutPtr layout(const std::string& category) {
    auto layout = ckpt->get_tensor_set_layout(category);
    if (!layout.is_ok()) throw std::runtime_error(qv::format("{}", *layout.error()));
    return *layout;
  }
};

TEST(TensorSetLayoutTest, EachCategoryGetsTwoPlansOfItsOwnAttachedToEverySchedule) {
  for (bool swappable : {false, true}) {
    SCOPED_TRACE(swappable ? "swappable" : "not swappable");
    ExpectPassesInChild([&] {
      SetCase c(true, swappable);
      const CheckpointImpl::CoAllocationPlans& main = *c.ckpt->coallocation_plans;
      // The set rows are only in their sets' plans.
      EXPECT_EQ(c.names_in(main.resident_weights), (std::set<std::string>{"w_ddr"}));
      EXPECT_EQ(c.names_in(main.weights), (std::set<std::string>{"w_hbm", "g_a", "g_b"}));
      ASSERT_EQ(c.ckpt->tensor_sets.size(), 2u);
      // Each pair holds the DDR plan first and the HBM plan second. Adapter A puts one tensor in
      // the first and its two group members in the second; adapter B splits the two targets of its
      // single tensor between them.
      const auto& a = c.ckpt->tensor_sets.at(mx::kAdapterA).plans;
      const auto& b = c.ckpt->tensor_sets.at(mx::kAdapterB).plans;
      EXPECT_EQ(c.names_in(a.first), (std::set<std::string>{"a_ddr"}));
      EXPECT_EQ(c.names_in(a.second), (std::set<std::string>{"a_g0", "a_g1"}));
      EXPECT_EQ(c.names_in(b.first), (std::set<std::string>{"b_t0"}));
      EXPECT_EQ(c.names_in(b.second), (std::set<std::string>{"b_t1"}));
      // Every slot must know all four plans, including those for tensors its own schedule may not
      // use.
      for (const auto& slot : c.ckpt->schedule_states) {
        for (const CoAllocationPlan* plan : {&a.first, &a.second, &b.first, &b.second}) {
          EXPECT_TRUE(slot->schedule->lookup_coallocation_info(*plan).is_ok()) << plan->id();
        }
      }
      // Making the plans does not build a layout; that happens on the first get_tensor_set_layout
      // call.
      EXPECT_EQ(c.ckpt->tensor_sets.at(mx::kAdapterA).layout, nullptr);
    });
  }
}

TEST(TensorSetLayoutTest, LayoutPlacesEveryComponentAndIsKept) {
  ExpectPassesInChild([] {
    SetCase c(true);
    const LayoutPtr a = c.layout(mx::kAdapterA);
    ASSERT_EQ(a->targets.size(), 3u);
    const std::vector<std::string> sorted = {"a_ddr", "a_g0", "a_g1"};
    const auto& plans = c.ckpt->tensor_sets.at(mx::kAdapterA).plans;
    for (uint32_t i = 0; i < 3; ++i) {
      const TensorSetLayout::Target& t = a->targets[i];
      EXPECT_EQ(t.name, sorted[i]);
      // The index must agree with the position in the sorted list, or a lookup by name would reach
      // another tensor's regions.
      EXPECT_EQ(a->target_index.at(t.name), i);
      EXPECT_TRUE(t.has_metadata_targets);
      ASSERT_EQ(t.dbn_targets.size(), 1u);
      const TensorSetLayout::DbnTarget& d = t.dbn_targets[0];
      ASSERT_NE(d.layout, nullptr);
      // Each tensor here has one target with one component, so the numbers are 0, 1 and 2 and
      // match i.
      EXPECT_EQ(d.first_component, i);  // runs on across tensors
      ASSERT_EQ(d.regions.size(), 1u);
      const bool in_ddr = i == 0;
      // "a_ddr" sorts first, so index 0 is the only one expected in the DDR plan.
      const CoAllocationPlan& plan = in_ddr ? plans.first : plans.second;
      EXPECT_EQ(d.regions[0].second, in_ddr);
      // The expected region is found through the plan itself: the tensor id gives an index in
      // tensors(), and that index selects the region in the plan's layout. Either at() throws if
      // the plan does not place the tensor.
      EXPECT_EQ(d.regions[0].first,
                plan.layout()->regions.at(plan.tensors().at(runtime::physical_tensor_id_t{c.id_of(t.name)})));
    }
    // Both members of "ga" refer to its one entry of `groups`.
    ASSERT_EQ(a->groups.size(), 1u);
    EXPECT_FALSE(a->targets[0].dbn_targets[0].group_positions[0].has_value());
    EXPECT_EQ(a->targets[1].dbn_targets[0].group_positions[0]->group, 0u);
    EXPECT_EQ(a->targets[1].dbn_targets[0].group_positions[0]->index, 0u);
    EXPECT_EQ(a->targets[2].dbn_targets[0].group_positions[0]->group, 0u);
    EXPECT_EQ(a->targets[2].dbn_targets[0].group_positions[0]->index, 1u);
    // These compare pointers: the layout refers to the plans' own co-allocation layouts and does
    // not hold copies.
    EXPECT_EQ(a->ddr_layout, plans.first.layout());
    EXPECT_EQ(a->hbm_layout, plans.second.layout());
    EXPECT_EQ(c.layout(mx::kAdapterA), a);  // the same object again

    // One tensor, two targets in two schedules and both co-allocations.
    const LayoutPtr b = c.layout(mx::kAdapterB);
    ASSERT_EQ(b->targets.size(), 1u);
    const auto& dbn = b->targets[0].dbn_targets;
    ASSERT_EQ(dbn.size(), 2u);
    // The component count also runs on between targets of the same tensor, so the second target
    // starts at 1.
    EXPECT_EQ(dbn[0].first_component, 0u);
    EXPECT_EQ(dbn[1].first_component, 1u);
    EXPECT_TRUE(dbn[0].regions.at(0).second);
    EXPECT_FALSE(dbn[1].regions.at(0).second);
    EXPECT_TRUE(b->groups.empty());
  });
}

TEST(TensorSetLayoutTest, LayoutFailuresCacheNothing) {
  ExpectPassesInChild([] {
    SetCase c(true);
    // The plans are looked up first, so a category without an entry fails here whatever
    // information exists.
    EXPECT_EQ(Message(c.ckpt->get_tensor_set_layout("adapter_c")), "CoAllocationPlans for adapter_c were not created");

    // The information went missing after the plans were made.
    auto& infos = c.app->dbn_info->tensor_set_infos;
    // Kept so that the real information can be put back for the last case, which must get past the
    // earlier checks.
    const auto b_info = infos.at(mx::kAdapterB);
    infos.erase(mx::kAdapterB);
    EXPECT_EQ(Message(c.ckpt->get_tensor_set_layout(mx::kAdapterB)), "TensorSetInfo for category adapter_b is missing");

    // A tensor the metadata gives no targets is looked up by its bare name,
    // which lacks the program's prefix.
    auto bare = TensorSetInfo::create_tensor_set_info({"b_t0"}, mx::TensorSetSymbolEntries(c.session.program), false,
                                                      c.app->dbn_info->mox_metadata);
    // Creating the information succeeds because "b_t0" is itself a symbol in the entries and a
    // name without targets is looked up unchanged. The missing prefix is noticed only when the
    // layout is built.
    ASSERT_TRUE(bare.is_ok());
    infos[mx::kAdapterB] = *bare;
    EXPECT_EQ(Message(c.ckpt->get_tensor_set_layout(mx::kAdapterB)),
              "Name does not start with expected prefix: \"dbn_0_\"");

    // A component neither plan places.
    infos[mx::kAdapterB] = b_info;
    const CoAllocationPlan& a_plan = c.ckpt->tensor_sets.at(mx::kAdapterA).plans.first;
    // The old entry has to go first, because try_emplace leaves an existing key as it is.
    c.ckpt->tensor_sets.erase(mx::kAdapterB);
    // Both halves are adapter A's DDR plan, which places only "a_ddr", so no component of adapter
    // B can be found in either.
    c.ckpt->tensor_sets.try_emplace(mx::kAdapterB, CheckpointImpl::TensorSetEntry{{a_plan, a_plan}, nullptr});
    const std::string missing = Message(c.ckpt->get_tensor_set_layout(mx::kAdapterB));
    // Only the two ends of the message are compared, leaving out the part between them that
    // identifies the tensor.
    EXPECT_TRUE(missing.starts_with("Physical tensor ")) << missing;
    EXPECT_TRUE(missing.ends_with(" is missing from coallocation")) << missing;
    EXPECT_EQ(c.ckpt->tensor_sets.at(mx::kAdapterB).layout, nullptr);
  });
}

TEST(TensorSetLayoutTest, LayoutEdges) {
  ExpectPassesInChild([] {
    SetCase c(true);
    auto& infos = c.app->dbn_info->tensor_set_infos;
    auto& entries = c.ckpt->tensor_sets;
    // Builds a plan straight from row numbers without rounding, so a case can pair plans that the
    // checkpoint would not make for its own categories. It throws on failure because it has to
    // return a plan.
    const auto plan_of = [&](std::vector<uint32_t> rows) {
      auto plan = c.ckpt->create_coallocation_plan(rows, CheckpointImpl::CoAllocationPlanRounding::kNone);
      if (!plan.is_ok()) throw std::runtime_error(qv::format("{}", *plan.error()));
      return *plan;
    };

    // A category without tensors still refers to both plans' layouts.
    infos["empty"] = std::make_shared<const TensorSetInfo>();
    // The entry is added by hand with a null layout, as for a category whose layout was never
    // requested.
    entries.try_emplace("empty", CheckpointImpl::TensorSetEntry{{plan_of({}), plan_of({})}, nullptr});
    const LayoutPtr empty = c.layout("empty");
    EXPECT_TRUE(empty->targets.empty() && empty->target_index.empty() && empty->groups.empty());
    EXPECT_EQ(empty->ddr_layout, entries.at("empty").plans.first.layout());
    EXPECT_EQ(empty->hbm_layout, entries.at("empty").plans.second.layout());

    // A component both plans place takes the first plan's region.
    const std::vector<uint32_t> a_rows = {RowOf(c.session, "a_ddr"), RowOf(c.session, "a_g0"),
                                          RowOf(c.session, "a_g1")};
    const auto& a = entries.at(mx::kAdapterA).plans;
    // The first plan places all three rows of adapter A and the second places "a_g0" and "a_g1"
    // again. Those two are the real test: in adapter A's own layout they have the flag false, and
    // here it must be true.
    entries.try_emplace("both", CheckpointImpl::TensorSetEntry{{plan_of(a_rows), a.second}, nullptr});
    // Adapter A's information serves under another category name, since it lists the same tensors
    // and rows.
    infos["both"] = infos.at(mx::kAdapterA);
    const LayoutPtr both = c.layout("both");
    for (const TensorSetLayout::Target& t : both->targets)
      EXPECT_TRUE(t.dbn_targets.at(0).regions.at(0).second) << t.name;

    // Broken tables are thrown, and nothing is kept.
    auto broken = std::make_shared<TensorSetInfo>(*infos.at(mx::kAdapterB));
    // This edits a copy, so the information other holders share is not changed. The tensor's
    // target "b_t1" now has no entry to look up.
    broken->symbol_entries.erase("b_t1");
    infos[mx::kAdapterB] = broken;
    EXPECT_THROW((void)c.ckpt->get_tensor_set_layout(mx::kAdapterB), std::out_of_range);
    // The name is back but has no rows. The map already points at this same object, so the change
    // is seen without assigning it again. Unlike the failures in the previous test, both cases
    // surface as exceptions and not as an error result.
    broken->symbol_entries["b_t1"] = {};
    EXPECT_THROW((void)c.ckpt->get_tensor_set_layout(mx::kAdapterB), std::out_of_range);
    EXPECT_EQ(entries.at(mx::kAdapterB).layout, nullptr);
  });
}

// These are running totals of the session's manager, so the test below works with differences
// between readings.
uint64_t DdrBytes(const CheckpointSession& s) { return s.manager->total_ddr_bytes_allocated(); }
uint64_t HbmBytes(const CheckpointSession& s) { return s.manager->total_hbm_bytes_allocated(); }

TEST(TensorSetLayoutTest, AllocateMakesNewHbmAndSharesAGivenDdrPart) {
  ExpectPassesInChild([] {
    SetCase c(true);
    const LayoutPtr a = c.layout(mx::kAdapterA);
    // The starting totals are read after the layout is made, so the differences cover only what
    // allocate adds.
    const uint64_t ddr0 = DdrBytes(c.session);
    const uint64_t hbm0 = HbmBytes(c.session);
    // A null DDR argument makes the set allocate its own DDR part, as the growth of both totals
    // shows.
    auto first = a->allocate(*c.session.manager, nullptr);
    ASSERT_TRUE(first.is_ok()) << qv::format("{}", *first.error());
    EXPECT_EQ((*first)->layout, a);
    EXPECT_GT(DdrBytes(c.session), ddr0);
    EXPECT_GT(HbmBytes(c.session), hbm0);
    const uint64_t ddr1 = DdrBytes(c.session);
    const uint64_t hbm1 = HbmBytes(c.session);
    // Passing the first set's DDR allocation makes the two sets share it, so whatever is written
    // to that part through one is seen by the other.
    auto second = a->allocate(*c.session.manager, (*first)->ddr_allocation);
    ASSERT_TRUE(second.is_ok());
    EXPECT_EQ((*second)->ddr_allocation, (*first)->ddr_allocation);
    EXPECT_NE((*second)->hbm_allocation, (*first)->hbm_allocation);
    EXPECT_EQ(DdrBytes(c.session), ddr1);
    // The second set must add as much HBM as the first: if the first raised the total from h to h
    // + x, it is now h + 2x.
    EXPECT_EQ(HbmBytes(c.session) - hbm1, hbm1 - hbm0);
  });
}

// Reads one device tensor into 64 floats.
Floats ReadDevice(const runtime::KivoTensor& tensor) {
  // The buffer starts at -1 so that values the read did not fill stand out from the patterns the
  // tests write.
  HostFloats out(Floats(64, -1.0f));
  const std::vector<runtime::KivoRuntime::Transfer> transfers = {
      {out.user().second, tensor, "read", false, out.layout}};
  // Reads through the session and not through the set, so a copy made by the set is checked by
  // other means. The buffer is returned right after, so the transfer must be finished when this
  // call returns.
  const qv::Result<void> read = global_session->get_tensors(transfers, 0, nullptr, nullptr);
  EXPECT_TRUE(read.is_ok()) << qv::format("{}", *read.error());
  return out.values;
}

TEST(TensorSetLayoutTest, CopiesWriteEveryTargetReadTheFirstAndCheckNamesFirst) {
  ExpectPassesInChild([] {
    // Runs with the mock option off, because this test compares contents that went to the device
    // and came back.
    SetCase c(false);
    auto made = c.layout(mx::kAdapterB)->allocate(*c.session.manager, nullptr);
    ASSERT_TRUE(made.is_ok());
    // Only a reference: the set belongs to the result in made, which must stay alive for the rest
    // of the test.
    const TensorSet& set = **made;
    global_session.profiler().start_profile();
    EXPECT_TRUE(set.set_tensors({}).is_ok());
    EXPECT_TRUE(set.get_tensors({}).is_ok());
    // The profile was started before the empty calls, so a zero sum proves that neither of them
    // recorded an event.
    EXPECT_EQ(EventsNamed("tensor_set_set_tensors") + EventsNamed("tensor_set_get_tensors"), 0u);

    auto tensors = set.kivo_tensors("b_w");
    ASSERT_TRUE(tensors.is_ok()) << qv::format("{}", *tensors.error());
    // "b_w" fills two symbols, and the set gives one device tensor for each, in target order.
    ASSERT_EQ(tensors->size(), 2u);
    EXPECT_EQ(Message(set.kivo_tensors("a_ddr")), "Tensor a_ddr is not in TensorSet");

    HostFloats written(Pattern(10.0f, 64));
    // Comparing the message with "ok" in place of checking is_ok() prints the error text when the
    // copy fails.
    ASSERT_EQ(Message(set.set_tensors({{"b_w", written.user()}})), "ok");
    // The empty call before this added no events, so both belong to this single write.
    EXPECT_EQ(EventsNamed("tensor_set_set_tensors"), 2u);
    EXPECT_EQ(ReadDevice((*tensors)[0]), written.values);
    EXPECT_EQ(ReadDevice((*tensors)[1]), written.values);

    // Only the first target is read.
    HostFloats other(Pattern(500.0f, 64));
    const std::vector<runtime::KivoRuntime::Transfer> second = {
        {other.user().second, (*tensors)[1], "second", false, other.layout}};
    // Writes to the second device tensor directly, past the set, so the two copies now differ: the
    // first holds the pattern from 10 and the second the one from 500. Reading the set must give
    // the first.
    ASSERT_TRUE(global_session->set_tensors(second, 0, nullptr, nullptr).is_ok());
    HostFloats read(Floats(64, -1.0f));
    ASSERT_EQ(Message(set.get_tensors({{"b_w", read.user()}})), "ok");
    EXPECT_EQ(read.values, written.values);

    // An unknown name among known ones moves nothing.
    HostFloats changed(Pattern(900.0f, 64));
    // The known name comes first in the list, so a copy that resolved names one at a time would
    // already have written it before reaching "nope".
    EXPECT_EQ(Message(set.set_tensors({{"b_w", changed.user()}, {"nope", changed.user()}})),
              "Tensor nope is not in TensorSet");
    // The first tensor still holds the pattern from 10 and not the one from 900.
    EXPECT_EQ(ReadDevice((*tensors)[0]), written.values);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
