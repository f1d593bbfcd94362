#pragma once

// The desktop web-view shell as the program sees it: one main window showing the embedded UI, page
// calls routed to the command handler, events pushed to the page, the `vcam` scheme, single instance,
// deep links and window state. One backend per platform implements it (gtk/ on Linux); everything
// that does not depend on the toolkit lives beside this header so that a second backend stays thin.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_result.hpp"
#include "common/byte_buffer.hpp"
#include "common/event_emitter.hpp"
#include "logging/log.hpp"
#include "shell/assets.hpp"

namespace mirelvanta::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 1000;
  int height = 700;
  int min_width = 1000;
  int min_height = 700;
  bool decorations = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool centered = true;
  bool file_drop = true;
};

// Scheme names and the page's own origin.
inline constexpr std::string_view kAssetScheme = "mirelvanta";
inline constexpr std::string_view kFrameScheme = "vcam";
inline constexpr std::string_view kAppOrigin = "mirelvanta://localhost";
inline constexpr std::string_view kStartPage = "mirelvanta://localhost/index.html";
// The Vite development server that debug builds may load instead of the embedded UI.
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

struct ShellConfig {
  std::string app_id;  // the bus name of the single instance, "com.mirelvanta.desktop"
  std::string deep_link_scheme;
  WindowConfig window;
  const AssetTable* assets = nullptr;  // the embedded UI
  std::string content_security_policy;
  // The web view's storage (local storage, caches) and the window-state file live here.
  std::filesystem::path data_dir;
  std::filesystem::path window_state_file;
  // Set in debug builds only when asked for: load the UI from this development server.
  std::optional<std::string> dev_server_url;
  // Test builds only: a script added to the page after the bridge, a fake camera, console to stdout.
  std::optional<std::string> test_script;
  // Test builds only: the page sees the system's cameras (a PipeWire one) instead of WebKit's fake.
  bool test_real_cameras = false;
};

// One `vcam` request's answer: a status and its header fields; there is never a body.
struct SchemeResponse {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a page call; the shell routes every name outside its own `shell:` operations here. `reply`
// must be called exactly once, from any thread.
using ReplyFn = std::function<void(CommandResult)>;
using CommandHandler = std::function<void(std::string name, nlohmann::json args, ReplyFn reply)>;

// Answers a `vcam` request. Runs on the main thread once the whole body has been read, so it must answer
// without waiting (the frame endpoint only offers the body to a queue); `body` comes from the shell's
// pool and goes back to it when released.
using SchemeHandler = std::function<SchemeResponse(std::string_view method, std::string_view uri, ByteBuffer body)>;

// Receives "com.mirelvanta.desktop" links: from this launch's command line and from later launches
// that handed theirs to this instance. Called on the main thread.
class DeepLinkHandler {
 public:
  virtual ~DeepLinkHandler() = default;
  virtual void handle_deep_link(const std::string& url) = 0;
};

struct ShellHandlers {
  CommandHandler command;
  SchemeHandler frame_request;
  DeepLinkHandler* deep_links = nullptr;
  // This launch is the primary instance: set up the program before the main window is built (called
  // once, on the main thread; a launch that hands over never calls it).
  std::function<void()> setup;
  // The event loop runs and the main window exists (called once, on the main thread).
  std::function<void()> ready;
  // The event loop has ended (called once, on the main thread, before run returns).
  std::function<void()> exit;
  // The web view's page process ended (crashed or killed), before the page is loaded again (main thread).
  std::function<void()> page_ended;
};

// How `run` ended for this process.
enum class RunOutcome {
  Finished,        // the window was closed or the program asked to quit
  HandedOver,      // another instance runs: this launch's arguments went to it
  RestartRequested // the page asked for a restart: the caller starts the program again
};

struct RunResult {
  RunOutcome outcome = RunOutcome::Finished;
  int exit_status = 0;
};

class Shell : public EventEmitter {
 public:
  // Runs the event loop until the main window closes. The handlers run as their comments say. Before
  // any window exists it settles single instance: a second launch hands `args` over and returns.
  virtual RunResult run(const std::vector<std::string>& args) = 0;
  // Ends the event loop (from any thread); the exit handler still runs.
  virtual void quit() = 0;
  // Shows a log record in the main window's web view console (from any thread).
  virtual void console_record(log::Level level, std::string_view line) = 0;
};

// Why the shell could not be built (no display, for example).
struct ShellError {
  std::string message;
};

// The Linux backend: GTK 3 and WebKitGTK.
std::expected<std::unique_ptr<Shell>, ShellError> make_gtk_shell(ShellConfig config, ShellHandlers handlers);

}  // namespace mirelvanta::shell
