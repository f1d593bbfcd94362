// A per-user install of version 1.0.0 updated to 2.0.0 in the real window: the release is packed and
// signed with mirelvanta-release, served by the local service; the page checks, installs with
// progress events and restarts; the same process then runs the new version, which reports itself,
// and the window keeps the size it was given.
// The UI's own checks are then driven as a user would: the automatic check's message boxes answered
// with keys, the menu's "Check for Updates..." picked with the keyboard, its toast read from the page.
//
// The build's program plays both versions: builds with tests read the version from a "test-version"
// file beside the installed bin/ (and the update endpoint and key from the environment).

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app_process.hpp"
#include "testing/local_service_process.hpp"

namespace mirelvanta::e2e {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// One version laid out as a release: bin/mirelvanta-app and its test-version.
void lay_out_version(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder / "bin");
  fs::copy_file(MIRELVANTA_BUILD_APP, folder / "bin" / "mirelvanta-app", fs::copy_options::overwrite_existing);
  std::ofstream(folder / "test-version") << version << "\n";
}

// Version 1.0.0 installed as install.sh lays it out, and release 2.0.0 packed, signed with a key made
// here and served from the local service's /updates/.
struct Release {
  fs::path prefix = MIRELVANTA_UPDATE_E2E_PREFIX;  // MIRELVANTA_APP is its bin link
  fs::path base = prefix / "lib" / "mirelvanta";
  fs::path archive;
  std::string public_key;
  std::unique_ptr<local_service::testing::LocalServiceProcess> service;

  std::map<std::string, std::string> environment() const {
    return {{"MIRELVANTA_TEST_UPDATE_ENDPOINT", service->origin() + "/updates/latest.json"},
            {"MIRELVANTA_TEST_UPDATE_PUBLIC_KEY", public_key}};
  }
};

void prepare(const TestHome& home, Release& release) {
  const fs::path& prefix = release.prefix;
  const fs::path& base = release.base;
  fs::remove_all(prefix);
  lay_out_version(base / "1.0.0", "1.0.0");
  fs::create_directory_symlink("1.0.0", base / "current");
  fs::create_directories(prefix / "bin");
  fs::create_symlink("../lib/mirelvanta/current/bin/mirelvanta-app", prefix / "bin" / "mirelvanta-app");

  const fs::path work = home.root() / "release";
  const std::string top = "mirelvanta-2.0.0-linux-" MIRELVANTA_MACHINE;
  lay_out_version(work / "stage" / top, "2.0.0");
  fs::create_directories(work / "updates" / "2.0.0");
  release.archive = work / "updates" / "2.0.0" / (top + ".tar.gz");
  auto packed = run_command("tar -czf '" + release.archive.string() + "' -C '" + (work / "stage").string() + "' " + top);
  ASSERT_EQ(packed.status, 0) << packed.text;
  const std::string tool = MIRELVANTA_RELEASE_TOOL;
  auto key = run_command(tool + " keygen '" + (work / "release.key").string() + "'");
  ASSERT_EQ(key.status, 0) << key.text;
  release.public_key = trimmed(key.text);
  auto sign = run_command(tool + " sign --key '" + (work / "release.key").string() +
                          "' --version 2.0.0 --notes 'Second release' --artifact linux-" MIRELVANTA_MACHINE "='" +
                          release.archive.string() + "'=2.0.0/" + top + ".tar.gz --out '" +
                          (work / "updates" / "latest.json").string() + "'");
  ASSERT_EQ(sign.status, 0) << sign.text;
  auto service = local_service::testing::LocalServiceProcess::start({"--updates-dir", (work / "updates").string()});
  ASSERT_TRUE(service) << service.error();
  release.service = std::move(*service);
}

// The "Version ..." lines of the log, in order.
std::vector<std::string> version_lines(const TestHome& home) {
  std::ifstream log(home.log_file());
  std::vector<std::string> versions;
  for (std::string line; std::getline(log, line);) {
    if (auto at = line.find("] Version "); at != std::string::npos) versions.push_back(line.substr(at + 2));
  }
  return versions;
}

std::string running_line(const Release& release, const std::string& version) {
  return "Version " + version + " running from \"" + (release.base / version / "bin" / "mirelvanta-app").string() + "\"";
}

TEST(UpdateEndToEnd, PerUserInstallIsUpdatedAndRestartsIntoTheNewVersion) {
  TestHome home;
  Release release;
  ASSERT_NO_FATAL_FAILURE(prepare(home, release));
  const fs::path& base = release.base;
  const fs::path& archive = release.archive;

  AppProcess app(home, R"JS(
(async () => {
  await e2e.loaded;
  const check = await e2e.settle(e2e.host.invoke('shell:update_check'));
  e2e.report('check', check);
  if (!check.ok) return;  // the new version: nothing newer
  // The test resizes the window; the restarted program must come back with that size.
  await new Promise((resolve) => e2e.host.listen('shell://window-resized', (p) => {
    if (p.width === 1100) resolve();
  }));
  const progress = [];
  await e2e.host.listen('shell://update-progress', (p) => progress.push(p));
  const install = await e2e.settle(e2e.host.invoke('shell:update_install'));
  e2e.report('install', { install, progress });
  if (install.ok) await e2e.settle(e2e.host.invoke('shell:restart'));
})();
)JS",
                 {}, release.environment());

  auto first = app.report("check", 60s);
  ASSERT_TRUE(first) << app.output();
  ASSERT_TRUE((*first).contains("ok")) << first->dump();
  EXPECT_EQ((*first)["ok"]["version"], "2.0.0");
  EXPECT_EQ((*first)["ok"]["notes"], "Second release");
  auto window = app.window_id();
  ASSERT_TRUE(window);
  EXPECT_EQ(run_command("xdotool windowsize " + *window + " 1100 760").status, 0);

  auto install = app.report("install", 120s);
  ASSERT_TRUE(install) << app.output();
  ASSERT_TRUE((*install)["install"].contains("ok")) << install->dump();
  EXPECT_EQ((*install)["install"]["ok"]["installed"], true);
  EXPECT_EQ((*install)["install"]["ok"]["version"], "2.0.0");
  const auto& progress = (*install)["progress"];
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["downloaded"], 0);
  EXPECT_EQ(progress.back()["downloaded"], fs::file_size(archive));
  EXPECT_EQ(progress.back()["total"], fs::file_size(archive));

  // The same process, restarted into 2.0.0, finds nothing newer.
  ASSERT_TRUE(eventually([&] { return app.reports("check").size() == 2; }, 90s)) << app.output();
  EXPECT_EQ(app.reports("check")[1], (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(::kill(app.pid(), 0), 0);
  EXPECT_EQ(fs::read_symlink(base / "current"), "2.0.0");
  auto next_window = app.window_id();
  ASSERT_TRUE(next_window);
  EXPECT_TRUE(eventually([&] {
    auto g = geometry(*next_window);
    return g.width == 1100 && g.height == 760;
  })) << geometry(*next_window).width << "x" << geometry(*next_window).height;
  EXPECT_EQ(app.terminate(), 0);

  // The log: 1.0.0 from its folder, then 2.0.0 from its own.
  EXPECT_EQ(version_lines(home), (std::vector<std::string>{running_line(release, "1.0.0"), running_line(release, "2.0.0")}));
  fs::remove_all(release.prefix);
}

// Records what the UI itself asks of the host about updates, and what it shows, without calling
// anything: the page's message channel is wrapped to report each update command and its answer, and
// every toast the page shows is reported with its type and text.
constexpr const char* kObserver = R"JS(
(() => {
  const watched = new Set(['shell:update_check', 'shell:update_install', 'shell:message', 'shell:restart', 'shell:set_menu']);
  const channel = window.webkit.messageHandlers.mirelvanta;
  const post = channel.postMessage.bind(channel);
  channel.postMessage = (message) => {
    const { cmd, args } = JSON.parse(message);
    if (!watched.has(cmd)) return post(message);
    e2e.report('command', { cmd, args });
    return post(message).then(
      (value) => { e2e.report('answer', { cmd, ok: value === undefined ? null : value }); return value; },
      (error) => { e2e.report('answer', { cmd, error: String(error && error.message) }); throw error; });
  };
  e2e.host.listen('shell://update-progress', (progress) => e2e.report('progress', progress));
  const seen = new WeakSet();
  new MutationObserver(() => {
    for (const toast of document.querySelectorAll('[data-sonner-toast]')) {
      if (seen.has(toast) || !toast.textContent) continue;
      seen.add(toast);
      e2e.report('toast', { type: toast.getAttribute('data-type'), text: toast.textContent.replace(/[\u2066-\u2069]/g, '') });
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
})();
)JS";

// The reports named `name` whose "cmd" is `command`.
std::vector<nlohmann::json> of_command(AppProcess& app, const std::string& name, const std::string& command) {
  std::vector<nlohmann::json> found;
  for (auto& report : app.reports(name)) {
    if (report["cmd"] == command) found.push_back(report);
  }
  return found;
}

// The program's visible window titled `title`. xdotool's search matches any one of its conditions
// unless told --all: the pid alone would match the main window as well as the box.
std::optional<std::string> program_window(AppProcess& app, const std::string& title) {
  auto found = run_command("xdotool search --all --onlyvisible --pid " + std::to_string(app.pid()) + " --name '^" +
                           title + "$'");
  std::istringstream ids(found.text);
  std::string id;
  if (found.status != 0 || !std::getline(ids, id) || id.empty()) return std::nullopt;
  return id;
}

// Waits until the program has a message box titled `title` on screen and answers it with `key`.
bool answer_message_box(AppProcess& app, const std::string& title, const std::string& key) {
  return eventually(
      [&] {
        auto id = program_window(app, title);
        return id && run_command("xdotool windowfocus --sync " + *id + " key " + key).status == 0;
      },
      60s);
}

// "Check for Updates..." from the menu bar with the keyboard: F10 opens it on the first menu, whose
// second item (after "About") it is.
void pick_check_for_updates(AppProcess& app) {
  auto window = program_window(app, "Mirelvanta");
  ASSERT_TRUE(window);
  EXPECT_EQ(run_command("xdotool windowfocus --sync " + *window + " key F10 Down Down Return").status, 0);
}

// The toasts shown so far whose text is `text`.
std::size_t toasts_saying(AppProcess& app, const std::string& type, const std::string& text) {
  std::size_t count = 0;
  for (auto& toast : app.reports("toast")) count += toast == nlohmann::json{{"type", type}, {"text", text}} ? 1 : 0;
  return count;
}

// Every file and link under `folder`, with what a link points to.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string line = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) line += " -> " + fs::read_symlink(entry.path()).string();
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(UpdateEndToEnd, AutomaticCheckOffersInstallsAndRestartsThroughTheMessageBoxes) {
  TestHome home;
  Release release;
  ASSERT_NO_FATAL_FAILURE(prepare(home, release));
  AppProcess app(home, kObserver, {}, release.environment());

  // Shortly after start the UI finds 2.0.0 and asks; Return chooses OK.
  ASSERT_TRUE(answer_message_box(app, "Update Available", "Return")) << app.output();
  auto asked = of_command(app, "command", "shell:message");
  ASSERT_EQ(asked.size(), 1u) << app.output();
  EXPECT_EQ(asked[0]["args"]["kind"], "confirm");
  EXPECT_EQ(asked[0]["args"]["message"], "Update available: 2.0.0\n\nWould you like to install this update now?");

  // OK downloads and installs, with progress, then asks to restart; Return again restarts.
  ASSERT_TRUE(answer_message_box(app, "Update Installed", "Return")) << app.output();
  auto installs = of_command(app, "answer", "shell:update_install");
  ASSERT_EQ(installs.size(), 1u) << app.output();
  EXPECT_EQ(installs[0]["ok"]["installed"], true) << installs[0];
  EXPECT_EQ(installs[0]["ok"]["version"], "2.0.0");
  auto progress = app.reports("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["downloaded"], fs::file_size(release.archive));
  asked = of_command(app, "command", "shell:message");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1]["args"]["message"],
            "Update completed successfully!\n\nWould you like to restart the app now to use the new version?");
  EXPECT_EQ(fs::read_symlink(release.base / "current"), "2.0.0");

  // The same process now runs 2.0.0, whose own automatic check finds nothing and shows nothing.
  ASSERT_TRUE(eventually([&] { return of_command(app, "answer", "shell:update_check").size() == 2; }, 90s))
      << app.output();
  EXPECT_EQ(of_command(app, "answer", "shell:update_check")[1]["ok"], nullptr);
  EXPECT_EQ(version_lines(home), (std::vector<std::string>{running_line(release, "1.0.0"), running_line(release, "2.0.0")}));

  // The menu's check says so in a toast.
  ASSERT_TRUE(eventually([&] { return of_command(app, "answer", "shell:set_menu").size() >= 2; }, 60s)) << app.output();
  ASSERT_NO_FATAL_FAILURE(pick_check_for_updates(app));
  EXPECT_TRUE(eventually([&] {
    return toasts_saying(app, "success", "Up to Date: You are running the latest version") == 1;
  })) << app.output();
  EXPECT_EQ(of_command(app, "command", "shell:message").size(), 2u);
  EXPECT_EQ(::kill(app.pid(), 0), 0);
  EXPECT_EQ(app.terminate(), 0);
  fs::remove_all(release.prefix);
}

TEST(UpdateEndToEnd, RefusedUpdatesAreReportedAndLeaveTheInstallAsItWas) {
  TestHome home;
  Release release;
  ASSERT_NO_FATAL_FAILURE(prepare(home, release));
  // The served archive is changed after signing: same size, one byte different.
  {
    std::fstream archive(release.archive, std::ios::in | std::ios::out | std::ios::binary);
    archive.seekg(100);
    char byte = 0;
    archive.get(byte);
    archive.seekp(100);
    archive.put(static_cast<char>(byte ^ 0x5a));
  }
  const auto before = tree(release.prefix);
  AppProcess app(home, kObserver, {}, release.environment());

  // The automatic check offers 2.0.0; accepting downloads it, the check fails, and the failure is
  // shown in a message box, answered with Return.
  ASSERT_TRUE(answer_message_box(app, "Update Available", "Return")) << app.output();
  ASSERT_TRUE(answer_message_box(app, "Update Failed", "Return")) << app.output();
  auto asked = of_command(app, "command", "shell:message");
  ASSERT_EQ(asked.size(), 2u) << app.output();
  EXPECT_EQ(asked[1]["args"]["kind"], "alert");
  EXPECT_EQ(asked[1]["args"]["message"],
            "Update failed: There was a problem with the automatic download.\n\n"
            "the update's SHA-256 does not match the manifest");
  EXPECT_TRUE(eventually([&] { return of_command(app, "answer", "shell:message").size() == 2; })) << app.output();
  EXPECT_TRUE(of_command(app, "command", "shell:restart").empty());
  EXPECT_EQ(tree(release.prefix), before);

  // The menu's check only reports the offered version: nothing is downloaded from there.
  ASSERT_TRUE(eventually([&] { return !of_command(app, "answer", "shell:set_menu").empty(); })) << app.output();
  ASSERT_NO_FATAL_FAILURE(pick_check_for_updates(app));
  EXPECT_TRUE(eventually([&] { return toasts_saying(app, "info", "Update Available: Version 2.0.0 is available") == 1; }))
      << app.output();

  // A manifest changed after signing is refused: the menu's check says it could not check.
  const fs::path manifest = release.archive.parent_path().parent_path() / "latest.json";
  auto signed_text = nlohmann::json::parse(std::ifstream(manifest));
  signed_text["manifest"] = std::regex_replace(signed_text["manifest"].get<std::string>(), std::regex("Second release"),
                                               "Second release, now with more");
  std::ofstream(manifest) << signed_text.dump();
  ASSERT_NO_FATAL_FAILURE(pick_check_for_updates(app));
  EXPECT_TRUE(eventually([&] {
    return toasts_saying(app, "error", "Update Check Failed: Could not check for updates") == 1;
  })) << app.output();
  EXPECT_EQ(of_command(app, "command", "shell:update_install").size(), 1u);
  EXPECT_EQ(of_command(app, "command", "shell:message").size(), 2u);
  EXPECT_EQ(tree(release.prefix), before);
  EXPECT_EQ(app.terminate(), 0);
  EXPECT_EQ(version_lines(home), (std::vector<std::string>{running_line(release, "1.0.0")}));
  fs::remove_all(release.prefix);
}

}  // namespace
}  // namespace mirelvanta::e2e
