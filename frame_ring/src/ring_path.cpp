#include "frame_ring/ring_path.hpp"

#include "platform_file.hpp"

namespace mirelvanta {

namespace {

// An empty variable counts as unset: an empty base would make the path relative to the working
// directory, and the host and the frame server, which start in different directories, would then
// use different files.
std::optional<std::filesystem::path::string_type> setting(const char* name) {
  auto value = platform_file::environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path resolve_ring_path() {
  if (auto explicit_path = setting("MIRELVANTA_VCAM_RING")) return std::filesystem::path{*explicit_path};

  std::filesystem::path base;
  if (auto local_app_data = setting("LOCALAPPDATA")) {
    base = *local_app_data;
#ifndef _WIN32
  } else if (auto runtime_dir = setting("XDG_RUNTIME_DIR")) {
    // Per-user and private, unlike a temporary directory that any local user can pre-create into.
    base = *runtime_dir;
#endif
  } else {
    base = platform_file::temporary_directory();
  }
  return base / "Mirelvanta" / "vcam-ring.bin";
}

}  // namespace mirelvanta
