// A per-user install of version 1.0.0 updated to 2.0.0 in the real window: the release is packed and
// signed with mirelvanta-release, served by the local service; the page checks, installs with
// progress events and restarts; the same process then runs the new version, which reports itself,
// and the window keeps the size it was given.
//
// The build's program plays both versions: builds with tests read the version from a "test-version"
// file beside the installed bin/ (and the update endpoint and key from the environment).

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <memory>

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

}  // namespace
}  // namespace mirelvanta::e2e
