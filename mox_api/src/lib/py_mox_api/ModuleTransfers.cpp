// The module functions send and receive: several device tensors to or from
// one peer in one transfer.
//
// The tensors' write locks are taken without the interpreter lock and in
// address order, so that two calls over lists that share tensors, or a call
// and a tensor method that copies with the interpreter lock released, never
// wait on each other; the transfer itself still gets the list's order. A
// tensor listed twice would wait on itself: that is refused before any lock
// is taken, with the lock's own deadlock error.
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "mox_api/src/lib/py_mox_api/Arguments"
#include "mox_api/src/lib/py_mox_api/Bindings"
#include "mox_api/src/lib/py_mox_api/Errors"
#include "mox_api/src/lib/py_mox_api/Locks"

namespace py = pybind11;

namespace kivo::mox_api::python {
namespace {

// `by_address` sorted.
void refuse_repeats(const std::vector<TensorLock*>& by_address) {
  if (std::adjacent_find(by_address.begin(), by_address.end()) != by_address.end()) {
    throw std::system_error(EDEADLK, std::generic_category(), "write_lock");
  }
}

// The list's shared pointers keep the tensors alive while the interpreter
// lock is released; None entries are left out.
template <TransferType Direction>
void transfer(const std::vector<std::shared_ptr<TensorLock>>& list, Int<int, "peer"> peer_given,
              Int<int, "tag"> tag_given) {
  const int peer = peer_given.value;
  const int tag = tag_given.value;
  std::vector<TensorLock*> tensors;
  for (const std::shared_ptr<TensorLock>& entry : list) {
    if (entry != nullptr) tensors.push_back(entry.get());
  }
  std::vector<TensorLock*> by_address = tensors;
  std::sort(by_address.begin(), by_address.end());
  refuse_repeats(by_address);
  py::gil_scoped_release released;
  std::vector<runtime::WriteGuard<MoxTensor>> guards;
  guards.reserve(by_address.size());
  for (TensorLock* lock : by_address) guards.push_back(write_unlocked(*lock, kMoxTensorName));
  std::vector<MoxTensor*> views;
  views.reserve(tensors.size());
  for (TensorLock* lock : tensors) {
    const auto position = std::lower_bound(by_address.begin(), by_address.end(), lock) - by_address.begin();
    views.push_back(&*guards[static_cast<size_t>(position)]);
  }
  qv::Result<void> moved = MoxTensor::transfer(views, peer, tag, Direction);
  guards.clear();  // before the interpreter lock comes back
  unwrap(std::move(moved));
}

}  // namespace

void define_tensor_transfers(py::module_& m) {
  m.def("send", &transfer<TransferType::kSend>);
  m.def("receive", &transfer<TransferType::kRecv>);
}

}  // namespace kivo::mox_api::python
