/*
 * Runs the main window, its message loop and the work other threads hand to it. run claims the
 * single instance, creates the window, starts the web view and then dispatches messages until
 * WM_QUIT. Work reaches the main thread as heap-allocated functions posted to a hidden task
 * window, which post_later fills and task_proc empties. Window messages pass from window_proc to
 * handle, which draws the frameless border, tells the page about size and focus, and saves the
 * state on closing. The flags quitting_, fullscreen_ and menu_open_ matter because modal loops can
 * run other tasks in the middle of a method.
 */
#include "shell/win32/win32_shell.hpp"

#include <dwmapi.h>
#include <shellapi.h>

#include <atomic>
#include <utility>

#include "common/windows_text.hpp"
#include "shell/links.hpp"
#include "shell/page_messages.hpp"
#include "shell/win32/message_box.hpp"
#include "shell/win32/win32_compat.hpp"

namespace mirelvanta::shell::win32 {

namespace {

using Json = nlohmann::ordered_json;

// The message's lParam is an owning pointer to a heap std::function: whoever takes the message
// from the queue must delete it.
constexpr UINT kPostedTask = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"MirelvantaMainWindow";
constexpr wchar_t kTaskClass[] = L"MirelvantaTasks";
// The resize border of the frameless window, in logical pixels.
constexpr int kResizeBorder = 8;

// MulDiv rounds to the nearest pixel and avoids overflow in the product. With 96 as the default
// DPI, 8 logical pixels at 144 DPI become 12 physical ones.
int scale(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }
int unscale(int physical, UINT dpi) { return MulDiv(physical, USER_DEFAULT_SCREEN_DPI, static_cast<int>(dpi)); }

// The window that carries posted tasks: a message-only window, so that tasks are still delivered
// while a modal loop (a message box, a move or resize) runs, which thread messages would not be.
std::atomic<HWND> g_task_window{nullptr};

LRESULT CALLBACK task_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kPostedTask) {
    // Takes back the ownership that post_later gave away, so that the function and its captures
    // are freed once it has run.
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
    (*task)();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT hit_code(WindowEdge edge) {
  switch (edge) {
    case WindowEdge::North: return HTTOP;
    case WindowEdge::South: return HTBOTTOM;
    case WindowEdge::East: return HTRIGHT;
    case WindowEdge::West: return HTLEFT;
    case WindowEdge::NorthEast: return HTTOPRIGHT;
    case WindowEdge::NorthWest: return HTTOPLEFT;
    case WindowEdge::SouthEast: return HTBOTTOMRIGHT;
    case WindowEdge::SouthWest: return HTBOTTOMLEFT;
  }
  // Reached only by a value outside the enumeration; it counts as plain client area, which starts
  // no resize.
  return HTCLIENT;
}

// Work areas, so without the taskbar, in virtual-screen pixels: the same units as the saved window
// state they are compared with.
std::vector<Rect> monitor_areas() {
  std::vector<Rect> monitors;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        MONITORINFO info{sizeof info, {}, {}, 0};
        if (GetMonitorInfoW(monitor, &info)) {
          const RECT& r = info.rcWork;
          reinterpret_cast<std::vector<Rect>*>(data)->push_back({r.left, r.top, r.right - r.left, r.bottom - r.top});
        }
        // TRUE keeps the enumeration going, so a monitor whose information cannot be read is left
        // out without losing the ones after it.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&monitors));
  return monitors;
}

}  // namespace

Win32Shell::Win32Shell(ShellConfig config, ShellHandlers handlers)
    : config_(std::move(config)), handlers_(std::move(handlers)) {}

// The order matters. The primary instance goes before the task window, because its listener thread
// posts hand-overs to that window, and the loader library is freed last, after the web view has
// been released.
Win32Shell::~Win32Shell() {
  release_webview();
  primary_.reset();
  if (g_task_window != nullptr) {
    // Tasks that never ran are dropped with their captures.
    MSG message;
    while (PeekMessageW(&message, g_task_window, kPostedTask, kPostedTask, PM_REMOVE)) {
      delete reinterpret_cast<std::function<void()>*>(message.lParam);
    }
    DestroyWindow(g_task_window.exchange(nullptr));
  }
  if (loader_ != nullptr) FreeLibrary(loader_);
}

// On the main thread the task runs before post returns, so a caller there must expect its effects
// at once; other threads only queue it. Use post_later where the work must wait until the current
// handler has returned.
void Win32Shell::post(std::function<void()> task) {
  if (GetCurrentThreadId() == main_thread_) {
    task();
    return;
  }
  post_later(std::move(task));
}

RunResult Win32Shell::run(const std::vector<std::string>& args) {
  // Set before anything can call post, which compares the calling thread with it.
  main_thread_ = GetCurrentThreadId();
  // Sharp text and the right sizes on every monitor, whatever the manifest says.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW tasks{};
  tasks.cbSize = sizeof tasks;
  tasks.lpfnWndProc = task_proc;
  tasks.hInstance = instance;
  tasks.lpszClassName = kTaskClass;
  RegisterClassExW(&tasks);
  // The task window must exist before the instance is claimed: a later launch may hand over its
  // arguments as soon as the listener runs, and post_later drops tasks while there is no window.
  // Hand-overs that arrive during startup wait in the queue until messages are dispatched.
  g_task_window = CreateWindowExW(0, kTaskClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);

  auto claim = claim_instance(config_.app_id, args, [this](std::vector<std::string> handed) {
    post([this, handed = std::move(handed)] { take_handover(handed); });
  });
  // A failed claim is not fatal: the program goes on without a primary instance, and only the
  // hand-over from later launches is lost. After a successful hand-over, run returns before setup,
  // so neither the setup nor the exit handler is called.
  if (!claim) {
    log::warn(kLogTarget, "Single instance unavailable: " + claim.error());
  } else if (std::holds_alternative<HandedOver>(*claim)) {
    return {RunOutcome::HandedOver, 0};
  } else {
    primary_ = std::move(std::get<std::unique_ptr<PrimaryInstance>>(*claim));
  }

  if (handlers_.setup) handlers_.setup();
  if (auto loaded = load_webview_loader(); !loaded) {
    fail_startup(loaded.error());
  } else if (!create_window()) {
    fail_startup({"Mirelvanta could not create its window: " + windows::system_message(GetLastError())});
  } else {
    create_environment();
    if (handlers_.deep_links != nullptr) {
      for (const auto& link : deep_links_in(args, config_.deep_link_scheme)) handlers_.deep_links->handle_deep_link(link);
    }
  }

  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 for an error; comparing with 0 ends the loop in both
  // cases.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Also called on WM_DESTROY and by the destructor, so release_webview must stay harmless when
  // repeated.
  release_webview();
  if (handlers_.exit) handlers_.exit();
  return {restart_requested_ ? RunOutcome::RestartRequested : RunOutcome::Finished, exit_status_};
}

void Win32Shell::fail_startup(const WebViewFailure& failure) {
  log::error(kLogTarget, failure.message);
  // Set before the message box, whose modal loop still delivers posted tasks: a ready task already
  // in the queue then sees quitting_ and does nothing. The exit status is also needed early, since
  // WM_DESTROY passes it on. Destroying the window directly skips WM_CLOSE, so a failed start does
  // not overwrite the saved window state.
  quitting_ = true;
  exit_status_ = kWebViewUnavailableStatus;
  show_message_box(window_, failure.message, config_.window.title.empty() ? "Mirelvanta" : config_.window.title,
                   MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  if (window_ != nullptr) {
    DestroyWindow(window_);  // its WM_DESTROY ends the loop
  } else {
    PostQuitMessage(exit_status_);
  }
}

void Win32Shell::take_handover(const std::vector<std::string>& args) {
  // The arguments themselves are not logged: a link may carry a sign-in code.
  log::info(kLogTarget, "A second launch handed over its command line (" + std::to_string(args.size()) + " arguments)");
  // Links are handled even while there is no window; only raising it depends on window_.
  if (handlers_.deep_links != nullptr) {
    for (const auto& link : deep_links_in(args, config_.deep_link_scheme)) handlers_.deep_links->handle_deep_link(link);
  }
  if (window_ != nullptr) {
    // Restored first, because bringing a minimized window to the foreground does not un-minimize
    // it.
    if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
    SetForegroundWindow(window_);
    if (controller_ != nullptr) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
}

// The window is created hidden, since the style lacks WS_VISIBLE, and is shown only after its
// size, position and saved state have been applied, so that it does not visibly jump. Returns
// false only if CreateWindowExW fails; run then reads GetLastError.
bool Win32Shell::create_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);

  const auto& cfg = config_.window;
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!cfg.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME);
  if (!cfg.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
  if (!cfg.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  // The last argument carries this object to window_proc, which stores it on WM_NCCREATE. The size
  // is provisional, because the DPI is known only once the window is on a monitor.
  window_ = CreateWindowExW(0, kWindowClass, windows::widen(cfg.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                            cfg.width, cfg.height, nullptr, nullptr, instance, this);
  if (window_ == nullptr) return false;
  // Greys the system menu's entry only; WM_CLOSE from elsewhere is refused in handle.
  if (!cfg.closable) EnableMenuItem(GetSystemMenu(window_, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);

  // Windows 11's rounded corners for a window that draws no frame of its own (ignored before 11).
  DWM_WINDOW_CORNER_PREFERENCE corners = DWMWCP_ROUND;
  DwmSetWindowAttribute(window_, DWMWA_WINDOW_CORNER_PREFERENCE, &corners, sizeof corners);

  // The configured size on the monitor the window opens on, centred in its work area.
  UINT window_dpi = dpi();
  HMONITOR monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{sizeof info, {}, {}, 0};
  GetMonitorInfoW(monitor, &info);
  // At 144 DPI a configured width of 1000 becomes 1500; on a work area from 0 to 1920 the left
  // edge is then (1920 - 1500) / 2 = 210.
  int width = scale(cfg.width, window_dpi);
  int height = scale(cfg.height, window_dpi);
  int x = info.rcWork.left + (info.rcWork.right - info.rcWork.left - width) / 2;
  int y = info.rcWork.top + (info.rcWork.bottom - info.rcWork.top - height) / 2;
  // SWP_FRAMECHANGED makes Windows ask for the client area again through WM_NCCALCSIZE, where the
  // frameless layout is applied.
  SetWindowPos(window_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  // Comes after centring, because a saved state without a position is placed relative to the
  // current rectangle.
  apply_saved_state();
  // A window restored as maximized is already visible, and SW_SHOWNORMAL would undo the
  // maximizing.
  if (!IsZoomed(window_)) ShowWindow(window_, SW_SHOWNORMAL);
  SetForegroundWindow(window_);
  post_ready();
  return true;
}

void Win32Shell::post_ready() {
  post_later([this] {
    // Checked when the task runs, not when it is posted, since the startup may have failed in
    // between. ready_sent_ keeps the handler to one call.
    if (ready_sent_ || quitting_) return;
    ready_sent_ = true;
    if (handlers_.ready) handlers_.ready();
  });
}

UINT Win32Shell::dpi() const {
  UINT value = window_ != nullptr ? GetDpiForWindow(window_) : 0;
  return value != 0 ? value : USER_DEFAULT_SCREEN_DPI;
}

void Win32Shell::apply_saved_state() {
  auto loaded = load_window_state(config_.window_state_file, config_.window.label);
  if (!loaded) {
    log::warn(kLogTarget, "Ignoring the saved window state: " + loaded.error());
    return;
  }
  if (!*loaded) return;
  // Sizes and positions are kept in physical pixels of the virtual screen, as Windows gives them.
  UINT window_dpi = dpi();
  // The saved size is physical, so the configured minimum, which is logical, is scaled before the
  // two are compared.
  auto state = fit_window_state(**loaded, scale(config_.window.min_width, window_dpi),
                                scale(config_.window.min_height, window_dpi), monitor_areas());
  RECT current{};
  GetWindowRect(window_, &current);
  int x = state.x ? *state.x : current.left;
  int y = state.y ? *state.y : current.top;
  // One missing coordinate discards both. For a current window at left 360 and 1200 wide and a
  // remembered width of 1000, x becomes 360 + 100 = 460.
  if (!state.x || !state.y) {
    // Centred again at the remembered size.
    x = current.left + ((current.right - current.left) - state.width) / 2;
    y = current.top + ((current.bottom - current.top) - state.height) / 2;
  }
  // The normal rectangle is set before maximizing and fullscreen, so that leaving those modes
  // returns to it; set_fullscreen records the placement it finds.
  SetWindowPos(window_, nullptr, x, y, state.width, state.height, SWP_NOZORDER | SWP_NOACTIVATE);
  if (state.maximized) ShowWindow(window_, SW_SHOWMAXIMIZED);
  if (state.fullscreen) set_fullscreen(true);
  // A window remembered as hidden is still shown: nothing else could bring it back.
}

// Writes at most once per shell and needs a live window, so WM_CLOSE calls it before
// DestroyWindow. In fullscreen the current rectangle is the whole monitor, so the placement
// recorded on entering is saved instead.
void Win32Shell::save_state() {
  if (window_ == nullptr || state_saved_) return;
  state_saved_ = true;
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  WindowState state;
  if (fullscreen_) {
    placement = before_fullscreen_;
  } else {
    GetWindowPlacement(window_, &placement);
  }
  // The placement's normal position is in work-area coordinates; the state keeps screen ones.
  RECT normal = placement.rcNormalPosition;
  if (HMONITOR monitor = MonitorFromRect(&normal, MONITOR_DEFAULTTONEAREST)) {
    MONITORINFO info{sizeof info, {}, {}, 0};
    if (GetMonitorInfoW(monitor, &info)) {
      // With a taskbar of 40 pixels along the top, the work area starts 40 below the monitor, so a
      // normal top of 100 is stored as 140. Without this the window would creep upwards at each
      // start.
      OffsetRect(&normal, info.rcWork.left - info.rcMonitor.left, info.rcWork.top - info.rcMonitor.top);
    }
  }
  state.x = normal.left;
  state.y = normal.top;
  state.width = normal.right - normal.left;
  state.height = normal.bottom - normal.top;
  // In fullscreen only the recorded placement counts, so a window that was maximized beforehand is
  // remembered as both.
  state.maximized = placement.showCmd == SW_SHOWMAXIMIZED || (!fullscreen_ && IsZoomed(window_));
  state.fullscreen = fullscreen_;
  state.visible = IsWindowVisible(window_) != 0;
  state.decorations = config_.window.decorations;
  auto saved = save_window_state(config_.window_state_file, config_.window.label, state);
  if (!saved) log::warn(kLogTarget, "Failed to save the window state: " + saved.error());
}

// Sends logical pixels: a client width of 1500 at 144 DPI is reported as 1000. A minimized window
// is skipped, as its client size says nothing useful to the page.
void Win32Shell::emit_resized() {
  if (window_ == nullptr || IsIconic(window_)) return;
  RECT client{};
  GetClientRect(window_, &client);
  UINT window_dpi = dpi();
  Json payload{{"width", unscale(client.right - client.left, window_dpi)},
               {"height", unscale(client.bottom - client.top, window_dpi)},
               {"maximized", is_maximized()},
               {"fullscreen", fullscreen_}};
  if (auto sent = emit_to_all("shell://window-resized", payload); !sent) {
    log::warn(kLogTarget, "shell://window-resized: " + sent.error());
  }
}

LRESULT CALLBACK Win32Shell::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Some messages, such as WM_GETMINMAXINFO, arrive before WM_NCCREATE has stored the object; they
  // get the default treatment.
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  if (self->window_ == nullptr) self->window_ = window;  // messages sent during CreateWindowExW
  return self->handle(message, wparam, lparam);
}

LRESULT Win32Shell::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  const bool frameless = !config_.window.decorations;
  switch (message) {
    case WM_NCCALCSIZE:
      if (frameless && wparam == TRUE) {
        // No caption: the client area reaches the window's top. The side and bottom frames stay,
        // which Windows draws as invisible resize borders with the shadow.
        auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
        const LONG top = params->rgrc[0].top;
        DefWindowProcW(window_, message, wparam, lparam);
        // On entry the rectangle is the whole window, and the default handler shrinks it to the
        // client area. Only the top is put back: a window top of 100 that came out as 131 is 100
        // again.
        params->rgrc[0].top = top;
        // Fullscreen is excluded because that window covers the monitor exactly, and a window
        // maximized beforehand still counts as zoomed. With metrics of 4 and 4, a maximized top of
        // -8 becomes 0.
        if (IsZoomed(window_) && !fullscreen_) {
          // A maximized window reaches beyond the monitor by its frame.
          UINT window_dpi = dpi();
          params->rgrc[0].top += GetSystemMetricsForDpi(SM_CYFRAME, window_dpi) +
                                 GetSystemMetricsForDpi(SM_CXPADDEDBORDER, window_dpi);
        }
        return 0;
      }
      break;
    case WM_NCHITTEST:
      if (frameless && !IsZoomed(window_) && !fullscreen_ && config_.window.resizable) {
        LRESULT hit = DefWindowProcW(window_, message, wparam, lparam);
        if (hit != HTCLIENT) return hit;
        // The cast to short keeps the sign: on a monitor left of the primary one, x = -100 arrives
        // as 65436.
        POINT point{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
        ScreenToClient(window_, &point);
        RECT client{};
        GetClientRect(window_, &client);
        auto edge = frame_edge_at(point.x, point.y, client.right, client.bottom, scale(kResizeBorder, dpi()));
        // Only the top is inside the client area; the other borders are the frame's.
        if (edge && (*edge == WindowEdge::North || *edge == WindowEdge::NorthEast || *edge == WindowEdge::NorthWest)) {
          return hit_code(*edge);
        }
        return HTCLIENT;
      }
      break;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      UINT window_dpi = dpi();
      info->ptMinTrackSize.x = scale(config_.window.min_width, window_dpi);
      info->ptMinTrackSize.y = scale(config_.window.min_height, window_dpi);
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // Windows proposes a rectangle already scaled for the new DPI, so the window keeps its
      // logical size when it changes monitors.
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      // The web view is resized first, so the page hears of a size it already has.
      resize_webview();
      if (wparam != SIZE_MINIMIZED) emit_resized();
      return 0;
    case WM_MOVE:
      // The web view cannot notice that its parent moved, and places its own popups by the
      // position it knows.
      if (controller_ != nullptr) controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_ACTIVATE: {
      Json payload{{"focused", LOWORD(wparam) != WA_INACTIVE}};
      if (auto sent = emit_to_all("shell://window-focus", payload); !sent) {
        log::warn(kLogTarget, "shell://window-focus: " + sent.error());
      }
      // Keyboard focus is passed on to the web view. Returning 0 skips the default handler, which
      // would give it to the bare window.
      if (LOWORD(wparam) != WA_INACTIVE && controller_ != nullptr) {
        controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      }
      return 0;
    }
    case WM_CLOSE:
      // quitting_ lets quit end a window that the user may not close; close_window comes through
      // here too and is refused.
      if (!config_.window.closable && !quitting_) return 0;
      save_state();
      DestroyWindow(window_);
      return 0;
    case WM_DESTROY:
      release_webview();
      window_ = nullptr;
      PostQuitMessage(exit_status_);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

// Goes through WM_CLOSE, so the state is saved as for a user's closing. Called on the main thread,
// it has destroyed the window by the time it returns.
void Win32Shell::quit() {
  post([this] {
    quitting_ = true;
    if (window_ != nullptr) {
      SendMessageW(window_, WM_CLOSE, 0, 0);
    } else {
      PostQuitMessage(exit_status_);
    }
  });
}

// The shell's own operations. Those that enter a modal loop (moving, resizing, message boxes) run
// after the page message that asked for them has been answered: a modal loop inside a web view event
// handler would hold the web view.

void Win32Shell::close_window() {
  post([this] {
    if (window_ != nullptr) SendMessageW(window_, WM_CLOSE, 0, 0);
  });
}

void Win32Shell::minimize() { ShowWindow(window_, SW_MINIMIZE); }
void Win32Shell::maximize() {
  if (config_.window.maximizable) ShowWindow(window_, SW_MAXIMIZE);
}
void Win32Shell::unmaximize() { ShowWindow(window_, SW_RESTORE); }
// The fullscreen test is needed because set_fullscreen leaves the maximized style bit in place, so
// IsZoomed stays true.
bool Win32Shell::is_maximized() const { return window_ != nullptr && IsZoomed(window_) && !fullscreen_; }

void Win32Shell::set_fullscreen(bool fullscreen) {
  if (fullscreen == fullscreen_ || window_ == nullptr) return;
  if (fullscreen) {
    before_fullscreen_.length = sizeof before_fullscreen_;
    GetWindowPlacement(window_, &before_fullscreen_);
    style_before_fullscreen_ = GetWindowLongPtrW(window_, GWL_STYLE);
    MONITORINFO info{sizeof info, {}, {}, 0};
    GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &info);
    // Set before the style and size change, because the messages those calls send, WM_NCCALCSIZE
    // and WM_SIZE among them, read it.
    fullscreen_ = true;
    SetWindowLongPtrW(window_, GWL_STYLE, style_before_fullscreen_ & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
    const RECT& r = info.rcMonitor;
    SetWindowPos(window_, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
  } else {
    fullscreen_ = false;
    // The style comes back before the placement, so the window is restored, maximized or normal,
    // with its frame; the last SetWindowPos moves nothing and only has the frame recalculated.
    SetWindowLongPtrW(window_, GWL_STYLE, style_before_fullscreen_);
    SetWindowPlacement(window_, &before_fullscreen_);
    SetWindowPos(window_, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
  }
  emit_resized();
}

void Win32Shell::start_drag() {
  post_later([this] {
    if (window_ == nullptr) return;
    // The web view may hold the mouse capture from the press; once it is released, a simulated
    // press on the caption starts Windows' own move loop. SendMessageW returns when the drag ends.
    ReleaseCapture();
    SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, static_cast<LPARAM>(GetMessagePos()));
  });
}

void Win32Shell::start_resize(WindowEdge edge) {
  post_later([this, edge] {
    if (window_ == nullptr || !config_.window.resizable) return;
    ReleaseCapture();
    SendMessageW(window_, WM_NCLBUTTONDOWN, static_cast<WPARAM>(hit_code(edge)), static_cast<LPARAM>(GetMessagePos()));
  });
}

void Win32Shell::set_menu(const std::vector<MenuItem>& items) {
  // The open popup's modal loop still delivers messages, so the page can set a menu meanwhile.
  // Replacing it now would destroy the handle in use; the new one waits, and the latest wins.
  if (menu_open_) {
    next_menu_.emplace(items);
  } else {
    menu_ = Win32Menu(items);
  }
}

// True means the key is consumed. Alt opens the menu on release, and only if no other key went
// down in between: Alt, F, release clears alt_alone_ at F. Repeats of Alt do not set it again.
bool Win32Shell::on_key(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key, bool repeated) {
  const bool down = kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN || kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN;
  if (key == VK_MENU) {
    if (down) {
      if (!repeated) alt_alone_ = true;
      return false;
    }
    if (!std::exchange(alt_alone_, false) || menu_.handle() == nullptr) return false;
    show_menu();
    return true;
  }
  if (!down) return false;
  alt_alone_ = false;
  // Shift+F10 stays the page's context menu key.
  if (key != VK_F10 || repeated || (GetKeyState(VK_SHIFT) & 0x8000) != 0 || menu_.handle() == nullptr) return false;
  show_menu();
  return true;
}

// Below the page's title bar (32 CSS pixels, which the web view scales with the window's DPI), at the
// window's left. The popup's modal loop runs after the key event has returned to the web view.
void Win32Shell::show_menu() {
  post_later([this] {
    if (window_ == nullptr || menu_.handle() == nullptr) return;
    constexpr int kTitleBarHeight = 32;
    POINT origin{0, MulDiv(kTitleBarHeight, static_cast<int>(dpi()), USER_DEFAULT_SCREEN_DPI)};
    ClientToScreen(window_, &origin);
    SetForegroundWindow(window_);
    menu_open_ = true;
    const auto chosen = static_cast<UINT>(TrackPopupMenu(
        menu_.handle(), TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RETURNCMD | TPM_NONOTIFY, origin.x, origin.y, 0, window_, nullptr));
    menu_open_ = false;
    // Looked up before a waiting menu takes over, because command numbers are positions: 3 may be
    // a different item there. A cancelled popup returns 0, which yields no id.
    const auto id = menu_.item_for(chosen);
    if (next_menu_) {
      menu_ = std::move(*next_menu_);
      next_menu_.reset();
    }
    if (id) send_menu_choice(*this, *id);
  });
}

std::optional<std::string> Win32Shell::os_locale() const {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) <= 0) return std::nullopt;
  std::string tag = windows::narrow(name);
  // Windows names are BCP 47 already ("fr-FR"); the invariant locale has none.
  if (tag.empty()) return std::nullopt;
  return tag;
}

void Win32Shell::show_message(const MessageRequest& request, ReplyFn reply) {
  post_later([this, request, reply = std::move(reply)] {
    UINT type = request.confirm ? (MB_OKCANCEL | MB_ICONQUESTION) : (MB_OK | MB_ICONINFORMATION);
    // MessageBoxW has no custom button labels; the texts of the system's own buttons are used.
    int answer = show_message_box(window_, request.message, request.title, type);
    // A plain message always replies true; a confirmation replies true only for OK, so Cancel and
    // Escape give false.
    reply(Json(!request.confirm || answer == IDOK));
  });
}

void Win32Shell::restart() {
  // Set before quit, which may close the window at once; run reads the flag after its loop.
  restart_requested_ = true;
  quit();
}

void Win32Shell::open_externally(const std::string& url, ReplyFn reply) {
  // Only links opens_externally allows arrive here.
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(window_, L"open", windows::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a number dressed as a handle; values up to 32 are errors.
  if (result > 32) {
    reply(Json(nullptr));
    return;
  }
  std::string message = "cannot open link: " + windows::system_message(GetLastError());
  log::warn(kLogTarget, message);
  reply(std::unexpected(Json(message)));
}

void Win32Shell::post_later(std::function<void()> task) {
  auto* posted = new std::function<void()>(std::move(task));
  HWND tasks = g_task_window.load();
  // A successful post passes ownership to the queue, where task_proc or the destructor frees the
  // task. Otherwise it is deleted here and never runs.
  if (tasks == nullptr || !PostMessageW(tasks, kPostedTask, 0, reinterpret_cast<LPARAM>(posted))) delete posted;
}

std::expected<std::unique_ptr<Shell>, ShellError> make_win32_shell(ShellConfig config, ShellHandlers handlers) {
  // Either bundled assets or a development server must be configured; without both, no shell is
  // made.
  if (config.assets == nullptr && !config.dev_server_url) return std::unexpected(ShellError{"no UI to show"});
  return std::make_unique<Win32Shell>(std::move(config), std::move(handlers));
}

}  // namespace mirelvanta::shell::win32
