#include "dbn_api/src/lib/AnswerBytes"

#include <kj/exception.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dbn_api/src/lib/KivoDbnApiImpl"
#include "qvbase/strings/FormatAdapters"

namespace kivo::dbn_api::reader_internal {
namespace {

using SectionCall = KivoDbnApi::SectionCall;
using SectionCallArg = KivoDbnApi::SectionCallArg;

// What the allocator adds to each block it hands out.
constexpr uint64_t kBlock = 16;

// A string's own heap block: none for the short ones kept inside it.
constexpr uint64_t text_bytes(uint64_t length) { return length < 16 ? 0 : length + 1 + kBlock; }

// One entry of a hash table: its node (value, next pointer, cached hash) and
// its share of the buckets.
template <typename Value>
constexpr uint64_t hash_entry() {
  return sizeof(Value) + 16 + kBlock + 8;
}

// One entry of an ordered map: its node (value, three links and a colour).
template <typename Value>
constexpr uint64_t tree_entry() {
  return sizeof(Value) + 32 + kBlock;
}

// A vector of `count` elements grown one by one: up to twice its size.
template <typename T>
constexpr uint64_t grown_vector(uint64_t count) {
  return count == 0 ? 0 : 2 * count * sizeof(T) + kBlock;
}

// A vector of `count` elements sized once.
template <typename T>
constexpr uint64_t sized_vector(uint64_t count) {
  return count == 0 ? 0 : count * sizeof(T) + kBlock;
}

// The running count. A query's count stops where the query would refuse the
// file; `stop()` says so and its caller returns.
class Tally {
 public:
  explicit Tally(uint64_t limit) : limit_(limit) {}

  void add(uint64_t bytes) { bytes_ = bytes > ~uint64_t{0} - bytes_ ? ~uint64_t{0} : bytes_ + bytes; }
  bool over() const { return bytes_ > limit_; }
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t const limit_;
  uint64_t bytes_ = 0;
};

template <typename List>
bool in_range(List const& list, uint64_t index) {
  return index < list.size();
}

// --- Schedules ---------------------------------------------------------------

// The decoding of Schedules.cpp, each instruction charged what it copies: a
// called schedule's name; a section call's arguments, an entry for every
// symbol of its section (those no call passes end up in every call) and its
// section's FIFOs with their names.
class ScheduleCount {
  using FifoRecord = std::pair<uint32_t, dbn2_0_0::DbnFifoInfo::Reader>;

 public:
  ScheduleCount(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo)
      : tally_(tally), sections_(topo.getSections()), schedules_(topo.getSchedules()) {
    for (auto table : topo.getSymbolGroupingTables()) {
      tally_.add(hash_entry<std::pair<uint32_t const, std::vector<uint32_t>>>() +
                 grown_vector<uint32_t>(table.getSubSymbolIds().size()));
    }
    for (auto entry : topo.getAllReduceSectionNumOperands()) {
      excluded_.insert(entry.getSectionIndex());
      tally_.add(hash_entry<uint32_t>());
    }
    auto fifos = topo.getHostFifos();
    for (unsigned i = 0; i < fifos.size(); ++i) {
      fifos_by_section_[fifos[i].getSectionIndex()].push_back(i);
      tally_.add(hash_entry<std::pair<uint32_t const, std::vector<FifoRecord>>>() + 2 * sizeof(FifoRecord));
    }
    fifos_ = fifos;
  }

  // The main schedule's name is not read: it is decoded under the empty one.
  void count(dbn2_0_0::DbnSchedule::Reader main_schedule) {
    if (!count_schedule(main_schedule, 0)) return;
    for (auto schedule : schedules_) {
      if (tally_.over() || !count_schedule(schedule, text_bytes(schedule.getName().size()))) return;
    }
  }

 private:
  // False where the decoding would refuse the file.
  bool count_schedule(dbn2_0_0::DbnSchedule::Reader schedule, uint64_t name_bytes) {
    auto instructions = schedule.getInstructions();
    auto section_calls = schedule.getSectionCalls();
    auto schedule_calls = schedule.getScheduleCalls();
    tally_.add(hash_entry<std::pair<std::string const, std::vector<KivoDbnApi::Instruction>>>() + name_bytes +
               sized_vector<KivoDbnApi::Instruction>(instructions.size()));
    for (auto instruction : instructions) {
      if (tally_.over()) return true;
      uint16_t const kind = static_cast<uint16_t>(instruction.getType());
      if (kind == 2) {
        if (!in_range(schedule_calls, instruction.getIndex())) return false;
        uint32_t const callee = schedule_calls[instruction.getIndex()].getScheduleIndex();
        if (!in_range(schedules_, callee)) return false;
        tally_.add(text_bytes(schedules_[callee].getName().size()));
      } else if (kind == 0) {
        if (!in_range(section_calls, instruction.getIndex())) return false;
        if (!count_section_call(section_calls[instruction.getIndex()])) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  bool count_section_call(dbn2_0_0::DbnSectionCall::Reader call) {
    uint32_t const section = call.getSectionIndex();
    if (excluded_.contains(section)) return true;
    if (!in_range(sections_, section)) return false;
    uint64_t const symbols = sections_[section].getSymbolIds().size();
    if (met_.insert(section).second) {
      tally_.add(hash_entry<std::pair<uint32_t const, std::unordered_set<uint32_t>>>() +
                 symbols * hash_entry<uint32_t>());
    }
    uint64_t const args = call.getArgs().size();
    tally_.add(args * (2 * hash_entry<std::pair<uint32_t const, uint32_t>>() +
                       tree_entry<std::pair<uint32_t const, std::vector<SectionCallArg>>>() +
                       2 * sizeof(SectionCallArg) + kBlock));
    tally_.add(symbols * tree_entry<std::pair<uint32_t const, std::vector<SectionCallArg>>>());
    if (auto fifos = fifos_by_section_.find(section); fifos != fifos_by_section_.end()) {
      tally_.add(fifo_bytes(section, fifos->second));
    }
    return true;
  }

  // What a call of the section copies of its FIFOs, read when the section is
  // first called (the decoding reads their names at each call).
  uint64_t fifo_bytes(uint32_t section, std::vector<unsigned> const& positions) {
    auto [bytes, first_time] = fifo_bytes_.try_emplace(section, 0);
    if (first_time) {
      for (unsigned position : positions) {
        auto fifo = fifos_[position];
        if (static_cast<uint16_t>(fifo.getKind()) > 1) continue;
        bytes->second += hash_entry<std::pair<uint32_t const, Fifo>>() + text_bytes(fifo.getSymbol().getName().size());
      }
    }
    return bytes->second;
  }

  Tally& tally_;
  capnp::List<dbn2_0_0::DbnSectionInfo>::Reader sections_;
  capnp::List<dbn2_0_0::DbnSchedule>::Reader schedules_;
  std::unordered_set<uint32_t> excluded_;
  std::unordered_set<uint32_t> met_;
  capnp::List<dbn2_0_0::DbnFifoInfo>::Reader fifos_;
  std::unordered_map<uint32_t, std::vector<unsigned>> fifos_by_section_;
  std::unordered_map<uint32_t, uint64_t> fifo_bytes_;
};

// --- Symbols -----------------------------------------------------------------

uint64_t list_bytes(uint64_t count) { return sized_vector<uint64_t>(count); }

// A host symbol as the query first reads it, before its table entry.
constexpr uint64_t kHostEntry = 64;

void count_host_symbols(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  for (auto symbol : topo.getSymbols()) {
    if (tally.over()) return;
    if (symbol.getInitFuncId() != 0) continue;
    // The entry read in file order, then the table's.
    uint64_t const name = text_bytes(symbol.getName().size());
    uint64_t const rank = symbol.getHostFormat().getDims().size();
    tally.add(kHostEntry + 2 * sizeof(uint64_t) * rank + 2 * name +
              hash_entry<std::pair<std::string const, TensorProperty>>() + list_bytes(rank));
  }
}

// Each with its shard information when it is a shard.
void count_device_symbols(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  for (auto symbol : topo.getSymbols()) {
    if (tally.over()) return;
    auto device = symbol.getDeviceFormat();
    auto device_dims = device.getDims();
    tally.add(sizeof(std::pair<std::string, SymbolProperty>) + text_bytes(symbol.getName().size()) +
              list_bytes(device_dims.size()));
    auto host_dims = symbol.getHostFormat().getDims();
    auto host_offset = symbol.getHostOffset();
    bool shard = host_dims.size() != device_dims.size();
    for (unsigned i = 0; !shard && i < host_dims.size(); ++i) shard = host_dims[i] != device_dims[i];
    for (unsigned i = 0; !shard && i < host_offset.size(); ++i) shard = host_offset[i] != 0;
    if (shard) {
      tally.add(list_bytes(host_dims.size()) + list_bytes(host_offset.size()) +
                list_bytes(symbol.getHostFormat().getDynamicDims().size()) +
                list_bytes(symbol.getDynamicHostOffset().size()));
    }
    tally.add(list_bytes(device.getDynamicDims().size()));
  }
}

// User symbols, sharded symbols and FIFO base pointers.
void count_symbol_lists(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  auto symbols = topo.getSymbols();
  tally.add(grown_vector<uint32_t>(symbols.size()));
  for (auto symbol : symbols) {
    if (tally.over()) return;
    if (static_cast<uint16_t>(symbol.getSymbolType()) != 0) {
      tally.add(hash_entry<std::string>() + text_bytes(symbol.getName().size()));
    }
  }
  for (auto symbol : symbols) {
    if (tally.over()) return;
    if (symbol.getAnnotation() == 4) {
      tally.add(hash_entry<std::pair<uint32_t const, std::pair<uint32_t, std::string>>>() +
                text_bytes(symbol.getName().size()));
    }
  }
}

// Each sub-symbol copies the shape of the symbol its index names.
void count_groups(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  auto symbols = topo.getSymbols();
  for (auto table : topo.getSymbolGroupingTables()) {
    tally.add(2 * sizeof(GroupProperty));
    if (!in_range(symbols, table.getGroupSymbolId())) return;
    for (uint32_t sub : table.getSubSymbolIds()) {
      if (tally.over()) return;
      if (!in_range(symbols, sub)) return;
      tally.add(2 * sizeof(GroupProperty::SubSymbol) + list_bytes(symbols[sub].getDeviceFormat().getDims().size()));
    }
  }
}

// --- Argins, counters, preface functions and the rest ------------------------

void count_argin_names(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  for (auto argin : topo.getArgins()) {
    if (tally.over()) return;
    tally.add(sizeof(std::string) + text_bytes(argin.getName().size()));
  }
}

// The random-number argins: annotations 9, 10 and 12.
void count_rng_argins(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  tally.add(topo.getSections().size() * sizeof(std::unordered_map<uint32_t, bool>));
  for (auto argin : topo.getArgins()) {
    if (tally.over()) return;
    uint16_t const annotation = static_cast<uint16_t>(argin.getAnnotation());
    if (annotation != 9 && annotation != 10 && annotation != 12) continue;
    tally.add(argin.getDestinations().size() * hash_entry<std::pair<uint32_t const, bool>>());
  }
}

// Each reference copies the names of the counter its index names.
void count_counters(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  for (auto table : topo.getPerSectionCounters()) {
    tally.add(hash_entry<std::pair<uint32_t const, std::vector<Counter>>>());
    for (auto ref : table.getCounterRefs()) {
      if (tally.over()) return;
      uint32_t const index = ref.getIndex();
      dbn2_0_0::DbnCounter::Reader entry;
      switch (counter_type_of(ref.getCode())) {
        case Counter::CounterType::STARTDONE:
          if (!in_range(table.getStartDoneCounters(), index)) return;
          entry = table.getStartDoneCounters()[index].getCounter();
          break;
        case Counter::CounterType::METAPIPE:
          if (!in_range(table.getMetapipeCounters(), index)) return;
          entry = table.getMetapipeCounters()[index].getCounter();
          break;
        case Counter::CounterType::BANDWIDTH:
          if (!in_range(table.getBandwidthCounters(), index)) return;
          entry = table.getBandwidthCounters()[index].getCounter();
          break;
        default:
          if (!in_range(table.getInstrCounters(), index)) return;
          entry = table.getInstrCounters()[index];
          break;
      }
      tally.add(2 * sizeof(Counter) + text_bytes(entry.getName().size()) + text_bytes(entry.getExtraText().size()));
    }
  }
}

// Each input copies the host attribute its index names.
void count_prefaces(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  using Metadata = DynamicDimMetadata;
  auto attributes = topo.getHostAttrs();
  for (auto attribute : attributes) {
    tally.add(2 * sizeof(Metadata::HostAttributeInfo) + text_bytes(attribute.getName().size()));
  }
  for (auto function : topo.getPrefaceFuncParamInfo()) {
    tally.add(2 * sizeof(Metadata::PrefaceFunctionMetadata) +
              2 * function.getOutputs().size() * sizeof(Metadata::PrefaceOutput));
    for (auto input : function.getInputs()) {
      if (tally.over()) return;
      if (!in_range(attributes, input.getHostAttrIndex())) return;
      tally.add(2 * sizeof(Metadata::HostAttributeInfo) +
                text_bytes(attributes[input.getHostAttrIndex()].getName().size()));
    }
  }
}

void count_metadata(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  for (auto entry : topo.getMetadata()) {
    uint64_t const key = entry.getKeyLength();
    uint64_t const value = entry.getValueLength();
    if (key + value > entry.getBytes().size()) return;
    tally.add(hash_entry<std::pair<std::string const, std::string>>() + text_bytes(key) + text_bytes(value));
  }
}

void count_dimension_names(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  for (auto name : topo.getSymbolDimensionNames()) tally.add(sizeof(std::string) + text_bytes(name.size()));
}

void count_replica_tables(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  for (auto table : topo.getReplicaTables()) {
    tally.add(table.getSecondarySymbolIds().size() * hash_entry<std::pair<uint32_t const, uint32_t>>());
  }
}

// With the extents of the symbols that have initial data.
void count_segments(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  tally.add(topo.getSymbols().size() * hash_entry<std::pair<uint64_t const, uint64_t>>());
  for (auto vsnode : topo.getVsnodeInfo()) tally.add(2 * vsnode.getSegments().size() * sizeof(Segment));
}

void count_preface_ids(Tally& tally, dbn2_0_0::DbnTopoInfo::Reader topo) {
  for (auto schedule : topo.getSchedules()) {
    tally.add(hash_entry<std::pair<std::string const, uint32_t>>() + text_bytes(schedule.getName().size()));
  }
}

// Runs one query's count. A damaged part ends it as it ends the query; what
// was counted before stays.
template <typename Fn>
void count_query(Tally& tally, Fn&& count) {
  if (tally.over()) return;
  try {
    count();
  } catch (kj::Exception const&) {
  }
}

}  // namespace

uint64_t answer_bytes(dbn2_0_0::DbnTopoInfo::Reader topo, uint64_t limit) {
  Tally tally(limit);
  count_query(tally, [&] { ScheduleCount(tally, topo).count(topo.getMainSchedule()); });
  count_query(tally, [&] { count_host_symbols(tally, topo); });
  count_query(tally, [&] { count_device_symbols(tally, topo); });
  count_query(tally, [&] { count_symbol_lists(tally, topo); });
  count_query(tally, [&] { count_groups(tally, topo); });
  count_query(tally, [&] { count_argin_names(tally, topo); });
  count_query(tally, [&] { count_rng_argins(tally, topo); });
  count_query(tally, [&] { count_counters(tally, topo); });
  count_query(tally, [&] { count_prefaces(tally, topo); });
  count_query(tally, [&] { count_metadata(tally, topo); });
  count_query(tally, [&] { count_dimension_names(tally, topo); });
  count_query(tally, [&] { count_replica_tables(tally, topo); });
  count_query(tally, [&] { count_segments(tally, topo); });
  count_query(tally, [&] { count_preface_ids(tally, topo); });
  return tally.bytes();
}

std::optional<std::string> answers_problem(dbn2_0_0::DbnTopoInfo::Reader topo, uint64_t message_bytes) {
  uint64_t const limit = std::max(kMinAnswerBytes, message_bytes * kAnswerBytesPerMessageByte);
  if (answer_bytes(topo, limit) <= limit) return std::nullopt;
  // A small message is held to the floor, which its own multiple is below.
  if (limit == kMinAnswerBytes) {
    return qv::format(
        "answering its queries takes more than {} bytes, the floor of its bound ({} times the {} bytes it holds is "
        "{})",
        limit, kAnswerBytesPerMessageByte, message_bytes, message_bytes * kAnswerBytesPerMessageByte);
  }
  return qv::format("answering its queries takes more than {} bytes, {} times the {} bytes it holds", limit,
                    kAnswerBytesPerMessageByte, message_bytes);
}

}  // namespace kivo::dbn_api::reader_internal
