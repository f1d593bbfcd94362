#pragma once
// Mirrors system declarations: checked like the system headers themselves.
#pragma GCC system_header

// Declarations that Debian's mingw-w64 headers lack for the Windows shell, written from Microsoft's
// public documentation (learn.microsoft.com Win32 API reference).

#include <windows.h>
#include <dwmapi.h>

// dwmapi.h, Windows 11: DWMWINDOWATTRIBUTE's DWMWA_WINDOW_CORNER_PREFERENCE = 33
// (learn.microsoft.com/windows/win32/api/dwmapi/ne-dwmapi-dwmwindowattribute) and its values
// (learn.microsoft.com/windows/win32/api/dwmapi/ne-dwmapi-dwm_window_corner_preference). Earlier
// Windows versions refuse the attribute, which is harmless.
#ifndef DWMWA_WINDOW_CORNER_PREFERENCE
#define DWMWA_WINDOW_CORNER_PREFERENCE 33
typedef enum DWM_WINDOW_CORNER_PREFERENCE {
  DWMWCP_DEFAULT = 0,
  DWMWCP_DONOTROUND = 1,
  DWMWCP_ROUND = 2,
  DWMWCP_ROUNDSMALL = 3
} DWM_WINDOW_CORNER_PREFERENCE;
#endif
