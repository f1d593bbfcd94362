#pragma once

// Access to memory that another process writes or reads at the same time.
//
// Every word is a single atomic access, and frame bytes are moved as relaxed atomic 64-bit words, so
// that a reader racing the writer never performs a data race in the sense of the C++ memory model
// (Boehm, "Can Seqlocks Get Along With Programming Language Memory Models?", 2012): the reader's
// relaxed copy is followed by an acquire fence before the sequence words are read again, and the
// writer's seq_cst fence after its odd marker is a release fence, so a copy that saw any byte of a
// newer frame is guaranteed to see the newer (odd or different) sequence word afterwards. Lock-free
// atomics are address-free, so this holds for a mapping shared between processes as well. On x86-64
// and AArch64 relaxed 64-bit loads and stores are plain moves. One exception, argued where it is made:
// on x86-64 the writer moves the frame in with a string instruction (copy_in in shared_words.cpp).

#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mirelvanta::shared_words {

static_assert(std::endian::native == std::endian::little, "the ring layout is little-endian");

#if defined(__SANITIZE_THREAD__)
#define MIRELVANTA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MIRELVANTA_THREAD_SANITIZER 1
#endif
#endif

#if defined(MIRELVANTA_THREAD_SANITIZER)
// ThreadSanitizer does not model stand-alone fences (GCC refuses them under -fsanitize=thread), so its
// builds run the fence-free form of the same protocol: frame words go in as release stores and come out
// as acquire loads. A copy that read any word of a newer frame then happens-after that frame's odd marker,
// so the re-check still sees the marker; only the cost differs.
inline constexpr int kCopyInOrder = __ATOMIC_RELEASE;
inline constexpr int kCopyOutOrder = __ATOMIC_ACQUIRE;
inline constexpr bool kFences = false;
#else
inline constexpr int kCopyInOrder = __ATOMIC_RELAXED;
inline constexpr int kCopyOutOrder = __ATOMIC_RELAXED;
inline constexpr bool kFences = true;
#endif
static_assert(__atomic_always_lock_free(8, nullptr), "64-bit atomics must be lock-free to be shared");

inline std::uint32_t load32(const std::byte* base, std::size_t length, std::size_t offset) {
  assert(reinterpret_cast<std::uintptr_t>(base + offset) % 4 == 0 && offset + 4 <= length);
  (void)length;
  return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(base + offset), __ATOMIC_ACQUIRE);
}

inline std::uint64_t load64(const std::byte* base, std::size_t length, std::size_t offset) {
  assert(reinterpret_cast<std::uintptr_t>(base + offset) % 8 == 0 && offset + 8 <= length);
  (void)length;
  return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(base + offset), __ATOMIC_ACQUIRE);
}

inline void store32(std::byte* at, std::uint32_t value) {
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(at), value, __ATOMIC_RELAXED);
}
inline void store64(std::byte* at, std::uint64_t value) {
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(at), value, __ATOMIC_RELAXED);
}
inline void store64_release(std::byte* at, std::uint64_t value) {
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(at), value, __ATOMIC_RELEASE);
}
// A being-written marker: sequentially consistent, then a full fence before anything else is written.
inline void store64_marker(std::byte* at, std::uint64_t value) {
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(at), value, __ATOMIC_SEQ_CST);
  if constexpr (kFences) std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Copies shared memory out as relaxed atomic words, then an acquire fence so that the re-checks which
// follow cannot be satisfied before the copy was read; `source` must be 8-byte aligned.
void copy_out(std::byte* destination, const std::byte* source, std::size_t count);

// Copies into shared memory as relaxed atomic words (on x86-64: one string store, see the definition);
// `destination` must be 8-byte aligned.
void copy_in(std::byte* destination, const std::byte* source, std::size_t count);

}  // namespace mirelvanta::shared_words
