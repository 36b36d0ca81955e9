// Schedules of a DBN decoded into section calls and schedule calls, with the
// checks that tie every argument to its symbol's vsnode and address.
#include <capnp/any.h>

#include <unordered_map>
#include <unordered_set>

#include "dbn_api/src/lib/KivoDbnApiImpl"

namespace kivo::dbn_api {
namespace {

using SectionCall = KivoDbnApi::SectionCall;
using SectionCallArg = KivoDbnApi::SectionCallArg;
using ScheduleCall = KivoDbnApi::ScheduleCall;

// Compared with the instruction's raw number; decode_schedule refuses kinds other than these two.
constexpr uint16_t kSectionCallKind = 0;
constexpr uint16_t kScheduleCallKind = 2;

// Decodes every schedule of one topology record. Holds the tables that live
// for the length of one decoding.
class ScheduleDecoder {
 public:
  // The members initialised here are Cap'n Proto readers, views into the message rather than
  // copies, so the message must outlive the decoder. The lookup tables are filled before any
  // schedule is decoded, because every section call consults them.
  explicit ScheduleDecoder(dbn2_0_0::DbnTopoInfo::Reader topo)
      : symbols_(topo.getSymbols()),
        argins_(topo.getArgins()),
        sections_(topo.getSections()),
        vsnode_info_(topo.getVsnodeInfo()),
        schedules_(topo.getSchedules()) {
    for (auto table : topo.getSymbolGroupingTables()) {
      // Tables that repeat a group symbol append to one list, so two tables of one sub-symbol each
      // make a group of two, which remap leaves alone.
      auto& members = groups_[table.getGroupSymbolId()];
      for (uint32_t sub : table.getSubSymbolIds()) members.push_back(sub);
    }
    // Calls of these sections are dropped in decode_schedule before their arguments are looked at,
    // so they are neither checked nor given an entry in unclaimed_.
    for (auto entry : topo.getAllReduceSectionNumOperands()) excluded_.insert(entry.getSectionIndex());
    auto fifos = topo.getHostFifos();
    // The index kept with each record is its place in the topology's whole list, not within its
    // section. With records for sections 7, 3, 7, section 7 holds indices 0 and 2.
    for (unsigned i = 0; i < fifos.size(); ++i) fifos_by_section_[fifos[i].getSectionIndex()].emplace_back(i, fifos[i]);
  }

  // The schedules must all be decoded before the closing pass: unclaimed_ shrinks with each call,
  // and a later schedule may still pass a symbol that earlier ones did not.
  KivoDbnApi::Schedules decode(dbn2_0_0::DbnSchedule::Reader main_schedule) {
    KivoDbnApi::Schedules result;
    decode_schedule("", main_schedule, result);
    for (auto schedule : schedules_) decode_schedule(reader_internal::to_string(schedule.getName()), schedule, result);

    // Symbols of a section that no call of it passes anywhere in the program.
    for (auto& [name, instructions] : result) {
      for (auto& instruction : instructions) {
        auto* call = std::get_if<SectionCall>(&instruction);
        if (call == nullptr) continue;
        // Adds the symbol with an empty argument list. If a section lists symbols 4, 5 and 6, one
        // call passes 4 and another passes 5, both calls gain 6, but the first does not gain 5.
        for (uint32_t symbol : unclaimed_[call->section_id]) call->symbol_args.try_emplace(symbol);
      }
    }
    return result;
  }

 private:
  // A group with exactly one sub-symbol stands for that sub-symbol.
  uint32_t remap(uint32_t symbol) const {
    auto it = groups_.find(symbol);
    // An empty group or one of several sub-symbols keeps its own id. The lookup is a single step:
    // a sub-symbol that is itself a group is not followed further.
    if (it == groups_.end() || it->second.size() != 1) return symbol;
    uint32_t const sub = it->second.front();
    KIVO_TRACE("Remapping grouped symbol from {} to {}", symbol, sub);
    return sub;
  }

  void decode_schedule(std::string name, dbn2_0_0::DbnSchedule::Reader schedule, KivoDbnApi::Schedules& result) {
    std::vector<KivoDbnApi::Instruction> instructions;
    auto section_calls = schedule.getSectionCalls();
    auto schedule_calls = schedule.getScheduleCalls();
    auto list = schedule.getInstructions();
    instructions.reserve(list.size());
    for (auto instruction : list) {
      uint16_t const kind = static_cast<uint16_t>(instruction.getType());
      if (kind == kScheduleCallKind) {
        // The instruction's index selects from this schedule's own call list, while the index
        // inside that call selects from the topology's schedules. The callee is recorded by name
        // and not expanded, so schedules that call each other cannot make the decoding loop.
        auto call = reader_internal::at(schedule_calls, instruction.getIndex(), "schedule call");
        auto callee = reader_internal::at(schedules_, call.getScheduleIndex(), "schedule");
        instructions.emplace_back(ScheduleCall{reader_internal::to_string(callee.getName())});
      } else if (kind == kSectionCallKind) {
        auto call = reader_internal::at(section_calls, instruction.getIndex(), "section call");
        if (!excluded_.contains(call.getSectionIndex())) {
          instructions.emplace_back(decode_section_call(call));
        }
      } else {
        KIVO_DBN_REQUIRE(false,
                         "Kivo Runtime only supports DBN schedule instructions of kind DBN_SECTION_CALL or "
                         "DBN_SCHEDULE_CALL right now");
      }
    }
    // Must come before the next statement, which moves both the name and the instructions away.
    KIVO_DEBUG("Loaded schedule: \"{}\" (contains {} instruction calls)", name, instructions.size());
    result.insert_or_assign(std::move(name), std::move(instructions));
  }

  SectionCall decode_section_call(dbn2_0_0::DbnSectionCall::Reader dbn_call) {
    uint32_t const section = dbn_call.getSectionIndex();
    // The set is filled only at the first call of a section. Filling it again would bring back
    // symbols that earlier calls have already claimed.
    auto [unclaimed, first_time] = unclaimed_.try_emplace(section);
    if (first_time) {
      for (uint32_t symbol : reader_internal::at(sections_, section, "section").getSymbolIds()) {
        // Remapped just as the arguments are below; otherwise the erase would miss a grouped
        // symbol and it would be reported as never passed.
        unclaimed->second.insert(remap(symbol));
      }
    }

    SectionCall call;
    call.section_id = section;
    // The symbols an argument names lie anywhere in a large program: start
    // all of the call's cache misses at once rather than one per argument.
    for (auto arg : dbn_call.getArgs()) prefetch_symbol(arg.getSymbolIndex());
    for (auto arg : dbn_call.getArgs()) {
      uint64_t const address = arg.getAddress();
      // The 64-bit address is split over two argins: 0x100002000 gives 0x2000 to the low one and 1
      // to the high one. When several arguments name the same argin, the last value stays.
      call.argin_values[arg.getArginIdLo()] = static_cast<uint32_t>(address);
      call.argin_values[arg.getArginIdHi()] = static_cast<uint32_t>(address >> 32);
      uint32_t const symbol = remap(arg.getSymbolIndex());
      uint16_t const kind = static_cast<uint16_t>(arg.getKind());
      call.symbol_args[symbol].push_back(SectionCallArg{
          arg.getArginIdLo(), arg.getArginIdHi(), arg.getOffset(),
          kind <= 2 ? static_cast<SectionCallArg::Kind>(kind) : SectionCallArg::UNKNOWN});
      unclaimed->second.erase(symbol);
      check_argument(arg, symbol);
    }

    auto fifos = fifos_by_section_.find(section);
    if (fifos != fifos_by_section_.end()) {
      // Every call of the section receives these records, keyed by their index in the topology's
      // list. Records of a kind above 1 are left out.
      for (auto const& [position, record] : fifos->second) {
        uint16_t const kind = static_cast<uint16_t>(record.getKind());
        if (kind > 1) continue;
        call.fifos[position] = Fifo{record.getAgcu(),
                                    record.getByte1(),
                                    record.getByte2(),
                                    record.getWord4(),
                                    record.getSectionIndex(),
                                    record.getWord12(),
                                    static_cast<uint32_t>(record.getWord16()),
                                    kind,
                                    position,
                                    reader_internal::to_string(record.getSymbol().getName())};
      }
    }
    return call;
  }

  void prefetch_symbol(uint32_t symbol_index) const {
    // An index out of range is only skipped here; check_argument looks the symbol up with a
    // checked access. The prefetch is a hint and changes no result.
    if (symbol_index < symbols_.size()) {
      __builtin_prefetch(capnp::AnyStruct::Reader(symbols_[symbol_index]).getDataSection().begin());
    }
  }

  // Where an argin's destinations lie: the vsnode of the first, and whether
  // all lie on it.
  struct ArginVsnodes {
    // Empty for an argin without destinations, in which case one_vsnode stays true.
    qv::optional<uint32_t> first;
    bool one_vsnode = true;
  };

  // Worked out once per argin: many arguments, even many calls of one section
  // call, name the same argins, and an argin may have many destinations.
  ArginVsnodes const& argin_vsnodes(uint32_t argin_index) {
    // The returned reference stays valid while later argins are added, since an unordered_map does
    // not move its elements when it grows.
    auto [it, inserted] = argin_vsnodes_.try_emplace(argin_index);
    if (!inserted) return it->second;
    ArginVsnodes& vsnodes = it->second;
    for (auto dst : reader_internal::at(argins_, argin_index, "argin").getDestinations()) {
      if (!vsnodes.first.has_value()) {
        vsnodes.first = dst.getVsnodeId();
      } else if (vsnodes.first.value() != dst.getVsnodeId()) {
        vsnodes.one_vsnode = false;
        break;
      }
    }
    return vsnodes;
  }

  // The argument's argins and symbol lie on one vsnode, and its address is
  // where the symbol sits in its segment.
  void check_argument(dbn2_0_0::DbnSectionCallArg::Reader arg, uint32_t symbol_index) {
    // The vsnode of the first destination of the low argin, else of the high
    // one; every destination of both must lie on it.
    qv::optional<uint32_t> vsnode;
    for (uint32_t argin_index : {arg.getArginIdLo(), arg.getArginIdHi()}) {
      ArginVsnodes const& dsts = argin_vsnodes(argin_index);
      // An argin without destinations sets no constraint. If neither argin has one, vsnode stays
      // empty and the symbol check below refuses the argument.
      if (!dsts.first.has_value()) continue;
      if (!vsnode.has_value()) vsnode = dsts.first;
      // The first argin's vsnode carries over to the second: with the low argin on vsnode 2 and
      // the high one on 3, the second turn fails.
      if (!dsts.one_vsnode || dsts.first.value() != vsnode.value()) [[unlikely]] {
        reader_internal::refuse_assertion(__FILE__, __LINE__, "vsnode.value() == dst.getVsnodeId()",
                                          kivo::logging::message("Hypersection argin {} has destinations on multiple vsnodes!",
                                                                 argin_index));
      }
    }
    auto symbol = reader_internal::at(symbols_, symbol_index, "symbol");
    KIVO_DBN_REQUIRE(vsnode.has_value() && vsnode.value() == symbol.getVsnodeId(),
                     "Symbol {} is on vsnode {}, but its hypersection argins are on vsnode {}", symbol_index,
                     symbol.getVsnodeId(), vsnode.value_or(4294967295u));
    // The vsnode id serves as an index into the vsnode table, and the symbol's segment id as an
    // index into that vsnode's segments.
    auto node_segments = reader_internal::at(vsnode_info_, vsnode.value(), "vsnode").getSegments();
    auto segment = reader_internal::at(node_segments, symbol.getSegmentId(), "segment");
    uint64_t const address = arg.getAddress();
    // For a segment at 0x1000, a symbol at offset 0x200 and an argument offset of 0x10, the
    // argument must carry 0x1210.
    uint64_t const computed_address = segment.getVaddr() + symbol.getSegmentOffset() + arg.getOffset();
    KIVO_DBN_REQUIRE(address == computed_address, "Symbol {} has computed address {} but argin address {}!", symbol_index,
                     computed_address, address);
  }

  capnp::List<dbn2_0_0::DbnSymbolInfo>::Reader symbols_;
  capnp::List<dbn2_0_0::DbnArginInfo>::Reader argins_;
  capnp::List<dbn2_0_0::DbnSectionInfo>::Reader sections_;
  capnp::List<dbn2_0_0::DbnVsnodeInfo>::Reader vsnode_info_;
  capnp::List<dbn2_0_0::DbnSchedule>::Reader schedules_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> groups_;
  std::unordered_set<uint32_t> excluded_;
  std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, dbn2_0_0::DbnFifoInfo::Reader>>> fifos_by_section_;
  // By section index, the remapped symbols that no decoded call has passed so far. Only sections
  // reached by a decoded call have an entry.
  std::unordered_map<uint32_t, std::unordered_set<uint32_t>> unclaimed_;
  std::unordered_map<uint32_t, ArginVsnodes> argin_vsnodes_;
};

}  // namespace

KivoDbnApi::Schedules KivoDbnApiImpl::get_dbn_schedules() const {
  dbn2_0_0::DbnTopoInfo::Reader const topo = this->topo();
  return ScheduleDecoder(topo).decode(topo.getMainSchedule());
}

KivoDbnApi::Schedules KivoDbnApi::get_dbn_schedules() const {
  return impl_->take_held_or(&KivoDbnApiImpl::HeldAnswers::schedules, [&] { return impl_->get_dbn_schedules(); });
}

// Counts what decoding keeps: calls of excluded sections are missing, and a schedule call counts
// as one whatever its callee holds. Each schedule is counted once, however often it is called. The
// count runs the full decoding with its argument checks.
uint64_t KivoDbnApi::get_total_instruction_count() const {
  return impl_->guard([&] {
    uint64_t count = 0;
    for (auto const& [name, instructions] : impl_->get_dbn_schedules()) count += instructions.size();
    return count;
  });
}

std::unordered_map<std::string, uint32_t> KivoDbnApi::get_dbn_schedule_name_to_preface_id() const {
  return impl_->guard([&] {
    std::unordered_map<std::string, uint32_t> ids;
    ids.emplace("", impl_->topo().getMainSchedule().getPrefaceFuncId());
    for (auto schedule : impl_->topo().getSchedules()) {
      // A repeated name keeps its first id, since emplace does not overwrite.
      ids.emplace(reader_internal::to_string(schedule.getName()), schedule.getPrefaceFuncId());
    }
    return ids;
  });
}

}  // namespace kivo::dbn_api
