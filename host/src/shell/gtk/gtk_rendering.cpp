#include "shell/gtk/gtk_rendering.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace mirelvanta::shell::gtk {

namespace {
constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
}

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

bool choose_layer_painting(const std::filesystem::path& dri_dir) {
  // Where GL is software (llvmpipe), each repaint of a tile through Skia's GL backend cost the web
  // process about 25 ms of CPU per live frame more than painting it on the CPU and uploading it.
  if (const char* set = std::getenv(kCpuRendering)) return std::string(set) != "0";
  if (has_render_node(dri_dir)) return false;
  ::setenv(kCpuRendering, "1", 0);
  return true;
}

}  // namespace mirelvanta::shell::gtk
