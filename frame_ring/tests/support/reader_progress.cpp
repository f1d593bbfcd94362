#include "reader_progress.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform_file_write.hpp"

namespace mirelvanta::ring_testing {
namespace {

// One word per reader: the count of accepted frames, and the top bit set while it is not reading.
constexpr std::uint64_t kIdle = std::uint64_t{1} << 63;
constexpr std::uint64_t kBytes = ReaderProgress::kReaders * 8;

}  // namespace

ReaderProgress::ReaderProgress(const std::filesystem::path& path) {
  auto file = platform_file::open_for_writing(path);
  if (!file) throw std::runtime_error("reader progress: cannot open " + path.string() + ": " + file.error());
  auto length = platform_file::file_length(*file);
  if (!length) throw std::runtime_error("reader progress: " + length.error());
  // Never shortened, so that a second opener cannot cut the mapping of the first.
  if (*length < kBytes) {
    if (auto sized = platform_file::set_file_length(*file, kBytes); !sized) {
      throw std::runtime_error("reader progress: " + sized.error());
    }
  }
  auto mapping = platform_file::map_read_write(*file, kBytes);
  if (!mapping) throw std::runtime_error("reader progress: cannot map " + path.string() + ": " + mapping.error());
  file_ = std::move(*file);
  mapping_ = std::move(*mapping);
}

std::uint64_t ReaderProgress::load(std::size_t reader) const {
  return std::atomic_ref(reinterpret_cast<std::uint64_t*>(mapping_.data())[reader]).load(std::memory_order_acquire);
}

void ReaderProgress::store(std::size_t reader, std::uint64_t word) {
  std::atomic_ref(reinterpret_cast<std::uint64_t*>(mapping_.data())[reader]).store(word, std::memory_order_release);
}

// Each word has one writer, its reader, so a load and a store make an update.
void ReaderProgress::accepted(std::size_t reader) { store(reader, load(reader) + 1); }

void ReaderProgress::set_reading(std::size_t reader, bool reading) {
  const std::uint64_t count = load(reader) & ~kIdle;
  store(reader, reading ? count : count | kIdle);
}

ReaderProgress::Counts ReaderProgress::counts() const {
  Counts counts{};
  for (std::size_t i = 0; i < kReaders; ++i) counts[i] = load(i) & ~kIdle;
  return counts;
}

void ReaderProgress::wait_for_readers(std::size_t readers, const Counts& since) const {
  for (std::size_t i = 0; i < readers && i < kReaders; ++i) {
    for (std::uint64_t word = load(i); !(word & kIdle) && word <= since[i]; word = load(i)) {
      // A short sleep rather than a yield, so that on one core the readers surely get to run.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

}  // namespace mirelvanta::ring_testing
