#include "shared_words.hpp"

namespace mirelvanta::shared_words {

namespace {
inline std::uint64_t load_word(const std::uint64_t* word) { return __atomic_load_n(word, kCopyOutOrder); }
inline void store_word(std::uint64_t* word, std::uint64_t value) { __atomic_store_n(word, value, kCopyInOrder); }
}  // namespace

// Eight loads are issued before their stores: a word-at-a-time loop measured 1.7x slower than memcpy,
// this one runs at memcpy speed.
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
    std::memcpy(out, &w0, 8);
    std::memcpy(out + 8, &w1, 8);
    std::memcpy(out + 16, &w2, 8);
    std::memcpy(out + 24, &w3, 8);
    std::memcpy(out + 32, &w4, 8);
    std::memcpy(out + 40, &w5, 8);
    std::memcpy(out + 48, &w6, 8);
    std::memcpy(out + 56, &w7, 8);
  }
  for (; i < word_count; ++i) {
    const std::uint64_t word = load_word(words + i);
    std::memcpy(destination + i * 8, &word, 8);
  }
  for (std::size_t b = word_count * 8; b < count; ++b) {
    destination[b] =
        std::byte{__atomic_load_n(reinterpret_cast<const std::uint8_t*>(source + b), kCopyOutOrder)};
  }
  if constexpr (kFences) std::atomic_thread_fence(std::memory_order_acquire);
}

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

}  // namespace mirelvanta::shared_words
