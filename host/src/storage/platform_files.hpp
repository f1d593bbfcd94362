#pragma once

// The operating system's side of the host files, one implementation per platform
// (platform_files_posix.cpp, platform_files_windows.cpp). Errors are the system's own texts.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirelvanta::storage::platform {

// Creates or truncates `path`, writes all of `text` and flushes it to the disk before returning.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text);

// Renames `from` over `to` in one step, replacing `to`, and lets the rename reach the disk.
std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The file's bytes, unchecked.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace mirelvanta::storage::platform
