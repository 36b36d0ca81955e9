// Construction of device schedules and creation on the device.
#include "runtime/src/lib/device/ZuntaSchedule"

#include <algorithm>
#include <cstdio>

#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {
namespace {

struct destroy_schedule_attr_t {
  utils::CompatibleZuntaRuntime* rt;
  void operator()(zunta_schedule_attr_s* attr) const { rt->zunta_destroy_schedule_attr(attr); }
};

struct destroy_section_list_t {
  utils::CompatibleZuntaRuntime* rt;
  // The C call wants the address of the pointer, so it gets that of the parameter.
  void operator()(zunta_section_list_s* list) const { rt->zunta_section_destroy_list(&list); }
};

using ScheduleAttr = std::unique_ptr<zunta_schedule_attr_s, destroy_schedule_attr_t>;
using SectionList = std::unique_ptr<zunta_section_list_s, destroy_section_list_t>;

// The position in the list becomes the section's instruction index, the same index
// create_instruction_argument_list uses to attach arguments. Both must therefore follow the order
// of section_calls_.
SectionList create_sections_list(utils::CompatibleZuntaRuntime& rt,
                                 const std::vector<ZuntaSchedule::SectionCall>& section_calls) {
  zunta_section_list_t list = nullptr;
  KIVO_ASSERT(rt.zunta_section_create_list(section_calls.size(), &list) == ZUNTA_SUCCESS,
                     "Unable to create sections list!");
  // Takes ownership before filling, so leaving early still destroys the list.
  SectionList owned(list, destroy_section_list_t{&rt});
  for (uint64_t i = 0; i < section_calls.size(); ++i) {
    KIVO_ASSERT(rt.zunta_section_fill_list(list, i, section_calls.at(i).first) == ZUNTA_SUCCESS,
                       "Unable to fill in entry {} of sections list!", i);
  }
  return owned;
}

std::string pointer_text(const void* p) { return qv::format("{}", p); }

std::string zunta_hex_text(uint64_t value) {
  // Sixteen hex digits hold any 64-bit value, plus one byte for the terminating null.
  char text[17];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Builds one argument list per section call, in call order. Nothing is created on the device until
// create_schedule.
ZuntaSchedule::ZuntaSchedule(DeviceScheduleHost& host, const std::string& name,
                             qv::span<const DeviceSectionCall> calls)
    : host_(&host), name_(name), zunta_rt_(host.zunta_runtime()) {
  section_calls_.reserve(calls.size());
  for (const DeviceSectionCall& call : calls) {
    // Every random-seed argin needs an entry, so that each run can set its seed.
    std::vector<std::pair<uint32_t, uint32_t>> argins = call.argins;
    for (uint32_t rng : call.rng_argins) {
      const bool given = std::any_of(call.argins.begin(), call.argins.end(),
                                     [rng](const auto& argin) { return argin.first == rng; });
      // Zero is only a placeholder seed. Argins {5: 7} with random-seed argins 5 and 9 become {5:
      // 7, 9: 0}, so a value already given is kept.
      if (!given) argins.emplace_back(rng, 0);
    }
    // A mock schedule still records the section, so the instruction count and indexes match those
    // of a real one.
    if (mock()) {
      section_calls_.emplace_back(call.section_id, nullptr);
      continue;
    }
    // Without argins this gives a null list, which create_instruction_argument_list later skips.
    ZuntaArgumentList list = create_zunta_argument_list(*zunta_rt_, argins.size());
    for (uint32_t i = 0; i < argins.size(); ++i) {
      zunta_argument_fill_list(*zunta_rt_, list.get(), i, argins[i].first, argins[i].second);
    }
    section_calls_.emplace_back(call.section_id, std::move(list));
  }
  clear_updates();
}

// Joins the sections of several schedules in order, so instruction indexes shift. After a source
// with 3 sections, the first section of the next one is instruction 3. Memory handles registered
// on the sources are not carried over.
ZuntaSchedule::ZuntaSchedule(DeviceScheduleHost& host, const std::string& name,
                             qv::span<ZuntaSchedule* const> sources)
    : host_(&host), name_(name), zunta_rt_(host.zunta_runtime()) {
  for (const ZuntaSchedule* source : sources) {
    section_calls_.insert(section_calls_.end(), source->section_calls_.begin(), source->section_calls_.end());
  }
  clear_updates();
}

// Collects the sections that have arguments into a list for configuring the schedule, or returns a
// null handle when there are none.
ZuntaInstructionArgumentList ZuntaSchedule::create_instruction_argument_list() {
  if (mock()) return ZuntaInstructionArgumentList(nullptr, destroy_instruction_argin_list_t{zunta_rt_});
  ZuntaInstructionArgumentList list = create_zunta_instruction_argument_list(*zunta_rt_, instruction_count());
  uint64_t used = 0;
  for (uint32_t i = 0; i < instruction_count(); ++i) {
    // Skipped sections leave no gap in the list, but the others keep their own instruction index.
    // If the middle one of three has no arguments, slot 0 holds instruction 0 and slot 1 holds
    // instruction 2.
    if (section_calls_[i].second == nullptr) continue;
    zunta_instruction_argument_fill_list(*zunta_rt_, list.get(), used, i, section_calls_[i].second.get());
    ++used;
  }
  if (used > 0) {
    // The list was created with room for every instruction, so the count is cut down to the slots
    // really filled.
    list->count = used;
    KIVO_DEBUG("[create_instruction_argument_list] schedule={} -> {} instructions", name_, used);
    return list;
  }
  KIVO_DEBUG("[create_instruction_argument_list] schedule={} -> no instructions", name_);
  return ZuntaInstructionArgumentList(nullptr, destroy_instruction_argin_list_t{zunta_rt_});
}

void ZuntaSchedule::register_zunta_mem(zunta_mem_t handle) {
  if (handle == nullptr) {
    KIVO_DEBUG("[ZuntaSchedule] register_zunta_mem: null handle ignored");
    return;
  }
  const bool added = zunta_mems_.insert(handle).second;
  // A handle registered again changes nothing, so the flag is raised only when the set has grown.
  if (added) mem_handles_stale_ = true;
  KIVO_DEBUG("[ZuntaSchedule] register_zunta_mem: handle={}{} total={}", pointer_text(handle),
                    std::string_view(added ? " (new)" : " (duplicate)"), zunta_mems_.size());
}

void ZuntaSchedule::log_mems(std::string_view what) const {
  for (zunta_mem_t handle : zunta_mems_) {
    uint64_t address = 0;
    zunta_rt_->zunta_mem_get_addr(handle, &address);  // only for the log line
    KIVO_DEBUG("[ZuntaSchedule] {}  zunta_mem handle={} va=0x{}", what, pointer_text(handle), zunta_hex_text(address));
  }
}

// Creates the schedule first and then configures it with arguments and memory handles. Both steps,
// like destroy_schedule, identify it by the context and device_name().
void ZuntaSchedule::create_schedule(ScheduleOptions options) {
  if (mock()) return;
  utils::CompatibleZuntaRuntime& rt = *zunta_rt_;
  utils::CompatibleZuntaRuntime& zunta_runtime = rt;
  const char* schedule_name = device_name();

  host_->profile_begin("schedule_create");
  zunta_schedule_attr_t attr = nullptr;
  KIVO_ASSERT(rt.zunta_create_schedule_attr(&attr) == ZUNTA_SUCCESS, "Unable to create schedule attr!");
  ScheduleAttr schedule_attr(attr, destroy_schedule_attr_t{&rt});
  // The device sequences sections itself only when there is more than one.
  if (options.device_program_control && instruction_count() >= 2) {
    KIVO_ASSERT(
        rt.zunta_set_schedule_attr_flag(attr, ZUNTA_SCHEDULE_ATTR_DEV_PROG_CTRL, true, true) == ZUNTA_SUCCESS,
        "Unable to set schedule attr!");
  }
  SectionList sections_list = create_sections_list(rt, section_calls_);
  KIVO_ASSERT_AS(
      zunta_runtime.zunta_create_schedule(host_->device_context(), schedule_name, sections_list.get(),
                                          schedule_attr.get()) == ZUNTA_SUCCESS,
      "zunta_runtime.zunta_create_schedule(kivo_runtime_->runtime_context_.get(), schedule_name, "
      "sections_list.get(), schedule_attr.get()) == ZUNTA_SUCCESS",
      "Failed to create schedule {}!", std::string_view(schedule_name));
  host_->profile_end("schedule_create");

  host_->profile_begin("new_schedule_configure");
  ZuntaInstructionArgumentList instruction_args = create_instruction_argument_list();
  // zunta_mem_list_s only points at this data, so the vector must outlive the configure call
  // below.
  const std::vector<zunta_mem_t> handles(zunta_mems_.begin(), zunta_mems_.end());
  const zunta_mem_list_s mems{handles.size(), handles.data()};
  // Without handles a null pointer is passed instead of an empty list.
  const zunta_mem_list_s* mems_ptr = handles.empty() ? nullptr : &mems;
  // The level check also spares a runtime address query per handle when the lines would not be
  // wanted.
  if (::kivo::logging::verbose_level >= 2) {
    KIVO_DEBUG("[ZuntaSchedule] create_schedule configure: schedule={} n_zunta_mems={}", name_,
                      handles.size());
    log_mems("create_schedule");
  }
  KIVO_ASSERT_AS(
      zunta_runtime.zunta_configure_schedule_list(host_->device_context(), schedule_name, nullptr,
                                                  instruction_args.get(), mems_ptr, -1, nullptr, false, 0,
                                                  nullptr) == ZUNTA_SUCCESS,
      "zunta_runtime.zunta_configure_schedule_list(kivo_runtime_->runtime_context_.get(), schedule_name, nullptr, "
      "instruction_args.get(), mems_ptr, -1, nullptr, false, 0, nullptr) == ZUNTA_SUCCESS",
      "Unable to configure schedule!");
  host_->profile_end("new_schedule_configure");
}

void ZuntaSchedule::destroy_schedule() {
  // Without a session (a start-up that failed before it) there is nothing to destroy.
  if (mock() || host_->device_context() == nullptr) return;
  host_->profile_begin("schedule_destroy");
  // A failure is logged and not asserted, so teardown can go on and the profile section is still
  // closed.
  if (zunta_rt_->zunta_destroy_schedule(host_->device_context(), device_name()) != ZUNTA_SUCCESS) {
    KIVO_ERROR("Failed to destroy schedule {}!", name_);
  }
  host_->profile_end("schedule_destroy");
}

// Asks about the host's target version, not about the library that was loaded.
bool ZuntaSchedule::is_bw_compatible(const utils::Version& version) const {
  return host_->target_zunta_runtime_version().is_backward_compatible_with(version);
}

}  // namespace kivo::runtime
