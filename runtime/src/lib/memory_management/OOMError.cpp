#include "runtime/src/lib/memory_management/OOMError"

namespace kivo::runtime {

const OOMError* find_oom_error(const qv::Error& error) {
  using qv::error_internal::Typed;
  using qv::error_internal::Untyped;
  for (const Untyped* node = error.meta(); node != &Untyped::kMovedStorage; node = node->cause) {
    if (node->ops->type_id == qv::TypeId::of<OOMError>()) {
      return &static_cast<const Typed<OOMError>*>(node)->payload;
    }
  }
  return nullptr;
}

}  // namespace kivo::runtime
