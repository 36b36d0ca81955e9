/*
 * Turns plain descriptions of hardware into the protobuf messages that a management service would
 * send. uniform_inventory builds a regular tree of units, chips, channels and modules, then hands
 * it to make_inventory, which copies any such tree into a message in the order given. No state is
 * kept between calls, and nothing checks that ids are unique or sizes plausible, so a test can
 * describe odd hardware too.
 */
#include "testing/qvml_server/QvmlInventory.h"

namespace qv::testing::qvml_inventory {

::qvml::v4::QvmlNodeData make_inventory(const std::vector<Xlvu>& xlvus) {
  ::qvml::v4::QvmlNodeData node;
  for (const Xlvu& xlvu : xlvus) {
    ::qvml::v4::QvmlXlvuData* unit = node.add_xlvu();
    unit->set_xlvu_id(xlvu.id);
    unit->mutable_info()->set_inv_state(xlvu.state);
    unit->mutable_info()->set_ser_num(xlvu.serial);
    for (const Lvu& lvu : xlvu.lvus) {
      ::qvml::v4::QvmlLvuData* chip = unit->add_lvu();
      chip->set_lvu_id(lvu.id);
      chip->mutable_info()->set_inv_state(lvu.state);
      ::qvml::v4::QvmlLvuMemoryData* memory = chip->mutable_memory();
      for (const DdrChannel& channel : lvu.ddr) {
        ::qvml::v4::QvmlLvuDdrData* ddr = memory->add_ddr_memory();
        ddr->set_ddrch_num(channel.number);
        for (const Dimm& dimm : channel.dimms) {
          ::qvml::v4::QvmlDimmData* module = ddr->add_dimm();
          module->set_size(dimm.size);
          // Calling mutable_info() would create the submessage even with default values, so it is
          // left untouched when the DIMM is to have none.
          if (dimm.has_info) {
            module->mutable_info()->set_inv_state(dimm.state);
            module->mutable_info()->set_ser_num(dimm.serial);
          }
        }
      }
      for (const HbmModule& hbm : lvu.hbm) {
        ::qvml::v4::QvmlLvuHbmData* module = memory->add_hbm_memory();
        module->set_lvu_relative_id(hbm.relative_id);
        module->set_capacity(hbm.capacity);
      }
    }
  }
  return node;
}

::qvml::v4::QvmlNodeData uniform_inventory(uint32_t xlvus, uint32_t lvus_per_xlvu, uint32_t ddr_channels,
                                           uint64_t dimm_size, uint32_t hbm_modules, uint64_t hbm_capacity) {
  std::vector<Xlvu> units;
  for (uint32_t x = 0; x < xlvus; ++x) {
    // Numbering starts at 0 on every level and restarts within each parent: with two units of one
    // chip each, both chips have id 0, and only the unit tells them apart.
    Xlvu unit{.id = x, .serial = "XLVU-" + std::to_string(x)};
    for (uint32_t l = 0; l < lvus_per_xlvu; ++l) {
      Lvu chip{.id = l};
      for (uint32_t c = 0; c < ddr_channels; ++c) {
        // The serial joins the unit, chip and channel indices, so it is distinct across the whole
        // inventory: channel 2 of chip 1 in unit 0 holds DIMM-0-1-2.
        chip.ddr.push_back(DdrChannel{
            .number = c,
            .dimms = {Dimm{.size = dimm_size, .serial = "DIMM-" + std::to_string(x) + "-" + std::to_string(l) +
                                                         "-" + std::to_string(c)}}});
      }
      for (uint32_t h = 0; h < hbm_modules; ++h) chip.hbm.push_back(HbmModule{.relative_id = h, .capacity = hbm_capacity});
      unit.lvus.push_back(std::move(chip));
    }
    units.push_back(std::move(unit));
  }
  return make_inventory(units);
}

::qvml::v4::SystemPlatformInfo platform_info(const std::string& platform_name) {
  ::qvml::v4::SystemPlatformInfo info;
  info.set_platform_name(platform_name);
  return info;
}

}  // namespace qv::testing::qvml_inventory
