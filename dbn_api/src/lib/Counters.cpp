// Performance counters per section, host attributes and preface functions of
// a DBN.
#include "dbn_api/src/lib/KivoDbnApiImpl"

namespace kivo::dbn_api {
namespace {

// The index counts within the list of the given type, not across all counters of the section.
// Three of the lists wrap the counter in a record of their own, which getCounter() unwraps; the
// instruction list holds counters directly.
dbn2_0_0::DbnCounter::Reader counter_entry(dbn2_0_0::DbnSectionCounters::Reader table, Counter::CounterType type,
                                           uint32_t index) {
  switch (type) {
    case Counter::CounterType::STARTDONE:
      return reader_internal::at(table.getStartDoneCounters(), index, "start/done counter").getCounter();
    case Counter::CounterType::METAPIPE:
      return reader_internal::at(table.getMetapipeCounters(), index, "metapipe counter").getCounter();
    case Counter::CounterType::BANDWIDTH:
      return reader_internal::at(table.getBandwidthCounters(), index, "bandwidth counter").getCounter();
    // INSTR ends here, and so would any type without a case above, such as ALL.
    default:
      return reader_internal::at(table.getInstrCounters(), index, "instruction counter");
  }
}

}  // namespace

// Follows each counter reference of a section to its entry: the code selects the list, the index
// selects the place in it. Counters keep the order of the references.
std::unordered_map<uint32_t, std::vector<Counter>> KivoDbnApi::get_runtime_counters() const {
  return impl_->guard([&] {
    std::unordered_map<uint32_t, std::vector<Counter>> counters;
    for (auto table : impl_->topo().getPerSectionCounters()) {
      uint32_t const section = table.getSectionId();
      // The list is created before the references are read, so a section without any still
      // appears, with an empty list. Tables that share a section ID append to the same list.
      auto& list = counters[section];
      for (auto ref : table.getCounterRefs()) {
        Counter::CounterType const type = reader_internal::counter_type_of(ref.getCode());
        auto entry = counter_entry(table, type, ref.getIndex());
        uint16_t const unit = entry.getUnitType();
        // Checked on the raw number, before the cast to the enum below: 3 passes and 4 is refused.
        if (unit > 3) KIVO_DBN_REFUSE("invalid unit type");
        Counter& counter = list.emplace_back();
        counter.section_id = section;
        counter.id = entry.getId();
        counter.vsnode_id = entry.getVsnode();
        counter.vstile_id = entry.getVstile();
        counter.row = entry.getRow();
        counter.col = entry.getCol();
        counter.unit_type = static_cast<Counter::UnitType>(unit);
        counter.counter_type = type;
        counter.name = reader_internal::to_string(entry.getName());
        counter.extra_text = reader_internal::to_string(entry.getExtraText());
      }
    }
    return counters;
  });
}

// Host attributes are gathered before the preface functions, because function inputs refer to them
// by their position in that list.
DynamicDimMetadata KivoDbnApi::get_preface_metadatas() const {
  return impl_->guard([&] {
    using HostAttributeInfo = DynamicDimMetadata::HostAttributeInfo;
    using PrefaceOutput = DynamicDimMetadata::PrefaceOutput;
    DynamicDimMetadata metadata;
    for (auto attr : impl_->topo().getHostAttrs()) {
      uint16_t const dtype = static_cast<uint16_t>(attr.getDataType());
      // Values 0 to 4 pass, and 5 is refused before it can be cast to the enum.
      if (dtype > 4) KIVO_DBN_REFUSE("Unrecognized dtype");
      metadata.host_attributes.push_back(HostAttributeInfo{static_cast<HostAttributeInfo::InputDtype>(dtype),
                                                           attr.getDefault(), reader_internal::to_string(attr.getName())});
    }
    for (auto function : impl_->topo().getPrefaceFuncParamInfo()) {
      DynamicDimMetadata::PrefaceFunctionMetadata& entry = metadata.preface_functions.emplace_back();
      for (auto input : function.getInputs()) {
        uint32_t const attr = input.getHostAttrIndex();
        // With no host attributes at all, even index 0 is refused here.
        if (attr >= metadata.host_attributes.size()) [[unlikely]] {
          reader_internal::index_out_of_range("host attribute of a preface function input", attr,
                                     metadata.host_attributes.size());
        }
        // The input receives the attribute entry rather than its index, so a reader of the
        // function's inputs needs no second lookup.
        entry.inputs.push_back(metadata.host_attributes[attr]);
      }
      for (auto output : function.getOutputs()) {
        uint16_t const type = static_cast<uint16_t>(output.getType());
        // Only 0 and 1 can reach the cast below.
        if (type > 1) KIVO_DBN_REFUSE("Unrecognized output type");
        entry.outputs.push_back(PrefaceOutput{static_cast<PrefaceOutput::OutputType>(type), output.getIndex()});
      }
    }
    return metadata;
  });
}

}  // namespace kivo::dbn_api
