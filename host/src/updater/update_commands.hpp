#pragma once

// The updater's page commands, joined to the host's command table:
//
// | command              | arguments | runs | answers                                                    |
// |----------------------|-----------|------|------------------------------------------------------------|
// | shell:update_check   | none      | task | null, or {version, notes, date} of a newer release         |
// | shell:update_install | none      | task | {installed, version, location}; progress events meanwhile  |
//
// Failures answer a text error. The restart that follows an install is the shell's `shell:restart`,
// which starts the installation's `current` version (installation.hpp).

#include <memory>
#include <vector>

#include "dispatch/dispatcher.hpp"
#include "updater/updater.hpp"

namespace mirelvanta::updater {

std::vector<dispatch::CommandDefinition> update_command_table(const std::shared_ptr<Updater>& updater);

// The updater as this build is configured: its update endpoint, public key and CA file, its version,
// this process's installation, packages kept in the user's cache folder. `adjust` (builds with tests)
// may change the options first.
std::shared_ptr<Updater> make_build_updater(EventEmitter* events,
                                            const std::function<void(UpdaterOptions&)>& adjust = {});

}  // namespace mirelvanta::updater
