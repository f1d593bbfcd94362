#pragma once
// Mirrors a system declaration: checked like the system headers themselves.
#pragma GCC system_header

// The Windows SDK's eventtoken.h, which WebView2.h includes and mingw-w64 lacks. Written from the
// public documentation of the type (learn.microsoft.com/windows/win32/api/eventtoken/
// ns-eventtoken-eventregistrationtoken: "typedef struct EventRegistrationToken { __int64 value; }").

#ifndef __eventtoken_h__
#define __eventtoken_h__
typedef struct EventRegistrationToken {
  __int64 value;
} EventRegistrationToken;
#endif
