/*
 * Opens, maps and identifies files with POSIX calls, and turns a fault during a copy into a return
 * value. A handle's identity can later be compared with what its path names. For a copy, guarded
 * sets a thread-local pointer to its jump buffer and the SIGBUS handler jumps back through it;
 * with no buffer set, the handler passes the signal on.
 */
#include <fcntl.h>
// sigsetjmp, siglongjmp and sigaction are POSIX's, declared only by the C headers, not <csetjmp>/<csignal>.
#include <setjmp.h>  // NOLINT(modernize-deprecated-headers)
#include <signal.h>  // NOLINT(modernize-deprecated-headers)
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform_file.hpp"

namespace mirelvanta::platform_file {

void FileHandle::close() {
  // release() empties the handle before the close, so a second call does nothing.
  if (valid()) ::close(static_cast<int>(release()));
}

void Mapping::unmap() {
  if (data_ != nullptr) ::munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string{value};
}

std::optional<FileHandle> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return FileHandle{fd};
}

std::optional<Mapping> map_read_only(const FileHandle& file) {
  struct stat info {};
  if (::fstat(static_cast<int>(file.native()), &info) != 0 || info.st_size <= 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(info.st_size);
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, static_cast<int>(file.native()), 0);
  if (data == MAP_FAILED) return std::nullopt;
  return Mapping{static_cast<std::byte*>(data), length};
}

std::optional<FileIdentity> identity(const FileHandle& file) {
  struct stat info {};
  if (::fstat(static_cast<int>(file.native()), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool still_names(const std::filesystem::path& path, const FileIdentity& identity) {
  struct stat info {};
  // lstat looks at a link itself, in step with O_NOFOLLOW in open_for_reading: a link put at the
  // path does not pass for its target.
  if (::lstat(path.c_str(), &info) != 0) return false;
  return static_cast<std::uint64_t>(info.st_dev) == identity.device &&
         static_cast<std::uint64_t>(info.st_ino) == identity.inode;
}

namespace {

// Per thread, because a faulting access raises SIGBUS on the thread that made it.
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
  // The jump out of the handler does not restore the signal mask, as sigsetjmp is told not to save
  // it. Without SA_NODEFER, SIGBUS would stay blocked and the next fault would end the process.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous_sigbus);
}

}  // namespace

bool guarded(void (*copy)(void*), void* context) {
  static std::once_flag installed;
  std::call_once(installed, install_sigbus_handler);
  sigjmp_buf jump;
  // Gives 0 when set and 1 when the handler jumps back. The jump skips the rest of copy, so copy
  // must hold no object that needs its destructor run.
  if (sigsetjmp(jump, 0) != 0) return false;
  t_guard = &jump;
  copy(context);
  t_guard = nullptr;
  return true;
}

}  // namespace mirelvanta::platform_file
