// A stand-in for the user's browser in the Wine prefix: the sign-in test registers it as the handler
// of web links (or runs it directly). It writes the address it was given, one argument, as UTF-8 to
// the file that MIRELVANTA_STAND_IN_OUT names, and exits with 0; with no such variable or not exactly
// one argument it exits with 2.

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count != 2) return 2;
  wchar_t out[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"MIRELVANTA_STAND_IN_OUT", out, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, args[1], -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
  if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, args[1], -1, text.data(), bytes, nullptr, nullptr);
  LocalFree(args);
  FILE* file = _wfopen(out, L"wb");
  if (file == nullptr) return 3;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written ? 0 : 3;
}
