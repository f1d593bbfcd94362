#pragma once

// Decisions about links and launch arguments that every backend takes the same way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelvanta::shell {

// Whether a page at `uri` is the UI's own: the embedded UI, or the development server when the build
// loads it. Only such a page may call the host, receive events and use the camera.
bool is_app_page(std::string_view uri, const std::optional<std::string>& dev_server_url);

// The URI's scheme, lower-cased ("HTTPS://x" gives "https"); nullopt when there is none.
std::optional<std::string> uri_scheme(std::string_view uri);

// Whether the system's default handler may open this link: http, https, mailto or tel only, and no
// control characters or blanks (they never belong in a URI and could split an argument list).
bool opens_externally(std::string_view uri);

// The arguments that are links of the deep-link scheme (for example "com.mirelvanta.desktop:..."),
// in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, std::string_view scheme);

// What a second launch hands to the running instance: its arguments as a JSON list of texts.
std::string handover_text(const std::vector<std::string>& args);
// The arguments again; nullopt when the text is not such a list.
std::optional<std::vector<std::string>> parse_handover(std::string_view text);

// The OS locale as a BCP 47 tag from a POSIX locale name: "fr_FR.UTF-8" gives "fr-FR",
// "sr_RS@latin" gives "sr-RS"; "C", "POSIX" and empty give nullopt.
std::optional<std::string> bcp47_from_posix_locale(std::string_view name);

}  // namespace mirelvanta::shell
