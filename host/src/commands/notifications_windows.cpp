#include "commands/notifications.hpp"

#include <algorithm>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <thread>

#include <windows.h>
#include <shellapi.h>

#include "common/thread_name.hpp"
#include "common/windows_text.hpp"

namespace mirelvanta {

namespace {

// A balloon of the notification area's icon: Windows 10 and 11 show it as a toast without the
// Start-menu shortcut and application user model id that a WinRT toast of an unpackaged program needs
// (the installer's business), and Wine implements the same call.
constexpr wchar_t kWindowClass[] = L"MirelvantaNotificationWindow";
constexpr UINT kIconId = 1;
constexpr UINT kCallbackMessage = WM_APP + 1;

// The notification area's fields are fixed arrays: text is cut to fit, never in a surrogate pair.
template <std::size_t N>
void copy_cut(wchar_t (&field)[N], const std::wstring& text) {
  std::size_t length = text.size();
  if (length > N - 1) {
    length = N - 1;
    if (text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
  }
  text.copy(field, length);
  field[length] = L'\0';
}

std::string refusal(std::string_view what) {
  const DWORD error = GetLastError();
  std::string message{what};
  if (error != ERROR_SUCCESS) message += ": " + windows::system_message(error);
  return message;
}

// The icon's window lives on a thread of its own that keeps its messages moving, so that the shell's
// callbacks never wait on a worker of the host's task runtime.
class NotifyIconNotifications final : public NotificationService {
 public:
  NotifyIconNotifications() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }

  ~NotifyIconNotifications() override {
    {
      std::lock_guard lock(mutex_);
      if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    }
    thread_.join();
  }

  NotifyIconNotifications(const NotifyIconNotifications&) = delete;
  NotifyIconNotifications& operator=(const NotifyIconNotifications&) = delete;

  std::expected<void, std::string> show(std::string_view title, const std::optional<std::string>& body) override {
    std::lock_guard lock(mutex_);
    if (window_ == nullptr) return std::unexpected(start_error_);
    NOTIFYICONDATAW data = icon_data();
    data.uFlags |= NIF_INFO;
    copy_cut(data.szInfoTitle, windows::widen(title));
    // An empty text would take the balloon away instead of showing it.
    copy_cut(data.szInfo, body && !body->empty() ? windows::widen(*body) : std::wstring{L" "});
    data.dwInfoFlags = NIIF_NONE | NIIF_NOSOUND;
    if (!added_) added_ = add_icon();
    if (added_ && Shell_NotifyIconW(NIM_MODIFY, &data)) return {};
    // The icon is gone when the shell restarted since: add it again, once.
    added_ = add_icon();
    if (!added_) return std::unexpected(refusal("the notification area is not available"));
    SetLastError(ERROR_SUCCESS);
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return std::unexpected(refusal("the notification area refused it"));
    return {};
  }

 private:
  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wcscpy_s(data.szTip, L"Mirelvanta");
    return data;
  }

  bool add_icon() {
    NOTIFYICONDATAW data = icon_data();
    SetLastError(ERROR_SUCCESS);
    return Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void run() {
    set_current_thread_name("notifications");
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &NotifyIconNotifications::window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    RegisterClassExW(&window_class);  // fails harmlessly when an earlier service registered it
    // A message-only window: it never shows, yet the shell can post the icon's events to it.
    const HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    {
      std::lock_guard lock(mutex_);
      if (window == nullptr) start_error_ = refusal("the notification window could not be created");
      window_ = window;
      added_ = window != nullptr && add_icon();
      started_ = true;
    }
    ready_.notify_all();
    if (window == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.message == WM_CLOSE && message.hwnd == window) {
        std::lock_guard lock(mutex_);
        NOTIFYICONDATAW data = icon_data();
        if (added_) Shell_NotifyIconW(NIM_DELETE, &data);
        window_ = nullptr;
        DestroyWindow(window);
        continue;
      }
      DispatchMessageW(&message);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  bool added_ = false;
  HWND window_ = nullptr;
  std::string start_error_;
  std::thread thread_;
};

}  // namespace

// Shell_NotifyIconW takes no time limit to pass the timeout on to: the shell answers at once, but a hung
// shell holds the calling worker as long as the system's call waits.
std::unique_ptr<NotificationService> make_desktop_notification_service(std::chrono::milliseconds /*timeout*/) {
  return std::make_unique<NotifyIconNotifications>();
}

}  // namespace mirelvanta
