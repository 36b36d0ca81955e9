// Schedules on the simulated device: definition, configuration, runs,
// activation, and the argument lists they are configured with.
#include <map>
#include <string>

#include "platform/zunta_runtime/tests/SimFixture.h"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace zunta_sim_test {
namespace {

// Builds schedules, configures them with argument lists, runs or activates them, and reads back
// through the zunta_sim_* queries what the simulated device kept. A test usually calls define,
// configures the name with lists from args, frees those lists, runs the schedule, and checks
// counters through info. The position of a section in define is the instruction number that
// configurations, run lists and the section hook use afterwards. Lists are owned by the test that
// made them, and the name of a schedule is its one key within the session held in ctx_.
class Schedules : public SimTest {
 protected:
  // The hook's user pointer is a Seen local to a test body, which is already gone when TearDown
  // runs. The hook is therefore removed before the base class does its own work.
  void TearDown() override {
    zunta_sim_set_section_hook(nullptr, nullptr);
    SimTest::TearDown();
  }

  // The ASSERT macros return from define alone, so a failed step is recorded while the calling
  // test goes on. The list and the attribute are released right after the create call, and later
  // queries still find the sections, so the schedule does not depend on them.
  void define(const char* name, std::vector<uint32_t> sections, bool dev_prog_ctrl = false) {
    zunta_section_list_t list = nullptr;
    ASSERT_EQ(zunta_section_create_list(sections.size(), &list), ZUNTA_SUCCESS);
    // Index i becomes instruction i: with {7, 3, 9}, instruction 1 runs section 3.
    for (size_t i = 0; i < sections.size(); ++i) ASSERT_EQ(zunta_section_fill_list(list, i, sections[i]), ZUNTA_SUCCESS);
    zunta_schedule_attr_t attr = nullptr;
    ASSERT_EQ(zunta_create_schedule_attr(&attr), ZUNTA_SUCCESS);
    if (dev_prog_ctrl) {
      ASSERT_EQ(zunta_set_schedule_attr_flag(attr, ZUNTA_SCHEDULE_ATTR_DEV_PROG_CTRL, true, true), ZUNTA_SUCCESS);
    }
    ASSERT_EQ(zunta_create_schedule(ctx_, name, list, attr), ZUNTA_SUCCESS);
    // Destroying a list takes the address of the handle and nulls it, which the next check pins
    // down; the attribute is passed by value and keeps its old pointer.
    EXPECT_EQ(zunta_section_destroy_list(&list), ZUNTA_SUCCESS);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(zunta_destroy_schedule_attr(attr), ZUNTA_SUCCESS);
  }

  // Each pair is (id, value), and the number of pairs is also the room of the list. The caller
  // owns the result and releases it with zunta_argument_destroy_list. EXPECT is used here because
  // ASSERT needs a function that returns void.
  zunta_argument_list_t args(std::vector<std::pair<uint32_t, uint32_t>> entries) {
    zunta_argument_list_t list = nullptr;
    EXPECT_EQ(zunta_argument_create_list(entries.size(), &list), ZUNTA_SUCCESS);
    for (uint32_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(zunta_argument_fill_list(list, i, entries[i].first, entries[i].second), ZUNTA_SUCCESS);
    }
    return list;
  }

  // The result starts zeroed, so after a failed query the fields read as 0 and the failure itself
  // is reported by the EXPECT.
  zunta_sim_schedule_info_s info(const char* name) {
    zunta_sim_schedule_info_s out{};
    EXPECT_EQ(zunta_sim_schedule_info(ctx_, name, &out), ZUNTA_SUCCESS);
    return out;
  }
};

TEST_F(Schedules, DefinedOnceWithItsSectionsAndFlag) {
  define("fwd", {7, 3, 9}, true);
  const zunta_sim_schedule_info_s s = info("fwd");
  EXPECT_EQ(s.defined, 1u);
  EXPECT_EQ(s.num_sections, 3u);
  EXPECT_EQ(s.dev_prog_ctrl, 1u);
  uint32_t section = 0;
  ASSERT_EQ(zunta_sim_schedule_section(ctx_, "fwd", 1, &section), ZUNTA_SUCCESS);
  EXPECT_EQ(section, 3u);

  // This one-entry list serves three create calls' worth of checks: index 1 is one past its room,
  // the name "fwd" is refused while the schedule exists, and the same list is accepted once the
  // name is free. A null attribute is allowed.
  zunta_section_list_t list = nullptr;
  ASSERT_EQ(zunta_section_create_list(1, &list), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_section_fill_list(list, 1, 0), ZUNTA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zunta_create_schedule(ctx_, "fwd", list, nullptr), ZUNTA_ERROR_EXISTS);
  EXPECT_EQ(zunta_destroy_schedule(ctx_, "fwd"), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_destroy_schedule(ctx_, "fwd"), ZUNTA_ERROR_NOT_FOUND);
  EXPECT_EQ(zunta_create_schedule(ctx_, "fwd", list, nullptr), ZUNTA_SUCCESS);
  zunta_section_destroy_list(&list);
}

// Only the DBN's own schedules exist before a definition, so only their
// names are kept once destroyed, to refuse a second destroy: a session that
// defines and destroys schedules of ever new names (the runtime names each
// checkpoint's copies afresh) keeps nothing of them, and still refuses to
// destroy one twice.
TEST_F(Schedules, OnlyTheDbnsScheduleNamesAreKeptOnceDestroyed) {
  namespace fx = qv::testing::dbn;
  // The session is replaced by one opened on a real DBN file, because the names the DBN holds
  // decide what is remembered. The new handle goes into ctx_ so that define acts on the new
  // session.
  fx::TempDir dir;
  fx::Program program;
  program.vsnodes.resize(1);
  program.schedules.emplace_back().name = "fwd";
  fx::WriteProgram(program, dir.File("program.dbn"));
  ASSERT_EQ(zunta_destroy(ctx_), ZUNTA_SUCCESS);
  ctx_ = zunta_create(dir.File("program.dbn").c_str(), nullptr, nullptr, 0, kQueues, 8);
  ASSERT_NE(ctx_, nullptr);

  // Neither name was defined through the session, yet each can be destroyed once. That leaves two
  // remembered names, the baseline for the counts below.
  for (const char* own : {"fwd", "main"}) {
    EXPECT_EQ(zunta_destroy_schedule(ctx_, own), ZUNTA_SUCCESS) << own;  // implicitly defined
    EXPECT_EQ(zunta_destroy_schedule(ctx_, own), ZUNTA_ERROR_NOT_FOUND) << own;
  }
  EXPECT_EQ(zunta_destroy_schedule(ctx_, "never_named"), ZUNTA_ERROR_NOT_FOUND);
  // Every round defines a new name, destroys it and is refused a second destroy. The count
  // afterwards is still 2, so none of the thousand names was kept, and the refusal comes from the
  // name being unknown.
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "copy_" + std::to_string(i) + "_fwd";
    define(name.c_str(), {4});
    ASSERT_EQ(zunta_destroy_schedule(ctx_, name.c_str()), ZUNTA_SUCCESS);
    ASSERT_EQ(zunta_destroy_schedule(ctx_, name.c_str()), ZUNTA_ERROR_NOT_FOUND);
  }
  EXPECT_EQ(zunta_sim_destroyed_schedule_names(ctx_), 2u);
  // Defined again, a name of the DBN is forgotten until its next destroy.
  define("fwd", {4});
  // Defining "fwd" again took its name off the remembered ones, 2 down to 1; the next destroy puts
  // it back, giving 2.
  EXPECT_EQ(zunta_sim_destroyed_schedule_names(ctx_), 1u);
  EXPECT_EQ(zunta_destroy_schedule(ctx_, "fwd"), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_destroy_schedule(ctx_, "fwd"), ZUNTA_ERROR_NOT_FOUND);
  EXPECT_EQ(zunta_sim_destroyed_schedule_names(ctx_), 2u);
}

// Starts from user argins {4: 40, 5: 50} and, for instruction 1, {1: 100, 2: 200}. The second
// configuration sends only 4 = 41 and 2 = 201, so the end state must be {4: 41, 5: 50} and {1:
// 100, 2: 201}: ids that are sent replace, ids that are left out stay.
TEST_F(Schedules, ConfigurationsMergeArginsById) {
  define("fwd", {10, 11});
  int64_t ids[] = {4, 5};
  uint32_t values[] = {40, 50};
  // User argins may come in a plain struct over the caller's arrays. The lists inside an
  // instruction list must come from the library's create call, or they are refused as invalid
  // handles.
  zunta_argument_list_s user{2, ids, values};
  zunta_argument_list_t updates1 = args({{1, 100}, {2, 200}});
  zunta_instruction_argument_list_t instructions = nullptr;
  ASSERT_EQ(zunta_instruction_argument_create_list(2, &instructions), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_instruction_argument_fill_list(instructions, 0, 1, updates1), ZUNTA_SUCCESS);
  // The list has room for two entries but just entry 0 was filled, so the count is cut to 1 to
  // leave entry 1 out.
  instructions->count = 1;
  zunta_mem_t mem = nullptr;
  ASSERT_EQ(zunta_mem_alloc(4096, 0, 1, 1, 0, &mem), ZUNTA_SUCCESS);
  zunta_mem_list_s mems{1, &mem};
  ASSERT_EQ(zunta_configure_schedule_list(ctx_, "fwd", &user, instructions, &mems, -1, nullptr, false, 0, nullptr),
            ZUNTA_SUCCESS);

  // A second configuration changes one user argin and one instruction argin.
  values[0] = 41;
  // The lists are edited in place. The instruction list still refers to updates1, so shrinking
  // that to the single entry 2 = 201 changes what the next configuration sends without filling it
  // again.
  user.count = 1;
  updates1->ids[0] = 2;
  updates1->values[0] = 201;
  updates1->count = 1;
  Event ev;
  event_handle_t h = ev.handle();
  // Passing null for the memory list leaves the memory of the first configuration attached, which
  // is why num_mems is still 1 at the end.
  ASSERT_EQ(zunta_configure_schedule_list(ctx_, "fwd", &user, instructions, nullptr, -1, nullptr, true, 2, &h),
            ZUNTA_SUCCESS);
  // The lists are read at the call: releasing them now changes nothing.
  ASSERT_EQ(zunta_argument_destroy_list(&updates1), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_instruction_argument_destroy_list(&instructions), ZUNTA_SUCCESS);
  // The configuration was queued on queue 2, so its result may be read only after this wait.
  ASSERT_EQ(zunta_event_wait(ctx_, h), ZUNTA_SUCCESS);

  uint32_t v = 0;
  ASSERT_EQ(zunta_sim_schedule_user_argin(ctx_, "fwd", 4, &v), ZUNTA_SUCCESS);
  EXPECT_EQ(v, 41u);
  ASSERT_EQ(zunta_sim_schedule_user_argin(ctx_, "fwd", 5, &v), ZUNTA_SUCCESS);
  EXPECT_EQ(v, 50u);
  ASSERT_EQ(zunta_sim_schedule_instruction_argin(ctx_, "fwd", 1, 1, &v), ZUNTA_SUCCESS);
  EXPECT_EQ(v, 100u);
  ASSERT_EQ(zunta_sim_schedule_instruction_argin(ctx_, "fwd", 1, 2, &v), ZUNTA_SUCCESS);
  EXPECT_EQ(v, 201u);
  // Argins given to instruction 1 must not show up under instruction 0, which was never given any.
  EXPECT_EQ(zunta_sim_schedule_instruction_argin(ctx_, "fwd", 0, 1, &v), ZUNTA_ERROR_NOT_FOUND);
  EXPECT_EQ(info("fwd").configure_count, 2u);
  EXPECT_EQ(info("fwd").num_mems, 1u);
  EXPECT_TRUE(zunta_sim_schedule_has_mem(ctx_, "fwd", mem));
  zunta_mem_free(mem);
}

// "fwd" has one section, so instruction 0 is its only one. Filling an entry for instruction 1
// succeeds because the list knows nothing of a schedule; the mismatch is found when the schedule
// is configured, and the configure count stays 0.
TEST_F(Schedules, ConfigurationRefusesInstructionsTheScheduleLacks) {
  define("fwd", {10});
  zunta_argument_list_t a = args({{1, 1}});
  zunta_instruction_argument_list_t instructions = nullptr;
  ASSERT_EQ(zunta_instruction_argument_create_list(1, &instructions), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_instruction_argument_fill_list(instructions, 0, 1, a), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_configure_schedule_list(ctx_, "fwd", nullptr, instructions, nullptr, -1, nullptr, false, 0, nullptr),
            ZUNTA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(info("fwd").configure_count, 0u);
  zunta_argument_destroy_list(&a);
  zunta_instruction_argument_destroy_list(&instructions);
}

// The fill call checks its index, but a caller can also write through the list's pointers. Such an
// overrun goes unnoticed when the list is put into an instruction list, and is reported by the
// configuration and again when the list is destroyed.
TEST_F(Schedules, ListsWrittenPastTheirRoomAreCaught) {
  zunta_argument_list_t list = args({{1, 1}, {2, 2}});
  EXPECT_EQ(zunta_argument_fill_list(list, 2, 3, 3), ZUNTA_ERROR_INVALID_ARGUMENT);
  // A caller writing the entries directly, one past the room.
  list->ids[2] = 3;
  list->values[2] = 3;
  list->count = 3;
  zunta_instruction_argument_list_t instructions = nullptr;
  ASSERT_EQ(zunta_instruction_argument_create_list(1, &instructions), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_instruction_argument_fill_list(instructions, 0, 0, list), ZUNTA_SUCCESS);
  // "implicit" is never defined here. Undefined names are accepted for configuration, so the
  // refusal can be put down to the overrun list.
  EXPECT_EQ(zunta_configure_schedule_list(ctx_, "implicit", nullptr, instructions, nullptr, -1, nullptr, false, 0,
                                          nullptr),
            ZUNTA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zunta_argument_destroy_list(&list), ZUNTA_ERROR_INVALID_ARGUMENT);
  zunta_instruction_argument_destroy_list(&instructions);
}

// A configuration checks the instruction list, then each argument list in
// turn (a handle, then its guard), and refuses at the first that fails; the
// schedule is left unconfigured. Filling refuses a non-list on either side.
TEST_F(Schedules, ConfigurationRefusesTheFirstBadListInOrder) {
  define("fwd", {10, 11});
  zunta_argument_list_s not_a_list{};
  zunta_instruction_argument_list_s not_an_instruction_list{};
  // Makes a list that came from the library but has one entry too many: room for one, two written,
  // count 2. It must fail with INVALID_ARGUMENT, whereas a struct the library did not make must
  // fail with INVALID_HANDLE; the two codes tell which check fired.
  auto broken = [this] {
    zunta_argument_list_t list = args({{1, 1}});
    list->ids[1] = 2;  // one past the room
    list->count = 2;
    return list;
  };
  struct Case {
    const char* what;
    bool first_broken, second_broken;  // a list written past its room, or a well-formed one
    bool first_bogus, second_bogus;    // in place of a list: no list at all
    zunta_errno_t expected;
  };
  // The two rows with both entries bad settle the order. A broken first entry wins over a bogus
  // second one and gives INVALID_ARGUMENT; a bogus first entry wins over a broken second one and
  // gives INVALID_HANDLE.
  const Case cases[] = {
      {"both lists sound", false, false, false, false, ZUNTA_SUCCESS},
      {"second not a list", false, false, false, true, ZUNTA_ERROR_INVALID_HANDLE},
      {"first broken, second not a list", true, false, false, true, ZUNTA_ERROR_INVALID_ARGUMENT},
      {"first not a list, second broken", false, true, true, false, ZUNTA_ERROR_INVALID_HANDLE},
      {"second broken", false, true, false, false, ZUNTA_ERROR_INVALID_ARGUMENT},
  };
  // Counts the configurations that should have taken effect. Only the first row succeeds, so it
  // stays at 1 and any refused row that still changed the schedule would show.
  uint64_t configured = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zunta_argument_list_t first = c.first_broken ? broken() : args({{1, 1}});
    zunta_argument_list_t second = c.second_broken ? broken() : args({{2, 2}});
    zunta_instruction_argument_list_t instructions = nullptr;
    ASSERT_EQ(zunta_instruction_argument_create_list(2, &instructions), ZUNTA_SUCCESS);
    ASSERT_EQ(zunta_instruction_argument_fill_list(instructions, 0, 0, first), ZUNTA_SUCCESS);
    ASSERT_EQ(zunta_instruction_argument_fill_list(instructions, 1, 1, second), ZUNTA_SUCCESS);
    // Written straight into the list because the fill call would refuse it. The real lists stay in
    // first and second, so they can still be released below.
    if (c.first_bogus) instructions->lists[0] = &not_a_list;
    if (c.second_bogus) instructions->lists[1] = &not_a_list;
    EXPECT_EQ(
        zunta_configure_schedule_list(ctx_, "fwd", nullptr, instructions, nullptr, -1, nullptr, false, 0, nullptr),
        c.expected);
    if (c.expected == ZUNTA_SUCCESS) ++configured;
    EXPECT_EQ(info("fwd").configure_count, configured);
    zunta_argument_destroy_list(&first);
    zunta_argument_destroy_list(&second);
    zunta_instruction_argument_destroy_list(&instructions);
  }
  // Here the outer instruction list itself is the non-list, which is refused before any entry
  // matters.
  EXPECT_EQ(zunta_configure_schedule_list(ctx_, "fwd", nullptr, &not_an_instruction_list, nullptr, -1, nullptr, false,
                                          0, nullptr),
            ZUNTA_ERROR_INVALID_HANDLE);

  zunta_argument_list_t a = args({{1, 1}});
  zunta_instruction_argument_list_t instructions = nullptr;
  ASSERT_EQ(zunta_instruction_argument_create_list(1, &instructions), ZUNTA_SUCCESS);
  // The three refused fills cover a bad argument list, a bad instruction list and an index past
  // the room of one. The last fill shows that the refusals left the instruction list usable.
  EXPECT_EQ(zunta_instruction_argument_fill_list(instructions, 0, 0, &not_a_list), ZUNTA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(zunta_instruction_argument_fill_list(&not_an_instruction_list, 0, 0, a), ZUNTA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(zunta_instruction_argument_fill_list(instructions, 1, 0, a), ZUNTA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(zunta_instruction_argument_fill_list(instructions, 0, 0, a), ZUNTA_SUCCESS);
  zunta_argument_destroy_list(&a);
  zunta_instruction_argument_destroy_list(&instructions);
}

// Collects what section_hook was called with. fail_at is the 1-based number of the call that
// should fail, counted by the size of calls, so clearing calls starts the numbering again; -1
// never matches.
struct Seen {
  std::vector<std::string> calls;
  int fail_at = -1;
};

// Turns each call into one string such as "fwd:2/12 1=9 7=70": schedule, instruction, section,
// then id=value pairs in the order received. The call is stored before fail_at is compared, so the
// failing call is part of the record. A nonzero result makes the run fail.
int section_hook(zunta_context_t, const char* schedule, uint32_t instruction, uint32_t section,
                 const zunta_sim_argin_s* argins, uint64_t n, void* user) {
  auto* seen = static_cast<Seen*>(user);
  std::string call = std::string(schedule) + ":" + std::to_string(instruction) + "/" + std::to_string(section);
  for (uint64_t i = 0; i < n; ++i) call += " " + std::to_string(argins[i].id) + "=" + std::to_string(argins[i].value);
  seen->calls.push_back(call);
  return seen->fail_at == static_cast<int>(seen->calls.size()) ? 1 : 0;
}

// Configuration sets each argin next to the one it set before, which is
// quick for lists in id order; lists in any other order, with repeated ids
// (the later wins) and instructions taking turns, must land as they would one
// by one. Checked against a plain model after each of several configurations.
TEST_F(Schedules, ConfigurationsInAnyOrderLandAsIfSetOneByOne) {
  define("fwd", {10, 11, 12, 13});
  // Plain maps hold the expected state: assigning to an id keeps the later value, and ids not sent
  // in a round keep the value of earlier rounds.
  std::map<uint32_t, uint32_t> user_model;
  std::map<uint32_t, std::map<uint32_t, uint32_t>> own_model;
  uint32_t seed = 12345;
  uint32_t shape_seed = seed;
  // A fixed pseudo-random sequence, so every test run sees the same lists. The comma expression
  // first advances seed, then yields bits 8 to 13 of it, a number from 0 to 63.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 64; };
  for (int round = 0; round < 18; ++round) {
    // Rounds come in pairs of one shape (the same ids in the same order, new
    // values), as a run configures its argins each time.
    const int shape = round / 2;
    // The even round saves the seed and the odd one restores it, so next() draws the same ids
    // again while the values, built from round, differ. Eighteen rounds give shapes 0 to 8, three
    // of each ordering.
    if (round % 2 == 0) {
      shape_seed = seed;
    } else {
      seed = shape_seed;
    }
    std::vector<int64_t> ids;
    std::vector<uint32_t> values;
    // Ordered shapes give ids 0 to 39, backward ones 39 down to 0. Shuffled ones draw 40 ids out
    // of 64, so an id can come up twice and the model keeps the later value.
    for (int i = 0; i < 40; ++i) {
      // Shapes in id order, backwards, and shuffled.
      const uint32_t id = shape % 3 == 0 ? static_cast<uint32_t>(i) : shape % 3 == 1 ? 39u - i : next();
      ids.push_back(id);
      // With i below 40 the values never collide between rounds: 3007 can only be entry 7 of round
      // 3. A stale or misplaced value therefore shows its origin.
      values.push_back(static_cast<uint32_t>(round * 1000 + i));
      user_model[id] = values.back();
    }
    zunta_argument_list_s user{ids.size(), ids.data(), values.data()};
    zunta_instruction_argument_list_t instructions = nullptr;
    ASSERT_EQ(zunta_instruction_argument_create_list(6, &instructions), ZUNTA_SUCCESS);
    std::vector<zunta_argument_list_t> lists;
    for (uint32_t k = 0; k < 6; ++k) {
      // Six lists share four instructions, so two instructions come up twice in one configuration.
      // For shape 0 the order is 0, 3, 2, 1, 0, 3: instructions 0 and 3 return after others had
      // their turn, and their later list must win on shared ids.
      const uint32_t instruction = (k * 3 + static_cast<uint32_t>(shape)) % 4;
      std::vector<std::pair<uint32_t, uint32_t>> entries;
      for (int i = 0; i < 12; ++i) {
        // In id order with gaps that later shapes fill, backwards, and shuffled.
        const uint32_t ordered = static_cast<uint32_t>(i * 5 + shape % 5);
        // The ordered ids are at most 11 * 5 + 4 = 59, so 63 - ordered cannot go below 4 and all
        // ids stay within 0 to 63. Shape 1 gives 62, 57 and so on down to 7.
        const uint32_t id = shape % 3 == 0 ? ordered : shape % 3 == 1 ? 63u - ordered : next();
        // Encodes round, list and entry: 200304 is round 2, list 3, entry 4.
        entries.emplace_back(id, static_cast<uint32_t>(round * 100000 + k * 100 + i));
        own_model[instruction][entries.back().first] = entries.back().second;
      }
      lists.push_back(args(entries));
      ASSERT_EQ(zunta_instruction_argument_fill_list(instructions, k, instruction, lists.back()), ZUNTA_SUCCESS);
    }
    ASSERT_EQ(zunta_configure_schedule_list(ctx_, "fwd", &user, instructions, nullptr, -1, nullptr, false, 0, nullptr),
              ZUNTA_SUCCESS);
    for (zunta_argument_list_t& list : lists) zunta_argument_destroy_list(&list);
    zunta_instruction_argument_destroy_list(&instructions);

    // Covers the whole range the lists can name. Presence is compared as well as value, so an id
    // that was never set must be reported as not found.
    for (uint32_t id = 0; id < 64; ++id) {
      uint32_t v = 0;
      const zunta_errno_t found = zunta_sim_schedule_user_argin(ctx_, "fwd", id, &v);
      ASSERT_EQ(found == ZUNTA_SUCCESS, user_model.count(id) == 1) << round << " user " << id;
      if (found == ZUNTA_SUCCESS) {
        EXPECT_EQ(v, user_model[id]) << round << " user " << id;
      }
      for (uint32_t instruction = 0; instruction < 4; ++instruction) {
        const auto& own = own_model[instruction];
        const zunta_errno_t has = zunta_sim_schedule_instruction_argin(ctx_, "fwd", instruction, id, &v);
        ASSERT_EQ(has == ZUNTA_SUCCESS, own.count(id) == 1) << round << " " << instruction << " " << id;
        if (has == ZUNTA_SUCCESS) {
          EXPECT_EQ(v, own.at(id)) << round << " " << instruction << " " << id;
        }
      }
    }
  }
}

// User argins {1: 5, 7: 70} apply to all three instructions, and instruction 2 has its own 1 = 9.
// The hook must see the merged set: the instruction's own value replaces the user one with the
// same id, and 7 = 70 still comes through.
TEST_F(Schedules, RunsCallTheSectionHookPerInstruction) {
  define("fwd", {10, 11, 12});
  int64_t ids[] = {1, 7};
  uint32_t values[] = {5, 70};
  zunta_argument_list_s user{2, ids, values};
  zunta_argument_list_t own = args({{1, 9}});
  zunta_instruction_argument_list_t instructions = nullptr;
  ASSERT_EQ(zunta_instruction_argument_create_list(1, &instructions), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_instruction_argument_fill_list(instructions, 0, 2, own), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_configure_schedule_list(ctx_, "fwd", &user, instructions, nullptr, -1, nullptr, false, 0, nullptr),
            ZUNTA_SUCCESS);
  zunta_argument_destroy_list(&own);
  zunta_instruction_argument_destroy_list(&instructions);

  Seen seen;
  zunta_sim_set_section_hook(section_hook, &seen);
  // A null run list runs every instruction in order, here 0, 1, 2.
  ASSERT_EQ(zunta_run_schedule(ctx_, "fwd", nullptr, nullptr, nullptr, false, 0, nullptr), ZUNTA_SUCCESS);
  // A run list runs just the named instructions, in the order given and not sorted: 2 first, then
  // 0.
  const uint32_t order[] = {2, 0};
  zunta_run_list_s some{2, order};
  Event ev;
  event_handle_t h = ev.handle();
  ASSERT_EQ(zunta_run_schedule(ctx_, "fwd", &some, nullptr, nullptr, true, 1, &h), ZUNTA_SUCCESS);
  // The second run is queued, so its calls may be compared only once its event is done.
  ASSERT_EQ(zunta_event_wait(ctx_, h), ZUNTA_SUCCESS);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"fwd:0/10 1=5 7=70", "fwd:1/11 1=5 7=70", "fwd:2/12 1=9 7=70",
                                                  "fwd:2/12 1=9 7=70", "fwd:0/10 1=5 7=70"}));
  EXPECT_EQ(info("fwd").run_count, 2u);
  // Three instructions from the full run and two from the listed one.
  EXPECT_EQ(zunta_sim_instruction_counter(ctx_), 5u);

  const uint32_t bad[] = {3};
  zunta_run_list_s out_of_range{1, bad};
  EXPECT_EQ(zunta_run_schedule(ctx_, "fwd", &out_of_range, nullptr, nullptr, false, 0, nullptr),
            ZUNTA_ERROR_INVALID_ARGUMENT);

  // A section that reports failure fails the run.
  seen.calls.clear();
  // The second section fails, so instruction 2 is never started: two calls are recorded and
  // run_count stays at the 2 earlier successes.
  seen.fail_at = 2;
  EXPECT_EQ(zunta_run_schedule(ctx_, "fwd", nullptr, nullptr, nullptr, false, 0, nullptr), ZUNTA_ERROR_RUN_FAILED);
  EXPECT_EQ(seen.calls.size(), 2u);
  EXPECT_EQ(info("fwd").run_count, 2u);
}

TEST_F(Schedules, CopyAddSectionsMoveWordsBetweenTheAddressesTheirArginsHold) {
  // Section 5 copies 3 words from the address in argins (0, 1) to the one in
  // (2, 3), adding argin 4; section 6 is not listed and does nothing.
  const zunta_sim_copy_add_s copy{5, 1, 0, 1, 2, 3, 4, 3, ZUNTA_SIM_NO_ARGIN, ZUNTA_SIM_NO_ARGIN};
  zunta_sim_set_copy_add_sections(&copy, 1);
  // The source lies above 4 GiB so that the high argin matters: it splits into low word 0x1000 and
  // high word 1. The destination fits in the low word and has 0 as its high one.
  const uint64_t src = 0x1'0000'1000, dst = 0x2000;
  // The last word checks 32-bit wrap-around: 0xffffffff + 10 gives 9.
  const uint32_t in[3] = {1, 2, 0xffffffffu};
  ASSERT_EQ(zunta_sim_write_memory(1, src, in, sizeof(in)), ZUNTA_SUCCESS);
  define("fwd", {5, 6});
  zunta_argument_list_t user = args({{0, static_cast<uint32_t>(src)}, {1, static_cast<uint32_t>(src >> 32)},
                                     {2, static_cast<uint32_t>(dst)}, {3, 0}, {4, 10}});
  ASSERT_EQ(zunta_configure_schedule_list(ctx_, "fwd", user, nullptr, nullptr, -1, nullptr, false, 0, nullptr),
            ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_run_schedule(ctx_, "fwd", nullptr, nullptr, nullptr, false, 0, nullptr), ZUNTA_SUCCESS);
  uint32_t out[3] = {};
  ASSERT_EQ(zunta_sim_read_memory(1, dst, out, sizeof(out)), ZUNTA_SUCCESS);
  EXPECT_EQ(out[0], 11u);
  EXPECT_EQ(out[1], 12u);
  EXPECT_EQ(out[2], 9u);  // wraps around
  // The other node's memory is untouched, and an empty list removes the behaviour.
  ASSERT_EQ(zunta_sim_read_memory(0, dst, out, 4), ZUNTA_SUCCESS);
  EXPECT_EQ(out[0], 0u);
  zunta_sim_set_copy_add_sections(nullptr, 0);
  // Source and destination both get the word 1. Were the copy still active, the run would store 1
  // + 10 = 11, so reading back 1 shows that section 5 now does nothing.
  ASSERT_EQ(zunta_sim_write_memory(1, src, in, 4), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_sim_write_memory(1, dst, in, 4), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_run_schedule(ctx_, "fwd", nullptr, nullptr, nullptr, false, 0, nullptr), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_sim_read_memory(1, dst, out, 4), ZUNTA_SUCCESS);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(zunta_argument_destroy_list(&user), ZUNTA_SUCCESS);
}

// A second source adds its words element-wise (as a program adds weights to
// its input), before the argin; a second range that wraps around the address
// space fails the run and writes nothing.
TEST_F(Schedules, CopyAddSectionsAddASecondSourceElementWise) {
  // Same layout as in the test before, but on node 0 and with the second source's address in
  // argins 6 and 7 in place of ZUNTA_SIM_NO_ARGIN.
  const zunta_sim_copy_add_s copy{5, 0, 0, 1, 2, 3, 4, 3, 6, 7};
  zunta_sim_set_copy_add_sections(&copy, 1);
  const uint64_t src = 0x1000, src2 = 0x1'0000'2000, dst = 0x3000;
  const uint32_t in[3] = {1, 2, 3};
  const uint32_t weights[3] = {100, 200, 0xffffffffu};
  ASSERT_EQ(zunta_sim_write_memory(0, src, in, sizeof(in)), ZUNTA_SUCCESS);
  ASSERT_EQ(zunta_sim_write_memory(0, src2, weights, sizeof(weights)), ZUNTA_SUCCESS);
  define("fwd", {5});
  // Takes the address of the second source and splits it over argins 6 and 7. Calling it again
  // replaces the earlier values by id, so the later run differs in that address alone.
  auto configure = [&](uint64_t second) {
    zunta_argument_list_t user = args({{0, static_cast<uint32_t>(src)}, {1, 0},
                                       {2, static_cast<uint32_t>(dst)}, {3, 0}, {4, 10},
                                       {6, static_cast<uint32_t>(second)}, {7, static_cast<uint32_t>(second >> 32)}});
    EXPECT_EQ(zunta_configure_schedule_list(ctx_, "fwd", user, nullptr, nullptr, -1, nullptr, false, 0, nullptr),
              ZUNTA_SUCCESS);
    EXPECT_EQ(zunta_argument_destroy_list(&user), ZUNTA_SUCCESS);
  };
  configure(src2);
  ASSERT_EQ(zunta_run_schedule(ctx_, "fwd", nullptr, nullptr, nullptr, false, 0, nullptr), ZUNTA_SUCCESS);
  uint32_t out[3] = {};
  ASSERT_EQ(zunta_sim_read_memory(0, dst, out, sizeof(out)), ZUNTA_SUCCESS);
  // Each word is input + weight + 10: 1 + 100 + 10 = 111, 2 + 200 + 10 = 212, and 3 + 0xffffffff
  // wraps to 2, giving 12.
  EXPECT_EQ(std::vector<uint32_t>(out, out + 3), (std::vector<uint32_t>{111, 212, 12}));

  // Clearing the destination first means even a partly finished copy would leave a nonzero word
  // behind.
  const uint32_t zero[3] = {};
  ASSERT_EQ(zunta_sim_write_memory(0, dst, zero, sizeof(zero)), ZUNTA_SUCCESS);
  // The address is 4 bytes short of the end of the 64-bit space. The first of the three words
  // would fit and the second would start at 0 again, so the check must cover the whole range
  // before anything is written.
  configure(~uint64_t{0} - 3);  // the range wraps around
  EXPECT_EQ(zunta_run_schedule(ctx_, "fwd", nullptr, nullptr, nullptr, false, 0, nullptr), ZUNTA_ERROR_RUN_FAILED);
  ASSERT_EQ(zunta_sim_read_memory(0, dst, out, sizeof(out)), ZUNTA_SUCCESS);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 3), (std::vector<uint32_t>{0, 0, 0}));
  zunta_sim_set_copy_add_sections(nullptr, 0);
}

// Two failures are armed. The synchronous run takes the first and returns it; the queued run takes
// the second, so its call succeeds and its event carries the failure. The third run is normal, and
// run_count is 1 because failed runs are not counted.
TEST_F(Schedules, InjectedRunFailuresFailTheCallOrTheEvent) {
  define("fwd", {1});
  zunta_sim_fail_runs(ctx_, "fwd", 2);
  EXPECT_EQ(zunta_run_schedule(ctx_, "fwd", nullptr, nullptr, nullptr, false, 0, nullptr), ZUNTA_ERROR_RUN_FAILED);
  Event ev;
  event_handle_t h = ev.handle();
  ASSERT_EQ(zunta_run_schedule(ctx_, "fwd", nullptr, nullptr, nullptr, true, 0, &h), ZUNTA_SUCCESS);
  EXPECT_EQ(zunta_event_wait(ctx_, h), ZUNTA_ERROR_RUN_FAILED);
  EXPECT_EQ(zunta_run_schedule(ctx_, "fwd", nullptr, nullptr, nullptr, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(info("fwd").run_count, 1u);
}

TEST_F(Schedules, SchedulesOfTheDbnAreAcceptedImplicitly) {
  ASSERT_EQ(zunta_configure_schedule_list(ctx_, "only_in_dbn", nullptr, nullptr, nullptr, -1, nullptr, false, 0,
                                          nullptr),
            ZUNTA_SUCCESS);
  EXPECT_EQ(info("only_in_dbn").defined, 0u);
  // An explicit definition replaces the implicit one.
  define("only_in_dbn", {4});
  EXPECT_EQ(info("only_in_dbn").defined, 1u);
}

// The stand-in does not know the sections of a schedule that only the DBN
// defines: running one must fail and start no section, never succeed empty.
TEST_F(Schedules, RunsOfSchedulesWhoseSectionsAreUnknownFailAndRunNothing) {
  // With the hook installed, a section that did start would leave an entry in seen.calls. Both the
  // null run list and an explicit one are tried, since neither can be resolved without known
  // sections.
  Seen seen;
  zunta_sim_set_section_hook(section_hook, &seen);
  const uint32_t first[] = {0};
  const zunta_run_list_s one{1, first};
  EXPECT_EQ(zunta_run_schedule(ctx_, "only_in_dbn", nullptr, nullptr, nullptr, false, 0, nullptr),
            ZUNTA_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(zunta_run_schedule(ctx_, "only_in_dbn", &one, nullptr, nullptr, false, 0, nullptr),
            ZUNTA_ERROR_NOT_SUPPORTED);
  define("fwd", {4});
  ASSERT_EQ(zunta_destroy_schedule(ctx_, "fwd"), ZUNTA_SUCCESS);
  // Once "fwd" is destroyed its sections are unknown too, so it is refused with the same status as
  // a name that was never defined.
  EXPECT_EQ(zunta_run_schedule(ctx_, "fwd", &one, nullptr, nullptr, false, 0, nullptr), ZUNTA_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(seen.calls, std::vector<std::string>{});
  EXPECT_EQ(zunta_sim_instruction_counter(ctx_), 0u);
}

TEST_F(Schedules, ActivationBeyondCapacityIsRefusedWithUsageMinusOne) {
  // Capacity counts active schedules, so with 1 the activation of "a" leaves no room for "b".
  zunta_sim_set_activation_capacity(ctx_, 1);
  const char* a[] = {"a"};
  const char* b[] = {"b"};
  int64_t usage = 0;
  zunta_schedule_list_s activate_a{a, &usage, 1}, activate_b{b, &usage, 1}, deactivate_a{a, &usage, 1};
  ASSERT_EQ(zunta_modify_active_schedules(ctx_, nullptr, &activate_a, nullptr, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(usage, 1 << 20);
  // A refusal is also written to the usage slot, where -1 replaces the 1 << 20 reported for "a".
  EXPECT_EQ(zunta_modify_active_schedules(ctx_, nullptr, &activate_b, nullptr, false, 0, nullptr), ZUNTA_ERROR_REFUSED);
  EXPECT_EQ(usage, -1);
  EXPECT_EQ(info("b").active, 0u);
  // Activating the active one again is fine.
  EXPECT_EQ(zunta_modify_active_schedules(ctx_, nullptr, &activate_a, nullptr, false, 0, nullptr), ZUNTA_SUCCESS);
  // Deactivate a and activate b in one call.
  usage = 0;
  int64_t usage_b = 0;
  // Gives "b" a slot of its own, as all three lists shared one variable until now.
  activate_b.mem_usage = &usage_b;
  // With a capacity of 1 and "a" active, this can succeed only if the deactivation takes effect
  // before the activation is checked.
  EXPECT_EQ(zunta_modify_active_schedules(ctx_, &deactivate_a, &activate_b, nullptr, false, 0, nullptr), ZUNTA_SUCCESS);
  EXPECT_EQ(info("a").active, 0u);
  EXPECT_EQ(info("b").active, 1u);

  // Capacity is lifted first so that the next refusal can come only from the injected one. It is
  // used up by one call, and the same activation then succeeds.
  zunta_sim_set_activation_capacity(ctx_, UINT64_MAX);
  zunta_sim_refuse_activations(ctx_, "a", 1);
  EXPECT_EQ(zunta_modify_active_schedules(ctx_, nullptr, &activate_a, nullptr, false, 0, nullptr), ZUNTA_ERROR_REFUSED);
  EXPECT_EQ(zunta_modify_active_schedules(ctx_, nullptr, &activate_a, nullptr, false, 0, nullptr), ZUNTA_SUCCESS);
}

}  // namespace
}  // namespace zunta_sim_test
