/*
 * Finds where one register of one component sits in a section bitfile. The target picks the
 * generation, the component id picks the unit's field table, and the chunk found there goes
 * through component_byte_offset to become byte and bit positions.
 */
#include "common/dbn/src/lib/patching/internal/BitfilePatchMeta"

#include <climits>

#include "common/dbn/src/lib/patching/internal/ComponentLayout"
#include "common/dbn/src/lib/patching/internal/FieldMetaTables"

namespace dbn_utils {

using merge_internal::UnitTable;

int get_bitfile_patch_meta(uint16_t target, uint32_t component_id, uint32_t register_id, BitfilePatchOp* op) {
  const auto generation = merge_internal::generation_of_target(target);
  if (!generation) return 1;
  UnitTable unit = UnitTable::kAgcu;
  // Must come before the kind bits are read: AGCU id 4103 has kind bits 2 and would otherwise be
  // taken for a PCU.
  if (!merge_internal::is_agcu_component(*generation, component_id)) {
    switch ((component_id >> 11) & 3u) {
      case 0:
        unit = UnitTable::kSwitch;
        break;
      case 2:
        unit = UnitTable::kPcu;
        break;
      case 3:
        unit = UnitTable::kPmu;
        break;
      default:
        return 1;
    }
  }
  const auto meta = merge_internal::find_field_meta(merge_internal::field_meta_table(*generation, unit), register_id);
  if (!meta) return 1;

  // A chunk index beyond int32 names no chunk.
  auto offset = [&](uint64_t chunk) -> uint64_t {
    if (chunk > INT32_MAX) return kNoChunk;
    return static_cast<uint64_t>(
        merge_internal::component_byte_offset(*generation, component_id, static_cast<int32_t>(chunk), meta->half != 0));
  };
  op->field_meta = *meta;
  const uint64_t byte_offset = offset(meta->chunk);
  op->byte_offset = byte_offset;
  op->next_byte_offset = offset(uint64_t{meta->chunk} + 1);
  // Bit offsets count back from the end of a 64-byte entry: byte offset 64 with bit offset 10
  // gives 512 + 512 - 10 = 1014.
  op->bit_position = 8 * byte_offset + 512 - meta->bit_offset;
  return 0;
}

}  // namespace dbn_utils
