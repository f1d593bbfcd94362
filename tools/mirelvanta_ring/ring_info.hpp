#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace mirelvanta::ring_tool {

// The ring file's header and its three slot headers as one pretty-printed JSON object, read the way a
// reader would locate them (slots placed by the header's frame_bytes). An error text when the file is
// missing, unreadable or too short to hold them.
std::expected<std::string, std::string> describe_ring(const std::filesystem::path& path);

}  // namespace mirelvanta::ring_tool
