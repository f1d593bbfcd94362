#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform_file.hpp"

namespace mirelvanta::platform_file {

namespace {

// Worded like the system's own message with its code, e.g. "No such file or directory (os error 2)".
SystemError errno_text(int error) { return std::string{std::strerror(error)} + " (os error " + std::to_string(error) + ")"; }

bool owned_by_us_or_root(const struct stat& info) { return info.st_uid == geteuid() || info.st_uid == 0; }

}  // namespace

void FileHandle::close() {
  if (valid()) ::close(static_cast<int>(release()));
}

void Mapping::unmap() {
  if (data_ != nullptr) ::munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
}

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
    if (::lstat(directory.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  if (!owned_by_us_or_root(info)) return std::unexpected(directory.string() + " is owned by another user");
  return {};
}

std::expected<FileHandle, SystemError> open_for_writing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  FileHandle file{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(path.string() + " is not a regular file");
  if (info.st_uid != geteuid()) return std::unexpected(path.string() + " is owned by another user");
  return file;
}

std::optional<FileHandle> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return FileHandle{fd};
}

std::expected<std::uint64_t, SystemError> file_length(const FileHandle& file) {
  struct stat info {};
  if (::fstat(static_cast<int>(file.native()), &info) != 0) return std::unexpected(errno_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, SystemError> set_file_length(const FileHandle& file, std::uint64_t length) {
  if (::ftruncate(static_cast<int>(file.native()), static_cast<off_t>(length)) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

std::expected<Mapping, SystemError> map_file(const FileHandle& file, std::uint64_t length, Access access) {
  if (length == 0) return std::unexpected(errno_text(EINVAL));
  const int protection = access == Access::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* data = ::mmap(nullptr, length, protection, MAP_SHARED, static_cast<int>(file.native()), 0);
  if (data == MAP_FAILED) return std::unexpected(errno_text(errno));
  return Mapping{static_cast<std::byte*>(data), static_cast<std::size_t>(length)};
}

bool still_names(const FileHandle& file, const std::filesystem::path& path) {
  struct stat open_info {}, path_info {};
  if (::fstat(static_cast<int>(file.native()), &open_info) != 0) return false;
  if (::lstat(path.c_str(), &path_info) != 0) return false;
  return open_info.st_dev == path_info.st_dev && open_info.st_ino == path_info.st_ino;
}

namespace {

thread_local sigjmp_buf* t_guard = nullptr;
struct sigaction g_previous_sigbus {};

void on_sigbus(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* guard = t_guard) {
    t_guard = nullptr;
    siglongjmp(*guard, 1);
  }
  // Not a guarded copy: behave as if this handler had never been installed.
  if (g_previous_sigbus.sa_flags & SA_SIGINFO) {
    if (g_previous_sigbus.sa_sigaction != nullptr) return g_previous_sigbus.sa_sigaction(signal, info, context);
  } else if (g_previous_sigbus.sa_handler != SIG_DFL && g_previous_sigbus.sa_handler != SIG_IGN) {
    return g_previous_sigbus.sa_handler(signal);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void install_sigbus_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous_sigbus);
}

}  // namespace

bool guarded(void (*copy)(void*), void* context) {
  static std::once_flag installed;
  std::call_once(installed, install_sigbus_handler);
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  t_guard = &jump;
  copy(context);
  t_guard = nullptr;
  return true;
}

}  // namespace mirelvanta::platform_file
