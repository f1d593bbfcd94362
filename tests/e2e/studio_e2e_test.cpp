// The studio in the real window, driven as a person would: real pointer clicks (xdotool) on the
// page's labelled controls, whose places the page script reports; nothing of the app is called from
// the page. Against the real local service at the origin this build talks to, with the PipeWire face
// camera where this machine can run it (else WebKit's mock camera), a real Secret Service, and a
// stand-in browser whose address curl confirms on the service's sign-in page.
//
// The journey: sign in, open the camera, pick a demo reference, start Face Swap, see "Live", frames
// that are not black and change over time reach the virtual camera's ring, switch the effect to
// Restyle while live, stop; the service then bills nothing more. A screenshot of each state is kept
// in the test's output folder (printed).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "face_camera.hpp"
#include "testing/local_service_process.hpp"

namespace mirelvanta::e2e {
namespace {

namespace fs = std::filesystem;
namespace service_testing = mirelvanta::local_service::testing;
using Json = nlohmann::json;

// Reports what a person sees: the named buttons (accessible name, place, state), the output's
// status line and the alerts, whenever any of it changes. It never acts on the page.
const char* kObserver = R"JS(
for (const level of ['warn', 'error']) {
  const original = console[level].bind(console);
  console[level] = (...args) => {
    try { e2e.report('console-' + level, args.map((a) => (a instanceof Error ? a.message : typeof a === 'object' ? JSON.stringify(a) : String(a)))); } catch {}
    original(...args);
  };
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
        pressed: el.getAttribute('aria-pressed'), checked: el.getAttribute('aria-checked'),
      });
    }
    const status = document.querySelector('[data-testid="output-status"]');
    const snapshot = {
      view: { width: window.innerWidth, height: window.innerHeight },
      status: status ? status.textContent.trim() : null,
      alerts: [...document.querySelectorAll('[role="alert"]')].map((el) => el.textContent.trim()).filter((t) => t),
      processed: [...document.querySelectorAll('video')].some((v) => v.readyState >= 2 && !v.paused && v.videoWidth > 0),
      controls,
    };
    const text = JSON.stringify(snapshot);
    if (text !== last) { last = text; e2e.report('ui', snapshot); }
    await e2e.sleep(250);
  }
})().catch((error) => e2e.report('page-error', String((error && error.message) || error)));
)JS";



std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The studio window as the observer last reported it, and pointer input on it.
class Studio {
 public:
  Studio(AppProcess& app, fs::path shots) : app_(app), shots_(std::move(shots)) {}

  Json latest() {
    auto all = app_.reports("ui");
    return all.empty() ? Json() : all.back();
  }
  // The named control as last reported (null when it is not on screen).
  Json control(const std::string& name) {
    auto ui = latest();
    if (!ui.is_object()) return Json();
    for (const auto& c : ui["controls"]) {
      if (c["name"] == name) return c;
    }
    return Json();
  }
  bool shows(const std::string& name) { return !control(name).is_null(); }
  bool enabled(const std::string& name) {
    auto c = control(name);
    return !c.is_null() && !c["disabled"].get<bool>();
  }
  std::string status() {
    auto ui = latest();
    return ui.is_object() && ui["status"].is_string() ? ui["status"].get<std::string>() : std::string();
  }
  std::string describe() { return latest().dump(); }

  // A real click in the middle of the control, once it is on screen and enabled.
  bool click(const std::string& name) {
    if (!eventually([&] { return enabled(name); }, 60s)) return false;
    auto window = app_.window_id();
    if (!window) return false;
    auto g = geometry(*window);
    auto ui = latest();
    auto c = control(name);
    // The web view fills the window below the menu bar.
    const int top = g.y + g.height - ui["view"]["height"].get<int>();
    const int x = g.x + static_cast<int>(c["x"].get<double>() + c["width"].get<double>() / 2);
    const int y = top + static_cast<int>(c["y"].get<double>() + c["height"].get<double>() / 2);
    // A pause between move and press, so that a loaded machine delivers the move first.
    auto done = run_command("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                            " sleep 0.2 click 1");
    return done.status == 0;
  }

  void screenshot(const std::string& step) {
    char name[64];
    std::snprintf(name, sizeof name, "%02d-%s.png", ++shots_taken_, step.c_str());
    const auto file = shots_ / name;
    auto done = run_command("import -window root " + file.string());
    std::printf("screenshot %s: %s\n", step.c_str(), done.status == 0 ? file.c_str() : done.text.c_str());
  }

 private:
  AppProcess& app_;
  fs::path shots_;
  int shots_taken_ = 0;
};

// The newest frame in the ring (NV12, 1280x720): its luma plane, or empty when none is readable.
std::string ring_luma(const TestHome& home, const fs::path& out) {
  auto read = run_command(std::string(MIRELVANTA_RING_TOOL) + " read --ring " + home.ring_file().string() + " " +
                          out.string());
  if (read.status != 0) return {};
  auto bytes = file_text(out);
  if (bytes.size() != 1280u * 720u * 3u / 2u) return {};
  return bytes.substr(0, 1280u * 720u);
}

// The mean blue-difference and red-difference chroma of the newest ring frame's top-left 64 x 64
// pixels (the face camera's background there), or {0, 0} when none is readable.
std::pair<double, double> ring_corner_chroma(const TestHome& home, const fs::path& out) {
  if (ring_luma(home, out).empty()) return {0, 0};
  const auto bytes = file_text(out);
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

TEST(StudioEndToEnd, SignInOpenCameraFaceSwapLiveRestyleStop) {
  // The program talks to the service origin it was built with: run the service there, and its
  // realtime endpoint where the UI's build expects it.
  const std::string origin = MIRELVANTA_SERVICE_ORIGIN;
  std::smatch m;
  if (!std::regex_match(origin, m, std::regex(R"(https://127\.0\.0\.1:(\d+))"))) {
    GTEST_SKIP() << "this build's service origin is not a local service: " << origin;
  }
  // The ports are fixed by the build, so another run of the product may hold them for a while.
  const std::vector<std::string> ports{"--port", m[1].str(), "--realtime-port", std::to_string(std::stoi(m[1].str()) + 1)};
  auto service = service_testing::LocalServiceProcess::start(ports);
  for (int tries = 0; !service && service.error().find("in use") != std::string::npos && tries < 150; ++tries) {
    std::this_thread::sleep_for(2s);
    service = service_testing::LocalServiceProcess::start(ports);
  }
  if (!service) GTEST_SKIP() << "the local service cannot listen on " << origin << ": " << service.error();
  auto token = (*service)->sign_in("user-ada");
  ASSERT_TRUE(token) << token.error();
  auto balance = [&] {
    auto reply = service_testing::https_request("GET", origin + "/api/credits", {"Authorization: Bearer " + *token});
    auto body = Json::parse(reply.body, nullptr, false);
    return body.is_object() && body["data"].is_object() ? body["data"]["balance"].get<double>() : -1.0;
  };
  const double initial = balance();
  ASSERT_GT(initial, 0);

  PageCamera camera;
  std::fprintf(stderr, "camera: %s\n", camera.kind.c_str());
  TestHome home;
  Keyring keyring(home);
  const fs::path shots = fs::path(MIRELVANTA_E2E_OUTPUT) / "studio";
  fs::create_directories(shots);
  for (const auto& old : fs::directory_iterator(shots)) fs::remove(old.path());

  // The stand-in browser keeps the address the program opens.
  const auto url_file = home.root() / "browser-url";
  const auto browser = home.root() / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << url_file.string() << ".part' && mv '"
                         << url_file.string() << ".part' '" << url_file.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);

  auto env = camera.env;
  env["MIRELVANTA_TEST_BROWSER"] = browser.string();
  env["LANG"] = "en_US.UTF-8";
  AppProcess app(home, kObserver, {}, env);
  Studio studio(app, shots);

  // Signed out: the account panel offers "Sign in".
  ASSERT_TRUE(eventually([&] { return studio.enabled("Sign in"); }, 180s)) << studio.describe() << app.output();
  studio.screenshot("signed-out");

  ASSERT_TRUE(studio.click("Sign in")) << studio.describe();
  ASSERT_TRUE(eventually([&] { return fs::exists(url_file); }, 60s)) << studio.describe() << app.output();
  const std::string url = file_text(url_file);
  ASSERT_TRUE(url.starts_with(origin + "/desktop?")) << url;
  studio.screenshot("sign-in-dialog");
  auto location = (*service)->confirm_sign_in("user-ada", *service_testing::query_value(url, "state"),
                                              *service_testing::query_value(url, "code_challenge"),
                                              *service_testing::query_value(url, "redirect_uri"));
  ASSERT_TRUE(location) << location.error();
  auto landing = service_testing::https_request("GET", *location);
  EXPECT_NE(landing.body.find("Signed in"), std::string::npos) << landing.status << " " << landing.error;
  ASSERT_TRUE(eventually([&] { return studio.shows("Open account for Ada Lovelace"); }, 60s))
      << studio.describe() << app.output();
  studio.screenshot("signed-in");

  ASSERT_TRUE(studio.click("Open camera")) << studio.describe();
  ASSERT_TRUE(eventually([&] { return studio.shows("Close camera"); }, 90s)) << studio.describe() << app.output();
  // The first demo has a face that Face Swap can take; the engine refuses a reference without one.
  ASSERT_TRUE(studio.click("Use Reference 1")) << studio.describe();
  ASSERT_TRUE(eventually([&] { return studio.control("Use Reference 1")["pressed"] == "true"; }, 30s))
      << studio.describe();
  studio.screenshot("camera-open");

  ASSERT_TRUE(studio.click("Start Face Swap")) << studio.describe();
  ASSERT_TRUE(eventually([&] { return studio.status() == "Live" && studio.shows("Stop"); }, 180s))
      << studio.describe() << "\nservice log:\n" << (*service)->log() << app.output();
  EXPECT_TRUE(eventually([&] { return studio.latest()["processed"] == true; }, 60s)) << studio.describe();
  const double live_balance = balance();
  expect_moving_frames(home, "face swap");
  if (camera.kind == "face") {
    // The face camera's background is blue-grey (0x3c5a78) and Face Swap leaves it alone: blue
    // must stay blue on its way through the feed (red and blue swapped would turn it brown).
    auto [u, v] = ring_corner_chroma(home, home.root() / "ring-frame.nv12");
    std::fprintf(stderr, "face swap: ring background chroma U %.1f V %.1f\n", u, v);
    EXPECT_GT(u, 128.0 + 4.0);
    EXPECT_LT(v, 128.0 - 4.0);
  }
  studio.screenshot("live-face-swap");

  // The effect changes while live; the session stays live.
  ASSERT_TRUE(studio.click("Restyle")) << studio.describe();
  EXPECT_TRUE(eventually([&] { return studio.control("Restyle")["checked"] == "true"; }, 60s)) << studio.describe();
  EXPECT_TRUE(eventually([&] { return studio.status() == "Live" && studio.latest()["alerts"].empty(); }, 60s))
      << studio.describe();
  expect_moving_frames(home, "restyle");
  studio.screenshot("live-restyle");
  EXPECT_TRUE(eventually([&] { return balance() < live_balance; }, 30s)) << "live generation is billed";

  ASSERT_TRUE(studio.click("Stop")) << studio.describe();
  ASSERT_TRUE(eventually([&] { return studio.enabled("Start Restyle") && studio.status() != "Live"; }, 90s))
      << studio.describe() << app.output();
  EXPECT_TRUE(studio.latest()["alerts"].empty()) << studio.describe();
  studio.screenshot("stopped");

  // Billing has ended: the balance no longer moves.
  const double after_stop = balance();
  EXPECT_LT(after_stop, initial);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(balance(), after_stop) << "nothing is billed after Stop";
  // The session is over at the service: the user may open a new one (one open session per user).
  auto next = service_testing::https_request(
      "POST", origin + "/api/realtime/sessions", {"Authorization: Bearer " + *token, "Content-Type: application/json"},
      Json{{"model", "xmax-faceswap"}, {"prompt", "check"}, {"refImageUrl", origin + "/demos/face-studio-02.webp"}}.dump());
  EXPECT_EQ(next.status, 200) << next.body;

  EXPECT_TRUE(app.reports("page-error").empty()) << app.output();
  EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace mirelvanta::e2e
