/*
 * Recycles byte storage through an idle list guarded by a mutex. Acquiring takes a vector from
 * that list or starts an empty one; destroying or move-assigning a pooled buffer gives its vector
 * back, or frees it when the list is full. Each pooled buffer shares ownership of the list.
 */
#include "common/byte_buffer.hpp"

#include <mutex>

namespace mirelvanta {

struct ByteBuffer::PoolState {
  explicit PoolState(std::size_t max) : max_idle(max) { idle.reserve(max); }

  const std::size_t max_idle;
  mutable std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> idle;  // reserved up front: returning never allocates
};

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    bytes_ = std::move(other.bytes_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { give_back(); }

void ByteBuffer::give_back() noexcept {
  if (!pool_) return;
  // Declared before the lock so that it is destroyed after it: this may be the last owner of the
  // mutex.
  const auto pool = std::move(pool_);
  if (bytes_.capacity() == 0) return;  // moved-from
  std::lock_guard lock(pool->mutex);
  if (pool->idle.size() < pool->max_idle) pool->idle.push_back(std::move(bytes_));
}

BufferPool::BufferPool(std::size_t max_idle) : state_(std::make_shared<ByteBuffer::PoolState>(max_idle)) {}

ByteBuffer BufferPool::acquire(std::size_t size) {
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->idle.empty()) {
      bytes = std::move(state_->idle.back());
      state_->idle.pop_back();
    }
  }
  // Runs outside the lock, so an allocation here holds up no other thread.
  bytes.resize(size);
  return ByteBuffer(std::move(bytes), state_);
}

std::size_t BufferPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

}  // namespace mirelvanta
