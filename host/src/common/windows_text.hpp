#pragma once

// Text at the Windows API boundary: the host keeps UTF-8, Windows takes UTF-16.

#ifdef _WIN32

#include <string>
#include <string_view>

namespace mirelvanta::windows {

// UTF-8 to UTF-16; invalid bytes become U+FFFD, as MultiByteToWideChar does.
std::wstring widen(std::string_view text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The system's text for a Win32 error or HRESULT, without the trailing line break and full stop
// ("The system cannot find the file specified"); the number in hex when the system has none.
std::string system_message(unsigned long code);

}  // namespace mirelvanta::windows

#endif
