// mirelvanta-soak: streams 1280 x 720 pictures through the real program's `vcam` endpoint for a given
// time and watches everything the frames pass through:
// - the page (a script added in front of the UI, as in the end-to-end tests) posts four different
//   pictures in turn at 30 frames per second, one request in flight, and counts the answers;
// - a separate reader process maps the ring and copies the newest frame 30 times a second, the way
//   the camera's media source does, and checks every new frame against the pictures' NV12;
// - the Linux camera output goes to a FIFO (MIRELVANTA_CAMERA_DEVICE), drained by a second process
//   that checks every YUYV frame against the pictures' YUYV (BT.601, as the camera sends it) and the
//   black picture;
// - the host's resident memory is sampled at the start, at every sample interval and at the end.
// Exit 0 when there was no error and the memory grew by less than the limit after the settle time.
//
// Run inside Xvfb and a D-Bus session (bench/soak.sh does that):
//   mirelvanta-soak [--seconds N] [--sample-seconds N] [--settle-seconds N] [--max-growth-kb N]
// Defaults: 1800 s, a sample every 60 s, memory growth measured from 60 s (a third of a shorter run)
// to the end, limit 1024 kB.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "frame_ring/ring_reader.hpp"
#include "virtual_camera/convert.hpp"
#include "virtual_camera/linux/camera_bridge.hpp"
#include "virtual_camera/linux/bt601_convert.hpp"
#include "virtual_camera/linux/yuyv_convert.hpp"

namespace {

using mirelvanta::e2e::AppProcess;
using mirelvanta::e2e::TestHome;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The page script spells out 1280, 720 and the four pictures itself, so a change here must be made
// in kPage too, or the readers count each posted frame as corrupt.
constexpr std::uint32_t kWidth = 1280, kHeight = 720;
constexpr std::size_t kRgbaBytes = std::size_t{kWidth} * kHeight * 4;
constexpr std::size_t kNv12Bytes = std::size_t{kWidth} * kHeight * 3 / 2;
constexpr std::size_t kYuyvBytes = std::size_t{kWidth} * kHeight * 2;
constexpr int kPictures = 4;

// Picture k of the page's set; the page script builds the same bytes (kPage).
std::vector<std::uint8_t> picture(int k) {
  std::vector<std::uint8_t> rgba(kRgbaBytes);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = rgba.data() + (std::size_t{y} * kWidth + x) * 4;
      // The cast keeps the low eight bits, as `& 255` does in the script. With x = 300 and k = 1
      // both give 303 mod 256 = 47. The readers compare whole-frame hashes, so one byte of
      // difference between the two formulas would fail every frame.
      p[0] = static_cast<std::uint8_t>(x + 3 * k);
      p[1] = static_cast<std::uint8_t>(2 * y + 5 * k);
      // Mixes both coordinates with the picture number: x = 8, y = 3, k = 1 gives 2 ^ 3 ^ 40 = 41.
      p[2] = static_cast<std::uint8_t>((x >> 2) ^ y ^ (40 * k));
      p[3] = 255;
    }
  }
  return rgba;
}

// main replaces the word SECONDS with the run length before the page is loaded. The script then
// reports in a fixed order that main waits for: "started", "tick" about every 5 s, "posted" with
// the final counts, and "stopped". When the stream does not start it returns after the first
// report. Awaiting each fetch is what keeps one request in flight.
const char* kPage = R"JS(
(async () => {
  await e2e.loaded;
  const host = e2e.host;
  const seconds = SECONDS;
  const pictures = [];
  for (let k = 0; k < 4; k++) {
    const rgba = new Uint8Array(1280 * 720 * 4);
    for (let y = 0, i = 0; y < 720; y++) {
      for (let x = 0; x < 1280; x++, i += 4) {
        rgba[i] = (x + 3 * k) & 255; rgba[i + 1] = (2 * y + 5 * k) & 255;
        rgba[i + 2] = ((x >> 2) ^ y ^ (40 * k)) & 255; rgba[i + 3] = 255;
      }
    }
    pictures.push(rgba);
  }
  const started = await e2e.settle(host.invoke('start_virtual_camera_stream', { width: 1280, height: 720, fps: 30 }));
  e2e.report('started', started);
  if (!started.ok) return;
  const url = host.vcamUrl('/frame');
  const counts = { posted: 0, accepted: 0, failed: 0, statuses: {}, late: 0 };
  const began = performance.now();
  const interval = 1000 / 30;
  let lastTick = began;
  // One frame every 1/30 s; a frame more than one interval late moves the schedule on instead of
  // being caught up with a burst.
  for (let n = 0, due = began; due < began + seconds * 1000; n++, due += interval) {
    const wait = due - performance.now();
    if (wait > 0) await e2e.sleep(wait);
    else if (wait < -interval) { counts.late++; due = performance.now(); }
    counts.posted++;
    try {
      const response = await fetch(url, { method: 'POST', body: pictures[n % 4] });
      if (response.status === 204) counts.accepted++;
      else { counts.failed++; counts.statuses[response.status] = (counts.statuses[response.status] || 0) + 1; }
    } catch (error) {
      counts.failed++;
      counts.statuses.exception = (counts.statuses.exception || 0) + 1;
    }
    if (performance.now() - lastTick >= 5000) { lastTick = performance.now(); e2e.report('tick', counts); }
  }
  counts.seconds = (performance.now() - began) / 1000;
  e2e.report('posted', counts);
  // The ring's count before the stop clears it.
  await e2e.sleep(500);
  e2e.report('stopped', await e2e.settle(host.invoke('stop_virtual_camera_stream')));
})();
)JS";

// A fast 64-bit hash of a frame (FNV-1a over 8-byte words); frames are compared against known ones.
std::uint64_t frame_hash(const std::uint8_t* bytes, std::size_t size) {
  // Words are taken in the machine's own byte order, so a hash is only good for comparison within
  // one machine. Here both sides are computed in the same process.
  std::uint64_t hash = 14695981039346656037ull;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    hash = (hash ^ word) * 1099511628211ull;
  }
  // Takes the bytes left after the last full word. Both frame sizes divide by 8 (172,800 and
  // 230,400 words), so this loop has nothing to do for them.
  for (; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

// Hashes of the frames a reader may see. Only the YUYV set also holds the black picture, so a
// black frame in the ring would count as corrupt while one in the FIFO does not.
struct KnownFrames {
  std::set<std::uint64_t> nv12;
  std::set<std::uint64_t> yuyv;
};

// The camera's picture while the ring holds no frame.
std::vector<std::uint8_t> black_yuyv() {
  std::vector<std::uint8_t> yuyv(kYuyvBytes);
  // YUYV alternates luma with chroma (Y U Y V), so even bytes are luma and odd ones chroma.
  for (std::size_t i = 0; i < yuyv.size(); i += 2) {
    yuyv[i] = mirelvanta::kBlackLuma;
    yuyv[i + 1] = mirelvanta::kNeutralChroma;
  }
  return yuyv;
}

// Runs the posted pictures through the project's own converters to get the expected hashes. Each
// reader process builds its own set before it opens its input.
KnownFrames known_frames() {
  KnownFrames known;
  std::vector<std::uint8_t> nv12(kNv12Bytes), yuyv(kYuyvBytes);
  for (int k = 0; k < kPictures; ++k) {
    // Without a complete set of expected frames the comparison would mean nothing, so a failed
    // conversion ends the process. The NV12 hash has to be taken before the next step, which
    // rewrites `nv12` in place.
    if (!mirelvanta::rgba_to_nv12(picture(k), kWidth, kHeight, nv12)) std::abort();
    known.nv12.insert(frame_hash(nv12.data(), nv12.size()));
    // The camera sends BT.601, re-encoded from the ring's BT.709.
    if (!mirelvanta::nv12_bt709_to_bt601(nv12, kWidth, kHeight)) std::abort();
    if (!mirelvanta::nv12_to_yuyv(nv12, kWidth, kHeight, yuyv)) std::abort();
    known.yuyv.insert(frame_hash(yuyv.data(), yuyv.size()));
  }
  const auto black = black_yuyv();
  // The camera may send black while the ring is empty, before the first post or after the stop,
  // and that is not an error.
  known.yuyv.insert(frame_hash(black.data(), black.size()));
  return known;
}

// The signal handler does nothing but set this flag. Both reader loops test it once per turn,
// finish that turn and return 0, which main needs to see as a clean exit.
std::atomic<bool> g_stop{false};
void on_stop_signal(int) { g_stop = true; }

// Child process: reads the ring 30 times a second like the media source (a reader that releases its
// mapping after an empty read) and prints its counts once a second.
int ring_reader_main(const std::string& path) {
  const auto known = known_frames();
  mirelvanta::RingReader reader(path);
  std::vector<std::uint8_t> frame(kNv12Bytes);
  std::uint64_t reads = 0, frames = 0, empty = 0, fresh = 0, corrupt = 0, last_timestamp = 0;
  auto next = Clock::now();
  auto next_print = next;
  while (!g_stop) {
    ++reads;
    if (auto info = reader.read_latest(frame, kWidth, kHeight)) {
      ++frames;
      // Reader and page both run at about 30 Hz but not in step, so the same frame can be read
      // twice or one can be missed. The timestamp tells a new frame from a repeat, and only new
      // ones are hashed and counted in "new".
      if (info->timestamp_ns != last_timestamp) {
        last_timestamp = info->timestamp_ns;
        ++fresh;
        if (!known.nv12.contains(frame_hash(frame.data(), frame.size()))) ++corrupt;
      }
    } else {
      ++empty;
      reader.release();
    }
    if (Clock::now() >= next_print) {
      std::printf("{\"reads\":%llu,\"frames\":%llu,\"new\":%llu,\"empty\":%llu,\"corrupt\":%llu}\n",
                  static_cast<unsigned long long>(reads), static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(fresh), static_cast<unsigned long long>(empty),
                  static_cast<unsigned long long>(corrupt));
      // Standard output is a pipe here and would be fully buffered; without the flush the parent
      // would see the counts late and in bulk.
      std::fflush(stdout);
      next_print += 1s;
    }
    // Adding to the previous due time, not to now, keeps the time spent on copying and hashing
    // from slowing the rate. After a stall the loop reads without sleeping until it has caught up.
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
  return 0;
}

// Child process: drains the camera FIFO frame by frame and prints its counts once a second.
int fifo_reader_main(const std::string& path) {
  const auto known = known_frames();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the host to open its end
  if (fd < 0) {
    std::perror("open camera FIFO");
    return 1;
  }
  std::vector<std::uint8_t> frame(kYuyvBytes);
  std::size_t filled = 0;
  std::uint64_t frames = 0, black = 0, corrupt = 0, writer_gone = 0;
  const auto black_picture = black_yuyv();
  const std::uint64_t black_hash = frame_hash(black_picture.data(), black_picture.size());
  auto next_print = Clock::now();
  while (!g_stop) {
    // A frame is far larger than a pipe normally holds, so it arrives in pieces that `filled` adds
    // up. The read asks for no more than the rest of the current frame, which keeps the next
    // frame's first byte at offset 0.
    const ssize_t n = ::read(fd, frame.data() + filled, frame.size() - filled);
    // SIGTERM breaks off a blocked read this way; going back to the loop condition lets the stop
    // flag take effect.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("read camera FIFO");
      return 1;
    }
    // With n at 0 the code below adds nothing but still prints the counts when they are due, so
    // the parent keeps getting them while no writer is there.
    if (n == 0) {
      // The host closed its end (it reopens when it resumes); wait briefly instead of spinning.
      ++writer_gone;
      std::this_thread::sleep_for(50ms);
    }
    filled += static_cast<std::size_t>(n);
    if (filled == frame.size()) {
      filled = 0;
      ++frames;
      const auto hash = frame_hash(frame.data(), frame.size());
      // Black frames are counted apart, yet still pass the check below because their hash is in
      // the known set.
      if (hash == black_hash) ++black;
      if (!known.yuyv.contains(hash)) ++corrupt;
    }
    if (Clock::now() >= next_print) {
      std::printf("{\"frames\":%llu,\"black\":%llu,\"corrupt\":%llu,\"eof\":%llu}\n",
                  static_cast<unsigned long long>(frames), static_cast<unsigned long long>(black),
                  static_cast<unsigned long long>(corrupt), static_cast<unsigned long long>(writer_gone));
      std::fflush(stdout);
      next_print += 1s;
    }
  }
  ::close(fd);
  return 0;
}

// A child process of this program in one of the reader modes; keeps the last line it printed.
class Child {
 public:
  Child(const std::string& self, const std::string& mode, const std::string& path) {
    int fds[2];
    // Close-on-exec keeps these pipe ends out of every other program started later. The copy that
    // dup2 puts on standard output loses the flag, so the child keeps just that one. Once the
    // parent closes its write end, the child's exit gives the reading thread its end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl(self.c_str(), self.c_str(), mode.c_str(), path.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec fails. _Exit leaves without running the parent's destructors or
      // exit handlers in the forked copy.
      std::_Exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buffer[1024];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        // One read may bring half a line or several lines. Complete ones are cut off the front and
        // the remainder waits for the next read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
          auto line = json::parse(pending.substr(0, end), nullptr, false);
          // Output that is not JSON is skipped, so the last good counts stay in place.
          if (line.is_discarded()) continue;
          std::lock_guard lock(mutex_);
          last_ = line;
        }
      }
      ::close(fd);
    });
  }
  // A thread that is still joinable when destroyed would end the whole program, so the early
  // returns in main depend on this call.
  ~Child() { stop(); }

  json last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // WNOHANG makes waitpid return at once, with 0 while the child is still running.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // SIGTERM, then the exit status.
  int stop() {
    // A second call, such as the destructor's after an explicit stop, finds no pid and gives back
    // the stored status.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Joining after the child has gone cannot hang: the thread drains what is left in the pipe,
    // meets the end of file and returns.
    if (reader_.joinable()) reader_.join();
    // A child killed by a signal is given as 128 plus its number, as shells do: SIGKILL (9)
    // becomes 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  // Guards last_, which the reading thread writes and main reads.
  std::mutex mutex_;
  // Starts as an empty object, not null, because value() with a default throws on a null. Until
  // the first line arrives, each count therefore reads as 0.
  json last_ = json::object();
};

std::optional<long> resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The rest of the line is padding, a number and "kB"; stol skips the blanks and stops after
    // the digits. A process that has gone yields no value.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// Asks the ring tool in a separate process, so the count comes from the ring file and not from the
// page or the host. A failed command, unreadable output or a missing field gives no value.
std::optional<std::uint64_t> frames_published(const TestHome& home) {
  auto out = mirelvanta::e2e::run_command(std::string(MIRELVANTA_RING_TOOL) + " info --ring " +
                                          home.ring_file().string());
  if (out.status != 0) return std::nullopt;
  auto info = json::parse(out.text, nullptr, false);
  if (info.is_discarded() || !info.contains("frames_published")) return std::nullopt;
  return info["frames_published"].get<std::uint64_t>();
}

// Host log lines at warn level or above ("...][WARN] ..." / "...][ERROR] ...").
std::vector<std::string> warnings(const TestHome& home) {
  std::ifstream in(home.log_file());
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);) {
    if (line.find("][WARN] ") != std::string::npos || line.find("][ERROR] ") != std::string::npos) found.push_back(line);
  }
  return found;
}

struct Options {
  long seconds = 1800;
  long sample_seconds = 60;
  long settle_seconds = 60;
  long max_growth_kb = 1024;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  bool settle_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    long* target = name == "--seconds"          ? &options.seconds
                   : name == "--sample-seconds" ? &options.sample_seconds
                   : name == "--settle-seconds" ? &options.settle_seconds
                   : name == "--max-growth-kb"  ? &options.max_growth_kb
                                                : nullptr;
    if (target == nullptr || i + 1 >= argc) return std::nullopt;
    settle_given = settle_given || target == &options.settle_seconds;
    const std::string value = argv[++i];
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), *target);
    // The whole text must be a number: "10x" stops early and is refused, as are 0 and negative
    // values.
    if (error != std::errc{} || end != value.data() + value.size() || *target <= 0) return std::nullopt;
  }
  // A short run settles after its first third unless told otherwise.
  if (!settle_given) options.settle_seconds = std::min(options.settle_seconds, std::max(options.seconds / 3, 1L));
  // With the default rule a 90 s run settles at 30 s and a 2 s run at 1 s. A run of 1 s would
  // settle at its very end, leaving no time to measure growth, and is refused.
  if (options.settle_seconds >= options.seconds) return std::nullopt;
  return options;
}

std::string stamp(Clock::time_point start) {
  char text[32];
  std::snprintf(text, sizeof text, "%5llds",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // The program starts itself again for its two readers. These modes are handled before the
  // options and the display check, neither of which applies to them.
  if (argc == 3 && (std::strcmp(argv[1], "ring-reader") == 0 || std::strcmp(argv[1], "fifo-reader") == 0)) {
    struct sigaction action {};
    // The flags stay zero, so SA_RESTART is off and SIGTERM interrupts a blocked read in the FIFO
    // reader. With restarting on, it would sit there until the next data came.
    action.sa_handler = on_stop_signal;
    ::sigaction(SIGTERM, &action, nullptr);
    return std::strcmp(argv[1], "ring-reader") == 0 ? ring_reader_main(argv[2]) : fifo_reader_main(argv[2]);
  }
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: mirelvanta-soak [--seconds N] [--sample-seconds N] [--settle-seconds N] [--max-growth-kb N]\n"
                 "  (settle-seconds must be below seconds; every value a positive whole number)\n";
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::cerr << "mirelvanta-soak: no DISPLAY; run it through bench/soak.sh (Xvfb and a D-Bus session)\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string self = "/proc/self/exe";
  char self_path[4096];
  // readlink adds no terminator, hence the byte kept free for it.
  const ssize_t self_length = ::readlink(self.c_str(), self_path, sizeof self_path - 1);
  if (self_length <= 0) return 2;
  self_path[self_length] = '\0';

  TestHome home;
  // Started before the program, so that a reader is already waiting at the FIFO when the host
  // opens its end. `home` is declared first and so outlives both the readers and the program that
  // use its files.
  Child fifo_reader(self_path, "fifo-reader", home.camera_fifo().string());
  std::string page = kPage;
  page.replace(page.find("SECONDS"), 7, std::to_string(options->seconds));
  AppProcess app(home, page);
  std::vector<std::string> errors;

  auto started = app.report("started", 120s);
  if (!started || !(*started).contains("ok")) {
    std::cerr << "the stream did not start: " << (started ? started->dump() : "no report") << "\n" << app.output();
    return 1;
  }
  Child ring_reader(self_path, "ring-reader", home.ring_file().string());
  const auto start = Clock::now();
  const pid_t host = app.pid();
  const long rss_start = resident_kb(host).value_or(-1);
  std::printf("soak: %ld s of 1280x720 at 30 fps through vcam; host pid %d; resident %ld kB at the start\n",
              options->seconds, static_cast<int>(host), rss_start);
  std::fflush(stdout);

  long rss_settled = -1, rss_last = rss_start, rss_peak = rss_start;
  std::optional<std::uint64_t> last_published;
  // Takes one reading of every counter and prints it as a line. It also updates rss_last, rss_peak
  // and last_published, which the verdict uses, so the "end" call decides the final growth. That
  // call passes the page's final counts, since the newest tick can be 5 s old. A failed reading
  // shows as -1.
  auto sample = [&](const char* label, const std::optional<json>& final_counts = std::nullopt) {
    const long rss = resident_kb(host).value_or(-1);
    rss_last = rss;
    rss_peak = std::max(rss_peak, rss);
    const auto ticks = app.reports("tick");
    const json page_counts = final_counts ? *final_counts : ticks.empty() ? json::object() : ticks.back();
    const auto published = frames_published(home);
    // Kept from the last successful reading, because stopping the stream clears the ring's own
    // count.
    if (published) last_published = published;
    const json ring = ring_reader.last(), fifo = fifo_reader.last();
    std::printf("%s %-6s posted %6lld accepted %6lld failed %3lld | published %6lld | ring read %6lld new %6lld "
                "empty %3lld corrupt %lld | fifo frames %6lld corrupt %lld | host resident %ld kB (%+ld since start)\n",
                stamp(start).c_str(), label, page_counts.value("posted", 0LL), page_counts.value("accepted", 0LL),
                page_counts.value("failed", 0LL), published ? static_cast<long long>(*published) : -1LL,
                ring.value("frames", 0LL), ring.value("new", 0LL), ring.value("empty", 0LL),
                ring.value("corrupt", 0LL), fifo.value("frames", 0LL), fifo.value("corrupt", 0LL), rss,
                rss - rss_start);
    std::fflush(stdout);
  };

  // The page times its run by its own clock; the extra 60 s allows for a slow finish before the
  // run is given up.
  const auto deadline = start + std::chrono::seconds(options->seconds + 60);
  auto next_sample = start + std::chrono::seconds(options->sample_seconds);
  const auto settle_at = start + std::chrono::seconds(options->settle_seconds);
  std::optional<json> posted;
  while (!posted) {
    if (Clock::now() >= deadline) {
      errors.push_back("the page did not finish posting in time");
      break;
    }
    if (!ring_reader.running() || !fifo_reader.running()) {
      errors.push_back("a reader process ended early");
      break;
    }
    // Taken once, at the first turn after the settle time; -1 means not yet measured, so a failed
    // reading is tried again on the next turn.
    if (rss_settled < 0 && Clock::now() >= settle_at) {
      rss_settled = resident_kb(host).value_or(-1);
      // With the defaults both times are 60 s, and the sample printed just below already shows the
      // figure.
      if (settle_at != next_sample) {
        std::printf("%s settled: host resident %ld kB\n", stamp(start).c_str(), rss_settled);
        std::fflush(stdout);
      }
    }
    if (Clock::now() >= next_sample) {
      sample("sample");
      next_sample += std::chrono::seconds(options->sample_seconds);
    }
    // The loop has no sleep of its own; this 200 ms wait sets how often the checks above are made.
    posted = app.report("posted", 200ms);
    if (app.wait_exit(0ms)) {
      errors.push_back("the program ended during the run");
      break;
    }
  }
  if (posted) {
    // The page waits 500 ms between its "posted" report and the stop. Sampling after 300 ms lets
    // the last frames through and still leaves about 200 ms to read the ring's count before it is
    // cleared.
    std::this_thread::sleep_for(300ms);  // the last frames reach the ring and the FIFO
    sample("end", posted);
  }
  auto stopped = app.report("stopped", 30s);
  // The ring reader is read and stopped while the program still runs. The FIFO reader's counts are
  // taken only after the program has ended, so they cover everything it wrote.
  const json ring = ring_reader.last();
  const int ring_status = ring_reader.stop();
  const auto published = last_published;
  // The program first, so that the camera's reader does not leave under it.
  const int exit_status = app.terminate();
  const json fifo = fifo_reader.last();
  const int fifo_status = fifo_reader.stop();

  // Verdict.
  const json counts = posted.value_or(json::object());
  // Without a final report the loop has already recorded why, so the count checks are skipped.
  if (posted) {
    if (counts.value("failed", 0LL) != 0) errors.push_back("failed posts: " + counts["statuses"].dump());
    if (counts.value("accepted", 0LL) == 0) errors.push_back("no post was accepted");
  }
  if (!stopped || !(*stopped).contains("ok")) errors.push_back("stopping the stream failed: " + (stopped ? stopped->dump() : "no answer"));
  if (!published || *published == 0) errors.push_back("the ring's frames_published could not be read or stayed 0");
  if (ring.value("new", 0LL) == 0) errors.push_back("the ring reader saw no frame");
  if (ring.value("corrupt", 0LL) != 0) errors.push_back("the ring reader saw frames that match no posted picture");
  if (fifo.value("frames", 0LL) == 0) errors.push_back("the camera FIFO carried no frame");
  if (fifo.value("corrupt", 0LL) != 0) errors.push_back("the camera FIFO carried frames that match no posted picture");
  if (ring_status != 0 || fifo_status != 0) errors.push_back("a reader process failed");
  if (exit_status != 0) errors.push_back("the program exited with status " + std::to_string(exit_status));
  // Any warning in the host's log fails the run, even when all the frames arrived intact.
  for (const auto& line : warnings(home)) errors.push_back("host log: " + line);
  // Measured from the settled figure to the "end" sample, or to the last one taken if the run
  // broke off. The limit itself already fails: with 1024, a growth of 1023 kB passes and 1024 kB
  // does not.
  const long growth = rss_settled >= 0 ? rss_last - rss_settled : 0;
  if (rss_settled >= 0 && growth >= options->max_growth_kb) {
    errors.push_back("host resident memory grew by " + std::to_string(growth) + " kB after the first " +
                     std::to_string(options->settle_seconds) + " s");
  }

  std::printf("\nsoak summary (%ld s):\n", options->seconds);
  std::printf("  posted %lld, accepted %lld, failed %lld, more than 1/30 s late %lld (%.1f posts/s)\n", counts.value("posted", 0LL),
              counts.value("accepted", 0LL), counts.value("failed", 0LL), counts.value("late", 0LL),
              counts.value("seconds", 0.0) > 0 ? counts.value("posted", 0LL) / counts.value("seconds", 1.0) : 0.0);
  std::printf("  ring: published %s; reader %lld reads with a frame, %lld new frames, %lld empty, %lld corrupt\n",
              published ? std::to_string(*published).c_str() : "unknown", ring.value("frames", 0LL),
              ring.value("new", 0LL), ring.value("empty", 0LL), ring.value("corrupt", 0LL));
  std::printf("  camera FIFO: %lld frames (%lld black), %lld corrupt\n", fifo.value("frames", 0LL),
              fifo.value("black", 0LL), fifo.value("corrupt", 0LL));
  std::printf("  host resident: start %ld kB, after %ld s %ld kB, end %ld kB, peak %ld kB; growth after settling %+ld kB "
              "(limit %ld kB)\n",
              rss_start, options->settle_seconds, rss_settled, rss_last, rss_peak, growth, options->max_growth_kb);
  std::printf("  errors: %zu\n", errors.size());
  for (const auto& error : errors) std::printf("    %s\n", error.c_str());
  std::printf("%s\n", errors.empty() ? "PASS" : "FAIL");
  // 1 means the run failed; 2 is used above for runs that could not begin because of bad options
  // or a missing display.
  return errors.empty() ? 0 : 1;
}
