#pragma once

// The narrow operating-system layer under the ring: one file, one whole-file mapping.
// POSIX: open / ftruncate / mmap(MAP_SHARED). Windows: CreateFileW / CreateFileMappingW / MapViewOfFile.
//
// This header is the reader's part and stays free of <expected>: libstdc++ 12 hides std::expected
// from clang before 19, and the reader is fuzzed with clang. The writer's part, which reports the
// system's error text, is platform_file_write.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace mirelvanta::platform_file {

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

// Maps the whole file read-only, whatever its length; nothing when it is empty or cannot be mapped.
std::optional<Mapping> map_read_only(const FileHandle& file);

// Opens an existing file for reading only, sharing read, write and delete. On POSIX a symbolic link is
// not followed, and a FIFO does not block the opener.
std::optional<FileHandle> open_for_reading(const std::filesystem::path& path);

// What tells one file from another on its file system: POSIX device and inode. Windows refuses to replace
// or truncate a file under an open mapping, so there every file answers the same empty identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
std::optional<FileIdentity> identity(const FileHandle& file);

// Whether `path` still names the file of that identity (one system call; always true on Windows).
bool still_names(const std::filesystem::path& path, const FileIdentity& identity);

// Runs `copy` so that a fault from a mapping whose file was truncated meanwhile (SIGBUS on POSIX)
// makes it return false instead of ending the process. Windows refuses to truncate a mapped file.
bool guarded(void (*copy)(void*), void* context);

// An environment variable in the system's own encoding: on Windows read with GetEnvironmentVariableW, so
// that a path with characters outside the ANSI code page arrives intact. `name` is ASCII.
std::optional<std::filesystem::path::string_type> environment(const char* name);
std::filesystem::path temporary_directory();

// A path as UTF-8 text, for messages (path::string() is the ANSI code page on Windows).
std::string display_text(const std::filesystem::path& path);

}  // namespace mirelvanta::platform_file
