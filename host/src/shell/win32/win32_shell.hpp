#pragma once

// The Windows backend of the shell: a Win32 window without native frame hosting WebView2. It holds
// only the glue: what to answer, allow or refuse is decided by the shared shell code beside
// shell.hpp. Everything here runs on the main (window) thread except where a comment says otherwise;
// other threads reach it only through post().

#include <windows.h>

#include <WebView2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_buffer.hpp"
#include "shell/page_delivery.hpp"
#include "shell/shell.hpp"
#include "shell/shell_operations.hpp"
#include "shell/win32/win32_instance.hpp"
#include "shell/win32/win32_menu.hpp"
#include "shell/window_state.hpp"

namespace mirelvanta::shell::win32 {

inline constexpr const char* kLogTarget = "mirelvanta_app_lib::shell";
// The exit status when the web view cannot be had (runtime missing, or it would not start).
inline constexpr int kWebViewUnavailableStatus = 3;

// What went wrong bringing up the web view, and what the user is told.
struct WebViewFailure {
  std::string message;
};

class Win32Shell final : public Shell, private WindowControls {
 public:
  Win32Shell(ShellConfig config, ShellHandlers handlers);
  ~Win32Shell() override;

  RunResult run(const std::vector<std::string>& args) override;
  void quit() override;
  void console_record(log::Level level, std::string_view line) override;
  std::expected<void, std::string> emit_to_all(std::string_view event, const nlohmann::ordered_json& payload) override;

  // Runs `task` on the main thread, from any thread (at once when called there).
  void post(std::function<void()> task);
  // Runs `task` on the main thread once the current message is handled, even when called there.
  void post_later(std::function<void()> task);

 private:
  // The window (win32_shell.cpp).
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  bool create_window();
  void post_ready();
  void apply_saved_state();
  void save_state();
  void emit_resized();
  void take_handover(const std::vector<std::string>& args);
  void fail_startup(const WebViewFailure& failure);
  UINT dpi() const;

  // WindowControls: the shell's own operations.
  bool has_window() const override { return window_ != nullptr; }
  void close_window() override;
  void minimize() override;
  void maximize() override;
  void unmaximize() override;
  bool is_maximized() const override;
  void set_fullscreen(bool fullscreen) override;
  bool is_fullscreen() const override { return fullscreen_; }
  void start_drag() override;
  void start_resize(WindowEdge edge) override;
  void set_menu(const std::vector<MenuItem>& items) override;
  std::optional<std::string> os_locale() const override;
  void show_message(const MessageRequest& request, ReplyFn reply) override;
  void restart() override;
  void open_externally(const std::string& url, ReplyFn reply) override;

  // The web view (webview2_host.cpp).
  std::expected<void, WebViewFailure> load_webview_loader();
  void create_environment();
  void on_environment(HRESULT result, ICoreWebView2Environment* environment);
  void on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void configure_webview();
  // A key the web view passes as an accelerator; true when the shell took it (F10 or Alt alone opens the menu).
  bool on_key(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key, bool repeated);
  void show_menu();
  void on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
  void answer_asset(ICoreWebView2WebResourceRequest* request, ICoreWebView2WebResourceRequestedEventArgs* args,
                    const std::string& method, const std::string& uri);
  void answer_frame(ICoreWebView2WebResourceRequest* request, ICoreWebView2WebResourceRequestedEventArgs* args,
                    const std::string& method, const std::string& uri);
  void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void post_json(const std::string& json);
  void run_script(const std::string& script);
  void deliver(std::function<void()> send);
  bool page_is_trusted() const;
  std::string current_uri() const;
  void resize_webview();
  void release_webview();

  ShellConfig config_;
  ShellHandlers handlers_;
  HWND window_ = nullptr;
  DWORD main_thread_ = 0;
  std::unique_ptr<PrimaryInstance> primary_;
  BufferPool body_pool_{4};

  bool ready_sent_ = false;
  bool restart_requested_ = false;
  bool quitting_ = false;
  int exit_status_ = 0;
  bool state_saved_ = false;
  bool fullscreen_ = false;
  WINDOWPLACEMENT before_fullscreen_{};
  LONG_PTR style_before_fullscreen_ = 0;
  Win32Menu menu_;
  // A menu the page set while the popup was open: the open one stays valid until its loop ends.
  bool menu_open_ = false;
  std::optional<Win32Menu> next_menu_;
  bool alt_alone_ = false;  // Alt is down and no other key came since

  HMODULE loader_ = nullptr;
  ICoreWebView2Environment* environment_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* webview_ = nullptr;
  // Events and console records for the page.
  PageDelivery delivery_;
};

// The Windows backend: Win32 and WebView2 (loaded from WebView2Loader.dll beside the program).
std::expected<std::unique_ptr<Shell>, ShellError> make_win32_shell(ShellConfig config, ShellHandlers handlers);

}  // namespace mirelvanta::shell::win32
