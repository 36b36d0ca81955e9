// Transfers of a schedule's tensors, and of its intermediate tensors, by id or
// logical name.
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::runtime {

// Turns keys paired with host memory into KivoRuntime transfers and hands them to the runtime in a
// single call. The public methods are generated by the macros at the end; each goes to one of two
// impl templates, which differ in whether a key is looked up with tensor or with
// intermediate_tensor. Both continue in xfer, and the write flag decides between set_tensors and
// get_tensors of the runtime.
struct KivoSchedule::XferHelper {
  // The overloads of host_layout and host_data hide the two kinds of host argument from xfer. A
  // bare pointer carries no layout, so its transfer gets a null one.
  static std::shared_ptr<const ContiguousTensorLayout> host_layout(void*) { return nullptr; }
  static std::shared_ptr<const ContiguousTensorLayout> host_layout(const HostData& host) { return host.first; }
  static std::byte* host_data(void* host) { return static_cast<std::byte*>(host); }
  static std::byte* host_data(const HostData& host) { return host.second; }

  // Looks every key up first, then calls `operation` once with all of them.
  template <typename Key, typename Host, typename Lookup, typename Operation>
  static qv::Result<void> xfer(XferSpan<Key, Host> tensors, unsigned long queue_id, KivoEventHandle* event_handle,
                               utils::ExtraSetTensorOptions* options, Lookup lookup, Operation operation) {
    std::vector<KivoRuntime::Transfer> transfers;
    transfers.reserve(tensors.size());
    for (const auto& [key, host] : tensors) {
      qv::Result<KivoTensor> tensor = lookup(key);
      // The first key that fails ends the call with its error. No tensor has been transferred by
      // then, since operation has not been called.
      if (!tensor.is_ok()) return std::move(tensor).take_error();
      transfers.push_back(KivoRuntime::Transfer{host_data(host), std::move(*tensor), {}, false, host_layout(host)});
    }
    // The span views the local vector, so the transfer records exist only until operation returns.
    return operation(qv::span<const KivoRuntime::Transfer>(transfers), queue_id, event_handle, options);
  }

  // Defined ahead of its users: a deduced return type is unknown until then.
  static auto operation(const KivoSchedule& schedule, bool write) {
    // The schedule is captured by reference, so the returned closure must not outlive it; the impl
    // templates use it up within their own call.
    return [&schedule, write](qv::span<const KivoRuntime::Transfer> transfers, unsigned long queue_id,
                              KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) {
      KivoRuntime& runtime = schedule.runtime();
      return write ? runtime.set_tensors(transfers, queue_id, event_handle, options)
                   : runtime.get_tensors(transfers, queue_id, event_handle, options);
    };
  }

  template <typename Key, typename Host>
  static qv::Result<void> xfer_tensors_impl(const KivoSchedule& schedule, XferSpan<Key, Host> tensors,
                                            unsigned long queue_id, KivoEventHandle* event_handle,
                                            utils::ExtraSetTensorOptions* options, bool write) {
    // The type of Key, an id or a name, selects the overload of KivoSchedule::tensor.
    return xfer(tensors, queue_id, event_handle, options, [&](const Key& key) { return schedule.tensor(key); },
                operation(schedule, write));
  }

  template <typename Key, typename Host>
  static qv::Result<void> xfer_intermediate_tensors_impl(const KivoSchedule& schedule, XferSpan<Key, Host> tensors,
                                                         unsigned long queue_id, KivoEventHandle* event_handle,
                                                         utils::ExtraSetTensorOptions* options, bool write) {
    return xfer(tensors, queue_id, event_handle, options,
                [&](const Key& key) { return schedule.intermediate_tensor(key); }, operation(schedule, write));
  }

};

// Defines one public overload that forwards to the XferHelper template named by impl. XferHelper
// has to be complete before the macro is used, because the generated bodies call into it.
#define KIVO_SCHEDULE_XFER_DEFINE(op, impl, write, Key, Host)                                                 \
  qv::Result<void> KivoSchedule::op(XferSpan<Key, Host> tensors, unsigned long queue_id,                      \
                                    KivoEventHandle* event_handle, utils::ExtraSetTensorOptions* options) const { \
    return XferHelper::impl<Key, Host>(*this, tensors, queue_id, event_handle, options, write);               \
  }
// Covers the four pairings of an id or a name with a bare pointer or HostData.
#define KIVO_SCHEDULE_XFER_DEFINE_FORMS(op, impl, write)                 \
  KIVO_SCHEDULE_XFER_DEFINE(op, impl, write, physical_tensor_id_t, void*)    \
  KIVO_SCHEDULE_XFER_DEFINE(op, impl, write, physical_tensor_id_t, HostData) \
  KIVO_SCHEDULE_XFER_DEFINE(op, impl, write, std::string, void*)             \
  KIVO_SCHEDULE_XFER_DEFINE(op, impl, write, std::string, HostData)

// Each line defines four overloads, sixteen in all. The flag has to agree with the method name:
// true for set, which writes the tensors, and false for get, which reads them.
KIVO_SCHEDULE_XFER_DEFINE_FORMS(set_tensors, xfer_tensors_impl, true)
KIVO_SCHEDULE_XFER_DEFINE_FORMS(get_tensors, xfer_tensors_impl, false)
KIVO_SCHEDULE_XFER_DEFINE_FORMS(set_intermediate_tensors, xfer_intermediate_tensors_impl, true)
KIVO_SCHEDULE_XFER_DEFINE_FORMS(get_intermediate_tensors, xfer_intermediate_tensors_impl, false)

#undef KIVO_SCHEDULE_XFER_DEFINE_FORMS
#undef KIVO_SCHEDULE_XFER_DEFINE

}  // namespace kivo::runtime
