/*
 * Prepares the ring file on a POSIX system through four steps that callers chain: make the folder,
 * open the file, learn or set its length, then map it. Each call returns either its value or a
 * text built from errno, so callers never read errno themselves. Ownership is checked by effective
 * user id, for the folder by path and for the file through the open descriptor.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform_file_write.hpp"

namespace mirelvanta::platform_file {

namespace {

// Worded like the system's own message with its code, e.g. "No such file or directory (os error 2)".
SystemError errno_text(int error) { return std::string{std::strerror(error)} + " (os error " + std::to_string(error) + ")"; }

bool owned_by_us_or_root(const struct stat& info) { return info.st_uid == geteuid() || info.st_uid == 0; }

}  // namespace

// Recurses upward only while the parent does not exist, so directories are made from the topmost
// missing one down.
std::expected<void, SystemError> create_private_directories(const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(errno_text(errno));
    if (auto parent = directory.parent_path(); !parent.empty() && parent != directory) {
      std::error_code ec;
      if (!std::filesystem::exists(parent, ec)) {
        if (auto made = create_private_directories(parent); !made) return made;
      }
    }
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    // `info` is still unfilled here, and after EEXIST another process may have made the entry. The
    // second lstat lets the checks below judge what is really there.
    if (::lstat(directory.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
  }
  if (S_ISLNK(info.st_mode)) {
    // A link the user made (say, the ring's folder kept on another disk) is followed; one that another
    // user planted, in a shared temporary directory for instance, is not.
    if (info.st_uid != geteuid()) {
      return std::unexpected(directory.string() + " is a symbolic link owned by another user");
    }
    // Overwrites the link's details with its target's, so the type and owner checks that follow
    // apply to the target.
    if (::stat(directory.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  if (!owned_by_us_or_root(info)) return std::unexpected(directory.string() + " is owned by another user");
  return {};
}

std::expected<FileHandle, SystemError> open_for_writing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // The descriptor gets its owner before the checks, so each early return below closes it.
  FileHandle file{fd};
  struct stat info {};
  // fstat asks about the opened file itself, so renaming the path meanwhile cannot change the
  // answer. Unlike a directory, a file owned by root is refused unless we run as root.
  if (::fstat(fd, &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(path.string() + " is not a regular file");
  if (info.st_uid != geteuid()) return std::unexpected(path.string() + " is owned by another user");
  return file;
}

std::expected<std::uint64_t, SystemError> file_length(const FileHandle& file) {
  struct stat info {};
  if (::fstat(static_cast<int>(file.native()), &info) != 0) return std::unexpected(errno_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

// ftruncate works both ways: growing keeps the old bytes and reads as zeros beyond them, shrinking
// discards the tail.
std::expected<void, SystemError> set_file_length(const FileHandle& file, std::uint64_t length) {
  if (::ftruncate(static_cast<int>(file.native()), static_cast<off_t>(length)) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

std::expected<Mapping, SystemError> map_read_write(const FileHandle& file, std::uint64_t length) {
  // mmap cannot map zero bytes, so an empty request gets the matching error up front.
  if (length == 0) return std::unexpected(errno_text(EINVAL));
  void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(file.native()), 0);
  if (data == MAP_FAILED) return std::unexpected(errno_text(errno));
  return Mapping{static_cast<std::byte*>(data), static_cast<std::size_t>(length)};
}

}  // namespace mirelvanta::platform_file
