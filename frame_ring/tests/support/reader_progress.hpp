#pragma once

// The readers' progress in the cross-process tests, shared through a small mapped file: each reader
// counts the frames it accepted, and the stress writer holds still after each burst until every reader
// that is reading has accepted one more. However the machine schedules the processes, a writer at full
// speed then cannot starve its readers, so the tests end on progress rather than on luck.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform_file.hpp"

namespace mirelvanta::ring_testing {

class ReaderProgress {
 public:
  static constexpr std::size_t kReaders = 4;
  using Counts = std::array<std::uint64_t, kReaders>;

  // Creates the file or opens it as another process created it; throws std::runtime_error on failure.
  explicit ReaderProgress(const std::filesystem::path& path);

  void accepted(std::size_t reader);
  // A reader that is not reading (finished, or busy elsewhere) is not waited for.
  void set_reading(std::size_t reader, bool reading);

  Counts counts() const;
  // Waits until each of the first `readers` that is reading has accepted a frame since `since`.
  void wait_for_readers(std::size_t readers, const Counts& since) const;

 private:
  std::uint64_t load(std::size_t reader) const;
  void store(std::size_t reader, std::uint64_t word);

  platform_file::FileHandle file_;
  platform_file::Mapping mapping_;
};

}  // namespace mirelvanta::ring_testing
