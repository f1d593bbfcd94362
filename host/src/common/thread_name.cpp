/*
 * Sets and reads the calling thread's name through Windows or pthread calls, chosen at compile
 * time. Windows takes UTF-16, so names are converted from and to UTF-8 there. Elsewhere a name is
 * cut to the kernel's limit before it is set.
 */
#include "common/thread_name.hpp"

#ifdef _WIN32
#include <windows.h>
// kernel32 exports these (Windows 10 1607 and later), but mingw-w64's headers do not declare them.
extern "C" HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
extern "C" HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
#else
#include <pthread.h>
#endif

namespace mirelvanta {

#ifdef _WIN32

namespace {
std::wstring widen(std::string_view text) {
  // MultiByteToWideChar treats a source length of 0 as an error, so empty text is answered first.
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}
}  // namespace

std::string platform_thread_name(std::string_view name) { return std::string{name}; }

void set_current_thread_name(std::string_view name) {
  SetThreadDescription(GetCurrentThread(), widen(name).c_str());
}

std::string current_thread_name() {
  PWSTR description = nullptr;
  if (FAILED(GetThreadDescription(GetCurrentThread(), &description)) || description == nullptr) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, description, -1, nullptr, 0, nullptr, nullptr);
  // The -1 above makes the length count the NUL: "abc" gives 4, the string gets 3 characters, and
  // the second call's NUL lands on the string's own terminator.
  std::string name(length > 0 ? static_cast<std::size_t>(length - 1) : 0, '\0');
  if (length > 1) WideCharToMultiByte(CP_UTF8, 0, description, -1, name.data(), length, nullptr, nullptr);
  // GetThreadDescription allocates the text and leaves freeing it to the caller.
  LocalFree(description);
  return name;
}

#else

namespace {
constexpr std::size_t kLinuxNameLimit = 15;  // the kernel's task name holds 16 bytes with the NUL
}

std::string platform_thread_name(std::string_view name) {
  return std::string{name.substr(0, kLinuxNameLimit)};
}

void set_current_thread_name(std::string_view name) {
  // An overlong name would be refused with ERANGE and not set at all, hence the cut first.
  pthread_setname_np(pthread_self(), platform_thread_name(name).c_str());
}

std::string current_thread_name() {
  char name[kLinuxNameLimit + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

#endif

}  // namespace mirelvanta
