#pragma once

// The deep-link scheme for the signed-in user: HKEY_CURRENT_USER\Software\Classes\<scheme>, so that a
// "com.mirelvanta.desktop:" link opened anywhere starts this program with the link as its one
// argument (a running instance then takes it over from the new launch). The installer registers the
// same scheme for the machine; the user's registration wins in the user's view of the classes.
//
//   <scheme>                    (default) "URL:<description>", "URL Protocol" ""
//   <scheme>\DefaultIcon        (default) "\"<program>\",0"
//   <scheme>\shell\open\command (default) "\"<program>\" \"%1\""

#ifdef _WIN32

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirelvanta::paths {

// The command line the registration names for `program`.
std::wstring link_scheme_command(const std::filesystem::path& program);

// The command the user's registration of `scheme` runs, if there is one.
std::expected<std::wstring, std::string> registered_link_command(std::string_view scheme);

// Registers `scheme` for `program` unless the user's registration already names exactly this
// command; true when it wrote. The error is the system's text.
std::expected<bool, std::string> register_link_scheme(std::string_view scheme, std::string_view description,
                                                      const std::filesystem::path& program);

// Removes the user's registration of `scheme` (nothing when there is none).
std::expected<void, std::string> unregister_link_scheme(std::string_view scheme);

}  // namespace mirelvanta::paths

#endif
