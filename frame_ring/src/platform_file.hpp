#pragma once

// The narrow operating-system layer under the ring: one file, one whole-file mapping.
// POSIX: open / ftruncate / mmap(MAP_SHARED). Windows: CreateFileW / CreateFileMappingW / MapViewOfFile.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace mirelvanta::platform_file {

// A system error's text, as the system words it.
using SystemError = std::string;

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(std::intptr_t native) : native_(native) {}
  FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  bool valid() const { return native_ != kInvalid; }
  std::intptr_t native() const { return native_; }
  std::intptr_t release() { return std::exchange(native_, kInvalid); }
  void close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t native_ = kInvalid;
};

class Mapping {
 public:
  Mapping() = default;
  Mapping(std::byte* data, std::size_t length) : data_(data), length_(length) {}
  Mapping(Mapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { unmap(); }

  std::byte* data() const { return data_; }
  std::size_t length() const { return length_; }
  explicit operator bool() const { return data_ != nullptr; }
  void unmap();

 private:
  std::byte* data_ = nullptr;
  std::size_t length_ = 0;
};

enum class Access { ReadOnly, ReadWrite };

// Creates `directory` and its missing ancestors. On POSIX new directories get mode 0700, and the
// directory must end up owned by the current user (or root), so that another local user cannot
// pre-create or swap it.
std::expected<void, SystemError> create_private_directories(const std::filesystem::path& directory);

// Opens for reading and writing, creating (POSIX mode 0600) but never truncating, sharing read, write
// and delete. On POSIX a symbolic link is not followed, and a file owned by another user is refused.
std::expected<FileHandle, SystemError> open_for_writing(const std::filesystem::path& path);

// Opens an existing file for reading only, sharing read, write and delete.
std::optional<FileHandle> open_for_reading(const std::filesystem::path& path);

std::expected<std::uint64_t, SystemError> file_length(const FileHandle& file);
std::expected<void, SystemError> set_file_length(const FileHandle& file, std::uint64_t length);
std::expected<Mapping, SystemError> map_file(const FileHandle& file, std::uint64_t length, Access access);

// Whether `path` still names the open file (POSIX: the same device and inode; Windows cannot replace a
// file under an open mapping without the reader seeing the same content, so it answers true).
bool still_names(const FileHandle& file, const std::filesystem::path& path);

// Runs `copy` so that a fault from a mapping whose file was truncated meanwhile (SIGBUS on POSIX)
// makes it return false instead of ending the process. Windows refuses to truncate a mapped file.
bool guarded(void (*copy)(void*), void* context);

std::optional<std::string> environment(const char* name);
std::filesystem::path temporary_directory();

}  // namespace mirelvanta::platform_file
