// The camera's consumer in a process of its own, as the frame server is: loads the shipped media
// source DLL, starts its stream and writes the first sample that is not black to the file named by
// its argument. The ring is the one MIRELVANTA_VCAM_RING names, inherited from the test.
// Exit codes: 0 written, 1 only black samples until the guard ran out, 2 bad use or a failed call.

#include <windows.h>
#include <mfapi.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

#include "dll_harness.hpp"

using namespace mirelvanta::vcam::testing;

namespace {
void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw std::runtime_error(std::string{what} + " failed: " + std::to_string(static_cast<unsigned>(hr)));
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  try {
    check(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "CoInitializeEx");
    check(MFStartup(MF_VERSION, MFSTARTUP_FULL), "MFStartup");
    auto source = new_source();
    auto stream = started_stream(source.get());
    // A guard against a frame that never comes, not a clock: 600 requests 50 ms apart.
    for (int attempt = 0; attempt < 600; ++attempt) {
      check(stream->RequestSample(nullptr), "RequestSample");
      for (auto& event : drain_events(stream.get())) {
        auto sample = sample_of(event.get());
        if (!sample) continue;
        const auto bytes = bytes_of(sample.get());
        if (is_black(bytes)) continue;
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        source->Shutdown();
        return out ? 0 : 2;
      }
      Sleep(50);
    }
    source->Shutdown();
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
