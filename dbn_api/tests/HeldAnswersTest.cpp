// validate() keeps the answers it built of the costliest queries for their
// next callers: what those callers get must be what a reader that never
// validated answers, on the first call, on later ones, and on several threads.
#include <thread>
#include <tuple>
#include <vector>

#include "dbn_api/tests/TestSupport.h"

namespace kivo::dbn_api {

// Field-by-field equality of the answers' records, for the comparisons below
// (the library's records compare only what their own users need).
static bool operator==(KivoDbnApi::SectionCallArg const& a, KivoDbnApi::SectionCallArg const& b) {
  return std::tie(a.argin_id_lo, a.argin_id_hi, a.offset, a.kind) ==
         std::tie(b.argin_id_lo, b.argin_id_hi, b.offset, b.kind);
}

static bool operator==(Fifo const& a, Fifo const& b) {
  return std::tie(a.agcu, a.byte1, a.byte2, a.word4, a.section_id, a.word12, a.word16, a.kind, a.index, a.name) ==
         std::tie(b.agcu, b.byte1, b.byte2, b.word4, b.section_id, b.word12, b.word16, b.kind, b.index, b.name);
}

static bool operator==(KivoDbnApi::SectionCall const& a, KivoDbnApi::SectionCall const& b) {
  return std::tie(a.section_id, a.argin_values, a.symbol_args, a.fifos) ==
         std::tie(b.section_id, b.argin_values, b.symbol_args, b.fifos);
}

static bool operator==(KivoDbnApi::ScheduleCall const& a, KivoDbnApi::ScheduleCall const& b) {
  return a.schedule_name == b.schedule_name;
}

static bool same_shard(qv::optional<ShardInfo> const& a, qv::optional<ShardInfo> const& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return std::tie(a->host_shape, a->host_offset, a->host_dynamic_dims, a->dynamic_host_offset) ==
         std::tie(b->host_shape, b->host_offset, b->host_dynamic_dims, b->dynamic_host_offset);
}

static bool operator==(SymbolProperty const& a, SymbolProperty const& b) {
  auto fields = [](SymbolProperty const& p) {
    return std::tie(p.tensor_property, p.tensor_property.layout, p.memory_pool, p.size, p.has_init_func,
                    p.user_facing, p.dynamic_dims, p.address);
  };
  return fields(a) == fields(b) && same_shard(a.shard_info, b.shard_info);
}

namespace test {
namespace {

class HeldAnswersTest : public DbnTest {
 protected:
  void SetUp() override {
    path_ = Write(fx::MakeSyntheticProgram({.symbols = 400, .section_calls = 60, .vsnodes = 3,
                                            .segments_per_vsnode = 2, .sections = 12, .args_per_call = 3,
                                            .schedules = 4}));
    KivoDbnApi const plain(path_);
    schedules_ = plain.get_dbn_schedules();
    device_ = plain.get_device_symbol_properties();
    host_ = plain.get_host_symbol_properties();
    ASSERT_GT(schedules_.size(), 1u);
    ASSERT_EQ(device_.size(), 400u);
    ASSERT_FALSE(host_.empty());
  }

  // The three answers of `dbn`, each asked once, against those of a reader
  // that never validated.
  void ExpectTheAnswersOfAPlainReader(KivoDbnApi const& dbn) {
    EXPECT_TRUE(dbn.get_dbn_schedules() == schedules_);
    EXPECT_TRUE(dbn.get_device_symbol_properties() == device_);
    EXPECT_TRUE(dbn.get_host_symbol_properties() == host_);
  }

  std::string path_;
  KivoDbnApi::Schedules schedules_;
  std::vector<std::pair<std::string, SymbolProperty>> device_;
  std::unordered_map<std::string, TensorProperty> host_;
};

TEST_F(HeldAnswersTest, EveryCallAfterValidateAnswersAsWithoutIt) {
  auto checked = KivoDbnApi::open_checked(path_);
  ASSERT_TRUE(checked.is_ok());
  // The held answers, then answers built again.
  ExpectTheAnswersOfAPlainReader(**checked);
  ExpectTheAnswersOfAPlainReader(**checked);
  // Validating again holds a fresh set, and twice in a row no more than one.
  ASSERT_TRUE((*checked)->validate().is_ok());
  ASSERT_TRUE((*checked)->validate().is_ok());
  ExpectTheAnswersOfAPlainReader(**checked);
  ExpectTheAnswersOfAPlainReader(**checked);
}

TEST_F(HeldAnswersTest, ThreadsAskingAtOnceEachGetTheWholeAnswer) {
  auto checked = KivoDbnApi::open_checked(path_);
  ASSERT_TRUE(checked.is_ok());
  KivoDbnApi const& dbn = **checked;
  // One thread takes each held answer; the others build their own.
  constexpr int kThreads = 4;
  std::vector<int> same(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      same[t] = int{dbn.get_dbn_schedules() == schedules_} + int{dbn.get_device_symbol_properties() == device_} +
                int{dbn.get_host_symbol_properties() == host_};
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(same, std::vector<int>(kThreads, 3));
}

}  // namespace
}  // namespace test
}  // namespace kivo::dbn_api
