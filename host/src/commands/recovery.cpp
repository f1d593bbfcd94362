/*
 * Saves, loads and sweeps JSON files in one directory. Save and load put the caller's name through
 * the same check before a path is built from it, while the sweep takes its names from the
 * directory listing. All three resolve the directory anew on each call, and nothing is kept
 * between calls but the compiled name pattern. Failures come back as a RecoveryError whose type
 * tells the stages apart.
 */
#include "commands/recovery.hpp"

#include <chrono>
#include <regex>
#include <system_error>

#include "logging/log.hpp"
#include "storage/host_files.hpp"
#include "storage/json_text.hpp"

namespace mirelvanta {

namespace {

constexpr std::string_view kTarget = kRecoveryLogTarget;
// Applies to the name as the caller gives it, before ".json" is appended.
constexpr std::size_t kMaxFilenameChars = 100;

// Every enumerator returns from the switch, so the last line is reached only by a value outside
// the enumeration. A new enumerator needs its own case here, or it would be reported as "IoError".
std::string_view type_tag(RecoveryError::Type type) {
  switch (type) {
    case RecoveryError::Type::FileNotFound: return "FileNotFound";
    case RecoveryError::Type::ValidationError: return "ValidationError";
    case RecoveryError::Type::DataTooLarge: return "DataTooLarge";
    case RecoveryError::Type::IoError: return "IoError";
    case RecoveryError::Type::ParseError: return "ParseError";
  }
  return "IoError";
}

// Characters as the UI counts them: code points, not bytes (the text arrives as UTF-8).
std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é" is C3 A9: C3 masks to
    // C0 and counts, A9 masks to 80 and does not, which gives 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Accepts "crash-1" and "crash-1.bak"; rejects ".bak", "a." and "a.b.c". Path separators are
// outside the set, which keeps a name inside the directory.
const std::regex& filename_pattern() {
  // Compiled once, on first use, and shared by every thread (a function-local static).
  static const std::regex pattern{R"(^[a-zA-Z0-9_-]+(\.[a-zA-Z0-9]+)?$)", std::regex::ECMAScript};
  return pattern;
}

// Creates the directory when it is missing; one that already exists is no error. Loading and
// sweeping come through here too, so on a fresh profile they also leave an empty directory behind.
std::expected<std::filesystem::path, RecoveryError> resolve_dir(const AppDataDirProvider& data_dir) {
  auto dir = data_dir();
  if (!dir) return std::unexpected(RecoveryError::io("Failed to get app data directory: " + dir.error()));
  auto recovery = *dir / "recovery";
  std::error_code error;
  std::filesystem::create_directories(recovery, error);
  if (error) return std::unexpected(RecoveryError::io("Failed to create recovery directory: " + error.message()));
  return recovery;
}

std::filesystem::path file_path(const std::filesystem::path& dir, std::string_view filename) {
  // Appended as text, not set as an extension, so a dot in the name survives: "a.b" becomes
  // "a.b.json". The sweep relies on this ending to recognise its files.
  return dir / (std::string{filename} + ".json");
}

}  // namespace

nlohmann::ordered_json to_json(const RecoveryError& error) {
  // The ordered type keeps insertion order, so "type" comes first in the output.
  nlohmann::ordered_json json;
  json["type"] = type_tag(error.type);
  switch (error.type) {
    case RecoveryError::Type::FileNotFound: break;
    case RecoveryError::Type::DataTooLarge: json["max_bytes"] = kRecoveryMaxBytes; break;
    default: json["message"] = error.message;
  }
  return json;
}

// The checks run from cheapest to dearest and the first that fails decides the message: 101
// accented letters are reported as too long, not as invalid characters.
std::expected<void, std::string> validate_recovery_filename(std::string_view filename) {
  if (filename.empty()) return std::unexpected(std::string{"Filename cannot be empty"});
  if (count_chars(filename) > kMaxFilenameChars) {
    return std::unexpected(std::string{"Filename too long (max 100 characters)"});
  }
  if (!std::regex_match(filename.begin(), filename.end(), filename_pattern())) {
    return std::unexpected(
        std::string{"Invalid filename: only alphanumeric characters, dashes, underscores, and dots allowed"});
  }
  return {};
}

// Name, serialisation and size are all checked before the directory is resolved, so rejected input
// leaves the disk untouched.
std::expected<void, RecoveryError> save_emergency_data(const AppDataDirProvider& data_dir,
                                                       std::string_view filename, const nlohmann::json& data) {
  log::info(kTarget, "Saving emergency data to file: " + std::string{filename});
  if (auto valid = validate_recovery_filename(filename); !valid) {
    return std::unexpected(RecoveryError::validation(std::move(valid.error())));
  }
  std::string text;
  try {
    // Indents by two spaces. dump throws when a string in the data is not valid UTF-8; the catch
    // turns that into a ParseError.
    text = data.dump(2);
  } catch (const nlohmann::json::exception& e) {
    log::error(kTarget, std::string{"Failed to serialize emergency data: "} + e.what());
    return std::unexpected(RecoveryError::parse(e.what()));
  }
  // Measures the indented text in bytes, as it would be stored; a text of exactly 10485760 bytes
  // still passes.
  if (text.size() > kRecoveryMaxBytes) return std::unexpected(RecoveryError::too_large());
  const auto dir = resolve_dir(data_dir);
  if (!dir) return std::unexpected(dir.error());
  const auto path = file_path(*dir, filename);
  const auto written = storage::write_atomically(path, text);
  if (!written) {
    const auto& failure = written.error();
    // A failure at this step returns here; any other step is handled below as a failure to
    // finalize.
    if (failure.step == storage::WriteFailure::Step::WriteTemp) {
      log::error(kTarget, "Failed to write emergency data file: " + failure.error);
      return std::unexpected(RecoveryError::io(failure.error));
    }
    log::error(kTarget, "Failed to finalize emergency data file: " + failure.error);
    // A temp file that could not be removed is only logged; the caller gets the error that stopped
    // the save.
    if (failure.cleanup_error) {
      log::warn(kTarget, "Failed to remove temp file after rename failure: " + *failure.cleanup_error);
    }
    return std::unexpected(RecoveryError::io(failure.error));
  }
  log::info(kTarget, "Successfully saved emergency data to " + log::quoted(path.string()));
  return {};
}

std::expected<nlohmann::json, RecoveryError> load_emergency_data(const AppDataDirProvider& data_dir,
                                                                 std::string_view filename) {
  log::info(kTarget, "Loading emergency data from file: " + std::string{filename});
  if (auto valid = validate_recovery_filename(filename); !valid) {
    return std::unexpected(RecoveryError::validation(std::move(valid.error())));
  }
  const auto dir = resolve_dir(data_dir);
  if (!dir) return std::unexpected(dir.error());
  const auto path = file_path(*dir, filename);
  // Separates a missing file, an ordinary answer logged as info, from a failed read. A file that
  // vanishes after this check is reported as IoError by the read instead.
  if (!storage::metadata_readable(path)) {
    log::info(kTarget, "Recovery file not found: " + log::quoted(path.string()));
    return std::unexpected(RecoveryError::file_not_found());
  }
  const auto text = storage::read_text_file(path);
  if (!text) {
    log::error(kTarget, "Failed to read recovery file: " + text.error());
    return std::unexpected(RecoveryError::io(text.error()));
  }
  auto value = storage::parse_json(*text);
  if (!value) {
    log::error(kTarget, "Failed to parse recovery JSON: " + value.error());
    return std::unexpected(RecoveryError::parse(std::move(value.error())));
  }
  log::info(kTarget, "Successfully loaded emergency data");
  // Moved out of the result, as returning *value alone would copy the whole tree.
  return std::move(*value);
}

// Failing to open the listing ends the call with an error, but trouble with a single entry is only
// logged, so a successful result can still leave old files behind. The result counts actual
// removals.
std::expected<std::uint32_t, RecoveryError> cleanup_old_recovery_files(const AppDataDirProvider& data_dir,
                                                                       const OpenDirectoryListing& open_listing) {
  log::info(kTarget, "Cleaning up old recovery files");
  const auto dir = resolve_dir(data_dir);
  if (!dir) return std::unexpected(dir.error());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (now < 0) return std::unexpected(RecoveryError::io("system clock is set before the Unix epoch"));
  // With now = 1000000 the cutoff is 395200: a file modified at 395199 goes, one at 395200 stays.
  // A clock less than seven days past the epoch gives a negative cutoff, and then nothing is
  // removed.
  const std::int64_t cutoff = static_cast<std::int64_t>(now) - kRecoveryMaxAgeSeconds;

  auto listing = open_listing(*dir);
  if (!listing) {
    log::error(kTarget, "Failed to read recovery directory: " + listing.error());
    return std::unexpected(RecoveryError::io(listing.error()));
  }
  std::uint32_t removed = 0;
  // Two layers: an empty optional ends the loop, while a present one holds either a name or the
  // error for that entry.
  while (auto entry = (*listing)->next()) {
    if (!*entry) {
      // An entry the system cannot read is reported and passed over; the sweep goes on.
      log::warn(kTarget, "Failed to read directory entry: " + entry->error());
      continue;
    }
    const auto path = *dir / storage::utf8_path(**entry);
    if (path.extension() == ".json") {
      // The entry itself, not what a link points to: a link is judged, and removed, as a link.
      const auto modified = storage::entry_modified_seconds(path);
      if (!modified) {
        log::warn(kTarget, "Failed to get file metadata: " + modified.error());
      } else if (*modified < 0) {
        log::warn(kTarget, "Failed to convert modification time: modification time is before the Unix epoch");
      } else if (*modified < cutoff) {
        if (auto removed_file = storage::remove_file(path); removed_file) {
          log::info(kTarget, "Removed old recovery file: " + log::quoted(path.string()));
          ++removed;
        } else {
          log::warn(kTarget, "Failed to remove old recovery file: " + removed_file.error());
        }
      }
    }
  }
  log::info(kTarget, "Cleanup complete. Removed " + std::to_string(removed) + " old recovery files");
  return removed;
}

}  // namespace mirelvanta
