#include "app/app_config.hpp"

namespace mirelvanta::app {

std::string content_security_policy() {
  const std::string assets = std::string(shell::kAssetScheme) + ":";
  const std::string frames = std::string(shell::kFrameScheme);
  // The IPC scheme entries keep the policy valid for a shell that carries calls over a scheme; this
  // one uses script message handlers, which the policy does not govern.
  return "default-src 'self'; "
         "script-src 'self' 'unsafe-inline'; "
         "style-src 'self' 'unsafe-inline'; "
         "worker-src 'self' blob:; "
         "img-src 'self' data: blob: https:; "
         "media-src 'self' blob:; "
         "font-src 'self' data:; "
         "connect-src 'self' blob: " + assets + " ipc: http://ipc.localhost " + frames + ": http://" + frames +
         ".localhost https://" + frames + ".localhost https: wss:";
}

shell::WindowConfig main_window_config() {
  shell::WindowConfig window;
  window.label = "main";
  window.title = std::string(kProductName);
  window.width = 1000;
  window.height = 700;
  window.min_width = 1000;
  window.min_height = 700;
  window.decorations = false;
  window.resizable = true;
  window.maximizable = true;
  window.minimizable = true;
  window.closable = true;
  window.centered = true;
  window.file_drop = true;
  return window;
}

}  // namespace mirelvanta::app
