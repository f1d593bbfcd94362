#pragma once

// The Windows installation and its update step.
//
// The setup program (packaging/windows/mirelvanta.nsi) installs the program per machine and records its
// folder as InstallLocation of the uninstall entry "Mirelvanta". An update is the next release's setup,
// the manifest's "windows-x86_64" artifact, downloaded and verified as every artifact is (size,
// SHA-256, the signed statement). This step then runs it silently, elevated, and the program ends: the
// setup waits for the program to end, runs the installed version's uninstaller (the user's data stays)
// and starts the new version.

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/release_crypto.hpp"

namespace mirelvanta::updater {

inline constexpr std::string_view kWindowsPlatform = "windows-x86_64";
inline constexpr std::wstring_view kWindowsUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Mirelvanta";
inline constexpr std::wstring_view kWindowsExecutableName = L"mirelvanta-app.exe";
// What the setup is told: silent, and start the new version when done.
inline constexpr std::wstring_view kSetupUpdateArguments = L"/S /START";

// The folder the uninstall entry names (HKEY_LOCAL_MACHINE, 64-bit view), if the setup installed one.
std::optional<std::filesystem::path> setup_install_location();

// Whether `executable` is the program the setup installed in `location`; names are compared as
// Windows compares them (letter case aside).
bool installed_by_setup(const std::filesystem::path& executable, const std::filesystem::path& location);

// This process's program file.
std::filesystem::path current_executable();

struct SetupRun {
  HANDLE process = nullptr;  // the started setup, when asked for (tests wait on it); the caller closes it
};

// Runs a downloaded setup that was verified as `size` bytes with `sha256`. The file is opened first
// so that nobody can change or replace it, and checked again through that handle; only then is it
// started elevated (Windows asks for consent) with kSetupUpdateArguments. The handle is held until
// the setup runs: from then on Windows keeps a running program's file from being changed. A file that
// differs, cannot be locked, or a refused elevation: an error, and nothing was started.
std::expected<SetupRun, std::string> run_verified_setup(const std::filesystem::path& setup, std::uint64_t size,
                                                        const Sha256Digest& sha256, bool keep_process = false);

}  // namespace mirelvanta::updater

#endif
