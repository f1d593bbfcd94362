#include <algorithm>
#include <utility>

#include <windows.h>

#include "common/windows_text.hpp"
#include "storage/host_files.hpp"
#include "storage/platform_files.hpp"

namespace mirelvanta::storage {

namespace {

std::string last_error_text() { return windows::system_message(GetLastError()); }

// The absolute path with the "\\?\" prefix, which makes Windows take every name as it is written: a
// recovery file named CON or NUL (which the name rule allows, as on Linux) is then a file in the folder,
// never the console or the null device, and paths beyond MAX_PATH work. Relative paths stay as they are.
std::wstring system_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return path.wstring();
  std::wstring text = path.lexically_normal().make_preferred().wstring();
  if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now so that a failing close is seen; the error is the system's text.
  std::expected<void, std::string> close() {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (!CloseHandle(handle)) return std::unexpected(last_error_text());
    return {};
  }

 private:
  HANDLE handle_;
};

// FindFirstFileW already holds the first entry, so the listing hands that out before asking for more.
class SystemDirectoryListing final : public DirectoryListing {
 public:
  SystemDirectoryListing(HANDLE find, const WIN32_FIND_DATAW& first) : find_(find), pending_(first) {}
  ~SystemDirectoryListing() override { FindClose(find_); }
  SystemDirectoryListing(const SystemDirectoryListing&) = delete;
  SystemDirectoryListing& operator=(const SystemDirectoryListing&) = delete;

  std::optional<std::expected<std::string, std::string>> next() override {
    for (;;) {
      if (has_pending_) {
        has_pending_ = false;
        const std::wstring_view name = pending_.cFileName;
        if (name == L"." || name == L"..") continue;
        return windows::narrow(name);
      }
      if (ended_ || failures_ >= kMaxFailuresInARow) return std::nullopt;
      if (FindNextFileW(find_, &pending_)) {
        failures_ = 0;
        has_pending_ = true;
        continue;
      }
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_FILES) {
        ended_ = true;
        return std::nullopt;
      }
      ++failures_;
      return std::unexpected(windows::system_message(error));
    }
  }

 private:
  static constexpr int kMaxFailuresInARow = 8;
  HANDLE find_;
  WIN32_FIND_DATAW pending_;
  bool has_pending_ = true;
  bool ended_ = false;
  int failures_ = 0;
};

// FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is 11644473600 s later.
std::int64_t unix_seconds(const FILETIME& time) {
  const auto ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kEpochOffsetSeconds = 11'644'473'600;
  return ticks / kTicksPerSecond - kEpochOffsetSeconds;
}

}  // namespace

namespace platform {

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  Handle file{CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!file.valid()) return std::unexpected(last_error_text());
  std::size_t done = 0;
  while (done < text.size()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1U << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), text.data() + done, chunk, &written, nullptr)) return std::unexpected(last_error_text());
    done += written;
  }
  // On the disk before the rename, so that a power cut cannot leave an empty file under the name.
  if (!FlushFileBuffers(file.get())) return std::unexpected(last_error_text());
  return file.close();
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(last_error_text());
  }
  return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  Handle file{CreateFileW(system_path(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!file.valid()) return std::unexpected(last_error_text());
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) return std::unexpected(last_error_text());
    if (read == 0) break;
    text.append(buffer, read);
  }
  return text;
}

}  // namespace platform

bool metadata_readable(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

std::expected<std::int64_t, std::string> entry_modified_seconds(const std::filesystem::path& path) {
  // The attributes of a link are its own; Windows does not follow it here.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &data))
    return std::unexpected(last_error_text());
  return unix_seconds(data.ftLastWriteTime);
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(system_path(path).c_str())) return std::unexpected(last_error_text());
  return {};
}

OpenDirectoryListing system_directory_listing() {
  return [](const std::filesystem::path& path) -> std::expected<std::unique_ptr<DirectoryListing>, std::string> {
    WIN32_FIND_DATAW first{};
    const HANDLE find = FindFirstFileExW((system_path(path) + L"\\*").c_str(), FindExInfoBasic, &first,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
    return std::make_unique<SystemDirectoryListing>(find, first);
  };
}

}  // namespace mirelvanta::storage
