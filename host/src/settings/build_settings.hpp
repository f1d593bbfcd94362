#pragma once

// Settings fixed when the program is built (CMake cache variables, checked at configure time):
//   MIRELVANTA_SERVICE_ORIGIN      scheme and host of the web back end, no trailing slash
//                                  (default https://127.0.0.1:8787, the local development service)
//   MIRELVANTA_UPDATE_ENDPOINT     URL of the release manifest (default <origin>/updates/latest.json)
//   MIRELVANTA_UPDATE_PUBLIC_KEY   base64 of the raw 32-byte Ed25519 key that signs updates; empty
//                                  when the build has none, and then no update can be accepted
//   MIRELVANTA_LOCAL_SERVICE       ON in development builds: trust exactly the local service's
//                                  development CA and certificate, made in the build tree
// Plain http is accepted only for loopback hosts, so that no session token or update travels in the
// clear over a network.

#include <string_view>

namespace mirelvanta::settings {

std::string_view service_origin();
std::string_view update_endpoint();
std::string_view update_public_key();

// PEM file of the CA that the HTTP client (libcurl, CURLOPT_CAINFO) must trust for the service;
// empty: the system's trust store, and nothing else.
std::string_view service_ca_file();
// PEM file of the service's own certificate, which the web view allows for the host 127.0.0.1 only
// (webkit_web_context_allow_tls_certificate_for_host); empty: the web view trusts the system store.
std::string_view service_certificate_file();

}  // namespace mirelvanta::settings
