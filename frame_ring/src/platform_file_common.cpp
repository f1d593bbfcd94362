
/*
 * Moves ownership of handles and mappings and converts paths, leaving the closing and unmapping
 * themselves to the platform's own source.
 */
#include "platform_file.hpp"

namespace mirelvanta::platform_file {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The old descriptor goes first, since overwriting it would leak it.
    close();
    native_ = other.release();
  }
  return *this;
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

std::string display_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string{text.begin(), text.end()};
}

std::filesystem::path temporary_directory() {
  std::error_code ignored;
  auto path = std::filesystem::temp_directory_path(ignored);
  // A failed lookup yields an empty path here, not an exception.
  return path.empty() ? std::filesystem::path{"/tmp"} : path;
}

}  // namespace mirelvanta::platform_file
