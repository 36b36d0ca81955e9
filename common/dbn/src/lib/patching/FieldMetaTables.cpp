// The register field tables. The chip description has one entry for every
// register of every unit; this library carries only the entries its own
// operations write, plus a few reference entries:
//  * the reference entries of the qo tables (AGCU 0 and 5178, switch 0, PMU 0)
//    and of the jye AGCU table (0), which are the chip's;
//  * the device-program-control registers of every generation (program load,
//    AL_EXEC program load, program done, checkpoint, argload-exec, and the
//    switch and AGCU pick registers). Their ids are the chip's; their field
//    positions below are stand-ins, the same in every generation, chosen so
//    that each register is a 32-bit field of AGCU chunks 1 and 2 (switch
//    chunk 1) and one of them continues into the next chunk.
// Every other register id reads as a field of size 0, which the patching
// operations refuse. See README.md for what a real chip needs in addition.
#include "common/dbn/src/lib/patching/internal/FieldMetaTables"

#include <algorithm>
#include <array>

namespace dbn_utils::merge_internal {
namespace {

// Stand-in field positions of the device-program-control registers.
constexpr RegisterField ProgramDone(uint32_t id) { return {id, 0, 32, 1, 0}; }
constexpr RegisterField AlExecProgramLoad(uint32_t id) { return {id, 32, 32, 1, 0}; }
constexpr RegisterField ProgramLoad(uint32_t id) { return {id, 496, 32, 1, 0}; }  // continues in chunk 2
constexpr RegisterField Checkpoint(uint32_t id) { return {id, 64, 32, 1, 1}; }
constexpr RegisterField ArgloadExec(uint32_t id) { return {id, 96, 32, 1, 1}; }
constexpr RegisterField UdcPickAlExec(uint32_t id) { return {id, 128, 32, 2, 0}; }
constexpr RegisterField UdcPickStart(uint32_t id) { return {id, 160, 32, 2, 0}; }
constexpr RegisterField UdcPickDone(uint32_t id) { return {id, 0, 32, 1, 0}; }
constexpr RegisterField UdcPickPl(uint32_t id) { return {id, 32, 32, 1, 0}; }

}  // namespace
}  // namespace dbn_utils::merge_internal

namespace qo {
namespace {
using namespace dbn_utils::merge_internal;
constexpr RegisterField kAgcu[] = {
    {0, 394, 40, 24, 0},     ProgramDone(2862), AlExecProgramLoad(2863), ProgramLoad(2864),
    Checkpoint(2871),        ArgloadExec(2875), {5178, 506, 6, 34, 1},
};
constexpr RegisterField kSwitch[] = {{0, 32, 32, 2, 0}};
constexpr RegisterField kPmu[] = {{0, 495, 32, 17, 0}};
}  // namespace
constexpr FieldMetaTable agcu_field_meta{5179, kAgcu};
constexpr FieldMetaTable switch_field_meta{651, kSwitch};
constexpr FieldMetaTable pcu_field_meta{2303, {}};
constexpr FieldMetaTable pmu_field_meta{5871, kPmu};
}  // namespace qo

namespace jy {
namespace {
using namespace dbn_utils::merge_internal;
constexpr RegisterField kAgcu[] = {
    UdcPickStart(1052), UdcPickAlExec(1053), ProgramDone(3221), AlExecProgramLoad(3222),
    ProgramLoad(3223),  Checkpoint(3230),    ArgloadExec(3236),
};
constexpr RegisterField kSwitch[] = {UdcPickPl(86), UdcPickDone(87)};
}  // namespace
constexpr FieldMetaTable agcu_field_meta{5727, kAgcu};
constexpr FieldMetaTable switch_field_meta{883, kSwitch};
constexpr FieldMetaTable pcu_field_meta{2295, {}};
constexpr FieldMetaTable pmu_field_meta{5881, {}};
}  // namespace jy

namespace jye {
namespace {
using namespace dbn_utils::merge_internal;
constexpr RegisterField kAgcu[] = {
    {0, 5, 32, 31, 0},       UdcPickStart(1518), UdcPickAlExec(1519), ProgramDone(4440),
    AlExecProgramLoad(4441), ProgramLoad(4442),  Checkpoint(4449),    ArgloadExec(4455),
};
constexpr RegisterField kSwitch[] = {UdcPickPl(87), UdcPickDone(88)};
}  // namespace
constexpr FieldMetaTable agcu_field_meta{7651, kAgcu};
constexpr FieldMetaTable switch_field_meta{879, kSwitch};
constexpr FieldMetaTable pcu_field_meta{2624, {}};
constexpr FieldMetaTable pmu_field_meta{8052, {}};
}  // namespace jye

namespace wz {
namespace {
using namespace dbn_utils::merge_internal;
constexpr RegisterField kAgcu[] = {
    UdcPickStart(1518), UdcPickAlExec(1519), ProgramDone(4516), AlExecProgramLoad(4517),
    ProgramLoad(4518),  Checkpoint(4529),    ArgloadExec(4535),
};
constexpr RegisterField kSwitch[] = {UdcPickPl(87), UdcPickDone(88)};
}  // namespace
constexpr FieldMetaTable agcu_field_meta{8144, kAgcu};
constexpr FieldMetaTable switch_field_meta{883, kSwitch};
constexpr FieldMetaTable pcu_field_meta{2864, {}};
constexpr FieldMetaTable pmu_field_meta{8609, {}};
}  // namespace wz

namespace dbn_utils::merge_internal {

const FieldMetaTable& field_meta_table(Generation generation, UnitTable unit) {
  static const std::array<std::array<const FieldMetaTable*, 4>, 4> tables = {{
      {&qo::agcu_field_meta, &qo::switch_field_meta, &qo::pcu_field_meta, &qo::pmu_field_meta},
      {&jy::agcu_field_meta, &jy::switch_field_meta, &jy::pcu_field_meta, &jy::pmu_field_meta},
      {&jye::agcu_field_meta, &jye::switch_field_meta, &jye::pcu_field_meta, &jye::pmu_field_meta},
      {&wz::agcu_field_meta, &wz::switch_field_meta, &wz::pcu_field_meta, &wz::pmu_field_meta},
  }};
  return *tables[static_cast<size_t>(generation)][static_cast<size_t>(unit)];
}

std::optional<BitfileFieldMeta> find_field_meta(const FieldMetaTable& table, uint32_t register_id) {
  if (register_id >= table.entries) return std::nullopt;
  BitfileFieldMeta meta{};
  const auto it = std::lower_bound(table.known.begin(), table.known.end(), register_id,
                                   [](const RegisterField& f, uint32_t id) { return f.register_id < id; });
  if (it != table.known.end() && it->register_id == register_id) {
    meta.bit_offset = it->bit_offset;
    meta.size = it->size;
    meta.chunk = it->chunk;
    meta.half = it->half;
  }
  return meta;
}

}  // namespace dbn_utils::merge_internal
