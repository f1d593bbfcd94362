#pragma once

// Where this copy of the program is installed, and how a verified release replaces it.
//
// Per-user install (install.sh from the release archive, or an earlier update):
//   <base>/<version>/bin/mirelvanta-app   one folder per installed version
//   <base>/current -> <version>           the version that starts; switched with one rename
// System package (the .deb): /usr/bin/mirelvanta-app, owned by the package manager; the program never
// changes it and hands a downloaded package to the system's installer instead.
// Anything else (a build folder) is not installed and takes no update.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelvanta::updater {

inline constexpr std::string_view kExecutableName = "mirelvanta-app";
inline constexpr std::string_view kCurrentLink = "current";

enum class InstallKind { PerUser, SystemPackage, NotInstalled };

struct Installation {
  InstallKind kind = InstallKind::NotInstalled;
  std::filesystem::path executable;  // the program file this process started from
  std::filesystem::path base;        // per-user: the folder holding the versions and `current`
};

// Reads the layout around `executable` (a real path, as /proc/self/exe gives it).
Installation detect_installation(const std::filesystem::path& executable);
// This process's own installation (from /proc/self/exe).
Installation current_installation();

// Removes the installed versions in `base` other than `keep` (folder names): the running one and the
// new one stay. Only folders named like versions ("1.2.0", "1.2.0~1") are touched. Best effort.
void remove_other_versions(const std::filesystem::path& base, const std::vector<std::string>& keep);

// The program a restart starts: the per-user install's `current` version when it has one, else the
// program this process started from.
std::filesystem::path restart_executable(const Installation& installation);

// Unpacks a verified release archive (.tar.gz holding one top folder with bin/mirelvanta-app) beside
// the installed versions and switches `current` to it with one rename. Answers the new version's
// folder. On any failure nothing of the installation has changed and no staging file is left.
// `after_unpack` (tests) runs between unpacking and the switch; an error from it aborts the install.
std::expected<std::filesystem::path, std::string> install_archive(
    const std::filesystem::path& base, const std::filesystem::path& archive, std::string_view version,
    const std::function<std::expected<void, std::string>()>& after_unpack = {});

}  // namespace mirelvanta::updater
