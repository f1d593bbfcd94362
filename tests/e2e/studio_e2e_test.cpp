// The studio in the real window, driven as a person would: real pointer clicks and keys (xdotool)
// on the page's labelled controls, whose places the page script reports; nothing of the app is
// called from the page. Against the real local service at the origin this build talks to, with the
// PipeWire face camera where this machine can run it (else WebKit's mock camera) given to the page
// through the desktop's Camera portal as on a real desktop (the camera allowed once), a real Secret
// Service, and a stand-in browser whose address curl confirms on the service's sign-in page.
//
// One program start serves every case, in order (each brings the window to the state it needs
// through the UI, so a case also runs alone with --gtest_filter):
// - a sign-in cancelled in the UI's dialog, and the browser finishing it afterwards, leave the user
//   signed out with nothing reopened;
// - a user without credits (the service's seeded "user-alan") starting Face Swap gets the
//   localisation table's insufficient-credits message, and the service opens and bills no session;
// - sign in, open the camera, Face Swap with the first demo reference (another person than the face
//   camera's) to "Live", frames that are not black and change over time reach the virtual camera's
//   ring, with the reference's face on the camera's (the faces aligned on their landmarks) and the
//   camera's background, Mirror mirrors the ring's frames and back, Restyle while live, Stop; the
//   service then bills nothing more;
// - a picture of the user's own (the face camera's portrait, mirrored, its face painted with colour
//   bands) chosen in the file chooser that the Upload tile opens goes through the host bridge to
//   the service's upload endpoint; Face Swap with it puts ring frames whose face region differs
//   from the camera's while the background matches;
// - Arabic chosen in Preferences lays the page out right to left.
// A screenshot of each state is kept in the test's output folder (printed), with the ring frames
// the checks looked at.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "camera_portal.hpp"
#include "face_camera.hpp"
#include "studio_window.hpp"
#include "testing/local_service_process.hpp"

namespace mirelvanta::e2e {
namespace {

namespace fs = std::filesystem;
namespace service_testing = mirelvanta::local_service::testing;
using Json = nlohmann::json;

// Reports what a person sees: the named buttons, options and menu items (accessible name, place,
// state), the output's status line, the alerts, the open dialogs, the page's direction and language
// and where the two panels are, whenever any of it changes. It never acts on the page.
const char* kObserver = R"JS(
for (const level of ['warn', 'error']) {
  const original = console[level].bind(console);
  console[level] = (...args) => {
    try { e2e.report('console-' + level, args.map((a) => (a instanceof Error ? a.message : typeof a === 'object' ? JSON.stringify(a) : String(a)))); } catch {}
    original(...args);
  };
}
// Failed fetches (the address without its query, and the reason), for a failure's explanation.
{
  const original = window.fetch.bind(window);
  window.fetch = (input, init) =>
    original(input, init).then((reply) => {
      if (!reply.ok) e2e.report('fetch-error', { url: String(input instanceof Request ? input.url : input).split('?')[0].slice(0, 120), status: reply.status });
      return reply;
    }, (error) => {
      try {
        const url = String(input instanceof Request ? input.url : input).split('?')[0].slice(0, 120);
        e2e.report('fetch-error', { url, message: String((error && error.message) || error) });
      } catch {}
      throw error;
    });
}
// The realtime connection's control messages and its close, for a failure's explanation. The
// first message carries the temporary key and is not reported.
{
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      let sent = 0;
      const send = this.send.bind(this);
      this.send = (data) => {
        if (typeof data === 'string' && sent++ > 0) e2e.report('ws-sent', data.slice(0, 300));
        return send(data);
      };
      this.addEventListener('message', (event) => {
        if (typeof event.data === 'string') e2e.report('ws-received', event.data.slice(0, 300));
      });
      this.addEventListener('close', (event) => e2e.report('ws-close', { code: event.code, reason: event.reason }));
    }
  };
}
(async () => {
  await e2e.loaded;
  // A select's trigger is named by its label, like the accessibility tree names it.
  const nameOf = (el) =>
    (el.getAttribute('aria-label') || (el.labels && el.labels.length ? el.labels[0].textContent : el.textContent) || '')
      .replace(/\s+/g, ' ').trim();
  const box = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  };
  let last = '';
  for (;;) {
    const controls = [];
    for (const el of document.querySelectorAll('button, [role="radio"], [role="button"], [role="option"], [role="menuitem"]')) {
      const r = el.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) continue;
      controls.push({
        name: nameOf(el), x: r.left, y: r.top, width: r.width, height: r.height,
        disabled: el.disabled === true || el.closest('fieldset:disabled') !== null,
        pressed: el.getAttribute('aria-pressed'), checked: el.getAttribute('aria-checked'),
      });
    }
    const status = document.querySelector('[data-testid="output-status"]');
    const snapshot = {
      view: { width: window.innerWidth, height: window.innerHeight },
      status: status ? status.textContent.trim() : null,
      alerts: [...document.querySelectorAll('[role="alert"]')].map((el) => el.textContent.trim()).filter((t) => t),
      notices: [...document.querySelectorAll('[role="status"]')].map((el) => el.textContent.trim()).filter((t) => t),
      // The output view has drawn a processed picture (its canvas is cleared around it only).
      processed: ((c) => !!c && c.width > 0 && c.height > 0 &&
        c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data[3] > 0)(
        document.querySelector('[data-testid="output-box"] canvas')),
      dialogs: [...document.querySelectorAll('[role="dialog"]')].map((d) => {
        const title = document.getElementById(d.getAttribute('aria-labelledby') || '');
        return title ? title.textContent.trim() : '';
      }),
      dir: document.documentElement.dir,
      lang: document.documentElement.lang,
      panels: { controls: box(document.querySelector('[data-testid="controls-panel"]')), output: box(document.querySelector('[data-testid="output-box"]')) },
      controls,
    };
    const text = JSON.stringify(snapshot);
    if (text !== last) { last = text; e2e.report('ui', snapshot); }
    await e2e.sleep(250);
  }
})().catch((error) => e2e.report('page-error', String((error && error.message) || error)));
)JS";

// The newest frame in the ring (NV12, 1280x720): its luma plane, or empty when none is readable.
std::string ring_luma(const TestHome& home, const fs::path& out) {
  auto read = run_command(std::string(MIRELVANTA_RING_TOOL) + " read --ring " + home.ring_file().string() + " " +
                          out.string());
  if (read.status != 0) return {};
  auto bytes = read_file(out);
  if (bytes.size() != 1280u * 720u * 3u / 2u) return {};
  return bytes.substr(0, 1280u * 720u);
}

// The mean blue-difference and red-difference chroma of the newest ring frame's top-left 64 x 64
// pixels (the face camera's background there), or {0, 0} when none is readable.
std::pair<double, double> ring_corner_chroma(const TestHome& home, const fs::path& out) {
  if (ring_luma(home, out).empty()) return {0, 0};
  const auto bytes = read_file(out);
  const std::size_t chroma = 1280u * 720u;
  double u = 0, v = 0;
  for (std::size_t row = 0; row < 32; ++row) {
    for (std::size_t column = 0; column < 32; ++column) {
      u += static_cast<unsigned char>(bytes[chroma + row * 1280 + column * 2]);
      v += static_cast<unsigned char>(bytes[chroma + row * 1280 + column * 2 + 1]);
    }
  }
  return {u / 1024.0, v / 1024.0};
}

double mean(const std::string& luma) {
  double sum = 0;
  for (unsigned char v : luma) sum += v;
  return luma.empty() ? 0 : sum / static_cast<double>(luma.size());
}

double mean_difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
  }
  return sum / static_cast<double>(a.size());
}

// Two ring frames a while apart: the first not black (luma 16), the second different from it.
void expect_moving_frames(const TestHome& home, const std::string& step) {
  const auto file = home.root() / "ring-frame.nv12";
  std::string first;
  EXPECT_TRUE(eventually(
      [&] {
        first = ring_luma(home, file);
        return mean(first) > 24;
      },
      60s))
      << step << ": no frame brighter than black reached the ring (mean luma " << mean(first) << ")";
  double moved = 0;
  EXPECT_TRUE(eventually(
      [&] {
        moved = mean_difference(first, ring_luma(home, file));
        return moved > 0.5;
      },
      60s))
      << step << ": the ring's frames do not change (mean difference " << moved << ")";
  std::fprintf(stderr, "%s: ring frame mean luma %.1f, moved %.2f\n", step.c_str(), mean(first), moved);
}

// Ring frames that keep changing: `count` different pictures, none black, read one after another
// (a ring that repeats one picture, or two, never gets there).
void expect_distinct_frames(const TestHome& home, const std::string& step, std::size_t count = 5) {
  const auto file = home.root() / "ring-frame.nv12";
  std::set<std::size_t> seen;
  EXPECT_TRUE(eventually(
      [&] {
        const auto luma = ring_luma(home, file);
        if (mean(luma) > 24) seen.insert(std::hash<std::string>{}(luma));
        return seen.size() >= count;
      },
      60s))
      << step << ": only " << seen.size() << " different frames reached the ring";
  std::fprintf(stderr, "%s: %zu different ring frames\n", step.c_str(), seen.size());
}

// The newest ring frame, whole (NV12, 1280x720), or empty when none is readable.
std::string ring_frame(const TestHome& home) {
  const auto out = home.root() / "ring-frame.nv12";
  if (ring_luma(home, out).empty()) return {};
  return read_file(out);
}

// An NV12 ring frame as a PNG; on failure, ffmpeg's words.
std::string write_png(const std::string& nv12, const fs::path& png) {
  const auto raw = png.parent_path() / (png.stem().string() + ".nv12");
  std::ofstream(raw, std::ios::binary) << nv12;
  auto made = run_command("ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt nv12 -s 1280x720 -i " + raw.string() +
                          " -frames:v 1 " + png.string());
  fs::remove(raw);
  return made.status == 0 ? std::string() : made.text;
}

// Keeps an NV12 ring frame as a PNG beside the screenshots, to look at.
void keep_frame(const std::string& nv12, const fs::path& png) {
  const auto failed = write_png(nv12, png);
  std::printf("ring frame: %s\n", failed.empty() ? png.c_str() : failed.c_str());
}

// Mean luma of each column of a 1280x720 luma plane.
std::vector<double> column_profile(const std::string& luma) {
  std::vector<double> profile(1280, 0.0);
  if (luma.size() != 1280u * 720u) return {};
  for (std::size_t row = 0; row < 720; ++row) {
    for (std::size_t column = 0; column < 1280; ++column) {
      profile[column] += static_cast<unsigned char>(luma[row * 1280 + column]);
    }
  }
  for (auto& v : profile) v /= 720.0;
  return profile;
}

// How far apart two column profiles are, at the best horizontal shift of up to 64 columns (the face
// camera's picture sways 24 pixels either way, and the ring lags the camera).
double profile_distance(const std::vector<double>& a, const std::vector<double>& b, bool reverse_b) {
  if (a.size() != 1280 || b.size() != 1280) return 1e9;
  double best = 1e9;
  for (int shift = -64; shift <= 64; ++shift) {
    double sum = 0;
    int count = 0;
    for (int x = 96; x < 1280 - 96; ++x) {
      const int at = x + shift;
      sum += std::abs(a[x] - b[reverse_b ? 1279 - at : at]);
      ++count;
    }
    best = std::min(best, sum / count);
  }
  return best;
}

// A region of a 1280x720 frame.
struct Box {
  int x0, y0, x1, y1;
  bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// The face camera draws the 512 x 512 portrait at 600 x 600 from (340 +- 24, 60 +- 8)
// (scripts/face-camera.sh); the face is at (170, 70, 110 x 120) in the portrait. The inner face
// stays inside that box wherever the sway puts it, and everything outside the outer box is well
// away from what Face Swap blends.
constexpr Box kInnerFace{565, 160, 645, 270};
constexpr Box kAroundFace{430, 60, 780, 380};

// Mean |dY| + |dU| + |dV| of two NV12 frames over every other pixel inside (or outside) a box.
double nv12_difference(const std::string& a, const std::string& b, const Box& box, bool inside) {
  if (a.size() != 1280u * 720u * 3u / 2u || b.size() != a.size()) return 1e9;
  const std::size_t chroma = 1280u * 720u;
  double sum = 0;
  std::size_t count = 0;
  for (int y = 0; y < 720; y += 2) {
    for (int x = 0; x < 1280; x += 2) {
      if (box.contains(x, y) != inside) continue;
      const std::size_t luma_at = static_cast<std::size_t>(y) * 1280 + x;
      const std::size_t uv_at = chroma + static_cast<std::size_t>(y / 2) * 1280 + x;
      for (std::size_t at : {luma_at, uv_at, uv_at + 1}) {
        sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[at])) - static_cast<unsigned char>(b[at]));
      }
      ++count;
    }
  }
  return count == 0 ? 1e9 : sum / static_cast<double>(count);
}

// The face camera's frames as the ring holds pictures (NV12, BT.709, limited range), in order.
std::vector<std::string> camera_frames_nv12(const fs::path& frames_dir, const fs::path& work) {
  const auto raw = work / "camera-frames.nv12";
  auto made = run_command("ffmpeg -nostdin -loglevel error -y -start_number 0 -i " + (frames_dir / "%05d.png").string() +
                          " -vf scale=out_color_matrix=bt709:out_range=tv,format=nv12 -f rawvideo " + raw.string());
  if (made.status != 0) {
    std::fprintf(stderr, "cannot convert the camera's frames: %s\n", made.text.c_str());
    return {};
  }
  const auto bytes = read_file(raw);
  const std::size_t size = 1280u * 720u * 3u / 2u;
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) frames.push_back(bytes.substr(at, size));
  return frames;
}

// A ring frame against the camera frame whose background it matches best (its number in the clip):
// how much the background and the inner face differ from that camera frame.
struct FaceComparison {
  double background = 1e9;
  double face = 0;
  std::size_t camera_frame = 0;
};
FaceComparison compare_with_camera(const std::string& ring, const std::vector<std::string>& camera) {
  FaceComparison best;
  for (std::size_t i = 0; i < camera.size(); ++i) {
    const double background = nv12_difference(ring, camera[i], kAroundFace, false);
    if (background < best.background) best = {background, nv12_difference(ring, camera[i], kInnerFace, true), i};
  }
  return best;
}

// Polls the ring's newest frame, matched with the camera frame whose background is nearest, until
// `shows` holds for them; the frame and the match are left in `frame` and `seen`.
bool ring_shows(const TestHome& home, const std::vector<std::string>& camera, std::string& frame, FaceComparison& seen,
                const std::function<bool()>& shows) {
  return eventually(
      [&] {
        frame = ring_frame(home);
        seen = compare_with_camera(frame, camera);
        return shows();
      },
      90s);
}

#ifdef MIRELVANTA_FACE_SWAP_CHECK
// Whether a ring frame shows the reference's face where the camera's was: the tool aligns the
// reference face and the matching camera frame's face on their landmarks and compares the features
// (docs/local-service.md, "Tests and benchmark"). Its figures go to the test's output.
bool swap_shown(const std::string& ring, const FaceComparison& against, const fs::path& camera_frames,
                const fs::path& reference, const fs::path& work) {
  const auto output = work / "swap-output.png";
  if (const auto failed = write_png(ring, output); !failed.empty()) {
    std::fprintf(stderr, "cannot keep the ring frame: %s\n", failed.c_str());
    return false;
  }
  char name[16];
  std::snprintf(name, sizeof name, "%05zu.png", against.camera_frame);
  auto checked = run_command(std::string(MIRELVANTA_FACE_SWAP_CHECK) + " " + (camera_frames / name).string() + " " +
                             output.string() + " " + reference.string());
  std::fprintf(stderr, "face swap check (camera frame %zu, background %.1f): %s", against.camera_frame,
               against.background, checked.text.c_str());
  return checked.status == 0;
}
#endif

// One text of a localisation table (ui/src/chrome/i18n/locales/<language>.ts), as the UI shows it.
std::string table_text(const std::string& language, const std::string& key) {
  const auto table = read_file(fs::path(MIRELVANTA_UI_LOCALES) / (language + ".ts"));
  std::smatch m;
  const std::regex line("\n\\s*\"" + std::regex_replace(key, std::regex(R"([.])"), R"(\.)") + "\":\\s*\"([^\"]*)\",");
  return std::regex_search(table, m, line) ? m[1].str() : std::string();
}

std::string sql_value(const fs::path& database, const std::string& query) {
  auto out = run_command("sqlite3 -readonly " + database.string() + " \"" + query + "\"");
  auto text = out.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return out.status == 0 ? text : "error: " + text;
}

// Everything the cases share: the local service at this build's origin, the camera, one program
// with its home and keyring, and the window's driver.
struct Journey {
  std::string origin;
  std::unique_ptr<service_testing::LocalServiceProcess> service;
  std::string ada_token;
  std::unique_ptr<PageCamera> camera;
  std::unique_ptr<CameraPortal> portal;  // the way real desktops give the page its cameras
  std::unique_ptr<TestHome> home;
  std::unique_ptr<Keyring> keyring;
  fs::path url_file;
  fs::path shots;
  std::unique_ptr<AppProcess> app;
  std::unique_ptr<StudioWindow> studio;
  std::unique_ptr<CrashLog> crashes;

  double balance(const std::string& token) const {
    auto reply = service_testing::https_request("GET", origin + "/api/credits", {"Authorization: Bearer " + token});
    auto body = Json::parse(reply.body, nullptr, false);
    return body.is_object() && body["data"].is_object() ? body["data"]["balance"].get<double>() : -1.0;
  }
  std::string everything() { return studio->describe() + "\nservice log:\n" + service->log() + app->output(); }
};

class StudioEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto j = std::make_unique<Journey>();
    // The program talks to the service origin it was built with: run the service there, and its
    // realtime endpoint where the UI's build expects it.
    j->origin = MIRELVANTA_SERVICE_ORIGIN;
    std::smatch m;
    if (!std::regex_match(j->origin, m, std::regex(R"(https://127\.0\.0\.1:(\d+))"))) {
      skip_ = "this build's service origin is not a local service: " + j->origin;
      return;
    }
    // The ports are fixed by the build, so another run of the product may hold them for a while.
    const std::vector<std::string> ports{"--port", m[1].str(), "--realtime-port",
                                         std::to_string(std::stoi(m[1].str()) + 1)};
    auto service = service_testing::LocalServiceProcess::start(ports);
    for (int tries = 0; !service && service.error().find("in use") != std::string::npos && tries < 150; ++tries) {
      std::this_thread::sleep_for(2s);
      service = service_testing::LocalServiceProcess::start(ports);
    }
    if (!service) {
      skip_ = "the local service cannot listen on " + j->origin + ": " + service.error();
      return;
    }
    j->service = std::move(*service);
    auto token = j->service->sign_in("user-ada");
    if (!token) {
      setup_error_ = "sign-in for the balance checks failed: " + token.error();
      return;
    }
    j->ada_token = *token;

    j->camera = std::make_unique<PageCamera>();
    std::fprintf(stderr, "camera: %s\n", j->camera->kind.c_str());
    if (j->camera->face) {
      // The desktop's Camera portal in the session, the camera allowed once: WebKitGTK then asks it
      // for the cameras, as on a real desktop. It reaches the face camera's daemon through this
      // process's environment.
      if (auto missing = CameraPortal::unavailable()) {
        setup_error_ = "the Camera portal cannot run here: " + *missing;
        return;
      }
      for (const auto& [key, value] : j->camera->face->environment()) ::setenv(key.c_str(), value.c_str(), 1);
      j->portal = std::make_unique<CameraPortal>(j->camera->face->state_dir() / "portal");
      if (!j->portal->running()) {
        setup_error_ = "the Camera portal did not start: " + j->portal->error();
        return;
      }
    }
    j->home = std::make_unique<TestHome>();
    j->keyring = std::make_unique<Keyring>(*j->home);
    j->shots = fs::path(MIRELVANTA_E2E_OUTPUT) / "studio";
    fs::create_directories(j->shots);
    for (const auto& old : fs::directory_iterator(j->shots)) fs::remove(old.path());

    // The stand-in browser keeps the address the program opens.
    j->url_file = j->home->root() / "browser-url";
    const auto browser = j->home->root() / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << j->url_file.string() << ".part' && mv '"
                           << j->url_file.string() << ".part' '" << j->url_file.string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);

    auto env = j->camera->env;
    env["MIRELVANTA_TEST_BROWSER"] = browser.string();
    env["LANG"] = "en_US.UTF-8";
    j->app = std::make_unique<AppProcess>(*j->home, kObserver, std::vector<std::string>{}, env);
    j->studio = std::make_unique<StudioWindow>(*j->app, j->shots);
    j->crashes = std::make_unique<CrashLog>(*j->app);
    journey_ = std::move(j);
  }

  static void TearDownTestSuite() {
    if (journey_) {
      if (journey_->crashes) {
        journey_->crashes->absorb("at the end");
        std::printf("crashes of the web view's process absorbed by the studio cases: %zu\n", journey_->crashes->total());
      }
      journey_->crashes.reset();
      journey_->studio.reset();
      journey_->app.reset();
    }
    journey_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    ASSERT_TRUE(journey_);
    j_ = journey_.get();
    // The page is up: the account panel shows either "Sign in" or the account.
    ASSERT_TRUE(eventually([&] { return studio().enabled("Sign in") || !studio().control_starting("Open account for ").empty(); },
                           180s))
        << studio().describe() << j_->app->output();
  }

  StudioWindow& studio() { return *j_->studio; }

  // The whole sign-in through the UI: "Sign in", the browser (curl) confirms as `user`.
  void sign_in(const std::string& user, const std::string& name) {
    std::error_code ec;
    fs::remove(j_->url_file, ec);
    ASSERT_TRUE(studio().click("Sign in")) << studio().describe();
    ASSERT_TRUE(eventually([&] { return fs::exists(j_->url_file); }, 60s)) << j_->everything();
    const std::string url = read_file(j_->url_file);
    ASSERT_TRUE(url.starts_with(j_->origin + "/desktop?")) << url;
    auto location = j_->service->confirm_sign_in(user, *service_testing::query_value(url, "state"),
                                                 *service_testing::query_value(url, "code_challenge"),
                                                 *service_testing::query_value(url, "redirect_uri"));
    ASSERT_TRUE(location) << location.error();
    auto landing = service_testing::https_request("GET", *location);
    EXPECT_NE(landing.body.find("Signed in"), std::string::npos) << landing.status << " " << landing.error;
    ASSERT_TRUE(eventually([&] { return studio().shows("Open account for " + name); }, 60s)) << j_->everything();
  }

  void choose_uploaded_picture(std::string& tile);

  void sign_out() {
    const auto account = studio().control_starting("Open account for ");
    if (account.empty()) return;
    ASSERT_TRUE(studio().click(account)) << studio().describe();
    ASSERT_TRUE(studio().click("Sign out")) << studio().describe();
    ASSERT_TRUE(eventually([&] { return studio().enabled("Sign in"); }, 60s)) << j_->everything();
  }

  // Signed in as `user` (signing another account out first), the camera open, nothing running.
  void ready_as(const std::string& user, const std::string& name) {
    if (studio().shows("Stop")) {
      ASSERT_TRUE(studio().click("Stop"));
    }
    ASSERT_TRUE(eventually([&] { return !studio().shows("Stop") && studio().status() != "Live"; }, 90s))
        << studio().describe();
    if (!studio().shows("Open account for " + name)) {
      ASSERT_NO_FATAL_FAILURE(sign_out());
      ASSERT_NO_FATAL_FAILURE(sign_in(user, name));
    }
    ASSERT_NO_FATAL_FAILURE(camera_open());
  }

  // The camera open. WebKit's capture has been seen to end a PipeWire track by itself on a loaded
  // machine, and its web process to crash as the camera opens (the program then reloads the page,
  // which opens the camera again by itself). A crash is waited out, printed and counted; the camera
  // is pressed open again as a person would, at most three times in all.
  void camera_open() {
    for (int attempt = 1;; ++attempt) {
      if (studio().shows("Close camera")) return;
      if (j_->crashes->absorb("before the camera was seen open") > 0 &&
          eventually([&] { return studio().shows("Close camera"); }, 60s)) {
        return;
      }
      if (opened_camera_) {
        std::printf("the camera closed by itself (notices %s); opening it again\n",
                    studio().latest()["notices"].dump().c_str());
      }
      const auto crashes = j_->app->web_process_crashes();
      if (studio().click("Open camera") &&
          eventually([&] { return studio().shows("Close camera") || j_->app->web_process_crashes() > crashes; }, 90s) &&
          studio().shows("Close camera")) {
        opened_camera_ = true;
        return;
      }
      j_->crashes->absorb("as the camera opened (attempt " + std::to_string(attempt) + " of 3)");
      // The page reloads after a crash: wait for it before the next press.
      eventually([&] { return studio().shows("Open camera") || studio().shows("Close camera"); }, 60s);
      ASSERT_LT(attempt, 3) << "the camera did not open in 3 attempts\n" << j_->everything();
    }
  }

  // Presses "Start Face Swap" with the camera open.
  void start_face_swap() {
    ASSERT_NO_FATAL_FAILURE(camera_open());
    ASSERT_TRUE(studio().click("Start Face Swap")) << j_->everything();
  }

  static std::unique_ptr<Journey> journey_;
  static std::string skip_;
  static std::string setup_error_;
  static bool opened_camera_;
  Journey* j_ = nullptr;
};

std::unique_ptr<Journey> StudioEndToEnd::journey_;
std::string StudioEndToEnd::skip_;
std::string StudioEndToEnd::setup_error_;
bool StudioEndToEnd::opened_camera_ = false;

TEST_F(StudioEndToEnd, SignInCancelledInTheDialogLeavesTheUserSignedOut) {
  ASSERT_NO_FATAL_FAILURE(sign_out());
  ASSERT_TRUE(studio().enabled("Sign in")) << studio().describe();
  studio().screenshot("signed-out");

  std::error_code ec;
  fs::remove(j_->url_file, ec);
  ASSERT_TRUE(studio().click("Sign in")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return fs::exists(j_->url_file); }, 60s)) << j_->everything();
  const std::string url = read_file(j_->url_file);
  const std::string title = table_text("en", "studio.account.dialogTitle");
  ASSERT_FALSE(title.empty());
  ASSERT_TRUE(eventually([&] { return studio().dialogs() == std::vector<std::string>{title}; }, 30s))
      << studio().describe();
  studio().screenshot("sign-in-dialog");

  ASSERT_TRUE(studio().click("Cancel")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return studio().dialogs().empty() && studio().enabled("Sign in"); }, 30s))
      << studio().describe();
  EXPECT_TRUE(studio().alerts().empty()) << studio().describe();

  // The browser finishes the cancelled sign-in afterwards: the program takes nothing from it.
  auto location = j_->service->confirm_sign_in("user-ada", *service_testing::query_value(url, "state"),
                                               *service_testing::query_value(url, "code_challenge"),
                                               *service_testing::query_value(url, "redirect_uri"));
  ASSERT_TRUE(location) << location.error();
  auto landing = service_testing::https_request("GET", *location);
  EXPECT_EQ(landing.body.find("Signed in"), std::string::npos) << landing.status << " " << landing.body;
  std::fprintf(stderr, "late callback after cancel: status %ld %s\n", static_cast<long>(landing.status), landing.error.c_str());
  // Given time to arrive, nothing of it shows: no dialog, no account, no error.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(studio().dialogs().empty()) << studio().describe();
  EXPECT_TRUE(studio().enabled("Sign in")) << studio().describe();
  EXPECT_TRUE(studio().control_starting("Open account for ").empty()) << studio().describe();
  EXPECT_TRUE(studio().alerts().empty()) << studio().describe();
  studio().screenshot("sign-in-cancelled");
}

TEST_F(StudioEndToEnd, WithoutCreditsFaceSwapShowsTheInsufficientCreditsMessage) {
  // "user-alan" is one of the service's seeded accounts: an expired plan and no credits.
  ASSERT_NO_FATAL_FAILURE(ready_as("user-alan", "Alan Turing"));
  const auto database = j_->service->database_file();
  EXPECT_EQ(sql_value(database, "SELECT COALESCE(SUM(delta_millis), 0) FROM credit_ledger WHERE user_id = 'user-alan'"), "0");
  ASSERT_TRUE(studio().click("Use Reference 1")) << studio().describe();
  studio().screenshot("no-credits-signed-in");

  const std::string message = table_text("en", "studio.videoError.insufficientCredits");
  ASSERT_FALSE(message.empty());
  ASSERT_NO_FATAL_FAILURE(start_face_swap());
  ASSERT_TRUE(eventually(
      [&] {
        auto alerts = studio().alerts();
        return std::find(alerts.begin(), alerts.end(), message) != alerts.end();
      },
      90s))
      << "expected \"" << message << "\"\n" << j_->everything();
  EXPECT_NE(studio().status(), "Live");
  EXPECT_TRUE(studio().enabled("Start Face Swap")) << studio().describe();
  studio().screenshot("no-credits-message");

  // The service refused the session: none was opened for the user, and nothing was billed.
  EXPECT_NE(j_->service->log().find("POST /api/realtime/sessions 402"), std::string::npos) << j_->service->log();
  EXPECT_EQ(sql_value(database, "SELECT COUNT(*) FROM realtime_sessions WHERE user_id = 'user-alan'"), "0");
  EXPECT_EQ(sql_value(database, "SELECT COUNT(*) FROM credit_ledger WHERE user_id = 'user-alan' AND delta_millis < 0"), "0");
  ASSERT_NO_FATAL_FAILURE(sign_out());
}

TEST_F(StudioEndToEnd, SignInOpenCameraFaceSwapLiveMirrorRestyleStop) {
  const double initial = j_->balance(j_->ada_token);
  ASSERT_GT(initial, 0);
  ASSERT_NO_FATAL_FAILURE(sign_out());
  ASSERT_NO_FATAL_FAILURE(sign_in("user-ada", "Ada Lovelace"));
  studio().screenshot("signed-in");

  ASSERT_NO_FATAL_FAILURE(ready_as("user-ada", "Ada Lovelace"));
  // The first demo is a face that Face Swap can take (the engine refuses a reference without one),
  // another person's than the face camera's (docs/local-service.md, "Demo reference images").
  ASSERT_TRUE(studio().click("Use Reference 1")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return studio().control("Use Reference 1")["pressed"] == "true"; }, 30s))
      << studio().describe();
  studio().screenshot("camera-open");

  ASSERT_NO_FATAL_FAILURE(start_face_swap());
  ASSERT_TRUE(eventually([&] { return studio().status() == "Live" && studio().shows("Stop"); }, 180s))
      << j_->everything();
  EXPECT_TRUE(eventually([&] { return studio().latest()["processed"] == true; }, 60s)) << studio().describe();
  const double live_balance = j_->balance(j_->ada_token);
  expect_moving_frames(*j_->home, "face swap");
  if (j_->portal) {
    // The camera came through the portal, allowed by the stored grant without a dialog.
    EXPECT_GT(j_->portal->cameras_granted(), 0);
    EXPECT_EQ(j_->portal->refused_dialogs(), "");
  }
  if (j_->camera->kind == "face") {
    // The face camera's background is blue-grey (0x3c5a78) and Face Swap leaves it alone: blue
    // must stay blue on its way through the feed (red and blue swapped would turn it brown).
    auto [u, v] = ring_corner_chroma(*j_->home, j_->home->root() / "ring-frame.nv12");
    std::fprintf(stderr, "face swap: ring background chroma U %.1f V %.1f\n", u, v);
    EXPECT_GT(u, 128.0 + 4.0);
    EXPECT_LT(v, 128.0 - 4.0);
    // The reference's face where the camera's was, the background the camera's.
    const auto camera = camera_frames_nv12(j_->camera->face->frames_dir(), j_->home->root());
    ASSERT_FALSE(camera.empty());
#ifdef MIRELVANTA_FACE_SWAP_CHECK
    const auto reference = j_->home->root() / "reference-1.webp";
    auto demo = service_testing::https_request("GET", j_->origin + "/demos/portrait-02.webp");
    ASSERT_EQ(demo.status, 200) << demo.error;
    std::ofstream(reference, std::ios::binary) << demo.body;
    FaceComparison seen;
    std::string frame;
    EXPECT_TRUE(ring_shows(*j_->home, camera, frame, seen, [&] {
      return seen.background < 12.0 && swap_shown(frame, seen, j_->camera->face->frames_dir(), reference, j_->home->root());
    })) << "the ring's face is not the reference's (background differs by " << seen.background << ")";
    keep_frame(frame, j_->shots / "ring-face-swap.png");
#else
    std::fprintf(stderr, "face swap: this build has no engine, so no face swap check\n");
#endif
  }
  studio().screenshot("live-face-swap");

  // Mirror while live: the ring's frames turn into mirror images of the plain ones, and back. The
  // portrait is far from symmetric (the flag on one side, the helmet on the other), so the
  // columns' mean brightness tells the two apart.
  const auto plain = column_profile(ring_luma(*j_->home, j_->home->root() / "ring-frame.nv12"));
  ASSERT_EQ(plain.size(), 1280u);
  auto looks = [&](bool mirrored) {
    const auto now = column_profile(ring_luma(*j_->home, j_->home->root() / "ring-frame.nv12"));
    const double as_plain = profile_distance(now, plain, false);
    const double as_mirror = profile_distance(now, plain, true);
    std::fprintf(stderr, "ring columns: %.2f from the plain frame, %.2f from its mirror image\n", as_plain, as_mirror);
    return mirrored ? as_mirror * 2 < as_plain : as_plain * 2 < as_mirror;
  };
  EXPECT_TRUE(looks(false));
  ASSERT_TRUE(studio().click("Mirror")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return studio().control("Mirror")["pressed"] == "true"; }, 30s)) << studio().describe();
  EXPECT_TRUE(eventually([&] { return looks(true); }, 60s)) << "the ring's frames are not mirrored";
  keep_frame(ring_frame(*j_->home), j_->shots / "ring-mirrored.png");
  studio().screenshot("live-mirrored");
  ASSERT_TRUE(studio().click("Mirror")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return studio().control("Mirror")["pressed"] == "false"; }, 30s)) << studio().describe();
  EXPECT_TRUE(eventually([&] { return looks(false); }, 60s)) << "the ring's frames stay mirrored";
  EXPECT_EQ(studio().status(), "Live");

  // The effect changes while live; the session stays live.
  ASSERT_TRUE(studio().click("Restyle")) << studio().describe();
  EXPECT_TRUE(eventually([&] { return studio().control("Restyle")["checked"] == "true"; }, 60s)) << studio().describe();
  EXPECT_TRUE(eventually([&] { return studio().status() == "Live" && studio().alerts().empty(); }, 60s))
      << studio().describe();
  expect_moving_frames(*j_->home, "restyle");
  studio().screenshot("live-restyle");
  EXPECT_TRUE(eventually([&] { return j_->balance(j_->ada_token) < live_balance; }, 30s)) << "live generation is billed";

  ASSERT_TRUE(studio().click("Stop")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return studio().enabled("Start Restyle") && studio().status() != "Live"; }, 90s))
      << j_->everything();
  EXPECT_TRUE(studio().alerts().empty()) << studio().describe();
  studio().screenshot("stopped");

  // Billing has ended: the balance no longer moves.
  const double after_stop = j_->balance(j_->ada_token);
  EXPECT_LT(after_stop, initial);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(j_->balance(j_->ada_token), after_stop) << "nothing is billed after Stop";
  // The session is over at the service: the user may open a new one (one open session per user).
  auto next = service_testing::https_request(
      "POST", j_->origin + "/api/realtime/sessions",
      {"Authorization: Bearer " + j_->ada_token, "Content-Type: application/json"},
      Json{{"model", "xmax-realtime"}, {"prompt", "check"}, {"refImageUrl", j_->origin + "/demos/face-studio-02.webp"}}.dump());
  EXPECT_EQ(next.status, 200) << next.body;
  // That session is never bound; stop it so that the next case may start one.
  auto created = Json::parse(next.body, nullptr, false);
  if (created.is_object() && created["data"].is_object()) {
    service_testing::https_request("POST",
                                   j_->origin + "/api/realtime/sessions/" +
                                       created["data"]["sessionId"].get<std::string>() + "/stop",
                                   {"Authorization: Bearer " + j_->ada_token, "Content-Length: 0"});
  }
  // Back to the first effect for the cases that follow.
  ASSERT_TRUE(studio().click("Face Swap")) << studio().describe();
  EXPECT_TRUE(eventually([&] { return studio().control("Face Swap")["checked"] == "true"; }, 30s)) << studio().describe();
}

// The user's picture chosen through the Upload tile's file chooser; answers the tile's name.
void StudioEndToEnd::choose_uploaded_picture(std::string& tile) {

  // The user's picture: the camera's own portrait, mirrored, its face painted with red and green
  // bands that change colour only (the face detector works on brightness), in a folder of its own
  // so that the file chooser completes nothing else.
  const auto folder = j_->home->root() / "pictures";
  fs::create_directories(folder);
  const auto picture = folder / "banded-portrait.png";
  const auto portrait = run_command("bash " MIRELVANTA_SAMPLE_IMAGES_SCRIPT);
  ASSERT_EQ(portrait.status, 0) << portrait.text;
  std::string bands;
  for (int i = 0; i < 5; ++i) {
    const int y = 70 + i * 24;  // the face box (232, 70, 110 x 120) of the mirrored portrait
    bands += " -region 110x12+232+" + std::to_string(y) + " -evaluate add 15%";
    bands += " -region 110x12+232+" + std::to_string(y + 12) + " -evaluate subtract 15%";
  }
  // The script prints the folder last.
  auto samples = portrait.text;
  while (!samples.empty() && samples.back() == '\n') samples.pop_back();
  samples = samples.substr(samples.rfind('\n') + 1);
  auto made = run_command("convert " + (fs::path(samples) / "astronaut.png").string() +
                          " -flop -colorspace YCbCr -channel B" + bands + " +region +channel -colorspace sRGB " +
                          picture.string());
  ASSERT_EQ(made.status, 0) << made.text;
  fs::copy_file(picture, j_->shots / "uploaded-reference.png", fs::copy_options::overwrite_existing);

  // The Upload tile opens the toolkit's file chooser; its location field takes a typed path.
  ASSERT_TRUE(studio().click("Upload")) << studio().describe();
  std::optional<std::string> chooser;
  if (!eventually([&] { return (chooser = studio().other_window()).has_value(); }, 60s)) {
    studio().screenshot("no-file-chooser");
    FAIL() << "no file chooser opened\n" << j_->everything();
  }
  std::this_thread::sleep_for(1s);
  studio().screenshot("file-chooser");
  ASSERT_EQ(run_command("xdotool windowfocus --sync " + *chooser + " key ctrl+l sleep 0.5 type --delay 40 '" +
                        picture.string() + "'").status,
            0);
  std::this_thread::sleep_for(1s);
  studio().screenshot("file-chooser-path");
  ASSERT_EQ(run_command("xdotool windowfocus --sync " + *chooser + " key Return").status, 0);
  tile = "Use " + picture.filename().string();
  ASSERT_TRUE(eventually([&] { return studio().control(tile)["pressed"] == "true"; }, 60s))
      << "the picture was not taken\n" << j_->everything();
  EXPECT_TRUE(eventually([&] { return !studio().other_window(); }, 30s)) << "the file chooser stays open";
  EXPECT_TRUE(studio().alerts().empty()) << studio().describe();
  studio().screenshot("uploaded-reference-chosen");
}

// The web view's process ends during a live session (SIGABRT, as its crash does): the program
// reloads the page, which comes back signed in with the same camera, effect, reference and mirror,
// live again, and says once that the view restarted; frames that change reach the ring again
// without a click. The host stops the ended page's stream, so those frames are the new page's.
TEST_F(StudioEndToEnd, WebProcessKilledWhileLiveComesBackLiveWithoutAClick) {
  ASSERT_NO_FATAL_FAILURE(ready_as("user-ada", "Ada Lovelace"));
  // Not the default reference, and a face (the astronaut's) that Face Swap takes.
  ASSERT_TRUE(studio().click("Use Reference 4")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return studio().control("Use Reference 4")["pressed"] == "true"; }, 30s))
      << studio().describe();
  ASSERT_NO_FATAL_FAILURE(start_face_swap());
  ASSERT_TRUE(eventually([&] { return studio().status() == "Live" && studio().shows("Stop"); }, 180s))
      << j_->everything();
  ASSERT_TRUE(studio().click("Mirror")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return studio().control("Mirror")["pressed"] == "true"; }, 30s)) << studio().describe();
  expect_moving_frames(*j_->home, "before the web process ends");
  j_->crashes->absorb("before the web process was killed");

  const auto web = j_->app->web_process_pid();
  ASSERT_TRUE(web) << "no web view process among the program's children";
  const auto crashes = j_->app->web_process_crashes();
  const auto reports_before_kill = j_->app->reports("ui").size();
  ASSERT_EQ(::kill(*web, SIGABRT), 0);
  ASSERT_TRUE(eventually([&] { return j_->app->web_process_crashes() > crashes; }, 60s)) << j_->app->output();
  const auto crashes_after_kill = j_->app->web_process_crashes();
  j_->crashes->caused();
  // The notice (in the notice box, an alert) is the reloaded page's own: the old page's last report
  // may still say "Live".
  const std::string notice = "The view stopped unexpectedly and was restarted.";
  const auto notice_count = [&] {
    std::size_t n = 0;
    for (const auto& alert : studio().alerts()) {
      for (auto at = alert.find(notice); at != std::string::npos; at = alert.find(notice, at + 1)) ++n;
    }
    return n;
  };
  // Back as it was: live (which means signed in again: Start needs an account) with the same camera,
  // reference, effect and mirror, and the notice once.
  const auto restored = [&] {
    return notice_count() == 1 && studio().status() == "Live" && studio().shows("Stop") &&
           studio().shows("Close camera") && studio().control("Use Reference 4")["pressed"] == "true" &&
           studio().control("Face Swap")["checked"] == "true" && studio().control("Mirror")["pressed"] == "true";
  };
  // The ended page's last reports may still say all that (with an earlier restore's notice still up):
  // only once the reloaded page has reported itself not live yet does its state count.
  std::size_t page_from = reports_before_kill;
  const auto reloaded_page_seen = [&] {
    const auto reports = j_->app->reports("ui");
    for (auto i = page_from; i < reports.size(); ++i) {
      if (reports[i]["status"] != "Live") return true;
    }
    return false;
  };
  // The reloaded page opens the camera again, and WebKit's capture can crash its process as it does
  // (docs/linux-camera.md): such a crash is waited out, the next page restoring in the same way, and
  // printed and counted; three at most.
  for (int attempt = 1;; ++attempt) {
    const auto seen = j_->app->web_process_crashes();
    const bool back = eventually(
        [&] { return (reloaded_page_seen() && restored()) || j_->app->web_process_crashes() > seen; }, 180s);
    if (j_->app->web_process_crashes() == seen) {
      ASSERT_TRUE(back) << j_->everything();
      break;
    }
    page_from = j_->app->reports("ui").size();
    j_->crashes->absorb("while the studio came back (attempt " + std::to_string(attempt) + " of 3)");
    ASSERT_LT(attempt, 3) << "the reloaded studio crashed 3 times\n" << j_->everything();
  }
  studio().screenshot("live-after-web-process-ended");
  EXPECT_NE(j_->app->output().find("The page's process ended: stopping its virtual camera stream"), std::string::npos)
      << j_->app->output();
  expect_moving_frames(*j_->home, "after the web process ended");
  expect_distinct_frames(*j_->home, "after the web process ended");
  // Said once: the notice came up once since the kill (once more for each crash absorbed meanwhile,
  // and for an earlier restore's notice still up at the kill) and no report showed it twice.
  {
    const auto reports = j_->app->reports("ui");
    const auto notices_in = [&](const Json& report) {
      std::size_t n = 0;
      for (const auto& alert : report["alerts"]) {
        const auto text = alert.get<std::string>();
        for (auto at = text.find(notice); at != std::string::npos; at = text.find(notice, at + 1)) ++n;
      }
      return n;
    };
    const bool up_at_kill = reports_before_kill > 0 && notices_in(reports[reports_before_kill - 1]) > 0;
    std::size_t shown = 0;
    bool showing = false;
    for (std::size_t i = reports_before_kill; i < reports.size(); ++i) {
      const auto n = notices_in(reports[i]);
      EXPECT_LE(n, 1u) << reports[i].dump();
      if (n > 0 && !showing) ++shown;
      showing = n > 0;
    }
    const auto more_crashes = j_->app->web_process_crashes() - crashes_after_kill;
    EXPECT_GE(shown, 1u);
    EXPECT_LE(shown, 1u + more_crashes + (up_at_kill ? 1u : 0u)) << "the notice came up " << shown << " times";
  }

  ASSERT_TRUE(studio().click("Mirror")) << studio().describe();
  ASSERT_TRUE(studio().click("Stop")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return studio().enabled("Start Face Swap") && studio().status() != "Live"; }, 90s))
      << j_->everything();
  // The notice goes by itself.
  EXPECT_TRUE(eventually([&] { return studio().alerts().empty(); }, 60s)) << studio().describe();
}

TEST_F(StudioEndToEnd, UploadTileTakesAPictureFromTheFileChooser) {
  if (j_->camera->kind != "face") GTEST_SKIP() << "the picture is made from the face camera's portrait";
  ASSERT_NO_FATAL_FAILURE(ready_as("user-ada", "Ada Lovelace"));
  std::string tile;
  ASSERT_NO_FATAL_FAILURE(choose_uploaded_picture(tile));
  EXPECT_TRUE(studio().shows(tile)) << studio().describe();
}

TEST_F(StudioEndToEnd, UploadedReferenceGoesThroughTheBridgeAndReplacesTheFace) {
  if (j_->camera->kind != "face") GTEST_SKIP() << "needs the face camera (its picture and face box are known)";
  ASSERT_NO_FATAL_FAILURE(ready_as("user-ada", "Ada Lovelace"));
  if (studio().control("Face Swap")["checked"] != "true") {
    ASSERT_TRUE(studio().click("Face Swap"));
  }
  const auto uploads_before = sql_value(j_->service->database_file(), "SELECT COUNT(*) FROM uploads");
  std::string tile;
  // A crash of the web view's process loses the picture (the reloaded page keeps only the library's
  // pictures, so it does not start the session again): the picture is chosen again, three times at most.
  int attempt = 1;
  for (;; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(choose_uploaded_picture(tile));
    ASSERT_NO_FATAL_FAILURE(camera_open());
    const auto crashes = j_->app->web_process_crashes();
    if (studio().control(tile)["pressed"] == "true") {
      ASSERT_TRUE(studio().click("Start Face Swap")) << j_->everything();
      const bool live_or_crashed = eventually(
          [&] {
            return (studio().status() == "Live" && studio().shows("Stop")) || j_->app->web_process_crashes() > crashes;
          },
          180s);
      ASSERT_TRUE(live_or_crashed) << j_->everything();
      if (j_->app->web_process_crashes() == crashes) break;
    }
    j_->crashes->absorb("with the user's picture chosen (attempt " + std::to_string(attempt) + " of 3)");
    ASSERT_LT(attempt, 3) << "the picture was lost to a crash 3 times\n" << j_->everything();
    ASSERT_NO_FATAL_FAILURE(ready_as("user-ada", "Ada Lovelace"));
  }
  // The picture went through the host bridge to the upload endpoint, as this user's (once per choice
  // that reached a session).
  EXPECT_NE(j_->service->log().find("POST /api/storage/upload-image 200"), std::string::npos) << j_->service->log();
  const int uploads = std::stoi(sql_value(j_->service->database_file(), "SELECT COUNT(*) FROM uploads WHERE user_id = 'user-ada'"));
  if (attempt == 1) {
    EXPECT_EQ(uploads, std::stoi(uploads_before) + 1);
  } else {
    EXPECT_GE(uploads, std::stoi(uploads_before) + 1);
  }
  EXPECT_EQ(sql_value(j_->service->database_file(),
                      "SELECT COUNT(*) FROM realtime_sessions WHERE user_id = 'user-ada' AND state = 'live' AND "
                      "ref_image_url LIKE '%/uploads/%'"),
            "1");

  // Ring frames whose face is not the camera's while everything around it is.
  const auto camera = camera_frames_nv12(j_->camera->face->frames_dir(), j_->home->root());
  ASSERT_FALSE(camera.empty());
  FaceComparison seen;
  std::string frame;
  EXPECT_TRUE(ring_shows(*j_->home, camera, frame, seen, [&] {
    std::fprintf(stderr, "uploaded reference: background %.1f, inner face %.1f\n", seen.background, seen.face);
    return seen.background < 12.0 && seen.face > 3 * seen.background + 12.0;
  }))
      << "background differs by " << seen.background << ", the face by " << seen.face;
  keep_frame(frame, j_->shots / "ring-uploaded-reference.png");
  studio().screenshot("live-uploaded-reference");

  ASSERT_TRUE(studio().click("Stop")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return studio().enabled("Start Face Swap") && studio().status() != "Live"; }, 90s))
      << j_->everything();
  EXPECT_TRUE(studio().alerts().empty()) << studio().describe();
}

TEST_F(StudioEndToEnd, ArabicChosenInPreferencesLaysThePageOutRightToLeft) {
  ASSERT_NO_FATAL_FAILURE(ready_as("user-ada", "Ada Lovelace"));
  auto left_of = [&](const std::string& a, const std::string& b) {
    auto ca = studio().control(a), cb = studio().control(b);
    return !ca.is_null() && !cb.is_null() && ca["x"].get<double>() < cb["x"].get<double>();
  };
  auto controls_left = [&] {
    auto ui = studio().latest();
    const auto& c = ui["panels"]["controls"];
    const auto& o = ui["panels"]["output"];
    return c.is_object() && o.is_object() && c["x"].get<double>() < o["x"].get<double>();
  };
  EXPECT_EQ(studio().latest()["dir"], "ltr");
  EXPECT_TRUE(left_of("Face Swap", "Try-On")) << studio().describe();
  EXPECT_TRUE(controls_left()) << studio().describe();

  // Preferences (Ctrl+,), the language select, then Arabic from its list.
  const std::string language_label = table_text("en", "preferences.appearance.language");
  ASSERT_TRUE(studio().keys("ctrl+comma"));
  ASSERT_TRUE(eventually([&] { return studio().enabled(language_label); }, 30s)) << studio().describe();
  ASSERT_TRUE(studio().click(language_label)) << studio().describe();
  ASSERT_TRUE(studio().click("العربية")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return studio().latest()["dir"] == "rtl" && studio().latest()["lang"] == "ar"; }, 30s))
      << studio().describe();
  ASSERT_TRUE(studio().keys("Escape"));
  ASSERT_TRUE(eventually([&] { return studio().dialogs().empty(); }, 30s)) << studio().describe();

  // The controls on the right of the output, the effects from right to left, the texts Arabic.
  const std::string face_swap = table_text("ar", "studio.effects.faceSwap");
  const std::string try_on = table_text("ar", "studio.effects.tryOn");
  ASSERT_FALSE(face_swap.empty());
  EXPECT_TRUE(eventually([&] { return left_of(try_on, face_swap); }, 30s)) << studio().describe();
  EXPECT_TRUE(eventually([&] { return !controls_left(); }, 30s)) << studio().describe();
  EXPECT_TRUE(studio().shows(table_text("ar", "studio.start.faceSwap"))) << studio().describe();
  studio().screenshot("arabic");

  // And back to English, left to right.
  ASSERT_TRUE(studio().keys("ctrl+comma"));
  const std::string language_ar = table_text("ar", "preferences.appearance.language");
  ASSERT_TRUE(eventually([&] { return studio().enabled(language_ar); }, 30s)) << studio().describe();
  ASSERT_TRUE(studio().click(language_ar)) << studio().describe();
  ASSERT_TRUE(studio().click("English")) << studio().describe();
  ASSERT_TRUE(eventually([&] { return studio().latest()["dir"] == "ltr"; }, 30s)) << studio().describe();
  ASSERT_TRUE(studio().keys("Escape"));
  EXPECT_TRUE(eventually([&] { return studio().dialogs().empty() && left_of("Face Swap", "Try-On") && controls_left(); }, 30s))
      << studio().describe();
}

// Last: the program ran every case without a page error and ends cleanly.
TEST_F(StudioEndToEnd, EndsCleanly) {
  EXPECT_TRUE(j_->app->reports("page-error").empty()) << j_->app->output();
  EXPECT_EQ(j_->app->terminate(), 0);
}

}  // namespace
}  // namespace mirelvanta::e2e
