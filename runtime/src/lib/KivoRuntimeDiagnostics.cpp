// Symbol queries, hardware errors, diagnostics and the device's own
// profiling.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {

// --- Symbol queries ---------------------------------------------------------------

const std::string& KivoRuntime::symbol_id_to_name(physical_tensor_id_t id) const {
  const auto& symbols = dbn_properties_->device_symbols;
  KIVO_ASSERT(id.id < symbols.size(), "Symbol id {} is beyond the {} symbols of the DBN!", id.id, symbols.size());
  return symbols[id.id].first;
}

std::shared_ptr<const ContiguousTensorLayout> KivoRuntime::symbol_id_to_ctl(physical_tensor_id_t id) const {
  const auto& symbols = dbn_properties_->device_symbols;
  KIVO_ASSERT(id.id < symbols.size(), "Symbol id {} is beyond the {} symbols of the DBN!", id.id, symbols.size());
  const dbn_api::TensorProperty& property = symbols[id.id].second.tensor_property;
  return ContiguousTensorLayout::owned(property.shape, property.dtype, property.layout);
}

qv::Result<std::vector<physical_tensor_id_t>> KivoRuntime::symbol_name_to_ids(const std::string& name) const {
  const auto& symbols = dbn_properties_->device_symbols;
  KIVO_DEBUG("KivoRuntime::symbol_name_to_ids");
  KIVO_DEBUG("symbol_props size: {}", symbols.size());
  std::vector<physical_tensor_id_t> ids;
  for (size_t i = 0; i < symbols.size(); ++i) {
    KIVO_DEBUG("saw sym with name: {}", symbols[i].first);
    if (symbols[i].first == name) ids.push_back(physical_tensor_id_t{static_cast<uint32_t>(i)});
  }
  if (ids.empty()) return qv::Error("No symbol with name {}", name);
  return ids;
}

// --- Hardware errors ----------------------------------------------------------------

qv::Result<HwErrorInfo> KivoRuntime::get_first_hw_error(bool flag) {
  if (mock_) return qv::Error("No hardware errors found (mock mode)");
  zunta_hw_error_map_s* map = nullptr;
  if (zunta_rt_->zunta_get_hw_error_map(runtime_context_.get(), flag, &map) != ZUNTA_SUCCESS || map == nullptr) {
    return qv::Error("No hardware errors found");
  }
  const uint16_t mask = map->mask & ((1u << ZUNTA_HW_ERROR_RECORDS) - 1);
  if (mask == 0) {
    free_hw_error_map(map);
    return qv::Error("No hardware errors found");
  }
  const zunta_hw_error_s& record = map->errors[std::countr_zero(mask)];
  // The device terminates its texts, but a record is never read past its
  // fields whatever it holds.
  HwErrorInfo info;
  info.code = record.code;
  info.text.assign(record.text, ::strnlen(record.text, sizeof(record.text)));
  info.details.assign(record.details, ::strnlen(record.details, sizeof(record.details)));
  info.value = record.value;
  free_hw_error_map(map);
  return info;
}

bool KivoRuntime::get_hw_error_map(bool flag, zunta_hw_error_map_s** map) {
  if (mock_) return false;
  return zunta_rt_->zunta_get_hw_error_map(runtime_context_.get(), flag, map) == ZUNTA_SUCCESS;
}

void KivoRuntime::free_hw_error_map(zunta_hw_error_map_s* map) {
  if (map == nullptr || mock_) return;
  (void)zunta_rt_->zunta_free_hw_error_map(map);
}

// --- Device profiling and diagnostics ----------------------------------------------------

void KivoRuntime::zunta_start_profile() {
  if (mock_) return;
  KIVO_ASSERT_AS(zunta_rt_->zunta_start_profile() == ZUNTA_SUCCESS, "zunta_rt_->zunta_start_profile() == ZUNTA_SUCCESS",
                 "Unable to start profile!");
}

void KivoRuntime::zunta_end_profile() {
  if (mock_) return;
  KIVO_ASSERT_AS(zunta_rt_->zunta_end_profile() == ZUNTA_SUCCESS, "zunta_rt_->zunta_end_profile() == ZUNTA_SUCCESS",
                 "Unable to end profile!");
}

qv::Result<void> KivoRuntime::set_diag_log_level_attr(const std::string& level) {
  if (mock_ || diag_attr_ == nullptr) {
    return qv::Error("set_diag_log_level_attr is not available without a device diagnostic attribute (mock mode "
                     "or a device runtime before 4.8)!");
  }
  // The device runtime takes the buffer over.
  char* buffer = static_cast<char*>(std::malloc(level.size() + 1));
  std::memcpy(buffer, level.c_str(), level.size() + 1);
  if (zunta_rt_->zunta_set_diag_log_level_attr(diag_attr_.get(), buffer) != ZUNTA_SUCCESS) {
    KIVO_ERROR("Failed to set diag log level attribute.");
  }
  if (zunta_rt_->zunta_configure_diag(runtime_context_.get(), diag_attr_.get()) != ZUNTA_SUCCESS) {
    KIVO_ERROR("Failed to configure attr.");
  }
  return {};
}

qv::Result<void> KivoRuntime::set_diag_corr_attr(std::string first, std::string second, bool flag) {
  if (mock_ || diag_attr_ == nullptr) {
    return qv::Error("set_diag_corr_attr is not available without a device diagnostic attribute (mock mode or a "
                     "device runtime before 4.8)!");
  }
  if (zunta_rt_->zunta_diag_corr_attr(diag_attr_.get(), first.c_str(), second.c_str(), flag) != ZUNTA_SUCCESS) {
    KIVO_ERROR("Failed to configure correlation attribute.");
  }
  if (zunta_rt_->zunta_configure_diag(runtime_context_.get(), diag_attr_.get()) != ZUNTA_SUCCESS) {
    KIVO_ERROR("Failed to configure attr.");
  }
  return {};
}

}  // namespace kivo::runtime
