#pragma once

// Settings fixed when the program is built (CMake cache variables, checked at configure time):
//   MIRELVANTA_SERVICE_ORIGIN      scheme and host of the web back end, no trailing slash
//                                  (default http://127.0.0.1:8787, the local development service)
//   MIRELVANTA_UPDATE_ENDPOINT     URL of the release manifest (default <origin>/updates/latest.json)
//   MIRELVANTA_UPDATE_PUBLIC_KEY   base64 of the raw 32-byte Ed25519 key that signs updates; empty
//                                  when the build has none, and then no update can be accepted
// Plain http is accepted only for loopback hosts, so that no session token or update travels in the
// clear over a network.

#include <string_view>

namespace mirelvanta::settings {

std::string_view service_origin();
std::string_view update_endpoint();
std::string_view update_public_key();

}  // namespace mirelvanta::settings
