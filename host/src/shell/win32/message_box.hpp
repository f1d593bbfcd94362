#pragma once

// Native message boxes. In builds with test hooks, MIRELVANTA_TEST_MESSAGE_BOX_SECONDS makes every
// box close itself after that many seconds, as if dismissed, so that a test nobody watches (under
// Wine) still ends; the shipped program never reads it.

#include <windows.h>

#include <string_view>

namespace mirelvanta::shell::win32 {

// MessageBoxW's answer (IDOK, IDCANCEL, ...); IDCANCEL when the box closed itself in a test.
int show_message_box(HWND owner, std::string_view text, std::string_view title, UINT type);

}  // namespace mirelvanta::shell::win32
