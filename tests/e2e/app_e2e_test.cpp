// The real program in a real window (Xvfb, a D-Bus session, WebKitGTK), driven through its page.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include "app_process.hpp"

namespace mirelvanta::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Strips the line ends and keeps empty lines. A file that cannot be opened gives an empty vector
// and no error, so a caller has to check the size before it uses front() or back().
std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Linux lists each thread of a process as a directory under /proc/<pid>/task. The iterator throws
// when the process is gone, so call this only while the program runs.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    auto name = read_file(task.path() / "comm");
    // The kernel ends `comm` with a newline. It has to go, or no name would compare equal in
    // has_thread.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// The match is exact, and Linux keeps at most 15 characters of a thread name. A longer name has to
// be passed already cut: "vcam-frame-writ" is exactly 15.
bool has_thread(pid_t pid, const std::string& name) {
  auto names = thread_names(pid);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Polls for up to 200 x 50 ms, about 10 s, until #root has a child. It reports even when it gives
// up, with rendered false, so a UI that never draws fails on that value and not on a missing
// report.
const char* kWaitForUi = R"JS(
(async () => {
  await e2e.loaded;
  for (let i = 0; i < 200 && !(document.getElementById('root')?.childElementCount > 0); i++) await e2e.sleep(50);
  e2e.report('ui', { rendered: document.getElementById('root')?.childElementCount > 0, title: document.title });
})();
)JS";

TEST(AppEndToEnd, MainWindowShowsTheUi) {
  TestHome home;
  AppProcess app(home, kWaitForUi);
  auto ui = app.report("ui");
  ASSERT_TRUE(ui) << app.output();
  EXPECT_TRUE((*ui)["rendered"].get<bool>());
  auto window = app.window_id();
  ASSERT_TRUE(window) << app.output();

  auto props = run_command("xprop -id " + *window).text;
  // The title is compared together with its property type, so a window that sets only the older
  // WM_NAME does not pass.
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Mirelvanta\""), std::string::npos) << props;
  // Motif hints: flags = decorations, decorations = none.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 1000 by 700"), std::string::npos) << props;
  EXPECT_NE(props.find("WM_WINDOW_ROLE(STRING) = \"main\""), std::string::npos) << props;
  auto g = geometry(*window);
  EXPECT_EQ(g.width, 1000);
  EXPECT_EQ(g.height, 700);
  // Centred on the 1280 x 800 screen.
  EXPECT_EQ(g.x, 140);
  // Both coordinates follow from the sizes: (1280 - 1000) / 2 = 140 and (800 - 700) / 2 = 50. A
  // change to the default window size or to the screen moves them, and the crop below with them.
  EXPECT_EQ(g.y, 50);

  // The screenshot shows the drawn UI, not an empty window: the web view's area (below the menu bar
  // that the UI builds) holds the many colours of drawn text and panels.
  fs::path shot = fs::path(MIRELVANTA_E2E_OUTPUT) / "main-window.png";
  fs::create_directories(shot.parent_path());
  // The window can be up before the web view has painted, so the shot is taken again until it
  // shows enough colours. A failed capture counts as "not yet".
  EXPECT_TRUE(eventually([&] {
    if (run_command("import -window root " + shot.string()).status != 0) return false;
    // The crop covers x 140 to 1140 and y 140 to 740 of the screen. The window spans y 50 to 750,
    // so this skips its top 90 pixels and its last 10. %k prints the number of distinct colours.
    auto colours = run_command("convert " + shot.string() + " -crop 1000x600+140+140 +repage -format %k info:").text;
    return !colours.empty() && std::stoi(colours) > 50;
  })) << "see " << shot;
  EXPECT_EQ(app.terminate(), 0);
}

TEST(AppEndToEnd, CommandsEventsAndShellOperationsAsThePageSeesThem) {
  TestHome home;
  // The status listener is registered before the script waits for anything, so an event sent early
  // is not missed. After 20 s the race gives the text 'no event', which fails the comparison but
  // still lets the other calls run. The calls go one after another, and load_preferences depends
  // on the save before it. settle turns a rejected call into an `error` entry, so one refusal does
  // not end the script.
  AppProcess app(home, R"JS(
const statusEvent = new Promise((resolve) => e2e.host.listen('virtual-camera-status', resolve));
(async () => {
  await e2e.loaded;
  const event = await Promise.race([statusEvent, e2e.sleep(20000).then(() => 'no event')]);
  const calls = {};
  calls.event = event;
  calls.status = await e2e.settle(e2e.host.invoke('get_virtual_camera_status'));
  calls.origin = await e2e.settle(e2e.host.invoke('get_auth_origin'));
  calls.originAgain = await e2e.settle(e2e.host.invoke('get_auth_origin', {}));
  calls.missingFps = await e2e.settle(e2e.host.invoke('start_virtual_camera_stream', { width: 1280, height: 720 }));
  calls.unknown = await e2e.settle(e2e.host.invoke('no_such_command'));
  calls.save = await e2e.settle(e2e.host.invoke('save_preferences', { preferences: { theme: 'dark', language: 'fr' } }));
  calls.load = await e2e.settle(e2e.host.invoke('load_preferences'));
  calls.badTheme = await e2e.settle(e2e.host.invoke('save_preferences', { preferences: { theme: 'pink', language: null } }));
  calls.recovery = await e2e.settle(e2e.host.invoke('load_emergency_data', { filename: 'never-saved' }));
  calls.platform = await e2e.settle(e2e.host.invoke('shell:os_platform'));
  calls.locale = await e2e.settle(e2e.host.invoke('shell:os_locale'));
  calls.openFile = await e2e.settle(e2e.host.invoke('shell:open_url', { url: 'file:///etc/passwd' }));
  calls.badMenu = await e2e.settle(e2e.host.invoke('shell:set_menu', { items: [{ label: 'x' }] }));
  calls.maximized = await e2e.settle(e2e.host.invoke('shell:window_is_maximized'));
  calls.fullscreen = await e2e.settle(e2e.host.invoke('shell:window_set_fullscreen', {}));
  calls.vcamUrl = e2e.host.vcamUrl('/frame');
  calls.platformName = e2e.host.platform;
  e2e.report('calls', calls);
})();
)JS");
  // The 60 s have to outlast the script's own 20 s wait for the event, or a missing event would
  // show up as a missing report.
  auto calls = app.report("calls", 60s);
  ASSERT_TRUE(calls) << app.output();
  // Adds the whole set of answers to each failure below, so one run shows how the other calls
  // ended.
  SCOPED_TRACE(calls->dump());
  // JSON objects compare key by key, so `detail` must be present and null; an answer that leaves
  // it out is not equal.
  const Json installed = {{"state", "installed"}, {"detail", nullptr}};
  EXPECT_EQ((*calls)["event"], installed);
  EXPECT_EQ((*calls)["status"]["ok"], installed);
  auto origin = (*calls)["origin"]["ok"].get<std::string>();
  EXPECT_TRUE(origin.starts_with("http"));
  EXPECT_FALSE(origin.ends_with("/"));
  // An invoke with no arguments and one with an empty object must give the same answer.
  EXPECT_EQ((*calls)["originAgain"]["ok"], origin);
  // Asserted and not just expected, because get<std::string>() on the next line throws when the
  // value is no string.
  ASSERT_TRUE((*calls)["missingFps"]["error"].is_string()) << *calls;
  EXPECT_NE((*calls)["missingFps"]["error"].get<std::string>().find("fps"), std::string::npos);
  EXPECT_TRUE((*calls)["unknown"]["error"].is_string());
  // Compares the whole settled object: a null result under `ok` and no `error` beside it.
  EXPECT_EQ((*calls)["save"], Json({{"ok", nullptr}}));
  EXPECT_EQ((*calls)["load"]["ok"], Json({{"theme", "dark"}, {"language", "fr"}}));
  // The rejected save comes after the load in the script, so the loaded values above say nothing
  // about what a bad theme leaves on disk.
  EXPECT_EQ((*calls)["badTheme"]["error"], "Invalid theme: must be 'light', 'dark', or 'system'");
  // This command rejects with a structured error, an object with a `type`, where the others here
  // reject with plain text.
  EXPECT_EQ((*calls)["recovery"]["error"], Json({{"type", "FileNotFound"}})) << (*calls)["recovery"];
  EXPECT_EQ((*calls)["platform"]["ok"], "linux");
  EXPECT_EQ((*calls)["locale"]["ok"], "fr-FR");
  EXPECT_TRUE((*calls)["openFile"]["error"].is_string());
  // The item has a label but no id. The message names the place of the first bad item, counted
  // from zero.
  EXPECT_EQ((*calls)["badMenu"]["error"], "invalid menu: menu[0]: id must be non-empty text");
  EXPECT_EQ((*calls)["maximized"]["ok"], false);
  // The call passes an empty object, so the argument it needs is absent and the host has to answer
  // with an error text.
  EXPECT_TRUE((*calls)["fullscreen"]["error"].is_string());
  EXPECT_EQ((*calls)["vcamUrl"], "vcam://localhost/frame");
  EXPECT_EQ((*calls)["platformName"], "linux");
  // Host log records reach the web view's console.
  EXPECT_TRUE(app.wait_for_output("CONSOLE INFO [")) << app.output();
  EXPECT_EQ(app.terminate(), 0);
}

// The page's message channel itself, as invoke uses it, with a message too deep for JSON.stringify.
TEST(AppEndToEnd, ACallNestedTooDeeplyIsRefusedAndTheHostCarriesOn) {
  TestHome home;
  // `send` bypasses invoke, so it has to take the reply apart itself: a rejection's message is the
  // prefix 'mirelvanta-error:' followed by JSON. The 100000-level text is assembled by hand and
  // goes out as a plain string. The other two depths go through invoke and sit on either side of
  // the limit.
  AppProcess app(home, R"JS(
(async () => {
  await e2e.loaded;
  const channel = window.webkit.messageHandlers.mirelvanta;
  const nested = (levels) => '['.repeat(levels) + ']'.repeat(levels);
  const send = (text) => channel.postMessage(text).then(
    (value) => ({ ok: value }),
    (error) => ({ error: JSON.parse(String(error.message).slice('mirelvanta-error:'.length)) }));
  const calls = {};
  calls.deep = await send('{"cmd":"save_emergency_data","args":{"filename":"deep","data":' + nested(100000) + '}}');
  let beyond = [];
  for (let i = 0; i < 127; i++) beyond = [beyond];  // 128 arrays: with the argument object, one level too many
  calls.beyond = await e2e.settle(e2e.host.invoke('save_emergency_data', { filename: 'deep', data: beyond }));
  calls.deepest = await e2e.settle(e2e.host.invoke('save_emergency_data', { filename: 'deep', data: beyond[0] }));
  calls.after = await e2e.settle(e2e.host.invoke('get_auth_origin'));
  e2e.report('calls', calls);
})();
)JS");
  auto calls = app.report("calls", 60s);
  ASSERT_TRUE(calls) << app.output();
  SCOPED_TRACE(calls->dump());
  // Both refusals must carry the same text, command name included, so the host has to name the
  // command even when its arguments are 100000 levels deep.
  const std::string refused =
      "invalid args for command `save_emergency_data`: recursion limit exceeded: more than 128 nested arrays or objects";
  EXPECT_EQ((*calls)["deep"]["error"], refused);
  EXPECT_EQ((*calls)["beyond"]["error"], refused);
  // `beyond` is 128 arrays, so beyond[0] is 127. With the argument object that makes 128 levels,
  // the deepest that is accepted; `beyond` itself makes 129 and is refused.
  EXPECT_EQ((*calls)["deepest"], Json({{"ok", nullptr}}));
  // An ordinary call after the refusals still gets its answer, which shows that the host survived
  // the deep message.
  EXPECT_TRUE((*calls)["after"]["ok"].is_string());
  EXPECT_EQ(app.terminate(), 0);
}

TEST(AppEndToEnd, PostedFramesReachTheRingAndQuitStopsTheOutput) {
  TestHome home;
  // The order of the posts matters: the first must come before the stream starts to get its 409,
  // and the malformed ones come after it so that they are judged on their own faults. The report
  // is sent before the endless loop, which keeps frames flowing while the test reads the ring,
  // looks for the thread and quits the program.
  AppProcess app(home, R"JS(
(async () => {
  await e2e.loaded;
  const picture = new Uint8Array(1280 * 720 * 4);
  for (let i = 0; i < picture.length; i += 4) {
    const x = (i / 4) % 1280;
    picture[i] = x & 255; picture[i + 1] = 100; picture[i + 2] = 50; picture[i + 3] = 255;
  }
  // WebKitGTK hands a custom scheme no Blob body: post the bytes themselves.
  const frame = picture;
  const post = async (body, path = '/frame', method = 'POST') =>
    (await fetch(e2e.host.vcamUrl(path), { method, body })).status;
  const result = {};
  result.beforeStart = await post(frame);
  result.started = await e2e.settle(e2e.host.invoke('start_virtual_camera_stream', { width: 1280, height: 720, fps: 30 }));
  result.wrongLength = await post(new Uint8Array(10));
  result.empty = await post(new Uint8Array(0));
  result.capitalPath = await post(frame, '/Frame');
  result.get = (await fetch(e2e.host.vcamUrl('/frame'))).status;
  result.withQuery = await post(frame, '/frame?seq=1');
  result.frame = await post(frame);
  for (let i = 0; i < 5; i++) await post(frame);
  result.stats = await e2e.host.invoke('shell:test_frame_stats');
  e2e.report('frames', result);
  // Keep streaming until the test quits the program.
  for (;;) { await post(frame); await e2e.sleep(30); }
})();
)JS");
  auto frames = app.report("frames", 60s);
  ASSERT_TRUE(frames) << app.output();
  EXPECT_EQ((*frames)["beforeStart"], 409);
  EXPECT_EQ((*frames)["started"]["ok"], Json({{"state", "streaming"}, {"detail", nullptr}}));
  // With a stream of 1280 x 720 running, a body of 10 bytes and an empty one are both refused for
  // their length.
  EXPECT_EQ((*frames)["wrongLength"], 400);
  EXPECT_EQ((*frames)["empty"], 400);
  // The path is matched with its case, and a GET on the right path is also answered with 404. A
  // query string after the path does no harm, as `withQuery` shows.
  EXPECT_EQ((*frames)["capitalPath"], 404);
  EXPECT_EQ((*frames)["get"], 404);
  EXPECT_EQ((*frames)["withQuery"], 204);
  // One picture is 1280 x 720 x 4 = 3,686,400 bytes. The five extra posts before the statistics
  // give a buffer that grows from frame to frame the chance to show.
  EXPECT_EQ((*frames)["frame"], 204);
  // Each body is read into a buffer of exactly its Content-Length: none grew past the picture.
  EXPECT_EQ((*frames)["stats"]["largestBufferBytes"], 1280 * 720 * 4) << (*frames)["stats"];

  // MIRELVANTA_VCAM_RING is where the ring is, and it holds the posted picture in NV12.
  ASSERT_TRUE(fs::exists(home.ring_file()));
  fs::path read = home.root() / "read.nv12";
  CommandOutput reading;
  // The read is repeated until the tool finds a frame. `reading` lives outside the lambda so that
  // the last attempt's output is there for the failure message.
  EXPECT_TRUE(eventually([&] {
    reading = run_command(std::string(MIRELVANTA_RING_TOOL) + " read --ring " + home.ring_file().string() + " " +
                          read.string());
    return reading.status == 0;
  })) << reading.text;
  // Rebuilds the page's picture with the same formula. Each posted frame of the full size is
  // identical, so it does not matter which one the ring holds when it is read.
  std::string rgba(1280 * 720 * 4, '\0');
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    // % binds tighter than &, so this is the column and then its low byte. Pixel 1580 is column
    // 300 of the second row, and 300 & 255 = 44.
    rgba[i] = static_cast<char>((i / 4) % 1280 & 255);
    rgba[i + 1] = 100;
    rgba[i + 2] = 50;
    rgba[i + 3] = static_cast<char>(255);
  }
  fs::path in = home.root() / "picture.rgba";
  fs::path expected = home.root() / "expected.nv12";
  // The temporary stream is closed at the end of this statement, so the whole picture is on disk
  // before the tool opens it.
  std::ofstream(in, std::ios::binary) << rgba;
  // The expected bytes come from the ring tool's own conversion, so the comparison can be exact
  // and needs no tolerance for rounding.
  ASSERT_EQ(run_command(std::string(MIRELVANTA_RING_TOOL) + " convert --width 1280 --height 720 " + in.string() + " " +
                        expected.string())
                .status,
            0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both frames on a mismatch, and an
  // NV12 frame of this size is 1280 x 720 x 3 / 2 = 1,382,400 bytes.
  EXPECT_TRUE(read_file(read) == read_file(expected)) << "the ring's frame is not the posted picture";

  // The threads of a stream, by name.
  EXPECT_TRUE(has_thread(app.pid(), "vcam-frame-writ"));

  // Quitting while streaming stops the writer and the output, and logs "Application exiting" last.
  EXPECT_EQ(app.terminate(), 0);
  // The same command succeeded above, so a failure now means that the ring no longer offers a
  // frame, not that the tool cannot run.
  EXPECT_NE(run_command(std::string(MIRELVANTA_RING_TOOL) + " read --ring " + home.ring_file().string() + " " +
                        read.string())
                .status,
            0)
      << "the ring still offers a frame after exit";
  auto lines = file_lines(home.log_file());
  // Guards front() and back() below, and makes sure that they are two different lines.
  ASSERT_GE(lines.size(), 2u);
  // regex_match has to cover the whole line, so nothing may stand before the date or after the
  // message.
  EXPECT_TRUE(std::regex_match(lines.front(),
                               std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[mirelvanta_app_lib\]\[INFO\] Application starting up)")))
      << lines.front();
  EXPECT_TRUE(lines.back().ends_with("[mirelvanta_app_lib][INFO] Application exiting")) << lines.back();
}

TEST(AppEndToEnd, WindowStateIsSavedAndRestored) {
  // Both launches share this home, which is how the second finds what the first saved. The inner
  // block ends the first process completely before its file is read and the program starts again.
  TestHome home;
  {
    // The listener goes in front of the waiting script, so it is in place before the test learns
    // that the UI is ready and resizes the window.
    AppProcess app(home, std::string("e2e.host.listen('shell://window-resized', (p) => e2e.report('resized', p));\n") +
                             kWaitForUi);
    ASSERT_TRUE(app.report("ui")) << app.output();
    auto window = app.window_id();
    ASSERT_TRUE(window);
    run_command("xdotool windowsize " + *window + " 1100 760");
    // The page hears of the new size.
    EXPECT_TRUE(eventually([&] {
      // Looks through all the reports so far, because the window may report other sizes before it
      // settles on the requested one.
      for (const auto& resized : app.reports("resized")) {
        if (resized == Json({{"width", 1100}, {"height", 760}, {"maximized", false}, {"fullscreen", false}})) return true;
      }
      return false;
    })) << app.output();
    // The window still fits the 1280 x 800 screen: 60 + 1100 = 1160 and 40 + 760 = 800, just at
    // the bottom edge. A larger size or offset would leave the window partly off the screen.
    run_command("xdotool windowmove " + *window + " 60 40");
    // The move takes effect some time after xdotool returns. Quitting before it does could save
    // the old position.
    EXPECT_TRUE(eventually([&] {
      auto g = geometry(*window);
      return g.width == 1100 && g.height == 760 && g.x == 60 && g.y == 40;
    }));
    EXPECT_EQ(app.terminate(), 0);
  }
  auto saved = Json::parse(read_file(home.data_dir() / ".window-state.json"));
  EXPECT_EQ(saved["main"]["width"], 1100);
  EXPECT_EQ(saved["main"]["height"], 760);
  EXPECT_EQ(saved["main"]["x"], 60);
  EXPECT_EQ(saved["main"]["y"], 40);
  EXPECT_EQ(saved["main"]["maximized"], false);
  EXPECT_EQ(saved["main"]["fullscreen"], false);
  EXPECT_EQ(saved["main"]["visible"], true);
  EXPECT_EQ(saved["main"]["decorations"], false);

  // Nothing resizes or moves this window, so a size other than the default 1000 x 700 can only
  // come from the saved state.
  AppProcess again(home, kWaitForUi);
  ASSERT_TRUE(again.report("ui")) << again.output();
  auto window = again.window_id();
  ASSERT_TRUE(window);
  auto g = geometry(*window);
  EXPECT_EQ(g.width, 1100);
  EXPECT_EQ(g.height, 760);
  EXPECT_EQ(g.x, 60);
  EXPECT_EQ(g.y, 40);
  EXPECT_EQ(again.terminate(), 0);
}

// The page starts a sign-in; sign-in links handed over by a second launch reach the sign-in client.
const char* kDeepLinkPage = R"JS(
e2e.host.listen('auth://error', (payload) => e2e.report('auth-error', payload));
e2e.host.listen('auth://authenticated', (payload) => e2e.report('authenticated', payload));
(async () => {
  await e2e.loaded;
  e2e.report('started', await e2e.host.invoke('auth:request_auth', { options: {} }));
})();
)JS";

std::string query_value(const std::string& url, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("[?&]" + name + "=([^&]*)"))) return {};
  return m[1];
}

// Runs one program that stays up and two short launches in the same home. `env` is taken by value
// because an entry is added here, and each of the three launches gets the same one, so they agree
// on how to find each other.
void expect_second_launch_hands_over(std::map<std::string, std::string> env) {
  TestHome home;
  env["MIRELVANTA_TEST_BROWSER"] = "true";  // the browser "opens" and does nothing
  AppProcess first(home, kDeepLinkPage, {}, env);
  auto started = first.report("started");
  ASSERT_TRUE(started) << first.output();
  EXPECT_EQ((*started)["opened"], true);
  // The sign-in URL carries the state that the callback must repeat. The third launch needs it to
  // build a link that matches.
  const std::string state = query_value((*started)["url"], "state");
  ASSERT_FALSE(state.empty()) << (*started)["url"];

  // A link for another sign-in: delivered, and refused as not this app's callback.
  auto second = run_app_to_end(home, {"com.mirelvanta.desktop://auth/callback?code=e2e-secret&state=other"}, env);
  // The later launches end by themselves with status 0 once they have handed over their link.
  EXPECT_EQ(second.status, 0) << second.text;
  auto refused = first.report("auth-error");
  ASSERT_TRUE(refused) << first.output();
  EXPECT_EQ((*refused)["code"], "INVALID_CALLBACK");
  // Signal 0 delivers nothing; the call only checks that the process exists.
  EXPECT_EQ(::kill(first.pid(), 0), 0) << "the first instance ended";
  EXPECT_TRUE(first.wait_for_output("Deep link received"));

  // The matching link is taken as the callback: the code goes to the service (which this build's
  // origin does not run, so the exchange fails as a network error and the flow ends).
  auto third = run_app_to_end(home, {"com.mirelvanta.desktop://auth/callback?code=e2e-secret&state=" + state}, env);
  EXPECT_EQ(third.status, 0) << third.text;
  // The earlier refusal is still at index 0 of the list, so this waits for a second entry and then
  // looks at index 1.
  ASSERT_TRUE(eventually([&] { return first.reports("auth-error").size() >= 2; })) << first.output();
  EXPECT_EQ(first.reports("auth-error")[1]["code"], "NETWORK");
  EXPECT_EQ(first.terminate(), 0);
  // One process started up and the sign-in code was never written to the log.
  auto log = read_file(home.log_file());
  // All three launches use the same home, so a later launch that started up as a full program
  // would add its own line here.
  std::size_t starts = 0;
  // ++at steps past the start of the match just counted; without it, find would return the same
  // place for ever.
  for (std::size_t at = 0; (at = log.find("Application starting up", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 1u) << log;
  EXPECT_EQ(log.find("e2e-secret"), std::string::npos);
}

// No override: the launches use the session bus of the test's own environment.
TEST(AppEndToEnd, SecondLaunchHandsItsArgumentsToTheFirstOnTheSessionBus) { expect_second_launch_hands_over({}); }

TEST(AppEndToEnd, SecondLaunchHandsItsArgumentsToTheFirstWithoutASessionBus) {
  // No socket exists at this path, so connecting to the bus fails and the link has to reach the
  // first process by another way.
  expect_second_launch_hands_over({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
}

TEST(AppEndToEnd, MenuAcceleratorsAndMessageBoxesWork) {
  TestHome home;
  // Two independent flows run in the page. The first waits until the inner height drops below the
  // outer one, which happens when the menu bar takes its share of the window. The second waits for
  // the first menu event and then opens three boxes in turn, each only after the one before is
  // answered. The key listener uses the capture phase, so it sees the key before handlers further
  // down can stop it.
  AppProcess app(home, R"JS(
e2e.host.listen('shell://menu', (payload) => e2e.report('menu', payload));
e2e.host.listen('shell://window-focus', (payload) => e2e.report('focus', payload));
document.addEventListener('keydown', (event) => {
  if (event.ctrlKey && event.key === ',') e2e.report('comma-key', true);
}, true);
(async () => {
  await e2e.loaded;
  e2e.report('loaded', true);
  while (window.innerHeight >= window.outerHeight) await e2e.sleep(50);
  e2e.report('menu-bar', true);
})();
(async () => {
  await e2e.loaded;
  await new Promise((resolve) => e2e.host.listen('shell://menu', resolve));
  e2e.report('confirm-ok', await window.confirm('Proceed?'));
  e2e.report('confirm-cancel', await window.confirm('Really?'));
  await window.alert('Done');
  e2e.report('alert', true);
})();
)JS");
  ASSERT_TRUE(app.report("loaded")) << app.output();
  auto window = app.window_id();
  ASSERT_TRUE(window);
  // The UI builds its menu after it loads, as a menu bar above the page. F10 opens it;
  // "Preferences..." is the third item.
  ASSERT_TRUE(app.report("menu-bar")) << app.output();
  // Focus comes first, because under Xvfb the keys go to whatever window has it.
  run_command("xdotool windowfocus --sync " + *window + " key F10 Down Down Down Return");
  auto menu = app.report("menu");
  ASSERT_TRUE(menu) << app.output();
  EXPECT_EQ((*menu)["id"], "preferences");

  // Answers a message box of this process with a key.
  auto answer = [&](const std::string& key) {
    // A box appears some time after the page asks for it, so the search is repeated until there is
    // a window other than the main one. The first such window gets the key, and a failed xdotool
    // run also counts as "try again".
    return eventually([&] {
      auto windows = run_command("xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " --name .").text;
      std::istringstream ids(windows);
      for (std::string id; std::getline(ids, id);) {
        if (id == *window || id.empty()) continue;
        return run_command("xdotool windowfocus --sync " + id + " key " + key).status == 0;
      }
      return false;
    });
  };
  // Return accepts and Escape cancels. The page's report of each answer is awaited before the next
  // key is sent, so a key cannot land in the box that is just closing.
  ASSERT_TRUE(answer("Return"));
  auto ok = app.report("confirm-ok");
  ASSERT_TRUE(ok) << app.output();
  EXPECT_EQ(*ok, true);
  ASSERT_TRUE(answer("Escape"));
  auto cancelled = app.report("confirm-cancel");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, false);
  ASSERT_TRUE(answer("Return"));
  EXPECT_TRUE(app.report("alert"));
  // Focus moved between the window and the boxes, and the page heard of both directions.
  auto seen = [&](bool focused) {
    // Searches all the reports, since the order and number of focus changes depend on how the
    // boxes open and close.
    for (const auto& focus : app.reports("focus")) {
      if (focus == Json({{"focused", focused}})) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return seen(true) && seen(false); })) << app.output();

  // "Preferences..." shows Ctrl+, but the key is the page's: it reaches the page and no menu item.
  auto menus = app.reports("menu").size();
  run_command("xdotool windowfocus --sync " + *window + " key ctrl+comma");
  EXPECT_TRUE(app.report("comma-key")) << app.output();
  // That nothing happens cannot be waited for. Once the page has the key, a menu event gets
  // another half second to arrive before the count is compared.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.reports("menu").size(), menus) << app.output();
  EXPECT_EQ(app.terminate(), 0);
}

TEST(AppEndToEnd, RestartStartsTheProgramAgain) {
  TestHome home;
  // The same script runs in the page of both runs, and the flag tells them apart. In the first run
  // the load fails, so it saves the flag and restarts; in the second the load succeeds and the
  // script stops there. The flag must be saved before the restart, or the program would restart
  // without end.
  AppProcess app(home, R"JS(
(async () => {
  await e2e.loaded;
  e2e.report('loaded', Date.now());
  // The flag lives in the host's recovery store, which outlives the process.
  const flag = await e2e.settle(e2e.host.invoke('load_emergency_data', { filename: 'restart-flag' }));
  if (flag.error) {
    await e2e.host.invoke('save_emergency_data', { filename: 'restart-flag', data: true });
    e2e.report('restarting', true);
    await e2e.settle(e2e.host.invoke('shell:restart'));
  }
})();
)JS");
  ASSERT_TRUE(app.report("restarting")) << app.output();
  // One report comes from each run's page. The longer limit covers a shutdown and a complete
  // second start.
  EXPECT_TRUE(eventually([&] { return app.reports("loaded").size() == 2; }, 60s)) << app.output();
  // The process id that the test launched must still exist after the restart, since terminate()
  // below acts on the same AppProcess.
  EXPECT_EQ(::kill(app.pid(), 0), 0);
  EXPECT_EQ(app.terminate(), 0);
  auto lines = file_lines(home.log_file());
  std::size_t starts = 0;
  std::size_t exits = 0;
  for (const auto& line : lines) {
    starts += line.ends_with("Application starting up") ? 1 : 0;
    exits += line.ends_with("Application exiting") ? 1 : 0;
  }
  // Both runs append to one log: the first exit line is written on the way into the restart, the
  // second by terminate().
  EXPECT_EQ(starts, 2u);
  EXPECT_EQ(exits, 2u);
}

// A stand-in browser registered as the user's http and https handler in `home`: the file it returns
// gets one line per link it is asked to open.
fs::path install_stand_in_browser(const TestHome& home) {
  // This file does not exist until the first link is opened.
  fs::path opened = home.root() / "opened.txt";
  fs::path browser = home.root() / "browser.sh";
  // The script appends, so a link opened twice or a second, unwanted link shows up as an extra
  // line. Quoting $1 keeps a link with & or ? in one piece.
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << opened.string() << "\n";
  // Without the execute permission the desktop entry could not start the script.
  fs::permissions(browser, fs::perms::owner_all);
  fs::create_directories(home.root() / "data" / "applications");
  // %u in the Exec line is replaced by the link, which the script receives as $1.
  std::ofstream(home.root() / "data" / "applications" / "e2e-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=E2E browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(home.root() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n";
  return opened;
}

TEST(AppEndToEnd, OpenerHandsWebLinksToTheSystemHandler) {
  TestHome home;
  // The handler is registered before the program starts, so it is in place for the first link.
  const fs::path opened = install_stand_in_browser(home);
  AppProcess app(home, R"JS(
(async () => {
  await e2e.loaded;
  e2e.report('open', {
    web: await e2e.settle(e2e.host.invoke('shell:open_url', { url: 'https://example.com/docs?a=1' })),
    script: await e2e.settle(e2e.host.invoke('shell:open_url', { url: 'javascript:alert(1)' })),
  });
})();
)JS");
  auto open = app.report("open");
  ASSERT_TRUE(open) << app.output();
  EXPECT_EQ((*open)["web"], Json({{"ok", nullptr}})) << *open;
  EXPECT_TRUE((*open)["script"]["error"].is_string());
  // The browser runs as a process of its own, so its line may come after the page has its answer.
  // Comparing the whole file also shows that the link arrived unchanged and that the javascript
  // one was not handed over.
  EXPECT_TRUE(eventually([&] { return read_file(opened) == "https://example.com/docs?a=1\n"; })) << read_file(opened);
  EXPECT_EQ(app.terminate(), 0);
}

// A web site on the loopback interface: every request gets a small page, and is counted.
class ForeignSite {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. That
  // lets several test runs share a machine. The thread starts last, when the socket is listening
  // and the port is known.
  ForeignSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The conditions run from left to right and stop at the first failure, so listen is reached
    // only after a successful bind.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on the loopback interface");
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  // The order matters: the shutdown wakes the blocked accept, join waits for the thread to leave,
  // and only then is the descriptor closed. Closing it earlier could let its number be reused
  // while the thread still calls accept on it.
  ~ForeignSite() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    server_.join();
    ::close(fd_);
  }
  ForeignSite(const ForeignSite&) = delete;
  ForeignSite& operator=(const ForeignSite&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts the connections that sent something, not those that were merely opened.
  int requests() const { return requests_.load(); }
  // Used in failure messages. Gives the head of each request, up to the blank line, or the whole
  // text when there is none. The lock is needed because the server thread may be appending.
  std::string seen() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& request : seen_) all += request.substr(0, request.find("\r\n\r\n")) + "\n";
    return all;
  }

 private:
  // Handles one connection at a time: a single read of up to 4096 bytes, the same answer whatever
  // was asked, then a close. A longer request is kept cut but still counts once. The loop ends
  // when accept fails, as it does after the destructor's shutdown.
  void serve() {
    const std::string page = "<!doctype html><title>Foreign</title><p>not the app</p>";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\n\r\n" + page;
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::array<char, 4096> request{};
      const auto got = ::recv(client, request.data(), request.size(), 0);
      // A connection opened ahead of a click on a link (WebKit's preconnect) asks for nothing.
      if (got > 0) ++requests_;
      {
        std::lock_guard lock(mutex_);
        // recv gives 0 for a closed connection and -1 for an error; both are stored as an empty
        // text, so -1 is never used as a length.
        seen_.emplace_back(request.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
      }
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test reads it while the server thread counts.
  std::atomic<int> requests_{0};
  // Guards seen_, which the server thread fills and seen() reads.
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::thread server_;
};

// The web view shows only the app: neither a script nor a link the user follows nor anything else
// takes it to another site (a followed link opens in the system's browser), and a page of another
// origin inside it (here a sandboxed frame, whose origin is opaque) gets nothing from `vcam`.
TEST(AppEndToEnd, TheWindowStaysOnTheAppAndVcamServesNoOtherPage) {
  TestHome home;
  const fs::path opened = install_stand_in_browser(home);
  ForeignSite site;
  // The script is written to run in a foreign page too: there it would report the other origin,
  // try vcam and stop. In the app's page it posts a frame itself, then lets a sandboxed frame try
  // the same, then navigates by script. The `vcam` report comes 1.5 s after that navigation, so it
  // arrives only if the page is still alive.
  AppProcess app(home, R"JS(
const site = ')JS" + site.url() + R"JS(';
const post = (url) => fetch(url, { method: 'POST', body: new Uint8Array(1280 * 720 * 4) })
  .then((answer) => answer.status, (error) => 'failed: ' + error.message);
(async () => {
  await e2e.loaded;
  e2e.report('page', location.origin);
  if (location.origin !== 'mirelvanta://localhost') {
    e2e.report('foreign-vcam', await post('vcam://localhost/frame'));
    return;
  }
  const result = {};
  result.started = await e2e.settle(e2e.host.invoke('start_virtual_camera_stream', { width: 1280, height: 720, fps: 30 }));
  result.own = await post(e2e.host.vcamUrl('/frame'));
  const frame = document.createElement('iframe');
  frame.sandbox = 'allow-scripts';
  frame.srcdoc = "<script>fetch('vcam://localhost/frame', { method: 'POST', body: new Uint8Array(1280 * 720 * 4) })" +
    ".then((a) => parent.postMessage({ vcam: a.status }, '*'), (e) => parent.postMessage({ vcam: 'failed: ' + e.message }, '*'));<\/script>";
  const framed = new Promise((resolve) => window.addEventListener('message', (event) => {
    if (event.data && 'vcam' in event.data) resolve(event.data.vcam);
  }));
  document.body.appendChild(frame);
  result.framed = await Promise.race([framed, e2e.sleep(10000).then(() => 'no answer')]);
  location.href = site + '/scripted';
  await e2e.sleep(1500);
  e2e.report('vcam', result);
  // A link over the whole page, for the test to click.
  const link = document.createElement('a');
  link.href = site + '/followed';
  link.textContent = 'elsewhere';
  link.style.cssText = 'position:fixed;inset:0;z-index:2147483647;display:block;background:rgba(0,0,0,0.02)';
  link.addEventListener('click', () => e2e.sleep(1500).then(() => e2e.report('after-click', location.href)));
  document.body.appendChild(link);
  e2e.report('link', true);
})();
)JS");
  auto vcam = app.report("vcam", 60s);
  ASSERT_TRUE(vcam) << app.output();
  SCOPED_TRACE(vcam->dump());
  EXPECT_EQ((*vcam)["started"]["ok"], Json({{"state", "streaming"}, {"detail", nullptr}}));
  // The app's own page posts the same number of bytes to the same address with success, so the
  // frame's failure below is due to where it comes from.
  EXPECT_EQ((*vcam)["own"], 204);
  // Refused without any header: the frame cannot even read a status.
  ASSERT_TRUE((*vcam)["framed"].is_string());
  // A frame that never answers gives 'no answer' after 10 s and does not pass here; the fetch
  // itself has to be rejected.
  EXPECT_TRUE((*vcam)["framed"].get<std::string>().starts_with("failed")) << (*vcam)["framed"];
  EXPECT_TRUE(app.wait_for_output("Refused a vcam request from a page that is not the application's own"));

  ASSERT_TRUE(app.report("link")) << app.output();
  auto window = app.window_id();
  ASSERT_TRUE(window);
  // The point is relative to the window and lies well inside the link, which covers the whole
  // page. A real click is used so that the navigation counts as the user's.
  run_command("xdotool mousemove --sync --window " + *window + " 500 400 click 1");
  auto after = app.report("after-click");
  ASSERT_TRUE(after) << app.output();
  EXPECT_TRUE(after->get<std::string>().starts_with("mirelvanta://localhost/")) << *after;
  // Only the followed link may be in the file. Had the scripted navigation been passed to the
  // browser as well, there would be a line for /scripted.
  EXPECT_TRUE(eventually([&] { return read_file(opened) == site.url() + "/followed\n"; })) << read_file(opened);

  // One page all along, the app's own; the site was never asked for anything.
  EXPECT_EQ(app.reports("page"), std::vector<Json>{Json("mirelvanta://localhost")}) << app.output();
  EXPECT_TRUE(app.reports("foreign-vcam").empty()) << app.output();
  EXPECT_EQ(site.requests(), 0) << site.seen();
  EXPECT_EQ(app.terminate(), 0);
}

// A link dragged from another window (a browser's address bar, say) and dropped on the UI: the window
// stays on the app, and nothing asks the site for its page.
TEST(AppEndToEnd, ALinkDroppedOnTheWindowLeavesTheUiInPlace) {
  TestHome home;
  const fs::path opened = install_stand_in_browser(home);
  ForeignSite site;
  // The drag listener is in place before `loaded` is reported, so the test cannot start dragging
  // too early. `once` keeps it to one report however many elements the drag crosses.
  AppProcess app(home, R"JS(
(async () => {
  await e2e.loaded;
  e2e.report('page', location.origin);
  window.addEventListener('dragenter', () => e2e.report('drag-entered', true), { capture: true, once: true });
  e2e.report('loaded', true);
})();
)JS");
  ASSERT_TRUE(app.report("loaded")) << app.output();
  ASSERT_TRUE(app.window_id());
  const fs::path source_log = home.root() / "drag-source.log";
  // The shell puts the drag source in the background and prints its process id through $!, so
  // status 0 says only that the shell ran. Whether the source itself is up is seen from "ready" in
  // its log.
  const auto started = run_command(std::string(MIRELVANTA_DRAG_SOURCE) + " '" + site.url() + "/dropped' > " +
                                   source_log.string() + " 2>&1 & echo $!");
  ASSERT_EQ(started.status, 0);
  const pid_t source = std::stoi(started.text);
  ASSERT_TRUE(eventually([&] { return read_file(source_log).find("ready") != std::string::npos; })) << read_file(source_log);
  // From the source window at the screen's bottom-left corner to the middle of the app's window.
  run_command("xdotool mousemove --sync 60 700 mousedown 1 sleep 0.3 mousemove --sync 90 690 sleep 0.3 "
              "mousemove --sync 300 500 sleep 0.3 mousemove --sync 600 400 sleep 0.3 mousemove --sync 620 410 "
              "sleep 0.5 mouseup 1");
  // Without this proof that the drag arrived, the checks below would also pass when nothing was
  // dropped at all.
  EXPECT_TRUE(app.report("drag-entered", 10s)) << "the drag did not reach the page\n" << app.output();
  std::this_thread::sleep_for(3s);  // time for a navigation the drop might have started
  EXPECT_EQ(app.reports("page"), std::vector<Json>{Json("mirelvanta://localhost")}) << app.output();
  EXPECT_EQ(site.requests(), 0) << site.seen();
  // The browser gets nothing either: a dropped link is not opened there, unlike one that the user
  // clicks.
  EXPECT_EQ(read_file(opened), "");
  ::kill(source, SIGTERM);
  EXPECT_EQ(app.terminate(), 0);
}

TEST(AppEndToEnd, StartupFailsBeforeAnyWindowWithoutADisplay) {
  TestHome home;
  // Both variables are emptied, so neither an X11 nor a Wayland display can be found, whatever the
  // test's own environment holds.
  auto run = run_app_to_end(home, {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.text.find("error while building the application"), std::string::npos) << run.text;
  // The failure has to come before the log file is created, so a start without a display leaves
  // none behind.
  EXPECT_FALSE(fs::exists(home.log_file()));
}

}  // namespace
}  // namespace mirelvanta::e2e
