/*
 * Shows a Windows message box and, with test hooks compiled in, sets a timer that dismisses it.
 */
#include "shell/win32/message_box.hpp"

#include <cstdlib>
#include <string>

#include "common/windows_text.hpp"

namespace mirelvanta::shell::win32 {

namespace {

[[maybe_unused]] UINT test_timeout_ms() {
  const char* text = std::getenv("MIRELVANTA_TEST_MESSAGE_BOX_SECONDS");
  if (text == nullptr) return 0;
  char* end = nullptr;
  long seconds = std::strtol(text, &end, 10);
  // The whole text must be a number from 1 to 3600: "5" gives 5000 ms, while "5s", "0" and "3601"
  // give 0, meaning no timer.
  if (end == text || *end != '\0' || seconds <= 0 || seconds > 3600) return 0;
  return static_cast<UINT>(seconds) * 1000;
}

// Closes the message box of this thread (the timer runs inside the box's own message loop).
void CALLBACK close_box(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM) -> BOOL {
        wchar_t name[16] = {};
        // #32770 is the window class of system dialogs, message boxes included; the search stops
        // at the first one.
        if (GetClassNameW(window, name, 16) > 0 && std::wstring_view(name) == L"#32770") {
          PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
          return FALSE;
        }
        return TRUE;
      },
      0);
}

}  // namespace

int show_message_box(HWND owner, std::string_view text, std::string_view title, UINT type) {
  UINT_PTR timer = 0;
#ifdef MIRELVANTA_TEST_HOOKS
  // Set beforehand because MessageBoxW blocks until the box is gone.
  if (UINT ms = test_timeout_ms(); ms > 0) timer = SetTimer(nullptr, 0, ms, close_box);
#endif
  int answer = MessageBoxW(owner, windows::widen(text).c_str(), windows::widen(title).c_str(), type);
  // After a box closed by hand the timer is still pending and could cancel a later dialog of this
  // thread.
  if (timer != 0) KillTimer(nullptr, timer);
  return answer;
}

}  // namespace mirelvanta::shell::win32
