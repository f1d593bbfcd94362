/*
 * Implements the file operations with POSIX calls and turns errno into the system's text on
 * failure. Reads and writes loop until the whole content is moved, because one call may transfer
 * only a part and a signal may interrupt it. Writing ends with a flush and a checked close, so
 * success means that the content is ready to be renamed into place.
 */
#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/host_files.hpp"
#include "storage/platform_files.hpp"

namespace mirelvanta::storage {

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

// Owns the open directory stream and closes it on destruction; a copy would close it twice, so
// copying is deleted.
class SystemDirectoryListing final : public DirectoryListing {
 public:
  explicit SystemDirectoryListing(DIR* dir) : dir_(dir) {}
  ~SystemDirectoryListing() override { ::closedir(dir_); }
  SystemDirectoryListing(const SystemDirectoryListing&) = delete;
  SystemDirectoryListing& operator=(const SystemDirectoryListing&) = delete;

  std::optional<std::expected<std::string, std::string>> next() override {
    for (;;) {
      // Eight failures in a row are each handed to the caller; the ninth call then reports the
      // end.
      if (failures_ >= kMaxFailuresInARow) return std::nullopt;
      // readdir returns null both at the end and on failure, and leaves errno untouched at the
      // end, so only clearing it first tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        if (errno == 0) return std::nullopt;
        ++failures_;
        return std::unexpected(errno_text(errno));
      }
      failures_ = 0;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Copied, because the next readdir may overwrite the entry's storage.
      return std::string{name};
    }
  }

 private:
  // readdir reports a bad entry and moves past it; one that keeps failing in place ends the listing.
  static constexpr int kMaxFailuresInARow = 8;
  DIR* dir_;
  int failures_ = 0;
};

}  // namespace

namespace platform {

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // A short write is continued from `done`: if 4 of 10 bytes are taken, the next call offers the
    // other 6.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // On the disk before the rename, so that a power cut cannot leave an empty file under the name.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(errno_text(error));
  }
  // Some file systems report a write error only on close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename works only within one file system, which a temporary file beside its target normally
  // satisfies.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(errno_text(error));
    }
    // Zero bytes means the end of the file; an empty file gives an empty string, not an error.
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace platform

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so a link whose target is gone gives false.
  return ::stat(path.c_str(), &info) == 0;
}

std::expected<std::int64_t, std::string> entry_modified_seconds(const std::filesystem::path& path) {
  struct stat info {};
  // lstat describes the link itself, where stat would give its target's time.
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
  return static_cast<std::int64_t>(info.st_mtime);
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

OpenDirectoryListing system_directory_listing() {
  return [](const std::filesystem::path& path) -> std::expected<std::unique_ptr<DirectoryListing>, std::string> {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(errno_text(errno));
    return std::make_unique<SystemDirectoryListing>(dir);
  };
}

}  // namespace mirelvanta::storage
