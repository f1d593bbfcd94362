#include "shared_words.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The writer's copy runs as one x86-64 string instruction where that is sound (see copy_in); builds
// that check memory accesses (sanitizers) keep the atomic word copy, which they can see.
#if defined(__SANITIZE_ADDRESS__)
#define MIRELVANTA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRELVANTA_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__x86_64__) && !defined(MIRELVANTA_ADDRESS_SANITIZER) && !defined(MIRELVANTA_THREAD_SANITIZER)
#define MIRELVANTA_STRING_COPY_IN 1
#endif

namespace mirelvanta::shared_words {

namespace {
inline std::uint64_t load_word(const std::uint64_t* word) { return __atomic_load_n(word, kCopyOutOrder); }
#if !defined(MIRELVANTA_STRING_COPY_IN)
inline void store_word(std::uint64_t* word, std::uint64_t value) { __atomic_store_n(word, value, kCopyInOrder); }
#endif
}  // namespace

// Eight atomic loads are issued before their stores, and the destination (private to the caller) is
// written 16 bytes at a time: plain 8-byte stores measured 1.22x the time of memcpy, this 1.09x.
void copy_out(std::byte* destination, const std::byte* source, std::size_t count) {
  assert(reinterpret_cast<std::uintptr_t>(source) % 8 == 0);
  const auto* words = reinterpret_cast<const std::uint64_t*>(source);
  const std::size_t word_count = count / 8;
  std::size_t i = 0;
  for (; i + 8 <= word_count; i += 8) {
    const std::uint64_t w0 = load_word(words + i), w1 = load_word(words + i + 1);
    const std::uint64_t w2 = load_word(words + i + 2), w3 = load_word(words + i + 3);
    const std::uint64_t w4 = load_word(words + i + 4), w5 = load_word(words + i + 5);
    const std::uint64_t w6 = load_word(words + i + 6), w7 = load_word(words + i + 7);
    std::byte* out = destination + i * 8;
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_set_epi64x(static_cast<long long>(w1), static_cast<long long>(w0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_set_epi64x(static_cast<long long>(w3), static_cast<long long>(w2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_set_epi64x(static_cast<long long>(w5), static_cast<long long>(w4)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_set_epi64x(static_cast<long long>(w7), static_cast<long long>(w6)));
#else
    std::memcpy(out, &w0, 8);
    std::memcpy(out + 8, &w1, 8);
    std::memcpy(out + 16, &w2, 8);
    std::memcpy(out + 24, &w3, 8);
    std::memcpy(out + 32, &w4, 8);
    std::memcpy(out + 40, &w5, 8);
    std::memcpy(out + 48, &w6, 8);
    std::memcpy(out + 56, &w7, 8);
#endif
  }
  for (; i < word_count; ++i) {
    const std::uint64_t word = load_word(words + i);
    std::memcpy(destination + i * 8, &word, 8);
  }
  for (std::size_t b = word_count * 8; b < count; ++b) {
    destination[b] = std::byte{__atomic_load_n(reinterpret_cast<const std::uint8_t*>(source + b), kCopyOutOrder)};
  }
  if constexpr (kFences) std::atomic_thread_fence(std::memory_order_acquire);
}

#if defined(MIRELVANTA_STRING_COPY_IN)

// On x86-64 the frame goes in with one `rep movsb`, which runs at or above memcpy speed (atomic 8-byte
// stores measured 1.25x its time: each store must first fetch its line, a string store need not).
// Why this is sound on x86-64, where every ring mapping is ordinary write-back memory:
// - For the compiler, the stores happen inside an asm statement, not as accesses to C++ objects, so no
//   C++ data race arises with the readers' atomic loads; the "memory" clobber keeps the statement after
//   the odd marker and its fence and before the even marker's release store.
// - For the processor (Intel SDM vol. 3A, "Memory-Ordering Model for String Operations on Write-Back
//   Memory"): stores within one string operation may become visible in any order, but string operations
//   are not reordered with other stores. The odd marker, fenced, is visible before any frame byte, and
//   the even marker after all of them. A reader's 8-byte load may see part of a word being written (the
//   string's own stores need not be 8-byte atomic); such a copy is torn and the slot_seq re-check, which
//   reads the odd or a newer marker, rejects it, exactly as with atomic stores.
void copy_in(std::byte* destination, const std::byte* source, std::size_t count) {
  assert(reinterpret_cast<std::uintptr_t>(destination) % 8 == 0);
  __asm__ volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(count) : : "memory");
}

#else

void copy_in(std::byte* destination, const std::byte* source, std::size_t count) {
  assert(reinterpret_cast<std::uintptr_t>(destination) % 8 == 0);
  auto* words = reinterpret_cast<std::uint64_t*>(destination);
  const std::size_t word_count = count / 8;
  std::size_t i = 0;
  for (; i + 8 <= word_count; i += 8) {
    const std::byte* in = source + i * 8;
    std::uint64_t w0, w1, w2, w3, w4, w5, w6, w7;
    std::memcpy(&w0, in, 8);
    std::memcpy(&w1, in + 8, 8);
    std::memcpy(&w2, in + 16, 8);
    std::memcpy(&w3, in + 24, 8);
    std::memcpy(&w4, in + 32, 8);
    std::memcpy(&w5, in + 40, 8);
    std::memcpy(&w6, in + 48, 8);
    std::memcpy(&w7, in + 56, 8);
    store_word(words + i, w0);
    store_word(words + i + 1, w1);
    store_word(words + i + 2, w2);
    store_word(words + i + 3, w3);
    store_word(words + i + 4, w4);
    store_word(words + i + 5, w5);
    store_word(words + i + 6, w6);
    store_word(words + i + 7, w7);
  }
  for (; i < word_count; ++i) {
    std::uint64_t word;
    std::memcpy(&word, source + i * 8, 8);
    store_word(words + i, word);
  }
  for (std::size_t b = word_count * 8; b < count; ++b) {
    __atomic_store_n(reinterpret_cast<std::uint8_t*>(destination + b), std::to_integer<std::uint8_t>(source[b]),
                     kCopyInOrder);
  }
}

#endif

}  // namespace mirelvanta::shared_words
