#pragma once

#include <filesystem>

namespace mirelvanta {

// Where the ring file lives: MIRELVANTA_VCAM_RING unchanged if set; otherwise
// <base>/Mirelvanta/vcam-ring.bin with base LOCALAPPDATA, then (POSIX only) XDG_RUNTIME_DIR, then the
// system's temporary directory. A variable set to the empty text counts as unset.
std::filesystem::path resolve_ring_path();

}  // namespace mirelvanta
