#pragma once

// Named files of emergency data (the UI's state at a crash) in the "recovery" directory of the
// application data directory, so that they survive a restart. Names are restricted so that no name
// can leave that directory; files are written atomically, capped in size and swept after 7 days.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app_data.hpp"
#include "storage/host_files.hpp"

namespace mirelvanta {

// The error of every recovery operation; its JSON form is tagged by "type".
struct RecoveryError {
  enum class Type { FileNotFound, ValidationError, DataTooLarge, IoError, ParseError };
  Type type = Type::IoError;
  std::string message;  // for ValidationError, IoError and ParseError

  static RecoveryError file_not_found() { return {Type::FileNotFound, {}}; }
  static RecoveryError validation(std::string m) { return {Type::ValidationError, std::move(m)}; }
  static RecoveryError too_large() { return {Type::DataTooLarge, {}}; }
  static RecoveryError io(std::string m) { return {Type::IoError, std::move(m)}; }
  static RecoveryError parse(std::string m) { return {Type::ParseError, std::move(m)}; }

  friend bool operator==(const RecoveryError&, const RecoveryError&) = default;
};

// {"type": "FileNotFound"}, {"type": "ValidationError", "message": ...},
// {"type": "DataTooLarge", "max_bytes": 10485760}, {"type": "IoError" | "ParseError", "message": ...}.
nlohmann::ordered_json to_json(const RecoveryError& error);

// The pretty text of one file may be at most this long.
inline constexpr std::size_t kRecoveryMaxBytes = 10485760;
// Files whose modification time is older than this are removed by the clean-up.
inline constexpr std::int64_t kRecoveryMaxAgeSeconds = std::int64_t{7} * 24 * 3600;
inline constexpr std::string_view kRecoveryLogTarget = "mirelvanta_app_lib::commands::recovery";

// The file name rule, in order: not empty; at most 100 characters; letters, digits, '_' and '-',
// optionally one dot and letters or digits. The error is the rule's message.
std::expected<void, std::string> validate_recovery_filename(std::string_view filename);

// The bodies of `save_emergency_data`, `load_emergency_data` and `cleanup_old_recovery_files`.
// The stored text lists object keys in ascending byte order, so a loaded value does too.
std::expected<void, RecoveryError> save_emergency_data(const AppDataDirProvider& data_dir,
                                                       std::string_view filename, const nlohmann::json& data);
std::expected<nlohmann::json, RecoveryError> load_emergency_data(const AppDataDirProvider& data_dir,
                                                                 std::string_view filename);
// The listing the clean-up sweeps (storage/host_files.hpp); tests pass one that fails on purpose.
using storage::DirectoryListing;
using storage::OpenDirectoryListing;
using storage::system_directory_listing;

std::expected<std::uint32_t, RecoveryError> cleanup_old_recovery_files(
    const AppDataDirProvider& data_dir, const OpenDirectoryListing& open_listing = system_directory_listing());

}  // namespace mirelvanta
