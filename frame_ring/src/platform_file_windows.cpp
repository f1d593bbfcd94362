#include <windows.h>

#include "platform_file.hpp"

namespace mirelvanta::platform_file {

namespace {

HANDLE as_handle(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

SystemError last_error_text(DWORD error = GetLastError()) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
  }
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "system error " + std::to_string(error);
  return text + " (os error " + std::to_string(error) + ")";
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

void FileHandle::close() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(release()));
}

void Mapping::unmap() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = nullptr;
  length_ = 0;
}

std::expected<void, SystemError> create_private_directories(const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<FileHandle, SystemError> open_for_writing(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

std::optional<FileHandle> open_for_reading(const std::filesystem::path& path) {
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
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
  if (!SetFilePointerEx(as_handle(file), position, nullptr, FILE_BEGIN) || !SetEndOfFile(as_handle(file))) {
    return std::unexpected(last_error_text());
  }
  return {};
}

std::expected<Mapping, SystemError> map_file(const FileHandle& file, std::uint64_t length, Access access) {
  if (length == 0) return std::unexpected(last_error_text(ERROR_FILE_INVALID));
  const bool writable = access == Access::ReadWrite;
  HANDLE section =
      CreateFileMappingW(as_handle(file), nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return std::unexpected(last_error_text());
  void* view = MapViewOfFile(section, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0);
  const DWORD error = GetLastError();
  CloseHandle(section);  // the view keeps the section alive
  if (view == nullptr) return std::unexpected(last_error_text(error));
  return Mapping{static_cast<std::byte*>(view), static_cast<std::size_t>(length)};
}

bool still_names(const FileHandle&, const std::filesystem::path&) { return true; }

bool guarded(void (*copy)(void*), void* context) {
  copy(context);
  return true;
}

}  // namespace mirelvanta::platform_file
