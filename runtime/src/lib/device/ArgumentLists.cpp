/*
 * Wraps the device runtime's C argument lists in owning handles and turns failed calls into
 * assertions. A caller creates a list, fills it by index, and the handle's deleter destroys it
 * through the same runtime. An instruction list refers to argument lists by raw pointer, so
 * ownership of those stays with their own handles.
 */
#include "runtime/src/lib/device/ArgumentLists"

#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {

void destroy_argin_list_t::operator()(zunta_argument_list_s* list) const {
  // The C call takes the address of the pointer, here that of the local parameter, so the handle's
  // own copy is untouched.
  if (list != nullptr && rt != nullptr) rt->zunta_argument_destroy_list(&list);
}

void destroy_instruction_argin_list_t::operator()(zunta_instruction_argument_list_s* list) const {
  if (list != nullptr && rt != nullptr) rt->zunta_instruction_argument_destroy_list(&list);
}

ZuntaArgumentList create_zunta_argument_list(utils::CompatibleZuntaRuntime& rt, uint64_t n_args) {
  // No arguments means a null handle and no runtime call, so users of the list must accept null.
  if (n_args == 0) return ZuntaArgumentList(nullptr, destroy_argin_list_t{&rt});
  zunta_argument_list_t raw_list = nullptr;
  KIVO_ASSERT(rt.zunta_argument_create_list(n_args, &raw_list) == ZUNTA_SUCCESS,
                     "Unable to create argument list!");
  return ZuntaArgumentList(raw_list, destroy_argin_list_t{&rt});
}

void zunta_argument_fill_list(utils::CompatibleZuntaRuntime& rt, zunta_argument_list_s* list, uint32_t list_index,
                              uint32_t id, uint32_t value) {
  KIVO_ASSERT(rt.zunta_argument_fill_list(list, list_index, id, value) == ZUNTA_SUCCESS,
                     "Unable to add entry for \"{}\" to argin list!", id);
}

ZuntaInstructionArgumentList create_zunta_instruction_argument_list(utils::CompatibleZuntaRuntime& rt,
                                                                    uint64_t n_instructions) {
  zunta_instruction_argument_list_t raw_list = nullptr;
  KIVO_ASSERT(rt.zunta_instruction_argument_create_list(n_instructions, &raw_list) == ZUNTA_SUCCESS,
                     "Unable to create instruction argument list!");
  return ZuntaInstructionArgumentList(raw_list, destroy_instruction_argin_list_t{&rt});
}

void zunta_instruction_argument_fill_list(utils::CompatibleZuntaRuntime& rt, zunta_instruction_argument_list_s* list,
                                          uint64_t index, uint32_t instruction_id, zunta_argument_list_s* args) {
  // The index is the slot in the list, while instruction_id names the instruction. The two differ
  // once instructions are skipped.
  KIVO_ASSERT(rt.zunta_instruction_argument_fill_list(list, index, instruction_id, args) == ZUNTA_SUCCESS,
                     "Unable to add entry for instruction {} to instruction argin list!", instruction_id);
}

}  // namespace kivo::runtime
