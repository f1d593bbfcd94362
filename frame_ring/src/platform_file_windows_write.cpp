/*
 * Supplies the writer's file operations on Windows, turning each failing call's error code into
 * UTF-8 text. A caller makes the folder, opens the file, sizes it and maps it, passing the same
 * FileHandle along. Mapping is delegated to map_view, which also serves the read-only side.
 */
#include <windows.h>

#include "platform_file_windows.hpp"
#include "platform_file_write.hpp"

namespace mirelvanta::platform_file {

namespace {

HANDLE as_handle(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

// The system's message with its code, e.g. "Access is denied. (os error 5)".
SystemError last_error_text(DWORD error = GetLastError()) {
  // With ALLOCATE_BUFFER the system allocates the message and stores its address in `buffer`,
  // hence the cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such as %1 alone,
  // since no arguments are supplied.
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    // The first call only measures, the second converts. `length` leaves out the terminator, so
    // none ends up inside `text`.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
  }
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Covers codes without a system message: 1234 would give "system error 1234 (os error 1234)".
  if (text.empty()) text = "system error " + std::to_string(error);
  return text + " (os error " + std::to_string(error) + ")";
}

}  // namespace

std::expected<void, SystemError> create_private_directories(const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  const DWORD attributes = GetFileAttributesW(directory.c_str());
  // A path that exists must already be a directory. When the query fails for whatever reason,
  // creation is attempted and its own error is the one reported.
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(last_error_text(ERROR_DIRECTORY));
  }
  if (auto parent = directory.parent_path(); !parent.empty() && parent != directory && parent != directory.root_path()) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  if (!CreateDirectoryW(directory.c_str(), nullptr)) {
    const DWORD error = GetLastError();
    // Another process may have created the directory since the query, which is as good as creating
    // it here.
    if (error != ERROR_ALREADY_EXISTS) return std::unexpected(last_error_text(error));
  }
  return {};
}

std::expected<FileHandle, SystemError> open_for_writing(const std::filesystem::path& path) {
  // OPEN_ALWAYS opens an existing file with its contents intact or creates a new one. Both access
  // rights are needed for the PAGE_READWRITE section that map_view makes later.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

std::expected<std::uint64_t, SystemError> file_length(const FileHandle& file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(file), &size)) return std::unexpected(last_error_text());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<void, SystemError> set_file_length(const FileHandle& file, std::uint64_t length) {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(length);
  // The end of file is set at the current file pointer, so the pointer has to be moved first.
  if (!SetFilePointerEx(as_handle(file), position, nullptr, FILE_BEGIN) || !SetEndOfFile(as_handle(file))) {
    return std::unexpected(last_error_text());
  }
  return {};
}

std::expected<Mapping, SystemError> map_read_write(const FileHandle& file, std::uint64_t length) {
  Mapping mapping;
  if (const DWORD error = map_view(file, length, true, mapping); error != ERROR_SUCCESS) {
    // The code comes from map_view's return value, because its CloseHandle call may have changed
    // the last error.
    return std::unexpected(last_error_text(error));
  }
  return mapping;
}

}  // namespace mirelvanta::platform_file
