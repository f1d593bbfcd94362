#pragma once

// The GTK 3 / WebKitGTK backend of the shell. Everything here runs on the main thread except where a
// comment says otherwise; other threads reach it only through post_to_main.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_buffer.hpp"
#include "shell/menu.hpp"
#include "shell/page_delivery.hpp"
#include "shell/shell.hpp"
#include "shell/shell_operations.hpp"
#include "shell/single_instance_fallback.hpp"
#include "shell/window_state.hpp"

namespace mirelvanta::shell::gtk {

inline constexpr const char* kLogTarget = "mirelvanta_app_lib::shell";
// The one host for which a build's local service certificate is allowed.
inline constexpr const char* kServiceCertificateHost = "127.0.0.1";

// Runs `task` on the main thread's loop, from any thread.
void post_to_main(std::function<void()> task);

struct FrameRequest;

// What `vcam` requests cost the host, from the handler's call to the finished answer.
struct FrameRequestStats {
  std::uint64_t requests = 0;
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds longest{0};
  std::size_t largest_buffer = 0;  // bytes reserved for one body: a picture's size when nothing regrows
};

class GtkShell final : public Shell, private WindowControls {
 public:
  GtkShell(ShellConfig config, ShellHandlers handlers);
  ~GtkShell() override;

  RunResult run(const std::vector<std::string>& args) override;
  void quit() override;
  void console_record(log::Level level, std::string_view line) override;
  std::expected<void, std::string> emit_to_all(std::string_view event, const nlohmann::ordered_json& payload) override;

 private:
  // Start-up.
  static gint on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer self);
  void first_launch(const std::vector<std::string>& args);
  void second_launch(const std::vector<std::string>& args);
  void build_window();
  WebKitWebView* build_web_view();
  void register_schemes(WebKitWebContext* context);
  void allow_service_certificate(WebKitWebContext* context);
  void apply_saved_state();
  void save_state();

  // Schemes (gtk_schemes.cpp).
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_frame_request(WebKitURISchemeRequest* request, gpointer self);

 public:
  // Runs the endpoint for a request whose body is complete and finishes it (main thread).
  void answer_frame_request(FrameRequest* job);

 private:

  // Page calls (gtk_operations.cpp).
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  bool page_is_trusted() const;
  // Answers a shell operation; false when `name` is not one of the shell's own.
  bool run_shell_operation(const std::string& name, const nlohmann::json& args, const ReplyFn& reply);
  void start_window_drag();

  // WindowControls: the shell's own operations.
  bool has_window() const override { return window_ != nullptr; }
  void close_window() override;
  void minimize() override;
  void maximize() override;
  void unmaximize() override;
  bool is_maximized() const override { return maximized_; }
  void set_fullscreen(bool fullscreen) override;
  bool is_fullscreen() const override { return fullscreen_; }
  void start_drag() override;
  void start_resize(WindowEdge edge) override;
  void set_menu(const std::vector<MenuItem>& items) override;
  std::optional<std::string> os_locale() const override;
  void show_message(const MessageRequest& request, ReplyFn reply) override;
  void restart() override;
  void open_externally(const std::string& url, ReplyFn reply) override;

  // Page and window events.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_active_changed(GObject* object, GParamSpec* spec, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_unix_signal(gpointer self);
  void emit_resized();
  void run_script(const std::string& script);
  void deliver(std::string script);
  // Opens a link with the system handler when opens_externally allows it; answers `reply` if given.
  void open_link(const std::string& uri, const ReplyFn* reply);

  ShellConfig config_;
  ShellHandlers handlers_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkWidget* layout_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<PrimaryInstance> fallback_primary_;
  BufferPool body_pool_{4};
  FrameRequestStats frame_stats_;

  bool launched_ = false;
  bool ready_sent_ = false;
  bool restart_requested_ = false;
  // Set at document start in the page loaded again after its web process ended; removed once it loaded.
  WebKitUserScript* restarted_mark_ = nullptr;
  // Events and console records for the page.
  PageDelivery delivery_;

  // Window geometry while neither maximized nor fullscreen.
  WindowState normal_state_;
  bool maximized_ = false;
  bool fullscreen_ = false;
  int last_width_ = 0;
  int last_height_ = 0;
  bool state_saved_ = false;

  // The last button press in the web view, for a drag the page starts from its title bar.
  std::optional<GdkEventButton> last_press_;
};

}  // namespace mirelvanta::shell::gtk
