#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mirelvanta {

class BufferPool;

// An owned byte buffer that is moved, never copied. One taken from a `BufferPool` goes back to that
// pool when it is destroyed, so large request bodies (3.6 MB pictures) are allocated once and reused
// instead of page-faulting a fresh allocation per request.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  // A buffer that belongs to no pool.
  explicit ByteBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ByteBuffer(ByteBuffer&& other) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  // Resizing within the capacity never allocates.
  void resize(std::size_t size) { bytes_.resize(size); }
  std::size_t capacity() const { return bytes_.capacity(); }

 private:
  friend class BufferPool;
  struct PoolState;
  ByteBuffer(std::vector<std::uint8_t> bytes, std::shared_ptr<PoolState> pool)
      : bytes_(std::move(bytes)), pool_(std::move(pool)) {}
  void give_back() noexcept;

  std::vector<std::uint8_t> bytes_;
  std::shared_ptr<PoolState> pool_;  // null: not pooled
};

// Keeps up to `max_idle` returned buffers for reuse. Thread-safe; buffers may outlive the pool.
class BufferPool {
 public:
  explicit BufferPool(std::size_t max_idle = 4);

  // A buffer of exactly `size` bytes: an idle one when there is one (its contents are left over from
  // earlier use), otherwise a new zero-filled one.
  ByteBuffer acquire(std::size_t size);
  // Buffers waiting for reuse.
  std::size_t idle() const;

 private:
  std::shared_ptr<ByteBuffer::PoolState> state_;
};

}  // namespace mirelvanta
