#pragma once

// How the host writes and reads its small files. A file is replaced atomically: the whole text goes
// to a sibling with the extension "tmp", which is then renamed over the target, so that a reader (or
// a crash at any point) sees the old file or the new one, never a part of either.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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

// A path from UTF-8 text on every platform (a narrow string alone means the ANSI code page on Windows).
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path{std::u8string_view{reinterpret_cast<const char8_t*>(text.data()), text.size()}};
}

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

// The last modification of the entry itself (a link is not followed), in whole seconds since the
// Unix epoch (negative before it); the error is the system's text.
std::expected<std::int64_t, std::string> entry_modified_seconds(const std::filesystem::path& path);

// Removes the entry itself (a link, not what it points to); the error is the system's text.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

// A directory's entries one at a time: a name, an error text for an entry the system cannot read (the
// listing goes on after it), or nothing at the end.
class DirectoryListing {
 public:
  virtual ~DirectoryListing() = default;
  virtual std::optional<std::expected<std::string, std::string>> next() = 0;
};

using OpenDirectoryListing =
    std::function<std::expected<std::unique_ptr<DirectoryListing>, std::string>(const std::filesystem::path&)>;

// The system's listing, without "." and "..", names in UTF-8. A run of failures that does not end is
// taken as the end of the listing.
OpenDirectoryListing system_directory_listing();

// For crash tests only: called between the write of the temporary file and the rename.
using BeforeRenameHook = void (*)(const std::filesystem::path& temp_path);
void set_before_rename_hook_for_testing(BeforeRenameHook hook);

}  // namespace mirelvanta::storage
