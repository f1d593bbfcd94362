// The studio's virtual camera feed in the real window, in one run of the program:
//   (1) the transport's ceiling: 1280 x 720 RGBA pictures from a static buffer posted to `vcam` with one
//       request in flight, by the page script, before the studio is used (and again at the end);
//   (2) a live Face Swap session from the PipeWire face camera through the local service's realtime
//       endpoint in pass-through (`--realtime-pass-through`), the studio driven through its own
//       controls (real pointer clicks): frames per second that reach the ring (its frames-published
//       word), the feed's totals (`feedFrameStats`: draw, read-back, post), the frames the processed
//       stream offers the feed (binary realtime messages received, frames the output view draws);
//   (3) the same with the engine doing the face swap (the service restarted without pass-through, on
//       the same data, so the app stays signed in).
// Per phase also the frames per second a consumer of the virtual camera receives (GStreamer's pipewiresrc
// on the program's PipeWire node), and how many of them are distinct. Also where the CPU goes per posted frame: the program's main thread (the `vcam` handler), its frame
// writer thread (NV12 conversion and ring publish), WebKit's web and network processes, the service.
// Prints a table and the ratios to the ceiling; asserts nothing about speed.
//
// Needs a build for the local service (the UI's default realtime origin and MIRELVANTA_SERVICE_ORIGIN
// on 127.0.0.1), and takes the service's fixed ports: run it under the service lock, inside Xvfb and a
// D-Bus session, like the end-to-end tests:
//   flock /tmp/mirelvanta-service.lock xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --
//     build/<dir>/tests/e2e/studio_feed_bench [--cores LIST] [window seconds, default 15]
// --cores limits the whole run (program, WebKit, service, cameras) to those cores, as taskset -c LIST.
// (one command line). A build with optimisations is what the figures mean (RelWithDebInfo or Release).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "face_camera.hpp"
#include "frame_ring/layout.hpp"
#include "studio_window.hpp"
#include "testing/local_service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace service_testing = mirelvanta::local_service::testing;
namespace layout = mirelvanta::ring_layout;
using mirelvanta::e2e::AppProcess;
using mirelvanta::e2e::eventually;
using mirelvanta::e2e::Keyring;
using mirelvanta::e2e::PageCamera;
using mirelvanta::e2e::read_file;
using mirelvanta::e2e::StudioWindow;
using mirelvanta::e2e::TestHome;
using nlohmann::json;
using namespace std::chrono_literals;

// The page side. The observer reports the studio's controls and status (where to click) and never acts
// on the page; the measuring part reads the feed's totals and counts the processed stream's frames.
// WINDOW and SETTLE (seconds) are filled in.
const char* kPage = R"JS(
const counts = { received: 0, sent: 0, presented: 0 };
// How late a 20 ms timer runs: how busy the page's main thread is.
const lag = { sum: 0, max: 0, ticks: 0 };
{
  let due = performance.now() + 20;
  setInterval(() => {
    const now = performance.now();
    const late = Math.max(0, now - due);
    lag.sum += late; lag.max = Math.max(lag.max, late); lag.ticks++;
    due = now + 20;
  }, 20);
}
// Binary realtime messages: camera frames sent to the engine, processed frames received. Counted only.
{
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      const send = this.send.bind(this);
      this.send = (data) => {
        if (typeof data !== 'string') counts.sent++;
        return send(data);
      };
      this.addEventListener('message', (event) => { if (typeof event.data !== 'string') counts.received++; });
    }
  };
}
const statusText = () => {
  const status = document.querySelector('[data-testid="output-status"]');
  return status ? status.textContent.trim() : null;
};
(async () => {
  await e2e.loaded;
  const nameOf = (el) => (el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim();
  let last = '';
  for (;;) {
    const controls = [];
    for (const el of document.querySelectorAll('button, [role="radio"], [role="button"]')) {
      const r = el.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) continue;
      controls.push({
        name: nameOf(el), x: r.left, y: r.top, width: r.width, height: r.height,
        disabled: el.disabled === true || el.closest('fieldset:disabled') !== null,
        pressed: el.getAttribute('aria-pressed'),
      });
    }
    const snapshot = {
      view: { width: window.innerWidth, height: window.innerHeight },
      status: statusText(),
      alerts: [...document.querySelectorAll('[role="alert"]')].map((el) => el.textContent.trim()).filter((t) => t),
      controls,
    };
    const text = JSON.stringify(snapshot);
    if (text !== last) { last = text; e2e.report('ui', snapshot); }
    await e2e.sleep(250);
  }
})().catch((error) => e2e.report('page-error', String((error && error.message) || error)));

(async () => {
  await e2e.loaded;
  const host = e2e.host;
  const feedStats = () => {
    const read = window.__MIRELVANTA_FEED_STATS__;
    return typeof read === 'function' ? read() : null;
  };
  // Pictures the output view draws (the processed stream as the user sees it), and their size.
  let processedSize = null;
  {
    const drawImage = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (source, ...rest) {
      if (this.canvas && this.canvas.closest && this.canvas.closest('[data-testid="output-box"]')) {
        counts.presented++;
        processedSize = [source.videoWidth || source.width, source.videoHeight || source.height];
      }
      return drawImage.call(this, source, ...rest);
    };
  }

  const ceiling = async (label) => {
    await host.invoke('start_virtual_camera_stream', { width: 1280, height: 720, fps: 30 });
    const url = host.vcamUrl('/frame');
    const frame = new Uint8Array(1280 * 720 * 4);
    for (let i = 0; i < frame.length; i++) frame[i] = i & 255;
    // The first seconds are slower (code compiled, buffers faulted in): not measured.
    const warmEnd = performance.now() + 2000;
    while (performance.now() < warmEnd) await fetch(url, { method: 'POST', body: frame });
    await host.invoke('shell:test_frame_stats');  // resets
    e2e.report(label + '-start', true);
    let frames = 0, postMs = 0, failures = 0;
    const began = performance.now();
    const end = began + WINDOW * 1000;
    while (performance.now() < end) {
      const t0 = performance.now();
      const response = await fetch(url, { method: 'POST', body: frame });
      postMs += performance.now() - t0;
      if (response.status !== 204) failures++;
      frames++;
    }
    const elapsedMs = performance.now() - began;
    e2e.report(label + '-end', true);
    const hostStats = await host.invoke('shell:test_frame_stats');
    await host.invoke('stop_virtual_camera_stream');
    e2e.report(label, { frames, failures, elapsedMs, postMs, host: hostStats });
  };

  await ceiling('ceiling-0');
  // One measured window in each live session, once it has settled.
  for (let session = 0; session < 2; session++) {
    while (statusText() !== 'Live') await e2e.sleep(100);
    await e2e.sleep(SETTLE * 1000);
    const a = { feed: feedStats(), ...counts };
    await host.invoke('shell:test_frame_stats');  // resets
    Object.assign(lag, { sum: 0, max: 0, ticks: 0 });
    e2e.report('window-' + session + '-start', true);
    const began = performance.now();
    await e2e.sleep(WINDOW * 1000);
    const elapsedMs = performance.now() - began;
    const b = { feed: feedStats(), ...counts };
    e2e.report('window-' + session + '-end', true);
    const hostStats = await host.invoke('shell:test_frame_stats');
    const delta = (key) => (a.feed && b.feed ? b.feed[key] - a.feed[key] : null);
    e2e.report('window-' + session, {
      live: statusText() === 'Live', elapsedMs, host: hostStats,
      frames: delta('frames'), failures: delta('failures'),
      drawMs: delta('drawMs'), readMs: delta('readMs'), postMs: delta('postMs'),
      received: b.received - a.received, sent: b.sent - a.sent, presented: b.presented - a.presented,
      processedSize,
      timerLateMs: lag.ticks ? lag.sum / lag.ticks : 0, timerLateMaxMs: lag.max,
    });
    while (statusText() === 'Live') await e2e.sleep(100);
  }
  // The camera closed: the ceiling once more, so that a change of load shows.
  while (![...document.querySelectorAll('button')].some((b) => (b.getAttribute('aria-label') || b.textContent).trim() === 'Open camera')) {
    await e2e.sleep(100);
  }
  await ceiling('ceiling-1');
  e2e.report('done', true);
})().catch((error) => e2e.report('page-error', String((error && error.message) || error)));
)JS";

// The fields of a /proc/<...>/stat file, numbered as proc(5) does (fields[3] the state, [4] the parent);
// the command name goes to `comm`.
std::vector<std::string> stat_fields(const fs::path& stat_file, std::string* comm = nullptr) {
  const auto text = read_file(stat_file);
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) return {};
  if (comm) *comm = text.substr(open + 1, close - open - 1);
  std::vector<std::string> fields{"", "", ""};
  std::istringstream rest(text.substr(close + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// User plus system CPU time in milliseconds from a stat file (0 when it is gone).
double cpu_ms(const fs::path& stat_file) {
  const auto fields = stat_fields(stat_file);
  if (fields.size() < 16) return 0;
  return (std::stod(fields[14]) + std::stod(fields[15])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of the parts that carry a frame, sampled at the start and end of a window.
struct CpuSample {
  double app = 0;       // the whole program process
  double main = 0;      // its main thread: the `vcam` scheme handler and the frame endpoint
  double writer = 0;    // its frame writer thread: NV12 conversion and ring publish
  double web = 0;       // WebKit's web processes (the page: the feed, the realtime SDK, the videos)
  double network = 0;   // WebKit's network process (the `vcam` request bodies pass through it)
  double service = 0;   // the local service (realtime endpoint and engine)
};

CpuSample sample_cpu(pid_t app, pid_t service) {
  CpuSample s;
  const fs::path proc = "/proc/" + std::to_string(app);
  s.app = cpu_ms(proc / "stat");
  s.main = cpu_ms(proc / "task" / std::to_string(app) / "stat");
  std::error_code error;
  for (const auto& task : fs::directory_iterator(proc / "task", error)) {
    std::string comm;
    stat_fields(task.path() / "stat", &comm);
    if (comm.starts_with("vcam-frame-wri")) s.writer += cpu_ms(task.path() / "stat");
  }
  // WebKit's helper processes descend from the program (through a sandbox launcher where there is one).
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const auto pid_text = entry.path().filename().string();
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    const auto fields = stat_fields(entry.path() / "stat", &comm);
    if (fields.size() < 5) continue;
    const pid_t pid = std::stoi(pid_text);
    parent[pid] = std::stoi(fields[4]);
    name[pid] = comm;
  }
  for (const auto& [pid, comm] : name) {
    pid_t up = parent[pid];
    for (int depth = 0; up > 1 && up != app && depth < 8; ++depth) up = parent.contains(up) ? parent[up] : 0;
    if (up != app) continue;
    const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
    if (comm.starts_with("WebKitWebProces")) s.web += cpu_ms(stat);
    if (comm.starts_with("WebKitNetworkPr")) s.network += cpu_ms(stat);
  }
  s.service = service > 0 ? cpu_ms("/proc/" + std::to_string(service) + "/stat") : 0;
  return s;
}

// A consumer of the virtual camera as meeting software is one: GStreamer's pipewiresrc on the program's
// PipeWire node, reading NV12 pictures. The node sends at its own rate (the newest ring frame again
// when no new one came), so what counts is how many of the pictures differ from the one before.
class CameraConsumer {
 public:
  static constexpr std::size_t kFrameBytes = 1280 * 720 * 3 / 2;

  // Its messages go to `log`.
  CameraConsumer(const std::map<std::string, std::string>& env, const fs::path& log) : log_(log) {
    // Everything the child needs is made before the fork: only async-signal-safe calls after it.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string_view::npos) merged[std::string(text.substr(0, equals))] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : env) merged[key] = value;
    std::vector<std::string> entries;
    for (const auto& [key, value] : merged) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words{"gst-launch-1.0", "-q", "pipewiresrc", "target-object=mirelvanta-camera",
                                   "always-copy=true", "!", "video/x-raw,format=NV12,width=1280,height=720",
                                   "!", "fdsink", "fd=1", "sync=false"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int messages = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int fds[2];
    if (messages < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
      if (messages >= 0) ::close(messages);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(messages, STDERR_FILENO);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(messages);
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    fd_ = fds[0];
    reader_ = std::thread([this] { read_frames(); });
  }
  ~CameraConsumer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  CameraConsumer(const CameraConsumer&) = delete;
  CameraConsumer& operator=(const CameraConsumer&) = delete;

  std::uint64_t received() const { return received_.load(); }
  std::uint64_t distinct() const { return distinct_.load(); }
  std::string messages() const { return read_file(log_); }

 private:
  void read_frames() {
    std::string frame(kFrameBytes, '\0');
    std::size_t previous = 0;
    for (;;) {
      std::size_t got = 0;
      while (got < frame.size()) {
        const auto n = ::read(fd_, frame.data() + got, frame.size() - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      const auto hash = std::hash<std::string_view>{}(frame);
      received_ += 1;
      if (received_ == 1 || hash != previous) distinct_ += 1;
      previous = hash;
    }
  }

  fs::path log_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> distinct_{0};
};

// `taskset`'s list form ("11-14", "2,5-6") as a CPU set; nothing for a malformed list.
std::optional<cpu_set_t> parse_cores(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::smatch m;
  const std::regex item(R"((\d+)(?:-(\d+))?)");
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    if (!std::regex_match(part, m, item)) return std::nullopt;
    const int first = std::stoi(m[1].str());
    const int last = m[2].matched ? std::stoi(m[2].str()) : first;
    if (last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

// The ring's header: how many frames were published, and the writer's generation (changes on restart).
struct RingCount {
  std::uint64_t published = 0;
  std::uint64_t generation = 0;
  bool ok = false;
};

RingCount ring_count(const fs::path& ring) {
  RingCount c;
  const int fd = ::open(ring.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return c;
  unsigned char header[layout::kHeaderSize];
  const bool read = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  if (!read) return c;
  auto word = [&](std::size_t offset) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | header[offset + static_cast<std::size_t>(i)];
    return v;
  };
  if (word(layout::kMagicOffset) != layout::kMagic) return c;
  c.published = word(layout::kFramesPublishedOffset);
  c.generation = word(layout::kHeaderSeqOffset);
  c.ok = true;
  return c;
}

// One measured phase as the program saw it: the page's report plus the ring and the CPU around it.
struct Phase {
  std::string name;
  json page;
  double seconds = 0;      // the program's view of the window (between the start and end reports)
  double ring_fps = -1;    // -1: the ring restarted or was unreadable during the window
  CpuSample cpu;           // CPU used during the window
  double camera_fps = -1;  // pictures the virtual camera's consumer received per second (-1: none came)
  double distinct_fps = -1;  // of those, pictures that differ from the one before
};

std::optional<Phase> measure(AppProcess& app, pid_t service_pid, const TestHome& home, const CameraConsumer& consumer,
                             const std::string& label, const std::string& name, std::chrono::seconds timeout) {
  if (!app.report(label + "-start", timeout)) return std::nullopt;
  std::fprintf(stderr, "measuring: %s\n", name.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  const auto r0 = ring_count(home.ring_file());
  const auto c0 = sample_cpu(app.pid(), service_pid);
  const auto received0 = consumer.received();
  const auto distinct0 = consumer.distinct();
  if (!app.report(label + "-end", timeout)) return std::nullopt;
  const auto t1 = std::chrono::steady_clock::now();
  const auto r1 = ring_count(home.ring_file());
  const auto c1 = sample_cpu(app.pid(), service_pid);
  const auto received1 = consumer.received();
  const auto distinct1 = consumer.distinct();
  auto page = app.report(label, 60s);
  if (!page) return std::nullopt;
  Phase p;
  p.name = name;
  p.page = *page;
  p.seconds = std::chrono::duration<double>(t1 - t0).count();
  // A count that went back means the ring was made anew in between (a stale file read first).
  if (r0.ok && r1.ok && r0.generation == r1.generation && r1.published >= r0.published) {
    p.ring_fps = static_cast<double>(r1.published - r0.published) / p.seconds;
  }
  if (received1 > received0) {
    p.camera_fps = static_cast<double>(received1 - received0) / p.seconds;
    p.distinct_fps = static_cast<double>(distinct1 - distinct0) / p.seconds;
  }
  p.cpu = {c1.app - c0.app, c1.main - c0.main, c1.writer - c0.writer, c1.web - c0.web, c1.network - c0.network,
           c1.service - c0.service};
  return p;
}

// The local service on the build's fixed ports, retried while a previous run still holds them.
std::expected<std::unique_ptr<service_testing::LocalServiceProcess>, std::string> start_service(
    const std::vector<std::string>& ports, const fs::path& data, bool pass_through) {
  auto args = ports;
  if (pass_through) args.push_back("--realtime-pass-through");
  auto service = service_testing::LocalServiceProcess::start(args, data);
  for (int tries = 0; !service && service.error().find("in use") != std::string::npos && tries < 60; ++tries) {
    std::this_thread::sleep_for(2s);
    service = service_testing::LocalServiceProcess::start(args, data);
  }
  return service;
}

int fail(const std::string& what, AppProcess* app = nullptr) {
  std::cerr << "studio_feed_bench: " << what << "\n";
  if (app) {
    std::cerr << app->output();
    // The program reloads a crashed page, which then starts the measurements afresh: say so plainly.
    if (app->web_process_crashes() > 0) {
      std::cerr << "studio_feed_bench: the web view's process crashed during the run (see above); run it again\n";
    }
  }
  return 1;
}

double num(const json& j, const char* key) { return j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0; }

}  // namespace

int main(int argc, char** argv) {
  // [--cores LIST] [window seconds]: LIST as taskset takes it; the program, WebKit's processes, the
  // service and the cameras all inherit the limit, so one machine can stand in for smaller ones.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string cores;
  if (args.size() >= 2 && args[0] == "--cores") {
    cores = args[1];
    args.erase(args.begin(), args.begin() + 2);
    const auto set = parse_cores(cores);
    if (!set) return fail("--cores takes a list such as 11-14 or 0,2: " + cores);
    if (::sched_setaffinity(0, sizeof *set, &*set) != 0) return fail("--cores " + cores + ": " + std::strerror(errno));
  }
  const int window = !args.empty() ? std::max(3, std::atoi(args[0].c_str())) : 15;
  const int settle = 4;
  const std::string origin = MIRELVANTA_SERVICE_ORIGIN;
  std::smatch m;
  if (!std::regex_match(origin, m, std::regex(R"(https://127\.0\.0\.1:(\d+))"))) {
    return fail("this build's service origin is not a local service: " + origin);
  }
  const std::vector<std::string> ports{"--port", m[1].str(), "--realtime-port",
                                       std::to_string(std::stoi(m[1].str()) + 1)};
  char pattern[] = "/tmp/mirelvanta-feed-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return fail("mkdtemp failed");
  const fs::path data = pattern;
  struct RemoveData {
    fs::path path;
    ~RemoveData() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_data{data};

  auto service = start_service(ports, data, true);
  if (!service) return fail("the local service cannot start: " + service.error());

  PageCamera camera;
  TestHome home;
  Keyring keyring(home);
  const auto url_file = home.root() / "browser-url";
  const auto browser = home.root() / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << url_file.string() << ".part' && mv '"
                         << url_file.string() << ".part' '" << url_file.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  auto env = camera.env;
  env["MIRELVANTA_TEST_BROWSER"] = browser.string();
  env["LANG"] = "en_US.UTF-8";
  env["MIRELVANTA_CAMERA_DEVICE"] = "";  // unset: the host publishes its PipeWire node, which the consumer reads
  std::string page = kPage;
  for (auto [key, value] : {std::pair<std::string, int>{"WINDOW", window}, {"SETTLE", settle}}) {
    for (auto at = page.find(key); at != std::string::npos; at = page.find(key, at)) page.replace(at, key.size(), std::to_string(value));
  }
  AppProcess app(home, page, {}, env);
  // The consumer connects to the program's node, which exists once the camera is installed.
  if (!app.wait_for_output("as PipeWire node", 60s)) return fail("the virtual camera's PipeWire node did not appear", &app);
  CameraConsumer consumer(camera.env, home.root() / "camera-consumer.log");
  StudioWindow studio(app, {});  // no screenshots
  const auto phase_timeout = std::chrono::seconds(120 + 2 * window);
  std::vector<Phase> phases;

  // (1) The ceiling, while the studio is signed out and idle.
  auto first_ceiling = measure(app, (*service)->pid(), home, consumer, "ceiling-0", "static buffer (ceiling)", phase_timeout);
  if (!first_ceiling) return fail("no ceiling", &app);
  phases.push_back(*first_ceiling);

  // Sign in through the studio, as a person would; the stand-in browser's address is confirmed by curl.
  if (!studio.click("Sign in")) return fail("no Sign in: " + studio.describe(), &app);
  if (!eventually([&] { return fs::exists(url_file); }, 60s)) return fail("no sign-in address", &app);
  const std::string url = read_file(url_file);
  auto location = (*service)->confirm_sign_in("user-ada", *service_testing::query_value(url, "state"),
                                              *service_testing::query_value(url, "code_challenge"),
                                              *service_testing::query_value(url, "redirect_uri"));
  if (!location) return fail("sign-in: " + location.error(), &app);
  service_testing::https_request("GET", *location);
  if (!eventually([&] { return studio.shows("Open account for Ada Lovelace"); }, 60s)) {
    return fail("not signed in: " + studio.describe(), &app);
  }
  if (!studio.click("Open camera") || !eventually([&] { return studio.shows("Close camera"); }, 90s)) {
    return fail("the camera did not open: " + studio.describe(), &app);
  }
  if (!studio.click("Use Reference 1") ||
      !eventually([&] { return studio.control("Use Reference 1")["pressed"] == "true"; }, 30s)) {
    return fail("no reference: " + studio.describe(), &app);
  }

  // (2) pass-through, then (3) faceSwap on a restarted service (same data: still signed in).
  for (int session = 0; session < 2; ++session) {
    if (session == 1) {
      (*service)->stop();
      service = start_service(ports, data, false);
      if (!service) return fail("the local service cannot start again: " + service.error(), &app);
    }
    if (!studio.click("Start Face Swap")) return fail("no Start Face Swap: " + studio.describe(), &app);
    if (!eventually([&] { return studio.status() == "Live"; }, 180s)) {
      return fail("not live: " + studio.describe() + "\nservice log:\n" + (*service)->log(), &app);
    }
    auto live = measure(app, (*service)->pid(), home, consumer, "window-" + std::to_string(session),
                        session == 0 ? "live, engine pass-through" : "live, engine faceSwap", phase_timeout);
    if (!live) return fail("no live window: " + studio.describe(), &app);
    if (!live->page["live"].get<bool>()) return fail("the session left Live during the window: " + studio.describe(), &app);
    phases.push_back(*live);
    if (!studio.click("Stop") ||
        !eventually([&] { return studio.enabled("Start Face Swap") && studio.status() != "Live"; }, 90s)) {
      return fail("did not stop: " + studio.describe(), &app);
    }
  }
  if (!studio.click("Close camera")) return fail("no Close camera: " + studio.describe(), &app);
  auto last_ceiling = measure(app, (*service)->pid(), home, consumer, "ceiling-1", "static buffer (ceiling, again)", phase_timeout);
  if (!last_ceiling) return fail("no second ceiling", &app);
  phases.push_back(*last_ceiling);
  if (!app.reports("page-error").empty()) return fail("page error", &app);
  app.terminate();

  // The table. fps: ring = frames published per second of the program's window; posted = frames the
  // feed posted per second of the page's window. Shares are of the page's time per posted frame.
  const auto load = mirelvanta::e2e::run_command("uptime").text;
  std::printf("\nstudio feed benchmark: %s camera, window %d s (after %d s live), cores %s, %s", camera.kind.c_str(),
              window, settle, cores.empty() ? "all" : cores.c_str(), load.c_str());
  std::printf("%-32s %6s %6s %8s %8s | %6s %6s %6s %6s | %7s | CPU ms per posted frame: %5s %5s %6s %5s %5s %7s\n",
              "phase", "ring", "posted", "received", "present", "draw", "read", "post", "wait", "host/rq", "app",
              "main", "writer", "web", "net", "service");
  for (const auto& p : phases) {
    const auto& j = p.page;
    const double seconds = num(j, "elapsedMs") / 1000;
    const double frames = num(j, "frames");
    const double frame_ms = frames > 0 ? num(j, "elapsedMs") / frames : 0;
    const bool live = j.contains("drawMs");
    const double draw = live && frames > 0 ? num(j, "drawMs") / frames : 0;
    const double read = live && frames > 0 ? num(j, "readMs") / frames : 0;
    const double post = frames > 0 ? num(j, "postMs") / frames : 0;
    auto per = [&](double ms) { return frames > 0 ? ms / frames : 0; };
    char received[16] = "-", presented[16] = "-";
    if (live) {
      std::snprintf(received, sizeof received, "%.1f", num(j, "received") / seconds);
      std::snprintf(presented, sizeof presented, "%.1f", num(j, "presented") / seconds);
    }
    std::printf("%-32s %6.1f %6.1f %8s %8s | %5.0f%% %5.0f%% %5.0f%% %5.0f%% | %7.2f | %29.1f %5.1f %6.1f %5.1f %5.1f %7.1f\n",
                p.name.c_str(), p.ring_fps, frames / seconds, received, presented, 100 * draw / frame_ms,
                100 * read / frame_ms, 100 * post / frame_ms, 100 * (frame_ms - draw - read - post) / frame_ms,
                num(j["host"], "meanMs"), per(p.cpu.app), per(p.cpu.main), per(p.cpu.writer), per(p.cpu.web),
                per(p.cpu.network), per(p.cpu.service));
  }
  std::printf("(ring: frames published to the ring per second; posted: frames the feed posted; received: processed\n"
              " frames arriving from the realtime endpoint; present: frames the output view drew; draw, read,\n"
              " post: share of the feed's time per posted frame; wait: the rest, waiting for the next frame)\n");
  for (const auto& p : phases) {
    if (p.page.contains("drawMs")) {
      const auto& j = p.page;
      const double frames = num(j, "frames");
      std::printf("%-32s per frame: draw %.1f ms, read %.1f ms, post %.1f ms; processed picture %s; "
                  "camera frames sent %.1f/s; a 20 ms timer late by %.1f ms (at most %.0f ms)\n",
                  p.name.c_str(), frames > 0 ? num(j, "drawMs") / frames : 0, frames > 0 ? num(j, "readMs") / frames : 0,
                  frames > 0 ? num(j, "postMs") / frames : 0, j["processedSize"].dump().c_str(),
                  num(j, "sent") / (num(j, "elapsedMs") / 1000), num(j, "timerLateMs"), num(j, "timerLateMaxMs"));
    }
  }
  for (const auto& p : phases) {
    if (p.camera_fps < 0) {
      std::printf("%-32s virtual camera consumer: no picture received (%s)\n", p.name.c_str(),
                  consumer.messages().c_str());
    } else {
      std::printf("%-32s virtual camera consumer: %.1f pictures/s received, %.1f/s distinct\n", p.name.c_str(),
                  p.camera_fps, p.distinct_fps);
    }
  }
  const double ceiling = (phases.front().ring_fps + phases.back().ring_fps) / 2;
  std::printf("ceiling (mean of both static phases, ring fps): %.1f\n", ceiling);
  for (const auto& p : phases) {
    if (!p.page.contains("drawMs")) continue;
    const auto& j = p.page;
    const double seconds = num(j, "elapsedMs") / 1000;
    const double received = num(j, "received") / seconds;
    const double posted = num(j, "frames") / seconds;
    std::printf("%-32s ring/ceiling %.2f; posted/received (the feed's share of what the stream offers) %.2f; "
                "received/ceiling %.2f\n",
                p.name.c_str(), p.ring_fps / ceiling, received > 0 ? posted / received : 0, received / ceiling);
  }
  // A crash reloads the page, which restores the session and runs its script (and the ceiling, which
  // stops the output) again: the live figures after it do not measure the feed.
  if (app.web_process_crashes() > 0) {
    std::printf("the web view's process crashed %zu time(s) during the run: the figures above may not hold; "
                "run it again\n",
                app.web_process_crashes());
  }
  return 0;
}
