/*
 * Wraps the Win32 calls for handles, mapped views and environment variables behind the platform
 * layer's types. Reading goes from open_for_reading to map_read_only, which takes the size from
 * the handle and passes it to map_view. The read-write path shares map_view, so that function
 * returns a raw error code and leaves the wording to its caller.
 */
#include <windows.h>

#include "platform_file_windows.hpp"

namespace mirelvanta::platform_file {

void FileHandle::close() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(release()));
}

// Clearing both fields makes a second unmap do nothing.
void Mapping::unmap() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = nullptr;
  length_ = 0;
}

std::optional<std::wstring> environment(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  std::wstring value;
  SetLastError(ERROR_SUCCESS);
  // With no buffer the call returns the size including the terminator, while a successful copy
  // returns the length without it. For "abc" that is 4 here and 3 in the loop, and 3 < 4 shows
  // that it fitted.
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  while (true) {
    if (size == 0) {  // 0 answers both "not set" and "set, and empty"
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring{};
    }
    value.resize(size);
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (length != 0 && length < size) {  // it fitted: `length` leaves out the terminator
      value.resize(length);
      return value;
    }
    size = length;  // emptied, removed or grown meanwhile: ask again
  }
}

std::optional<FileHandle> open_for_reading(const std::filesystem::path& path) {
  // kShareAll is needed because a writer may hold the file open for writing; without it the open
  // would fail.
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  return FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

DWORD map_view(const FileHandle& file, std::uint64_t length, bool writable, Mapping& mapping) {
  if (length == 0) return ERROR_FILE_INVALID;
  // Zero sizes here and in MapViewOfFile mean the file's full current size. `length` is only
  // recorded in the Mapping, so callers must pass the real file length.
  HANDLE section = CreateFileMappingW(reinterpret_cast<HANDLE>(file.native()), nullptr,
                                      writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return GetLastError();
  void* view = MapViewOfFile(section, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0);
  // Saved before CloseHandle, which may change the thread's last error.
  const DWORD error = GetLastError();
  CloseHandle(section);  // the view keeps the section alive
  if (view == nullptr) return error;
  mapping = Mapping{static_cast<std::byte*>(view), static_cast<std::size_t>(length)};
  return ERROR_SUCCESS;
}

std::optional<Mapping> map_read_only(const FileHandle& file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(file.native()), &size) || size.QuadPart <= 0) return std::nullopt;
  Mapping mapping;
  if (map_view(file, static_cast<std::uint64_t>(size.QuadPart), false, mapping) != ERROR_SUCCESS) return std::nullopt;
  return mapping;
}

std::optional<FileIdentity> identity(const FileHandle&) { return FileIdentity{}; }

bool still_names(const std::filesystem::path&, const FileIdentity&) { return true; }

bool guarded(void (*copy)(void*), void* context) {
  copy(context);
  return true;
}

}  // namespace mirelvanta::platform_file
