#pragma once

#include <string_view>

namespace mirelvanta {

// The ring has no logger of its own: the program that links it installs one. Without one, nothing is
// logged.
using RingLogSink = void (*)(std::string_view message);
void set_ring_info_log(RingLogSink sink);

}  // namespace mirelvanta
