// The log file, apart from the rest of the start-up so that the application's shell handlers can
// start it without bringing in the embedded UI.

#include "app/app_config.hpp"
#include "app/context.hpp"
#include "logging/host_logger.hpp"
#include "logging/log.hpp"
#include "paths/app_dirs.hpp"

namespace mirelvanta::app {

void start_log_file() {
  auto dir = paths::app_log_dir();
  if (!dir) {
    log::warn(kLogTarget, "No log directory, logging to standard output only: " + dir.error());
    return;
  }
  if (auto file = log::start_file_output(*dir); !file) {
    log::warn(kLogTarget, "Cannot open the log file: " + file.error());
  }
}

}  // namespace mirelvanta::app
