#pragma once

#include <filesystem>

namespace mirelvanta::shell::gtk {

// Whether the machine has a GPU the web view can draw with: a DRM render node (renderD*) in `dri_dir`.
bool has_render_node(const std::filesystem::path& dri_dir);

// Without a GPU, WebKit paints the page's layers with Skia on the CPU instead of on software GL
// (WEBKIT_SKIA_ENABLE_CPU_RENDERING, read by the web process, so set before it starts); a value
// already in the environment is kept. Returns whether the layers are painted on the CPU.
bool choose_layer_painting(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace mirelvanta::shell::gtk
