#include "kivo/mox_api/MemCopyApp"

#include <cstring>
#include <memory>

#include "compiler/arch_spec/ArchVersion"
#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/mox_api/GlobalSession"
#include "qvbase/strings/FormatAdapters"
#include "qvbase/sys/Files"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/ScratchAllocationKind"
#include "runtime/src/lib/memory_management/CoAllocation"

#ifndef QV_MEMCOPY_DBN_DIR
#error "QV_MEMCOPY_DBN_DIR names the installation's DBN directory (set by the build)"
#endif

namespace kivo::mox_api {

namespace {

// "memcopy_{product}_{chips}_i{mode}", mode 1 when there is none. An
// architecture name that does not parse is an error here, not the end of the
// process: it comes from a DBN file.
qv::Result<std::string> memcopy_dbn_name(const std::string& arch, unsigned num_vsnodes,
                                         qv::optional<uint8_t> interleave) {
  std::string parse_error;
  const auto version = qv::spec::ArchVersion::expect_parse(arch, parse_error);
  if (!parse_error.empty()) return qv::Error(parse_error);
  const unsigned mode = interleave.has_value() ? *interleave : 1u;
  return qv::format("memcopy_{}_{}_i{}", version.to_product_name_string(), num_vsnodes, mode);
}

// Under the configured bundle directory as it stands (a trailing slash gives
// a doubled one; nothing else is searched), else under the installation's.
std::string get_memcopy_dbn_path(const qv::optional<std::string>& bundle, const std::string& name) {
  if (bundle.has_value()) return qv::format("{}/{}.dbn", *bundle, name);
  return qv::format("{}/{}.dbn", QV_MEMCOPY_DBN_DIR, name);
}

// What a caller changes when the file is not where it was looked for: the
// setting that names its directory.
std::string bundle_advice(const qv::optional<std::string>& bundle, const std::string& name) {
  if (bundle.has_value()) {
    return qv::format(" (the directory is memcopy_bundle_path's: set it to the directory that holds {}.dbn)", name);
  }
  return qv::format(
      " (memcopy_bundle_path is not set, so the installation's directory was searched: set memcopy_bundle_path to "
      "the directory that holds {}.dbn)",
      name);
}

// The DBN reader ends the process on a file it cannot open; the memory-copy
// file comes from the installation or the configuration, so its absence is
// an input error. Opened without blocking: a FIFO in its place would wait
// for a writer for ever.
qv::Result<void> check_readable_file(const std::string& path, const std::string& advice) {
  const qv::RegularFile opened = qv::open_regular_file(path.c_str());
  if (opened.not_regular) return qv::Error("Cannot open the memcopy DBN \"{}\": not a regular file{}", path, advice);
  if (!opened.fd) {
    return qv::Error("Cannot open the memcopy DBN \"{}\": {}{}", path, std::strerror(opened.error), advice);
  }
  return {};
}

}  // namespace

qv::Result<const MemCopyApp> MemCopyApp::create(const std::string& arch, unsigned num_vsnodes,
                                                qv::optional<uint8_t> interleave) {
  const qv::optional<std::string>& bundle = global_session.config().memcopy_bundle_path;
  QV_ASSIGN_OR_RETURN(const std::string name, memcopy_dbn_name(arch, num_vsnodes, interleave));
  const std::string path = get_memcopy_dbn_path(bundle, name);
  QV_TRY(check_readable_file(path, bundle_advice(bundle, name)));
  uint32_t file_vsnodes = 0;
  unsigned symbol_count = 0;
  {
    // The reader's queries end the process on a damaged file; the checked
    // open asks each of them once, where the damage is still an error.
    QV_ASSIGN_OR_RETURN(const std::unique_ptr<dbn_api::KivoDbnApi> dbn, dbn_api::KivoDbnApi::open_checked(path),
                        "Cannot read the memcopy DBN \"{}\"", path);
    file_vsnodes = dbn->get_nvsnodes();
    symbol_count = static_cast<unsigned>(dbn->get_device_symbol_properties().size());
  }
  if (file_vsnodes != num_vsnodes) {
    return qv::Error("DBN {} is incompatible with the other DBNs (num vsnodes differ)", path);
  }
  QV_ASSIGN_OR_RETURN(auto registered, global_session.add_dbn(path, file_vsnodes, symbol_count, arch, interleave));
  return MemCopyApp{std::move(registered.first), num_vsnodes};
}

void MemCopyApp::round_up(runtime::CoAllocationLayoutBuilder&) const {}

namespace {

// Steps 3 to 6 of preparing a duplicate: the plans, the stream lengths and
// the attachments, in the order the copy relies on.
qv::Result<MemCopySchedule::CopySchedule> prepare_copy_schedule(qv::indirect<runtime::KivoSchedule> schedule,
                                                                const CopySlicing& slicing,
                                                                const std::string& prefix) {
  QV_TRY(schedule->set_scratch_allocation(runtime::ScratchAllocationKind::kHBM,
                                          std::make_shared<const runtime::CoAllocation>()));
  QV_ASSIGN_OR_RETURN(auto hbm_plan, slicing.create_slice_plan(*schedule, prefix, CopySlicing::kHbm));
  QV_ASSIGN_OR_RETURN(auto ddr_plan, slicing.create_slice_plan(*schedule, prefix, CopySlicing::kDdr));
  QV_ASSIGN_OR_RETURN(auto scratch_plan, slicing.create_scratch_plan(*schedule, prefix));
  QV_TRY(schedule->set_host_attributes(slicing.get_host_attributes(prefix), runtime::KivoSchedule::kChangedIdsOnly,
                                       false, false, 0, nullptr),
         "configuring memcopy slice sizes");
  QV_TRY(schedule->attach_coallocation(ddr_plan));
  QV_TRY(schedule->attach_coallocation(hbm_plan));
  QV_TRY(schedule->attach_coallocation(scratch_plan));
  return MemCopySchedule::CopySchedule{std::move(schedule), slicing, std::move(hbm_plan), std::move(ddr_plan),
                                       std::move(scratch_plan)};
}

}  // namespace

qv::Result<MemCopySchedule::CopySchedule> MemCopyApp::create_schedule(const CopySlicing& slicing, bool to_hbm) const {
  const std::string name = prefix + (to_hbm ? "ddr_to_hbm" : "hbm_to_ddr");
  QV_ASSIGN_OR_RETURN(auto duplicate, global_session->duplicate_schedule(name), "Failed to duplicate schedule!");
  return prepare_copy_schedule(std::move(duplicate), slicing, prefix);
}

qv::Result<MemoryBlockOperations> MemCopyApp::create_memory_block_ops(const runtime::CoAllocationSpec& spec) const {
  return MemoryBlockOperations::create(num_vsnodes, kNumHbmPools, prefix, spec);
}

qv::Result<MemCopySchedule> MemCopyApp::create_swapper(const runtime::CoAllocationLayout& layout,
                                                       std::shared_ptr<DDRSwapHandle> handle) const {
  QV_ASSIGN_OR_RETURN(auto slicing, CopySlicing::create(num_vsnodes, kNumHbmPools, layout.spec));
  QV_ASSIGN_OR_RETURN(auto to_hbm, create_schedule(slicing, true));
  QV_ASSIGN_OR_RETURN(auto to_ddr, create_schedule(slicing, false));
  if (handle == nullptr) handle = std::make_shared<DDRSwapHandle>();
  return MemCopySchedule{std::move(to_hbm),
                         std::move(to_ddr),
                         slicing.create_allocation_spec(CopySlicing::kHbm),
                         slicing.create_allocation_spec(CopySlicing::kDdr),
                         std::move(handle),
                         slicing.num_slices,
                         slicing.total_size_in_bytes(),
                         prefix};
}

}  // namespace kivo::mox_api
