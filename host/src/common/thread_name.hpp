#pragma once

#include <string>
#include <string_view>

namespace mirelvanta {

// Names the calling thread as debuggers, `top -H` and crash reports show it. Linux keeps at most 15
// bytes of a thread name, so longer names are cut to their first 15 bytes there ("vcam-frame-writer"
// shows as "vcam-frame-writ"); Windows keeps the whole name.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the operating system reports it (empty if it cannot be read).
std::string current_thread_name();

// What `current_thread_name` answers after `set_current_thread_name(name)` on this platform.
std::string platform_thread_name(std::string_view name);

}  // namespace mirelvanta
