#pragma once

// How the host writes and reads its small files. A file is replaced atomically: the whole text goes
// to a sibling with the extension "tmp", which is then renamed over the target, so that a reader (or
// a crash at any point) sees the old file or the new one, never a part of either.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirelvanta::storage {

// Where an atomic write failed. The messages are the system's own error texts.
struct WriteFailure {
  enum class Step { WriteTemp, Rename };
  Step step = Step::WriteTemp;
  std::string error;
  // After a failed rename: why the temporary file could not be removed, when it could not.
  std::optional<std::string> cleanup_error;
};

// `target` with its extension replaced by "tmp": preferences.json -> preferences.tmp.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Writes `text` to temp_path_for(target) (replacing any earlier one), flushes it to the disk, then
// renames it over `target`. After a failed rename the temporary file is removed.
std::expected<void, WriteFailure> write_atomically(const std::filesystem::path& target, std::string_view text);

// The whole file as UTF-8 text; the error is the system's text, or the note that the content is not
// UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Whether the file's metadata can be read (it exists and is reachable).
bool metadata_readable(const std::filesystem::path& path);

// For crash tests only: called between the write of the temporary file and the rename.
using BeforeRenameHook = void (*)(const std::filesystem::path& temp_path);
void set_before_rename_hook_for_testing(BeforeRenameHook hook);

}  // namespace mirelvanta::storage
