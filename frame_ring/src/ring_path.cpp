#include "frame_ring/ring_path.hpp"

#include "platform_file.hpp"

namespace mirelvanta {

std::filesystem::path resolve_ring_path() {
  using platform_file::environment;
  if (auto explicit_path = environment("MIRELVANTA_VCAM_RING")) return std::filesystem::path{*explicit_path};

  std::filesystem::path base;
  if (auto local_app_data = environment("LOCALAPPDATA")) {
    base = *local_app_data;
#ifndef _WIN32
  } else if (auto runtime_dir = environment("XDG_RUNTIME_DIR"); runtime_dir && !runtime_dir->empty()) {
    // Per-user and private, unlike a temporary directory that any local user can pre-create into.
    base = *runtime_dir;
#endif
  } else {
    base = platform_file::temporary_directory();
  }
  return base / "Mirelvanta" / "vcam-ring.bin";
}

}  // namespace mirelvanta
