/*
 * Lets one process per directory and app id run as the primary and passes the arguments of later
 * launches to it. claim_single_instance decides by a non-blocking flock: the winner binds the
 * socket and runs listen_loop on a thread, while a loser goes to hand_over, which connects, sends
 * its text, closes its sending side and waits for "ok". The lock must be held while the socket
 * file is in use, since whoever holds it deletes and recreates that file. fallback_instance_dir
 * picks a directory for both files.
 */
#include "shell/single_instance_fallback.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/thread_name.hpp"
#include "shell/links.hpp"

namespace mirelvanta::shell {

namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;
// How long a second launch keeps trying while the primary is still starting to listen.
constexpr auto kConnectPatience = std::chrono::seconds(10);

std::string system_error(int error) { return std::strerror(error); }

// The path must fit with its terminating null: sun_path has 108 bytes on Linux, so 107 characters
// pass and 108 are refused rather than cut short.
std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return std::unexpected("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end the
    // process. send may take only part of the data, hence the loop.
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts its side down; nullopt when it sends too much or fails.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char chunk[4096];
  while (true) {
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

std::expected<HandedOver, std::string> hand_over(const std::filesystem::path& socket_path,
                                                 const std::vector<std::string>& args) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("socket: " + system_error(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      // The shutdown that follows marks the end of the text. The listener's read_all waits for
      // that mark, so without it both sides would be waiting for each other.
      bool sent = write_all(fd, handover_text(args));
      ::shutdown(fd, SHUT_WR);
      auto answer = sent ? read_all(fd, 64) : std::nullopt;
      ::close(fd);
      if (answer && *answer == "ok") return HandedOver{};
      return std::unexpected("the running instance did not take the arguments");
    }
    int error = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("connect " + socket_path.string() + ": " + system_error(error));
    }
    // The primary holds the lock but is not listening yet.
    ::poll(nullptr, 0, 50);
  }
}

}  // namespace

PrimaryInstance::~PrimaryInstance() {
  // Shutting the socket down makes the blocked accept4 fail, which ends listen_loop; joining
  // without it could wait forever. The destructor must not run on the listener thread, which
  // cannot join itself.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (listener_.joinable()) listener_.join();
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
  }
  // The lock goes last. If it were released earlier, a new launch could bind its own socket at
  // this path and the unlink above would delete it.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void PrimaryInstance::listen_loop() {
  set_current_thread_name(kInstanceListenerThreadName);
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // A connection from another user is closed unread and gets no "ok".
    bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
    // A peer that never finishes sending must not hold the listener forever.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto text = same_user ? read_all(fd, kMaxMessageBytes) : std::nullopt;
    auto args = text ? parse_handover(*text) : std::nullopt;
    // The "ok" goes out before the handler runs, so the second launch does not wait for it. A slow
    // handler still delays the next accept, as both share this thread.
    if (args) write_all(fd, "ok");
    ::close(fd);
    if (args && on_handover_) on_handover_(std::move(*args));
  }
}

std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                std::string_view app_id,
                                                                const std::vector<std::string>& args,
                                                                HandoverFn on_handover) {
  auto lock_path = dir / (std::string(app_id) + ".lock");
  auto socket_path = dir / (std::string(app_id) + ".sock");
  // Closing the descriptor drops the lock, so the primary keeps it open for life; O_CLOEXEC stops
  // programs it starts from inheriting it and holding the lock on. The lock file is not deleted
  // afterwards: a launch could then lock a new file while the old one is still locked.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected("lock " + lock_path.string() + ": " + system_error(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(lock_fd);
    if (error != EWOULDBLOCK) return std::unexpected("lock " + lock_path.string() + ": " + system_error(error));
    auto handed = hand_over(socket_path, args);
    if (!handed) return std::unexpected(handed.error());
    return *handed;
  }

  std::unique_ptr<PrimaryInstance> primary(new PrimaryInstance());
  // From here `primary` owns the lock: an early return below destroys it and so frees the lock for
  // the next launch.
  primary->lock_fd_ = lock_fd;
  primary->socket_path_ = socket_path;
  primary->on_handover_ = std::move(on_handover);
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  // Whoever held the lock before has ended; its socket file may remain.
  ::unlink(socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + system_error(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 8) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected("listen " + socket_path.string() + ": " + system_error(error));
  }
  ::chmod(socket_path.c_str(), 0600);
  // Set only once listening works; until then fd is closed by hand. From here the destructor also
  // removes the socket file, even if the thread fails to start.
  primary->listen_fd_ = fd;
  try {
    primary->listener_ = std::thread([raw = primary.get()] { raw->listen_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("start listener: ") + e.what());
  }
  return primary;
}

std::expected<std::filesystem::path, std::string> fallback_instance_dir(std::string_view app_id) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat info{};
    if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()) {
      return std::filesystem::path(runtime);
    }
  }
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  auto dir = base / (std::string(app_id) + "-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("create " + dir.string() + ": " + system_error(errno));
  }
  struct stat info{};
  // lstat rather than stat, so a symbolic link at this path is refused wherever it leads. A
  // directory that already existed must pass too: mode 0755 & 0077 = 0055 is refused, 0700 gives
  // 0.
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected("stat " + dir.string() + ": " + system_error(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
    return std::unexpected(dir.string() + " is not a private directory of this user");
  }
  return dir;
}

}  // namespace mirelvanta::shell
