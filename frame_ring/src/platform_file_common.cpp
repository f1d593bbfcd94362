#include <cstdlib>

#include "platform_file.hpp"

namespace mirelvanta::platform_file {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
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

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string{value};
}

std::filesystem::path temporary_directory() {
  std::error_code ignored;
  auto path = std::filesystem::temp_directory_path(ignored);
  return path.empty() ? std::filesystem::path{"/tmp"} : path;
}

}  // namespace mirelvanta::platform_file
