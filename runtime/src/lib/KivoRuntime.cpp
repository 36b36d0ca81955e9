// Runtime construction and teardown.
#include "runtime/src/lib/KivoRuntime"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "kivo/dbn_api/Logging"
#include "platform/brel/Executor.h"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/utils/Profiler"

namespace kivo::runtime {
namespace {

// One profile step: a begin and an end event with null args.
class ProfileStep {
 public:
  // Keeps the name pointer without copying the text, so the text must outlive the step. The
  // callers here pass string literals.
  ProfileStep(utils::Profiler& profiler, const char* name) : profiler_(profiler), name_(name) {
    profiler_.start_event(name_);
  }
  // Ending the event in the destructor also covers early returns, such as the error return in
  // open_session.
  ~ProfileStep() { profiler_.end_event(name_); }

 private:
  utils::Profiler& profiler_;
  const char* name_;
};

// The largest signed 32-bit value. Dimensions at or below it fit the uint32_t casts in fill_record
// without loss.
constexpr uint64_t kMaxDeviceDimension = 2147483647;

// One entry of the device's tensor-property dictionary. The record is reused
// for every entry: the dimension arrays are written only up to the rank, but
// the stride array is all ones whatever the rank, so no entry inherits
// another's strides.
qv::Result<void> fill_record(zunta_tensor_prop_s& record, const std::string& name,
                             const dbn_api::TensorProperty& property) {
  const auto rank = std::min<size_t>(property.shape.size(), ZUNTA_MAX_TENSOR_RANK);
  // Starting at 1 gives a shape with no dimensions one element, while a zero dimension makes the
  // count 0.
  uint64_t count = 1;
  for (uint64_t dim : property.shape) {
    if (dim > kMaxDeviceDimension) {
      return qv::Error("Tensor size of {} exceeds the max expressible size of {}", dim, kMaxDeviceDimension);
    }
    // Each dimension can pass the limit above while the product does not fit: two dimensions of
    // 2147483647 multiply to just under 2^62, and a third overflows 64 bits.
    if (__builtin_mul_overflow(count, dim, &count)) {
      return qv::Error("Tensor \"{}\" of shape {} has more elements than 64 bits can count!", name, property.shape);
    }
  }
  record.element_size = tensor_dtype_size(property.dtype);
  record.element_count = count;
  record.rank = property.shape.size();
  for (size_t d = 0; d < rank; ++d) {
    record.dims[d] = static_cast<uint32_t>(property.shape[d]);
    record.padded_dims[d] = static_cast<uint32_t>(property.shape[d]);
  }
  std::fill(std::begin(record.strides), std::end(record.strides), 1u);
  // Marks the end of the dimensions in the reused record. After a shape [2, 3, 4], a shape [5]
  // writes 5 and then 0, so the old 3 is not read as its second dimension. A shape of full rank
  // has no slot left for the zero.
  if (rank < ZUNTA_MAX_TENSOR_RANK) record.dims[rank] = 0;
  record.dtype = property.dtype;
  record.morder = property.layout;
  return {};
}

}  // namespace

// Holds a plain pointer to the runtime library wrapper. In a mock runtime that pointer is null,
// but so is the handle, so the call is not reached. The result is dropped because teardown has no
// caller to report to.
void KivoRuntime::context_deleter::operator()(zunta_context_t handle) const {
  if (handle != nullptr) (void)rt->zunta_destroy(handle);
}

// A failed destroy is only logged, so teardown continues with the remaining members.
void KivoRuntime::diag_attr_deleter::operator()(zunta_diag_attr_t handle) const {
  if (handle != nullptr && rt->zunta_destroy_diag_attr(handle) != ZUNTA_SUCCESS) {
    KIVO_WARN("Failed to destroy diag attribute.");
  }
}

void KivoRuntime::comm_deleter::operator()(zunta_comm_id_t handle) const {
  if (handle != nullptr && rt->zunta_destroy_comm_id(handle) != ZUNTA_SUCCESS) {
    KIVO_WARN("Failed to destroy communicator id; it was not destroyed.");
  }
}

void KivoRuntime::DictionaryDeleter::operator()(zunta_tensor_prop_dict_t dictionary) const {
  if (dictionary != nullptr) (void)rt->zunta_tensor_prop_destroy_dict(dictionary);
}

// Stores its arguments and gets the device library, but opens no session; start does the steps
// that can fail with a Result. The deleters copy the pointer out of zunta_rt_, so zunta_rt_ must
// stay declared before the handles that use them. It is then initialised first and destroyed after
// them.
KivoRuntime::KivoRuntime(private_key, const std::string& path, utils::Profiler& profiler, bool mock,
                         const Parameters& parameters, qv::indirect<qv::ThreadPool> workers,
                         std::unique_ptr<DbnProperties> properties,
                         std::optional<qv::indirect<KivoAllocator>> owned_allocator)
    : mock_(mock),
      parameters_(parameters),
      profiler_(profiler),
      device_session_arg_(parameters.device_session_arg),
      num_queues_(parameters.num_queues + 2),
      thread_pool_(std::move(workers)),
      dbn_properties_(std::move(properties)),
      zunta_rt_(mock ? nullptr : utils::get_compatible_zunta_runtime(parameters.zunta_runtime_version)),
      runtime_context_(nullptr, context_deleter{zunta_rt_.get()}),
      diag_attr_(nullptr, diag_attr_deleter{zunta_rt_.get()}),
      zunta_communicator_(nullptr, comm_deleter{zunta_rt_.get()}),
      allocator_(std::move(owned_allocator)) {
  KIVO_DEBUG("target zunta runtime version {}", parameters_.zunta_runtime_version.str());
  dbn_path_ = path;
}

// Builds a runtime in a fixed order: worker threads, the object, its schedules, then the device
// session. The first failure is returned and destroys whatever was built so far. A mock runtime
// stops after the schedules, so its zunta_rt_ and runtime_context_ stay null.
qv::Result<qv::indirect<KivoRuntime>> KivoRuntime::start(const std::string& path, utils::Profiler& profiler,
                                                         bool mock, const Parameters& parameters,
                                                         std::unique_ptr<DbnProperties> properties,
                                                         const SchedulesDbnInfo& info,
                                                         std::optional<qv::indirect<KivoAllocator>> owned_allocator) {
  QV_ASSIGN_OR_RETURN(qv::indirect<qv::ThreadPool> workers, qv::ThreadPool::start(parameters.num_worker_threads));
  qv::indirect<KivoRuntime> runtime(std::in_place, private_key(), path, profiler, mock, parameters,
                                    std::move(workers), std::move(properties), std::move(owned_allocator));
  QV_TRY(runtime->create_schedules(info));
  if (!mock) QV_TRY(runtime->create_device_session(info));
  return runtime;
}

// Builds one schedule for each entry of the DBN. A repeated name or a schedule that cannot be
// built fails the whole start, since start passes the error on.
qv::Result<void> KivoRuntime::create_schedules(const SchedulesDbnInfo& info) {
  utils::EventRAII step(profiler_, "create_schedules");
  for (const auto& [name, instructions] : info.schedules) {
    if (schedules_.count(name) != 0) return qv::Error("DBN contains multiple schedules with the name \"{}\"!", name);
    // A schedule counts as allocated only when no metadata path is set and it has instructions.
    // recreate_schedules later uses the schedule's allocated state to decide what to leave alone.
    const bool allocated = parameters_.dbn_metadata_path.empty() && !instructions.empty();
    QV_ASSIGN_OR_RETURN(qv::indirect<KivoSchedule> schedule,
                        KivoSchedule::from_dbn(KivoSchedule::private_key(), this, name, info, allocated),
                        "Cannot build schedule \"{}\" of the DBN", name);
    schedules_.emplace(name, std::move(schedule));
  }
  return {};
}

// The order matters. The environment is set before the session opens, the dictionary stays alive
// until this function returns and so outlasts open_session, and the schedules and FIFOs are set up
// once the context exists.
qv::Result<void> KivoRuntime::create_device_session(const SchedulesDbnInfo& info) {
  set_communication_environment();
  QV_ASSIGN_OR_RETURN(TensorPropertyDictionary dictionary, tensor_property_dictionary(info));
  QV_TRY(open_session(dictionary.get()));
  recreate_schedules();
  setup_fifos();
  create_diag_attr();
  return {};
}

void KivoRuntime::set_communication_environment() const {
  // A negative rank leaves the environment untouched. Otherwise the last argument of 1 makes
  // setenv replace values that are already set, for the whole process.
  if (parameters_.dynamic_rank < 0) return;
  ::setenv("OB_RNT_SKIP_COMM_INIT", "0", 1);
  ::setenv("ZUNTA_CCL_DYNAMIC_P2P_COMM", "1", 1);
  ::setenv("ZUNTA_CCL_LVUCONN", "1", 1);
}

// Returns an owning dictionary with one entry for each host symbol, or an error if a shape cannot
// be expressed. Failures of the device calls themselves are assertions instead.
qv::Result<KivoRuntime::TensorPropertyDictionary> KivoRuntime::tensor_property_dictionary(
    const SchedulesDbnInfo& info) const {
  utils::CompatibleZuntaRuntime& rt = *zunta_rt_;
  std::unordered_map<std::string, dbn_api::TensorProperty> dummy;
  // With a metadata path set, the DBN's own host symbols are not used; the dictionary then holds a
  // single one-element placeholder entry.
  if (!parameters_.dbn_metadata_path.empty()) {
    dummy.emplace("dummy_symbol", dbn_api::TensorProperty{{1}, TENSOR_DTYPE_BF16, TENSOR_MORDER_RM});
  }
  const auto& properties = parameters_.dbn_metadata_path.empty() ? info.host_symbol_properties : dummy;
  zunta_tensor_prop_dict_t made = nullptr;
  KIVO_ASSERT(rt.zunta_tensor_prop_create_dict(properties.size(), &made) == ZUNTA_SUCCESS,
              "Unable to create tensor prop dict!");
  // Takes ownership before any entry is filled, so an error return from fill_record still destroys
  // the dictionary. The raw handle "made" stays usable for the calls below.
  TensorPropertyDictionary dictionary(made, DictionaryDeleter{&rt});
  zunta_tensor_prop_s record{};
  record.reserved = 0;
  // Runs from 0 to size minus 1, matching the size given when the dictionary was created.
  uint64_t index = 0;
  for (const auto& [name, property] : properties) {
    KIVO_TRACE("Updating properties for tensor \"{}\": {}", name, property.to_string());
    QV_TRY(fill_record(record, name, property));
    KIVO_ASSERT(rt.zunta_tensor_prop_fill_dict(made, name.c_str(), index, &record) == ZUNTA_SUCCESS,
                "Unable to add entry for \"{}\" to tensor props dict!", name);
    ++index;
  }
  return dictionary;
}

// Opens the device context and stores it in runtime_context_ only once it is known to be non-null.
// On failure the member stays empty.
qv::Result<void> KivoRuntime::open_session(zunta_tensor_prop_dict_t dictionary) {
  utils::CompatibleZuntaRuntime& rt = *zunta_rt_;
  ProfileStep step(profiler_, "new_rt_context");
  zunta_context_t context;
  const utils::Version& target = parameters_.zunta_runtime_version;
  // Only major version 4 from minor 10 on takes the call with resident vsnodes. Versions 4.9 and
  // 5.0 both take the other branch, where the vsnodes setting has no effect.
  if (target.major == 4 && target.minor >= 10) {
    // The call takes a pointer and a count, so the ids are copied into one contiguous array of
    // uint32_t. An empty list is passed as a null pointer with count 0.
    std::vector<uint32_t> vsnodes(parameters_.resident_vsnodes.begin(), parameters_.resident_vsnodes.end());
    KIVO_DEBUG("Creating zunta RT on resident vsnodes: {}", vsnodes);
    context = rt.zunta_create_dist(dbn_path_.c_str(), dictionary, nullptr, device_session_arg_, num_queues_, 8,
                                   vsnodes.size(), vsnodes.empty() ? nullptr : vsnodes.data());
  } else {
    context = rt.zunta_create(dbn_path_.c_str(), dictionary, nullptr, device_session_arg_, num_queues_, 8);
  }
  KIVO_DEBUG("Created zunta RT");
  // The device library reads the DBN file itself: a file it refuses is the
  // caller's to report.
  if (context == nullptr) return qv::Error("Unable to create runtime session for DBN at \"{}\"!", dbn_path_);
  runtime_context_.reset(context);
  return {};
}

// The schedules were built before the session existed, so those with device instructions are
// destroyed and created again here. The KivoSchedule objects stay the same; only what they hold is
// renewed.
void KivoRuntime::recreate_schedules() {
  ProfileStep step(profiler_, "recreate_schedules");
  for (auto& [name, schedule] : schedules_) {
    const uint32_t n = schedule->finalization_state()->device_schedule->instruction_count();
    if (n == 0) continue;
    // A single-instruction schedule is kept if it is already allocated. With two or more
    // instructions it is recreated either way.
    if (n == 1 && schedule->schedule_allocated()) continue;
    schedule->destroy_schedule();
    schedule->create_schedule(parameters_.schedule_options);
  }
}

// A schedule whose FIFOs cannot be set up is logged and the loop goes on, so start can still
// succeed.
void KivoRuntime::setup_fifos() {
  ProfileStep step(profiler_, "setup_fifos");
  for (auto& [name, schedule] : schedules_) {
    if (auto set = schedule->setup_all_fifos(); !set.is_ok()) {
      KIVO_ERROR("Failed to setup FIFOs for schedule '{}': {}", name, *set.error());
    }
  }
}

// Applies only to major version 4 from minor 8 on: 4.7 and 5.0 return here and leave diag_attr_
// null.
void KivoRuntime::create_diag_attr() {
  const utils::Version& target = parameters_.zunta_runtime_version;
  if (target.major != 4 || target.minor <= 7) return;
  ProfileStep step(profiler_, "create_diag_attr");
  zunta_diag_attr_t attr = nullptr;
  KIVO_ASSERT(zunta_rt_->zunta_create_diag_attr(&attr) == ZUNTA_SUCCESS, "Failed to create diag attribute.");
  diag_attr_.reset(attr);
}

// HBM scratch comes first, if enabled. If it fails, the error returns at once and the non-HBM part
// is not attempted.
qv::Result<void> KivoRuntime::allocate_all_scratch(KivoAllocator& allocator) {
  if (parameters_.hbm_scratch) QV_TRY(allocate_scratch(allocator, ScratchAllocationKind::kHBM));
  return allocate_scratch(allocator, ScratchAllocationKind::kNonHBM);
}

// Tears down in an order that member destruction alone would not guarantee: check for outstanding
// schedules, destroy the runtime's own, then close the device context.
KivoRuntime::~KivoRuntime() {
  // Schedules handed to callers must be gone before the runtime: their
  // destructors would report to freed memory.
  const size_t caller_held = all_schedules_.size() - schedules_.size();
  // all_schedules_ tracks every live schedule that was reported, while schedules_ holds the
  // runtime's own. With three tracked and two owned, one is still held by a caller and the
  // assertion fires.
  KIVO_ASSERT(caller_held == 0,
              "KivoRuntime destroyed while {} KivoSchedule(s) it handed out are still alive; destroy them first!",
              caller_held);
  profiler_.start_event("reset_rt_context");
  // Cleared while all_schedules_ and the device context are still alive, because schedules report
  // their destruction to this runtime.
  schedules_.clear();
  runtime_context_.reset();
  profiler_.end_event("reset_rt_context");
}

// Records a plain pointer without taking ownership, so each call needs a matching
// schedule_destroyed before the schedule's memory goes away.
void KivoRuntime::schedule_created(KivoSchedule* schedule) { all_schedules_.push_back(schedule); }

// A pointer that was never recorded, or was already removed, trips the assertion rather than being
// ignored.
void KivoRuntime::schedule_destroyed(KivoSchedule* schedule) {
  auto found = std::find(all_schedules_.begin(), all_schedules_.end(), schedule);
  KIVO_ASSERT(found != all_schedules_.end(), "KivoRuntime's KivoSchedule tracking is broken.");
  KIVO_TRACE("UnTracking KivoSchedule {}", static_cast<const void*>(schedule));
  all_schedules_.erase(found);
}

// Returns null for an unknown name. The runtime keeps ownership, so the pointer must not be used
// after the runtime is destroyed.
KivoSchedule* KivoRuntime::schedule(const std::string& name) {
  auto found = schedules_.find(name);
  return found == schedules_.end() ? nullptr : &*found->second;
}

// Null when start was given no allocator. Otherwise the runtime still owns the one returned.
KivoAllocator* KivoRuntime::owned_allocator() {
  return allocator_.has_value() ? &**allocator_ : nullptr;
}

// Opens an event that the caller must close with profile_end under the same name; unlike
// ProfileStep, nothing closes it automatically.
void KivoRuntime::profile_begin(std::string_view name) { profiler_.start_event(name); }
void KivoRuntime::profile_end(std::string_view name) { profiler_.end_event(name); }

}  // namespace kivo::runtime
