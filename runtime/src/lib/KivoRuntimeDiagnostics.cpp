// Hardware errors, diagnostics and the device's own profiling.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/device/internal/DeviceLog"

namespace kivo::runtime {

// Fetches hardware error records, switches device profiling on and off, and changes diagnostic
// settings. An error map comes from the device runtime and has to go back through
// free_hw_error_map: get_first_hw_error does this itself after copying one record out, while
// get_hw_error_map leaves it to the caller. The two diagnostic setters first change the shared
// attribute diag_attr_ and then apply it to the runtime context. Mock mode never reaches the
// device: queries report no error map, profiling calls do nothing and the setters return an error.
struct KivoRuntime::Diagnostics {
  // --- Hardware errors ---------------------------------------------------------------

  static qv::Result<HwErrorInfo> get_first_hw_error(KivoRuntime& r, bool flag) {
    if (r.mock_) return qv::Error("No hardware errors found (mock mode)");
    zunta_hw_error_map_s* map = nullptr;
    // A successful call that yields no map is treated like a failed one; neither leaves anything
    // to free.
    if (r.zunta_rt_->zunta_get_hw_error_map(r.runtime_context_.get(), flag, &map) != ZUNTA_SUCCESS || map == nullptr) {
      return qv::Error("No hardware errors found");
    }
    // Drops bits beyond the record array, so the index taken from the mask below stays inside
    // errors. With 4 records, a mask of 0b10100 becomes 0b00100.
    const uint16_t mask = map->mask & ((1u << ZUNTA_HW_ERROR_RECORDS) - 1);
    if (mask == 0) {
      // A map without usable records was still handed out by the device runtime and must be given
      // back.
      free_hw_error_map(r, map);
      return qv::Error("No hardware errors found");
    }
    // The lowest set bit picks the record: 0b0100 selects errors[2]. The zero test above matters
    // here, since countr_zero of a 16-bit zero is 16.
    const zunta_hw_error_s& record = map->errors[std::countr_zero(mask)];
    // The device terminates its texts, but a record is never read past its
    // fields whatever it holds.
    HwErrorInfo info;
    info.code = record.code;
    info.text.assign(record.text, ::strnlen(record.text, sizeof(record.text)));
    info.details.assign(record.details, ::strnlen(record.details, sizeof(record.details)));
    info.value = record.value;
    // record refers into the map, so its fields have to be read before this call.
    free_hw_error_map(r, map);
    return info;
  }

  static bool get_hw_error_map(KivoRuntime& r, bool flag, zunta_hw_error_map_s** map) {
    // In mock mode *map is not written, so the caller must look at the result before using it.
    if (r.mock_) return false;
    return r.zunta_rt_->zunta_get_hw_error_map(r.runtime_context_.get(), flag, map) == ZUNTA_SUCCESS;
  }

  static void free_hw_error_map(KivoRuntime& r, zunta_hw_error_map_s* map) {
    // Null is accepted, so a caller may release without testing whether it got a map.
    if (map == nullptr || r.mock_) return;
    (void)r.zunta_rt_->zunta_free_hw_error_map(map);
  }

  // --- Device profiling and diagnostics ---------------------------------------------------

  static void zunta_start_profile(KivoRuntime& r) {
    if (r.mock_) return;
    KIVO_ASSERT_AS(r.zunta_rt_->zunta_start_profile() == ZUNTA_SUCCESS,
                   "zunta_rt_->zunta_start_profile() == ZUNTA_SUCCESS", "Unable to start profile!");
  }

  static void zunta_end_profile(KivoRuntime& r) {
    if (r.mock_) return;
    KIVO_ASSERT_AS(r.zunta_rt_->zunta_end_profile() == ZUNTA_SUCCESS, "zunta_rt_->zunta_end_profile() == ZUNTA_SUCCESS",
                   "Unable to end profile!");
  }

  static qv::Result<void> set_diag_log_level_attr(KivoRuntime& r, const std::string& level) {
    // Without an attribute there is nothing to configure; this is the one case in which the setter
    // returns an error.
    if (r.mock_ || r.diag_attr_ == nullptr) {
      return qv::Error("set_diag_log_level_attr is not available without a device diagnostic attribute (mock mode "
                       "or a device runtime before 4.8)!");
    }
    // The device runtime takes the buffer over.
    char* buffer = static_cast<char*>(std::malloc(level.size() + 1));
    // The extra byte carries the terminating zero: a level of 4 characters takes 5 bytes.
    std::memcpy(buffer, level.c_str(), level.size() + 1);
    // A refusal by the device is only logged, and the configure step still runs.
    if (r.zunta_rt_->zunta_set_diag_log_level_attr(r.diag_attr_.get(), buffer) != ZUNTA_SUCCESS) {
      KIVO_ERROR("Failed to set diag log level attribute.");
    }
    if (r.zunta_rt_->zunta_configure_diag(r.runtime_context_.get(), r.diag_attr_.get()) != ZUNTA_SUCCESS) {
      KIVO_ERROR("Failed to configure attr.");
    }
    return {};
  }

  static qv::Result<void> set_diag_corr_attr(KivoRuntime& r, std::string first, std::string second, bool flag) {
    if (r.mock_ || r.diag_attr_ == nullptr) {
      return qv::Error("set_diag_corr_attr is not available without a device diagnostic attribute (mock mode or a "
                       "device runtime before 4.8)!");
    }
    // Both texts are lent as pointers into this function's own copies, which stay alive through
    // the configure call below. As with the log level, device failures are logged and do not
    // change the result.
    if (r.zunta_rt_->zunta_diag_corr_attr(r.diag_attr_.get(), first.c_str(), second.c_str(), flag) != ZUNTA_SUCCESS) {
      KIVO_ERROR("Failed to configure correlation attribute.");
    }
    if (r.zunta_rt_->zunta_configure_diag(r.runtime_context_.get(), r.diag_attr_.get()) != ZUNTA_SUCCESS) {
      KIVO_ERROR("Failed to configure attr.");
    }
    return {};
  }
};

// --- The members, forwarded --------------------------------------------------

qv::Result<HwErrorInfo> KivoRuntime::get_first_hw_error(bool flag) {
  return Diagnostics::get_first_hw_error(*this, flag);
}

bool KivoRuntime::get_hw_error_map(bool flag, zunta_hw_error_map_s** map) {
  return Diagnostics::get_hw_error_map(*this, flag, map);
}

// Counterpart of get_hw_error_map, to be called once for each map obtained there.
void KivoRuntime::free_hw_error_map(zunta_hw_error_map_s* map) {
  Diagnostics::free_hw_error_map(*this, map);
}

void KivoRuntime::zunta_start_profile() {
  Diagnostics::zunta_start_profile(*this);
}

void KivoRuntime::zunta_end_profile() {
  Diagnostics::zunta_end_profile(*this);
}

qv::Result<void> KivoRuntime::set_diag_log_level_attr(const std::string& level) {
  return Diagnostics::set_diag_log_level_attr(*this, level);
}

qv::Result<void> KivoRuntime::set_diag_corr_attr(std::string first, std::string second, bool flag) {
  return Diagnostics::set_diag_corr_attr(*this, std::move(first), std::move(second), flag);
}

}  // namespace kivo::runtime
