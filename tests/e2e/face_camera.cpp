/*
 * Drives an external script that starts and stops a private camera, with a fresh directory under
 * /tmp tying the two calls together. Programs run through one fork-and-exec helper that hands back
 * the exit status and the merged output. The FaceCamera constructor stores a failed start as an
 * error instead of throwing, so callers check `running()` first; after a good start it reads the
 * environment from the file the script left in that directory. The destructor stops the camera
 * before deleting the directory, since the stop call is given that path. PageCamera adds the
 * fallback: without a running face camera its defaults stay, the mock camera and an empty
 * environment.
 */
#include "face_camera.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace mirelvanta::e2e {

namespace fs = std::filesystem;

namespace {

struct Result {
  // Stays -1 when no child was started, so a test for non-zero also catches a failed pipe or fork.
  int status = -1;
  std::string output;
};

// Runs a program without a shell (no quoting of paths), its standard output and error captured, with
// only the standard descriptors open.
Result run(const std::vector<std::string>& args) {
  Result result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.output = "pipe failed";
    return result;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    result.output = "fork failed";
    return result;
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    // Nothing else the test holds goes on into the daemons, which can outlive a killed test: above
    // all not the service lock's descriptor that `flock ... ctest` passes down.
    ::close_range(3, ~0U, 0);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Leaves without the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or print twice. 127 is the shell's status for a command that cannot be found.
    std::_Exit(127);
  }
  ::close(fds[1]);
  char buffer[4096];
  while (true) {
    auto n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once the last copy of the write end is closed; that is why the parent
    // closes its own copy before reading, and why a daemon must not keep the output it inherits.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137, as in a shell, so it can't pass for success.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  std::size_t start = 0;
  // `<=` keeps an empty last entry: for "a:" the start reaches 2, the size, and the candidate
  // becomes the bare program name, looked up in the current directory.
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The script writes KEY=VALUE lines; its values are plain paths and names (printf %q leaves them
// as they are), so a backslash only ever escapes the next character.
std::map<std::string, std::string> read_env_file(const fs::path& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string value;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    env[line.substr(0, eq)] = value;
  }
  return env;
}

}  // namespace

std::optional<std::string> FaceCamera::unavailable() {
  for (const char* program : {"pipewire", "wireplumber", "pw-cli", "gst-launch-1.0", "gst-inspect-1.0", "ffmpeg"}) {
    if (!on_path(program)) return std::string(program) + " is not installed (scripts/setup.sh installs it)";
  }
  if (run({"gst-inspect-1.0", "pipewiresink"}).status != 0) {
    return "GStreamer's pipewiresink is missing (Debian package gstreamer1.0-pipewire)";
  }
  return std::nullopt;
}

FaceCamera::FaceCamera() : FaceCamera(Options{}) {}

FaceCamera::FaceCamera(Options options) : options_(std::move(options)) {
  char pattern[] = "/tmp/mirelvanta-facecam-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  state_dir_ = pattern;
  auto started = run({MIRELVANTA_FACE_CAMERA_SCRIPT, "start", state_dir_.string(), options_.source.string(), options_.name});
  if (started.status != 0) {
    error_ = "face-camera.sh start failed (" + std::to_string(started.status) + "): " + started.output;
    return;
  }
  environment_ = read_env_file(state_dir_ / "env");
  if (!environment_.contains("PIPEWIRE_RUNTIME_DIR")) {
    error_ = "face-camera.sh wrote no usable env file: " + started.output;
    // The script reported success, so its daemons may be up. Should this stop fail too, its
    // message replaces the one just set.
    stop();
    return;
  }
  running_ = true;
}

FaceCamera::~FaceCamera() {
  stop();
  std::error_code ec;
  fs::remove_all(state_dir_, ec);
}

fs::path FaceCamera::frames_dir() const {
  if (!options_.source.empty() && fs::is_directory(options_.source)) return options_.source;
  return state_dir_ / "frames";
}

bool FaceCamera::stop() {
  auto stopped = run({MIRELVANTA_FACE_CAMERA_SCRIPT, "stop", state_dir_.string()});
  running_ = false;
  if (stopped.status != 0) {
    error_ = "face-camera.sh stop failed (" + std::to_string(stopped.status) + "): " + stopped.output;
    return false;
  }
  return true;
}

PageCamera::PageCamera() {
  if (FaceCamera::unavailable()) return;
  face = std::make_unique<FaceCamera>();
  if (!face->running()) {
    std::fprintf(stderr, "face camera did not start, using the mock camera: %s\n", face->error().c_str());
    // Destroys the FaceCamera, which runs the stop script and deletes its logs, so the error is
    // printed first.
    face.reset();
    return;
  }
  env = face->environment();
  // Not env[...] = "1": g++ 12 at -O3 reports a false -Wrestrict overlap there.
  env.insert_or_assign("MIRELVANTA_TEST_REAL_CAMERAS", std::string("1"));
  kind = "face";
}

}  // namespace mirelvanta::e2e
