#pragma once

// Runs the real mirelvanta-app for end-to-end tests: a private HOME and XDG directories, a page
// script added in front of the UI (MIRELVANTA_TEST_SCRIPT, accepted by builds with tests), and the
// program's output read line by line. The page reports through console lines "E2E {json}", which the
// web view writes to standard output in that mode.
//
// The tests run inside Xvfb and a D-Bus session (see CMakeLists.txt); they need DISPLAY.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirelvanta::e2e {

using namespace std::chrono_literals;

// One temporary home, kept across several runs of the program (window state, log file).
class TestHome {
 public:
  TestHome();
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const;   // the application data directory
  std::filesystem::path log_file() const;   // the host log file
  std::filesystem::path ring_file() const { return root_ / "ring" / "frames.bin"; }
  std::filesystem::path camera_fifo() const { return root_ / "camera.fifo"; }
  std::map<std::string, std::string> environment() const;

 private:
  std::filesystem::path root_;
};

// gnome-keyring-daemon with an unlocked login keyring on the test's session bus, in `home`'s
// directories; stopped on destruction.
class Keyring {
 public:
  explicit Keyring(const TestHome& home);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

 private:
  pid_t pid_ = -1;
};

// The output of a finished command.
struct CommandOutput {
  int status = -1;
  std::string text;
};
CommandOutput run_command(const std::string& command);

// A whole file's bytes (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

class AppProcess {
 public:
  // `script` is added after the shared prelude (tests/e2e/pages/prelude.js).
  AppProcess(const TestHome& home, const std::string& script, std::vector<std::string> args = {},
             std::map<std::string, std::string> extra_env = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The value of the first page report named `name`, waiting at most `timeout`.
  std::optional<nlohmann::json> report(const std::string& name, std::chrono::milliseconds timeout = 30s);
  // Every report named `name` so far.
  std::vector<nlohmann::json> reports(const std::string& name);
  // Waits for an output line containing `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 30s);
  std::string output();
  // How many times the program said its web view's process crashed (it then reloads the page, so a
  // camera or session the page had open is gone).
  std::size_t web_process_crashes();
  // The program's web view process (WebKit's WebKitWebProcess child), if it runs.
  std::optional<pid_t> web_process_pid();

  // The X window id of the main window.
  std::optional<std::string> window_id(std::chrono::milliseconds timeout = 30s);

  // SIGTERM, then the exit status (or -1 on a guard time-out, after which the process is killed).
  int terminate(std::chrono::milliseconds timeout = 30s);
  // Waits for the process to end by itself.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::filesystem::path script_path_;
};

// The crashes of a program's web view process that a test's workaround absorbed: each one is
// printed as it is first seen, so that a run that passed still shows them.
class CrashLog {
 public:
  explicit CrashLog(AppProcess& app) : app_(app), seen_(app.web_process_crashes()) {}
  // The crashes reported since the last call, printed with what was being done.
  std::size_t absorb(const std::string& during);
  std::size_t total() const { return absorbed_; }
  // A crash the test caused itself: not one absorbed.
  void caused() { seen_ += 1; }

 private:
  AppProcess& app_;
  std::size_t seen_;
  std::size_t absorbed_ = 0;
};

// Polls `check` until it holds, as a guard against a slow machine rather than as a timing.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

// A window's place and size on the screen, as xwininfo reports them (-1 when unreadable).
struct Geometry {
  int x = -1;
  int y = -1;
  int width = -1;
  int height = -1;
};
Geometry geometry(const std::string& window);

// Starts the program with `args`, waits for it to end and answers its exit status and output.
CommandOutput run_app_to_end(const TestHome& home, std::vector<std::string> args,
                             std::map<std::string, std::string> extra_env = {}, std::chrono::milliseconds timeout = 30s);

}  // namespace mirelvanta::e2e
