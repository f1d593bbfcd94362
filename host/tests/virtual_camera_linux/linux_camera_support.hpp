#pragma once

// Shared pieces of the Linux camera tests: a stand-in for the v4l2 ioctls (no kernel module can be
// loaded here), a fake video4linux tree, a real reader process on a FIFO, and log records one can wait for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "frame_ring/video_format.hpp"
#include "logging/host_logger.hpp"
#include "support/temp_dir.hpp"
#include "virtual_camera/linux/unique_fd.hpp"
#include "virtual_camera/linux/bt601_convert.hpp"
#include "virtual_camera/linux/v4l2_ops.hpp"
#include "virtual_camera/linux/yuyv_convert.hpp"
#include "virtual_camera/types.hpp"

extern char** environ;

namespace mirelvanta::linux_camera_testing {

// Guards against a hang; never a timing assertion.
inline constexpr auto kGuard = std::chrono::seconds(20);
inline constexpr std::size_t kNv12Bytes = 1280 * 720 * 3 / 2;
inline constexpr std::size_t kYuyvBytes = 1280 * 720 * 2;

inline const VirtualCameraStatus kInstalled{VirtualCameraState::Installed, std::nullopt};
inline const VirtualCameraStatus kNotInstalled{VirtualCameraState::NotInstalled, std::nullopt};
inline const VirtualCameraStatus kPresent{VirtualCameraState::NotInstalled,
                                          "the loopback device is present but no camera is running"};

// A path as messages and log lines show it.
inline std::string quoted(const std::filesystem::path& path) {
  // Appended, not "\"" + ... + "\"": g++ 12 at -O3 reports a false -Wrestrict overlap there.
  std::string text(1, '"');
  text += path.string();
  text += '"';
  return text;
}

// YUYV in BT.601 limited range, as the bridge sends it.
inline const V4l2PixFormat kWantedFormat{1280, 720, V4L2_PIX_FMT_YUYV, 2560, 1843200, V4L2_COLORSPACE_SMPTE170M,
                                         V4L2_YCBCR_ENC_601, V4L2_QUANTIZATION_LIM_RANGE, V4L2_XFER_FUNC_709};

using test::TempDir;

// /sys/class/video4linux and /dev in miniature.
class VideoTree {
 public:
  explicit VideoTree(const std::filesystem::path& root) : sysfs_(root / "sys"), dev_(root / "dev") {
    std::filesystem::create_directories(sysfs_);
    std::filesystem::create_directories(dev_);
  }
  const std::filesystem::path& sysfs() const { return sysfs_; }
  const std::filesystem::path& dev() const { return dev_; }

  enum class Node { None, File, Fifo };
  // An entry whose "name" holds `label` and a newline, and a stand-in device node.
  std::filesystem::path add(const std::string& entry, const std::string& label, Node node = Node::File) {
    std::filesystem::create_directories(sysfs_ / entry);
    std::ofstream(sysfs_ / entry / "name") << label << "\n";
    const auto path = dev_ / entry;
    if (node == Node::File) std::ofstream{path};
    if (node == Node::Fifo) {
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    }
    return path;
  }
  void remove(const std::string& entry) {
    std::filesystem::remove_all(sysfs_ / entry);
    std::filesystem::remove(dev_ / entry);
  }

 private:
  std::filesystem::path sysfs_, dev_;
};

// The ioctls as a script: each can be told to fail with an errno; opens go to the real file behind the
// node, so frames really arrive somewhere. Safe to use from the bridge thread and the test at once.
class FakeV4l2 final : public V4l2Ops {
 public:
  struct Calls {
    int opens = 0, failed_opens = 0, queries = 0, formats = 0, rates = 0;
    std::vector<std::filesystem::path> opened;
    std::optional<V4l2PixFormat> last_format;
    std::uint32_t last_fps = 0;
  };

  std::expected<UniqueFd, int> open_node(const std::filesystem::path& node) override {
    std::lock_guard lock(mutex_);
    ++calls_.opens;
    calls_.opened.push_back(node);
    int error = open_error;
    int fd = -1;
    if (error == 0) {
      fd = ::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) error = errno;
    }
    if (error != 0) ++calls_.failed_opens;
    changed_.notify_all();
    if (error != 0) return std::unexpected(error);
    return UniqueFd(fd);
  }
  std::expected<V4l2Capabilities, int> query_capabilities(int) override {
    std::lock_guard lock(mutex_);
    ++calls_.queries;
    if (query_error) return std::unexpected(query_error);
    return V4l2Capabilities{driver, "Mirelvanta Camera", V4L2_CAP_VIDEO_OUTPUT};
  }
  std::expected<V4l2PixFormat, int> set_output_format(int, const V4l2PixFormat& wanted) override {
    std::lock_guard lock(mutex_);
    ++calls_.formats;
    calls_.last_format = wanted;
    if (format_error) return std::unexpected(format_error);
    return settled_format.value_or(wanted);
  }
  std::expected<void, int> set_output_frame_rate(int, std::uint32_t fps) override {
    std::lock_guard lock(mutex_);
    ++calls_.rates;
    calls_.last_fps = fps;
    if (rate_error) return std::unexpected(rate_error);
    return {};
  }

  // Script changes while the bridge may be calling in.
  void script(const std::function<void(FakeV4l2&)>& change) {
    std::lock_guard lock(mutex_);
    change(*this);
  }
  Calls calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_failed_opens(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return calls_.failed_opens >= count; });
  }

  // The script; set directly before the device is used, through script() afterwards.
  int open_error = 0, query_error = 0, format_error = 0, rate_error = 0;
  std::string driver = "v4l2 loopback";
  std::optional<V4l2PixFormat> settled_format;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Calls calls_;
};

// Captures the host log and lets a test wait for a record.
class LogWatch {
 public:
  struct Entry {
    log::Level level;
    std::string message;
  };
  LogWatch() {
    log::set_stdout_output(false);
    log::set_web_view_listener([this](const log::Record& record) {
      std::lock_guard lock(mutex_);
      entries_.push_back({record.level, std::string(record.message)});
      changed_.notify_all();
    });
  }
  ~LogWatch() {
    log::set_web_view_listener({});
    log::set_stdout_output(true);
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  int count(log::Level level, const std::string& message) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& entry : entries_) n += entry.level == level && entry.message == message;
    return n;
  }
  int count(log::Level level) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& entry : entries_) n += entry.level == level;
    return n;
  }
  bool wait_for(log::Level level, const std::string& message) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] {
      for (const auto& entry : entries_)
        if (entry.level == level && entry.message == message) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// Another process reading a FIFO: `cat FIFO`, whose output comes back to the test through a pipe.
class FifoReader {
 public:
  explicit FifoReader(const std::filesystem::path& fifo) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    output_ = UniqueFd(ends[0]);
    UniqueFd write_end(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    const std::string path = fifo.string();
    char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "spawn cat");
  }
  ~FifoReader() { kill(); }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  enum class Read { Full, EndOfStream, TimedOut };
  // Reads exactly `out.size()` bytes.
  Read read_exact(std::span<std::uint8_t> out) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    std::size_t done = 0;
    while (done < out.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return Read::TimedOut;
      pollfd fd{output_.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(output_.get(), out.data() + done, out.size() - done);
      if (n == 0) return Read::EndOfStream;
      if (n < 0) {
        if (errno == EINTR) continue;
        return Read::EndOfStream;
      }
      done += static_cast<std::size_t>(n);
    }
    return Read::Full;
  }
  // Reads until the end of the stream; false if it does not come.
  bool drain_to_end() {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    std::vector<std::uint8_t> chunk(1 << 16);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{output_.get(), POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(output_.get(), chunk.data(), chunk.size());
      if (n == 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }
  // SIGKILL and reap: the reader goes away without a word.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd output_;
};

// Waits until the file holds at least `bytes` bytes, woken by inotify on each change.
inline bool wait_for_size(const std::filesystem::path& file, std::uintmax_t bytes) {
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.valid() || ::inotify_add_watch(watch.get(), file.c_str(), IN_MODIFY) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  std::error_code error;
  while (std::filesystem::file_size(file, error) < bytes || error) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{watch.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
  return true;
}

// Whether a thread of this process carries `name` (as /proc shows it).
inline bool thread_named(const std::string& name) {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return true;
  }
  return false;
}

// A write end of the FIFO, once a reader has opened it (there is no event for that: it is polled).
// Held while a device node stand-in must find its reader already there.
inline UniqueFd writer_once_read(const std::filesystem::path& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "no reader opened " << fifo;
  return UniqueFd{};
}

// A deterministic NV12 picture of the camera's size.
inline std::vector<std::uint8_t> patterned_nv12(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> nv12(kNv12Bytes);
  for (auto& byte : nv12) byte = static_cast<std::uint8_t>(rng());
  return nv12;
}

// What the loopback bridge sends for a ring picture: re-encoded in BT.601, then shuffled to YUYV.
inline std::vector<std::uint8_t> reference_yuyv(std::vector<std::uint8_t> nv12) {
  EXPECT_TRUE(nv12_bt709_to_bt601_reference(nv12, 1280, 720));
  std::vector<std::uint8_t> yuyv(kYuyvBytes);
  EXPECT_TRUE(nv12_to_yuyv_reference(nv12, 1280, 720, yuyv));
  return yuyv;
}

// The camera's black picture in limited range: luma 16, chroma 128.
inline bool is_black(std::span<const std::uint8_t> frame) {
  for (std::size_t i = 0; i < frame.size(); i += 2) {
    if (frame[i] != 16 || frame[i + 1] != 128) return false;
  }
  return true;
}

}  // namespace mirelvanta::linux_camera_testing
