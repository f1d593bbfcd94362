// A stand-in for the user's browser in the Wine prefix: the sign-in tests register it as the handler
// of web links (or run it directly). It writes the address it was given, one argument, as UTF-8 to
// the file that MIRELVANTA_STAND_IN_OUT names. With MIRELVANTA_STAND_IN_PLAY=confirm it then plays
// the local service's sign-in page as a user would: confirms as user-ada (the page's form, posted over
// the system's TLS), follows the page's redirect to the app's loopback address, and appends that
// answer's status. Exits with 0, or 2 on bad use and 3 when something failed.

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <future>
#include <string>

#include "signin/transport.hpp"

namespace {

using namespace mirelvanta::signin;  // NOLINT(google-build-using-namespace): a small program

std::string narrow(const wchar_t* text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
  if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::expected<HttpResponse, SignInError> send(HttpTransport& transport, HttpRequest request) {
  std::promise<std::expected<HttpResponse, SignInError>> done;
  transport.start(1, std::move(request), {{}, {}, [&](auto result) { done.set_value(std::move(result)); }});
  return done.get_future().get();
}

// The sign-in page's confirmation, as its form posts it; the status of the app's answer, or -1.
long play(const std::string& url) {
  const auto question = url.find('?');
  if (question == std::string::npos) return -1;
  // The page's form carries the request's own parameters back.
  const std::string form = url.substr(question + 1) + "&user=user-ada&decision=confirm";
  HttpTransport transport;
  HttpRequest confirm;
  confirm.url = url.substr(0, question);
  confirm.method = "POST";
  confirm.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  confirm.body = form;
  auto page = send(transport, confirm);
  if (!page || page->head.status != 303) return -1;
  std::string location;
  for (const auto& [name, value] : page->head.headers) {
    if (header_name_equals(name, "location")) location = value;
  }
  if (location.empty()) return -1;
  HttpRequest callback;
  callback.url = location;
  auto answer = send(transport, callback);
  return answer ? answer->head.status : -1;
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count != 2) return 2;
  wchar_t out[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"MIRELVANTA_STAND_IN_OUT", out, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  std::string text = narrow(args[1]);
  LocalFree(args);
  wchar_t mode[32];
  const DWORD mode_length = GetEnvironmentVariableW(L"MIRELVANTA_STAND_IN_PLAY", mode, 32);
  if (mode_length > 0 && mode_length < 32 && std::wstring(mode) == L"confirm") text += "\n" + std::to_string(play(text));
  FILE* file = _wfopen(out, L"wb");
  if (file == nullptr) return 3;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written ? 0 : 3;
}
