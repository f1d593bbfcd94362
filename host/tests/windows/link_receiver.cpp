// What the link scheme starts in the test: writes its arguments, one per line in UTF-8, to the file
// that MIRELVANTA_TEST_LINK_FILE names (inherited from the test), and ends.

#include <windows.h>

#include <fstream>

#include "common/windows_text.hpp"

int wmain(int argc, wchar_t** argv) {
  wchar_t target[MAX_PATH];
  if (GetEnvironmentVariableW(L"MIRELVANTA_TEST_LINK_FILE", target, MAX_PATH) == 0) return 2;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  for (int i = 1; i < argc; ++i) out << mirelvanta::windows::narrow(argv[i]) << '\n';
  return out ? 0 : 2;
}
