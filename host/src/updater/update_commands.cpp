/*
 * Builds an updater from the build's settings and exposes it to pages as two commands. Each
 * handler turns a failure into a text error and a success into JSON. The options are filled in
 * first, then offered to the caller for changes, and only then moved into the updater.
 */
#include "updater/update_commands.hpp"

#include <cstdlib>

#include "paths/app_dirs.hpp"
#include "settings/build_settings.hpp"

namespace mirelvanta::updater {

namespace {

// Takes the first usable base: an absolute XDG_CACHE_HOME, then .cache under an absolute HOME,
// then the temporary directory. Unset, empty and relative values are passed over. Nothing is
// created here; install makes the folder when it needs it.
std::filesystem::path package_cache_dir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::filesystem::path base;
  if (cache != nullptr && *cache == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / paths::kAppIdentifier / "updates";
}

}  // namespace

// Both handlers hold their own shared_ptr, so the updater lives at least as long as the table's
// entries.
std::vector<dispatch::CommandDefinition> update_command_table(const std::shared_ptr<Updater>& updater) {
  std::vector<dispatch::CommandDefinition> table;
  table.push_back({"shell:update_check", {}, dispatch::Execution::Task, [updater](const dispatch::Arguments&) -> CommandResult {
                     auto release = updater->check();
                     if (!release) return dispatch::text_error(release.error());
                     if (!*release) return CommandResult{nullptr};
                     return CommandResult{(*release)->to_json()};
                   }});
  table.push_back({"shell:update_install", {}, dispatch::Execution::Task,
                   [updater](const dispatch::Arguments&) -> CommandResult {
                     auto outcome = updater->install();
                     if (!outcome) return dispatch::text_error(outcome.error());
                     return CommandResult{outcome->to_json()};
                   }});
  return table;
}

std::shared_ptr<Updater> make_build_updater(EventEmitter* events, const std::function<void(UpdaterOptions&)>& adjust) {
  UpdaterOptions options;
  options.endpoint = std::string(settings::update_endpoint());
  options.public_key_base64 = std::string(settings::update_public_key());
  options.ca_file = std::string(settings::service_ca_file());
  options.current_version = std::string(running_version());
  options.installation = current_installation();
  options.package_dir = package_cache_dir();
  // Kept as a raw pointer and used during downloads, so the emitter must outlive the updater.
  options.events = events;
  if (adjust) adjust(options);
  return std::make_shared<Updater>(std::move(options));
}

}  // namespace mirelvanta::updater
