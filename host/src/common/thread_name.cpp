/*
 * Sets and reads the calling thread's name through the platform's own calls, converting between
 * UTF-8 and UTF-16 on Windows and cutting names to the kernel's limit elsewhere.
 */
#include "common/thread_name.hpp"

#ifdef _WIN32
#include <windows.h>

#include "common/windows_text.hpp"
// kernel32 exports these (Windows 10 1607 and later), but mingw-w64's headers do not declare them.
extern "C" HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
extern "C" HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
#else
#include <pthread.h>
#endif

namespace mirelvanta {

#ifdef _WIN32

std::string platform_thread_name(std::string_view name) { return std::string{name}; }

void set_current_thread_name(std::string_view name) {
  SetThreadDescription(GetCurrentThread(), windows::widen(name).c_str());
}

std::string current_thread_name() {
  PWSTR description = nullptr;
  if (FAILED(GetThreadDescription(GetCurrentThread(), &description)) || description == nullptr) return {};
  std::string name = windows::narrow(description);
  // The system allocated this buffer, so it is freed here once `narrow` has copied the text.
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
  // Cut first, because pthread_setname_np refuses a longer name with ERANGE and leaves the old one
  // in place.
  pthread_setname_np(pthread_self(), platform_thread_name(name).c_str());
}

std::string current_thread_name() {
  // Room for 15 bytes and the NUL; pthread_getname_np refuses a smaller buffer.
  char name[kLinuxNameLimit + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

#endif

}  // namespace mirelvanta
