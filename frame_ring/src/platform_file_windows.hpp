#pragma once

// What the two halves of the Windows platform layer share.

#include <windows.h>

#include <cstdint>

#include "platform_file.hpp"

namespace mirelvanta::platform_file {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Maps the whole file (whose length is `length`) into `mapping`; returns the Windows error code.
DWORD map_view(const FileHandle& file, std::uint64_t length, bool writable, Mapping& mapping);

}  // namespace mirelvanta::platform_file
