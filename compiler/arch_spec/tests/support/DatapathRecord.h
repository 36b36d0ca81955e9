// A configuration record written by hand in the form the generated records
// take: the 768-bit datapath of a pattern memory unit, fourteen arrays of
// 3-, 5- and 1-bit elements, two of them arrays of packed arrays.
#pragma once

#include <cstdint>
#include <string>

#include "compiler/arch_spec/Constructs"
#include "compiler/arch_spec/Logging"
#include "qvbase/strings/FormatAdapters"

namespace qv::spec::test_records {

// Models a 768-bit configuration record as fourteen packed arrays and carries out each
// whole-record operation by visiting them in one fixed order. ForEach holds that order, and
// parsing, building, printing, walking, numbering and registration all go through it, so they
// agree on which member comes next. SetUniqueId must run before SetExternalStorage, which keys the
// shared external storage by the record's id.
class pmu_datapath_struct : public BaseConstruct {
 public:
  // The largest value the 16-bit offset of a storage entry can hold, so the narrowing cast in
  // SetExternalStorage loses nothing.
  static constexpr std::size_t max_offset = 65535;

  PackedArray<12, 3> alu_opA_src;
  PackedArray<12, 5> alu_opA_value;
  PackedArray<12, 3> alu_opB_src;
  PackedArray<12, 5> alu_opB_value;
  PackedArray<12, 3> alu_opC_src;
  PackedArray<12, 5> alu_opC_value;
  PackedArray<12, 5> alu_opcode;
  // Takes 12 * 6 * 3 = 216 bits; the seven arrays before it fill 348, so it covers bits 348 to 563
  // of the record.
  ArrayLE<12, PackedArray<6, 3>> stages_result;
  PackedArray<12, 3> stages_pred_result;
  PackedArray<12, 3> stages_rot_result;
  ArrayLE<12, PackedArray<6, 1>> stages_regEnables;
  PackedArray<12, 1> stages_pred_regEnables;
  PackedArray<12, 1> stages_rot_regEnables;
  PackedArray<12, 3> stages_enableSelect_src;

  void Parse(const std::string& text, std::size_t* pos) override {
    ForEachMember([&](const char*, BaseConstruct& m) { m.Parse(text, pos); });
  }
  void Build(ConfigBuilder& builder) const override {
    ForEachMember([&](const char*, const BaseConstruct& m) { m.Build(builder); });
  }
  // Must equal the sum of the member sizes: 348 bits up to alu_opcode, 216 + 36 + 36 for the
  // results, 72 + 12 + 12 for the enables and 36 for the last array.
  std::size_t SizeInBits() const override { return 768; }
  void ToString(std::size_t indent, std::string* out) const override {
    out->append("{\n");
    ForEachMember([&](const char* name, const BaseConstruct& m) {
      out->append(2 * (indent + 1), ' ');
      out->append(name);
      out->append(" = ");
      // No newline is added here, so each member's own text has to end its line, as this record's
      // does with its closing brace.
      m.ToString(indent + 1, out);
    });
    out->append(2 * indent, ' ');
    out->append("}\n");
  }
  void Walk(const Visitor& visit) override {
    ForEachMember([&](const char*, BaseConstruct& m) { m.Walk(visit); });
  }
  void Walk(const ConstVisitor& visit) const override {
    ForEachMember([&](const char*, const BaseConstruct& m) { m.Walk(visit); });
  }
  void CollectPatches(std::vector<PatchMetadata>& patches, std::uint32_t id,
                      qv::optional<std::uint32_t> register_base,
                      qv::optional<std::uint32_t> value_override) const override {
    ForEachMember([&](const char*, const BaseConstruct& m) {
      m.CollectPatches(patches, id, register_base, value_override);
    });
  }
  void CollectFields(std::vector<FieldMetadata>& fields, bool flag,
                     std::int32_t bit_base) const override {
    // Every member gets the same bit_base; it is not advanced by member size, unlike the offset in
    // SetExternalStorage.
    ForEachMember([&](const char*, const BaseConstruct& m) { m.CollectFields(fields, flag, bit_base); });
  }
  void SetUniqueId(UniqueId& counter) override {
    BaseConstruct::SetUniqueId(counter);
    // The counter is raised before each member, so the first one does not reuse the record's
    // number, and it is not raised again after the last.
    ForEachMember([&](const char*, BaseConstruct& m) { m.SetUniqueId(++counter); });
  }
  // Registers the record and its members once: a second call finds the
  // record's entry and changes nothing.
  void SetExternalStorage(const std::string& name, BaseConstruct* parent, std::size_t offset,
                          std::uint32_t& register_counter) override {
    qv::spec::check(offset <= max_offset, qv::format("Offset out of bounds ({} > {})", offset, max_offset));
    qv::spec::check(unique_id().has_value(), "Unique ID not initialized");
    auto [entry, inserted] = external_storage_.try_emplace(GetUniqueId());
    if (!inserted) return;
    entry->second.name = name;
    // A root record, registered with a null parent, leaves parent_id untouched.
    if (parent != nullptr) entry->second.parent_id = parent->GetUniqueId();
    entry->second.offset = static_cast<std::uint16_t>(offset);
    ForEachMember([&](const char* member, BaseConstruct& m) {
      m.SetExternalStorage(member, this, offset, register_counter);
      // Advances the by-value copy, so the caller's offset stays put: from base 0, alu_opA_value
      // registers at 36 and alu_opB_src at 96.
      offset += m.SizeInBits();
    });
  }
  virtual bool IsSupportedVersion(int major, int minor) const { return major == 3 && minor == 0; }

 private:
  // Self deduces as const or non-const, so one list serves both overloads of ForEachMember.
  // Reordering the calls moves bits in the built image and changes the ids and offsets members
  // receive.
  template <typename Self, typename F>
  static void ForEach(Self& self, F&& f) {
    f("alu_opA_src", self.alu_opA_src);
    f("alu_opA_value", self.alu_opA_value);
    f("alu_opB_src", self.alu_opB_src);
    f("alu_opB_value", self.alu_opB_value);
    f("alu_opC_src", self.alu_opC_src);
    f("alu_opC_value", self.alu_opC_value);
    f("alu_opcode", self.alu_opcode);
    f("stages_result", self.stages_result);
    f("stages_pred_result", self.stages_pred_result);
    f("stages_rot_result", self.stages_rot_result);
    f("stages_regEnables", self.stages_regEnables);
    f("stages_pred_regEnables", self.stages_pred_regEnables);
    f("stages_rot_regEnables", self.stages_rot_regEnables);
    f("stages_enableSelect_src", self.stages_enableSelect_src);
  }
  template <typename F>
  void ForEachMember(F&& f) {
    // Passed as an lvalue because the callable is invoked once per member and must not be moved
    // from.
    ForEach(*this, f);
  }
  template <typename F>
  void ForEachMember(F&& f) const {
    ForEach(*this, f);
  }
};

}  // namespace qv::spec::test_records
