// CPU per frame of the two Linux camera outputs at 30 fps, in the same run: the YUYV v4l2 bridge
// writing into a FIFO that `cat` drains (what a loopback device costs the host, less the kernel's
// copy), and the PipeWire node read by GStreamer's pipewiresrc in another process, in each pixel
// format it offers. The ring holds one published 1280x720 frame throughout. First, the wall time per
// frame of the colour kernels both outputs use, each one this processor runs.
//
// Run by hand inside a D-Bus session; it starts its own PipeWire and WirePlumber:
//   dbus-run-session -- build/bench/mirelvanta-pipewire-camera-bench [SECONDS]   (default 10)
// Host CPU is this process's user+system time (the bridge thread, and libpipewire's own thread for the
// node); the daemon's column is the PipeWire daemon's time over the same span.

#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_ring/ring_writer.hpp"
#include "frame_ring/video_format.hpp"
#include "logging/host_logger.hpp"
#include "virtual_camera/linux/bt601_convert.hpp"
#include "virtual_camera/linux/linux_camera_device.hpp"
#include "virtual_camera/linux/pipewire_camera.hpp"
#include "virtual_camera/linux/rgbx_convert.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace mirelvanta;

namespace {

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Another process's user+system time from /proc (clock ticks).
double pid_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t spawn(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Mean wall time of `run` over `count` calls, in ms.
template <class Run>
double mean_ms(int count, Run&& run) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / count;
}

void print_kernels() {
  constexpr std::uint32_t w = kCameraFormat.width, h = kCameraFormat.height;
  std::mt19937 rng(5);
  std::vector<std::uint8_t> nv12(kCameraFormat.frame_bytes());
  for (auto& byte : nv12) byte = static_cast<std::uint8_t>(16 + rng() % 220);
  std::vector<std::uint8_t> rgbx(rgbx_frame_bytes(w, h));
  std::printf("%-40s %12s\n", "colour kernel (1280x720)", "ms/frame");
  for (const auto& choice : bt601_kernels::kernels()) {
    if (!choice.supported) continue;
    // It works in place: each call gets a fresh copy of the picture, whose own time is taken off.
    auto picture = nv12;
    const auto refresh = [&] { std::memcpy(picture.data(), nv12.data(), nv12.size()); };
    const double both = mean_ms(200, [&] {
      refresh();
      bt601_kernels::recode_rows(choice.kernel, picture.data(), w, h);
    });
    const double copy = mean_ms(200, refresh);
    std::printf("%-40s %12.3f\n", ("BT.709 to BT.601 in place, " + std::string(choice.name)).c_str(), both - copy);
  }
  for (const auto& choice : rgbx_kernels::kernels()) {
    if (!choice.supported) continue;
    const double ms = mean_ms(200, [&] { rgbx_kernels::decode_rows(choice.kernel, nv12.data(), w, h, rgbx.data()); });
    std::printf("%-40s %12.3f\n", ("BT.709 NV12 to RGBx, " + std::string(choice.name)).c_str(), ms);
  }
  std::printf("\n");
}

struct Result {
  std::string name;
  double host_ms_per_frame;
  double daemon_ms_per_frame;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const double frames = seconds * 30.0;
  log::set_stdout_output(false);
  print_kernels();

  char pattern[] = "/tmp/mirelvanta-pw-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path state = dir / "pipewire";
  const std::string script = MIRELVANTA_FACE_CAMERA_SCRIPT;
  if (std::system((script + " daemons " + state.string() + " >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "cannot start PipeWire (run inside dbus-run-session; see %s/*.log)\n", state.c_str());
    return 1;
  }
  ::setenv("PIPEWIRE_RUNTIME_DIR", (state / "runtime").c_str(), 1);
  pid_t daemon = 0;
  std::ifstream(state / "pipewire.pid") >> daemon;

  const fs::path ring = dir / "frames.bin";
  RingWriter writer(ring);
  if (!writer.start(kCameraFormat)) return 1;
  auto frame = std::make_shared<std::vector<std::uint8_t>>(kCameraFormat.frame_bytes());
  std::mt19937 rng(7);
  for (auto& byte : *frame) byte = static_cast<std::uint8_t>(16 + rng() % 220);
  if (!writer.publish(RingFrame{frame, 0, kCameraFormat})) return 1;

  std::vector<Result> results;
  const auto measure = [&](const std::string& name, auto&& run_for) {
    // The first second (connection, negotiation) is not measured.
    std::this_thread::sleep_for(1s);
    const double host0 = process_cpu_ms(), daemon0 = pid_cpu_ms(daemon);
    run_for();
    const double host1 = process_cpu_ms(), daemon1 = pid_cpu_ms(daemon);
    results.push_back({name, (host1 - host0) / frames, (daemon1 - daemon0) / frames});
  };

  {  // The v4l2 bridge's work, into a FIFO drained by cat.
    const fs::path fifo = dir / "camera.fifo";
    ::mkfifo(fifo.c_str(), 0600);
    const pid_t reader = spawn({"sh", "-c", "exec cat \"$0\" > /dev/null", fifo.string()});
    LinuxCameraOptions options;
    options.output.override_path = fifo;
    options.ring_path = ring;
    LinuxCameraDevice device(options);
    if (!device.install()) return 1;
    measure("YUYV v4l2 bridge (FIFO)", [&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
    device.uninstall();
    end(reader);
  }
  for (auto format : {PipeWirePixelFormat::Rgbx, PipeWirePixelFormat::Nv12, PipeWirePixelFormat::I420,
                      PipeWirePixelFormat::Yuy2}) {
    PipeWireCameraOptions options;
    options.ring_path = ring;
    options.formats = {format};
    PipeWireCameraDevice device(options);
    if (!device.install()) return 1;
    // The caps name the node's format: the consumer converts nothing (pipewiresrc straight into a
    // fakesink without caps never leaves PAUSED).
    const pid_t consumer =
        spawn({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=mirelvanta-camera", "!",
               "video/x-raw,format=" + std::string(pixel_format_name(format)), "!", "fakesink", "sync=false"});
    const auto name = "PipeWire node, " + std::string(pixel_format_name(format));
    std::uint64_t sent0 = 0, sent1 = 0;
    measure(name, [&] {
      sent0 = device.frames_sent();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      sent1 = device.frames_sent();
    });
    if (sent1 - sent0 < frames * 0.9) {
      std::fprintf(stderr, "%s: only %llu frames sent in %d s\n", name.c_str(),
                   static_cast<unsigned long long>(sent1 - sent0), seconds);
    }
    end(consumer);
    device.uninstall();
  }

  writer.stop();
  std::system((script + " stop " + state.string()).c_str());
  fs::remove_all(dir);

  std::printf("%-28s %16s %18s %10s\n", "output (30 fps, 1280x720)", "host ms/frame", "daemon ms/frame", "vs v4l2");
  for (const auto& r : results) {
    std::printf("%-28s %16.3f %18.3f %9.2fx\n", r.name.c_str(), r.host_ms_per_frame, r.daemon_ms_per_frame,
                r.host_ms_per_frame / results.front().host_ms_per_frame);
  }
  return 0;
}
