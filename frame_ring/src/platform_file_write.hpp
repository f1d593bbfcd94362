#pragma once

// The writer's part of the platform layer: creating, sizing and mapping the file read-write, each step
// reporting the system's own error text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform_file.hpp"

namespace mirelvanta::platform_file {

// A system error's text, as the system words it.
using SystemError = std::string;

// Creates `directory` and its missing ancestors. On POSIX new directories get mode 0700, and the
// directory must end up owned by the current user (or root), so that another local user cannot
// pre-create or swap it; a symbolic link in its place is followed only if the current user owns it.
std::expected<void, SystemError> create_private_directories(const std::filesystem::path& directory);

// Opens for reading and writing, creating (POSIX mode 0600) but never truncating, sharing read, write
// and delete. On POSIX a symbolic link is not followed, and a file owned by another user is refused.
std::expected<FileHandle, SystemError> open_for_writing(const std::filesystem::path& path);

std::expected<std::uint64_t, SystemError> file_length(const FileHandle& file);
std::expected<void, SystemError> set_file_length(const FileHandle& file, std::uint64_t length);
// Maps the first `length` bytes read-write and shared, so that other processes see every store.
std::expected<Mapping, SystemError> map_read_write(const FileHandle& file, std::uint64_t length);

}  // namespace mirelvanta::platform_file
