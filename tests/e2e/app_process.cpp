/*
 * Runs the application under test as a child process inside a throwaway directory tree and lets a
 * test observe it through its output. The environment a TestHome builds is passed to spawn, which
 * redirects the child's output into a pipe. For an AppProcess, a reader thread splits that pipe
 * into lines under a mutex, and the query methods scan those lines or wait on the condition
 * variable it signals. A child's exit status can be collected from the system once, so AppProcess
 * stores it and consults the stored value first. The remaining helpers query X windows and /proc,
 * count crashes and run a keyring daemon.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace mirelvanta::e2e {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TestHome::TestHome() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/mirelvanta-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* dir : {"home", "data", "state", "config", "cache", "runtime", "ring"}) fs::create_directories(root_ / dir);
  ::chmod((root_ / "runtime").c_str(), 0700);
  ::mkfifo(camera_fifo().c_str(), 0600);
}

TestHome::~TestHome() {
  // With an error_code, remove_all reports failure without throwing a filesystem_error out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path TestHome::data_dir() const { return root_ / "data" / "com.mirelvanta.desktop"; }
fs::path TestHome::log_file() const { return root_ / "state" / "com.mirelvanta.desktop" / "logs" / "mirelvanta.log"; }

std::map<std::string, std::string> TestHome::environment() const {
  return {
      {"HOME", (root_ / "home").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_STATE_HOME", (root_ / "state").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
      {"MIRELVANTA_VCAM_RING", ring_file().string()},
      // A FIFO without a reader: the Linux camera installs and streams without a loopback device.
      {"MIRELVANTA_CAMERA_DEVICE", camera_fifo().string()},
      {"LANG", "fr_FR.UTF-8"},
      {"NO_AT_BRIDGE", "1"},
  };
}

// The redirection is appended to the text, so in a list such as "a; b" it covers only b. The
// status stays -1 when popen fails and is also -1 when the shell is ended by a signal.
CommandOutput run_command(const std::string& command) {
  CommandOutput out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out.text += buffer.data();
  int status = ::pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// A field whose line is not found keeps its default of -1. A position may itself be negative for a
// window partly off screen, so width and height are the clearer sign that nothing was read.
Geometry geometry(const std::string& window) {
  auto info = run_command("xwininfo -id " + window).text;
  Geometry g;
  std::smatch m;
  if (std::regex_search(info, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"))) g.x = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"))) g.y = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Width:\s+(\d+))"))) g.width = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Height:\s+(\d+))"))) g.height = std::stoi(m[1]);
  return g;
}

namespace {

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int* output_fd) {
  int fds[2];
  // Close-on-exec drops both original descriptors in the new program, while the copies made by
  // dup2 lack the flag and stay open. The reader therefore sees end of file once every process
  // holding those copies has closed them or ended.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    for (const auto& [name, value] : env) {
      // An empty value removes the variable: passing {"LANG", ""} starts the child with no LANG at
      // all, even if the test's own environment has one.
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. _Exit skips exit handlers and stdio flushing, which would
    // otherwise repeat in the child work that belongs to the test process.
    std::_Exit(127);
  }
  ::close(fds[1]);
  *output_fd = fds[0];
  return pid;
}

// Polls until the child ends or the time is up, checking once even with a zero timeout. A signal
// death maps to 128 plus its number, so SIGKILL (9) gives 137. Success reaps the child, so the pid
// must not be waited for or signalled afterwards.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

AppProcess::AppProcess(const TestHome& home, const std::string& script, std::vector<std::string> args,
                       std::map<std::string, std::string> extra_env) {
  // Numbers the scripts across the whole test process, so several runs sharing one home never
  // overwrite each other's page.
  static int counter = 0;
  script_path_ = home.root() / ("page-" + std::to_string(++counter) + ".js");
  // The temporary stream closes at the end of this statement, so the script is completely written
  // before the program starts. The prelude comes first so that the test's script can use it.
  std::ofstream(script_path_) << read_file(MIRELVANTA_E2E_PAGES "/prelude.js") << "\n" << script << "\n";
  auto env = home.environment();
  env["MIRELVANTA_TEST_SCRIPT"] = script_path_.string();
  // Applied last, so a test can override anything set above, including the script path.
  for (auto& [name, value] : extra_env) env[name] = value;
  args.insert(args.begin(), MIRELVANTA_APP);
  int fd = -1;
  pid_ = spawn(args, env, &fd);
  if (pid_ < 0) throw std::runtime_error("cannot start mirelvanta-app");
  reader_ = std::thread([this, fd] { read_output(fd); });
}

AppProcess::~AppProcess() {
  // The process has to end before the join, because the reader returns only when the pipe reaches
  // end of file.
  if (!exit_status_) terminate(10s);
  if (reader_.joinable()) reader_.join();
}

void AppProcess::read_output(int fd) {
  std::string pending;
  char buffer[4096];
  while (true) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // A read may stop mid-line: after "ab" and then "c\nd", the line "abc" is stored and "d" stays
    // pending for the next read.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Keeps a last line that the program did not end with a newline.
  if (!pending.empty()) lines_.push_back(pending);
  ::close(fd);
  changed_.notify_all();
}

namespace {

// "... CONSOLE LOG E2E {"name":..., "value":...}" gives the JSON object.
std::optional<nlohmann::json> parse_report(const std::string& line) {
  auto at = line.find("E2E {");
  if (at == std::string::npos) return std::nullopt;
  // The offset 4 skips "E2E " and leaves the brace. Parsing is set not to throw, and text after
  // the closing brace also makes it fail, so such a line is ignored.
  auto json = nlohmann::json::parse(line.substr(at + 4), nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("name")) return std::nullopt;
  return json;
}

}  // namespace

std::vector<nlohmann::json> AppProcess::reports(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> found;
  for (const auto& line : lines_) {
    if (auto report = parse_report(line); report && (*report)["name"] == name) found.push_back((*report)["value"]);
  }
  return found;
}

std::optional<nlohmann::json> AppProcess::report(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  // The condition is tested before any waiting and rescans from the first line, so a report that
  // arrived before the call is found at once.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (auto report = parse_report(line); report && (*report)["name"] == name) {
        found = (*report)["value"];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool AppProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::string AppProcess::output() {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text;
}

std::size_t AppProcess::web_process_crashes() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(
      lines_, [](const std::string& line) { return line.find("The web view's process ended (crashed)") != std::string::npos; }));
}

std::optional<pid_t> AppProcess::web_process_pid() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    // stat: "pid (comm) state ppid ..."; comm is cut to 15 characters.
    const auto stat = read_file(entry.path() / "stat");
    // The name in parentheses may itself contain spaces or parentheses, so the fields are counted
    // from the last one. A process that vanished meanwhile reads as empty text and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKitWebProces)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    if (parent == pid_ && state != "Z") return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

std::size_t CrashLog::absorb(const std::string& during) {
  const auto now = app_.web_process_crashes();
  // caused() can move the seen count ahead of the reported one. With 1 seen, caused() makes it 2,
  // and the next reported crash gives 2 <= 2, hence 0; the comparison also keeps the unsigned
  // subtraction from wrapping.
  if (now <= seen_) return 0;
  const auto fresh = now - seen_;
  seen_ = now;
  absorbed_ += fresh;
  std::printf("CRASH ABSORBED: the web view's process crashed %zu time(s) %s (%zu absorbed in this run)\n", fresh,
              during.c_str(), absorbed_);
  std::fflush(stdout);
  return fresh;
}

std::optional<std::string> AppProcess::window_id(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // --all: xdotool otherwise matches a window meeting any one condition, so any window of the pid.
    auto found = run_command("xdotool search --all --onlyvisible --pid " + std::to_string(pid_) + " --name '^Mirelvanta$'");
    if (found.status == 0 && !found.text.empty()) return found.text.substr(0, found.text.find('\n'));
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  // A time-out leaves the status unset, so the caller may wait again or terminate.
  exit_status_ = wait_pid(pid_, timeout);
  return exit_status_;
}

int AppProcess::terminate(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  ::kill(pid_, SIGTERM);
  if (auto status = wait_pid(pid_, timeout)) {
    exit_status_ = status;
    return *status;
  }
  ::kill(pid_, SIGKILL);
  // The caller gets -1 for the time-out, while the stored status, normally 137, stops the
  // destructor from signalling the pid again.
  exit_status_ = wait_pid(pid_, 10s).value_or(-1);
  return -1;
}

CommandOutput run_app_to_end(const TestHome& home, std::vector<std::string> args,
                             std::map<std::string, std::string> extra_env, std::chrono::milliseconds timeout) {
  auto env = home.environment();
  for (auto& [name, value] : extra_env) env[name] = value;
  args.insert(args.begin(), MIRELVANTA_APP);
  int fd = -1;
  pid_t pid = spawn(args, env, &fd);
  CommandOutput out;
  // Drains the pipe while the main thread waits; otherwise a program writing more than the pipe
  // holds would block and never exit. The text belongs to this thread until the join.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.text.append(buffer, static_cast<std::size_t>(n));
  });
  auto status = wait_pid(pid, timeout);
  if (!status) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child; its status is dropped, so the result reports -1.
    wait_pid(pid, 10s);
  }
  reader.join();
  ::close(fd);
  out.status = status.value_or(-1);
  return out;
}

Keyring::Keyring(const TestHome& home) {
  int input[2];
  // On failure pid_ stays -1 and the destructor has nothing to stop.
  if (::pipe(input) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(input[0], 0);
    ::close(input[1]);
    for (const auto& [name, value] : home.environment()) ::setenv(name.c_str(), value.c_str(), 1);
    fs::create_directories(home.environment().at("HOME"));
    fs::create_directories(home.environment().at("XDG_RUNTIME_DIR"));
    ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  (void)!::write(input[1], "e2e-password", 12);
  ::close(input[1]);
}

Keyring::~Keyring() {
  // The guard matters because kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace mirelvanta::e2e
