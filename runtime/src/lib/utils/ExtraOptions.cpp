/*
 * Hands out byte buffers against a shared limit: allocation raises a count under the mutex, and
 * each buffer's deleter lowers it and wakes the waiting callers.
 */
#include "runtime/src/lib/utils/ExtraOptions"

#include <new>

namespace kivo::runtime::utils {

std::shared_ptr<std::byte[]> LimitedMemoryAllocator::allocate_buffer(uint64_t size, bool blocking, uint64_t held) {
  std::unique_lock lock(mutex_);
  // A caller that holds every byte in use would wait for itself forever.
  auto must_wait = [&] { return held < allocated_ && allocated_ + size > limit_; };
  if (blocking) {
    // With a limit of 100 and 80 in use, a request for 30 waits if the caller holds 0, but goes
    // through to 110 if it holds all 80.
    released_.wait(lock, [&] { return !must_wait(); });
  } else if (must_wait()) {
    return {};
  }
  // Held weakly, so a buffer may outlive the allocator and still be freed.
  std::weak_ptr<LimitedMemoryAllocator> self = shared_from_this();
  std::shared_ptr<std::byte[]> buffer(new std::byte[size], [size, self](std::byte* bytes) {
    delete[] bytes;
    if (auto owner = self.lock()) owner->release(size);
  });
  allocated_ += size;
  if (allocated_ > peak_) peak_ = allocated_;
  return buffer;
}

void LimitedMemoryAllocator::release(uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    allocated_ -= size;
  }
  released_.notify_all();
}

uint64_t LimitedMemoryAllocator::allocated() const {
  std::lock_guard lock(mutex_);
  return allocated_;
}

uint64_t LimitedMemoryAllocator::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace kivo::runtime::utils
