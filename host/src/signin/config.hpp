#pragma once

// The sign-in client's configuration, all of it derived from the service origin:
//   API base        <origin>/api/auth
//   sign-in page    <origin>/desktop
//   client id and link scheme "com.mirelvanta.desktop"
//   one allowed request target: <origin> with the path prefixes "/api/user/info", "/api/credits",
//   "/api/realtime/", "/api/storage/upload-image".

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "signin/errors.hpp"

namespace mirelvanta::signin {

inline constexpr std::string_view kClientId = "com.mirelvanta.desktop";
inline constexpr std::string_view kCallbackPath = "/auth/callback";

struct SignInConfig {
  std::string origin;        // scheme and host (and port), no trailing slash
  std::string api_base;      // origin + "/api/auth"
  std::string sign_in_page;  // origin + "/desktop"
  std::string client_id;     // kClientId
  std::string link_scheme;   // kClientId
  std::string app_name;      // shown on the listener's pages
  std::vector<std::string> allowed_prefixes;
  // The PEM file of the certificate authorities libcurl trusts; empty means the system store. On
  // Windows the system store is always used (a development CA goes into it).
  std::string ca_file;

  // How long a sign-in may stay pending.
  std::chrono::seconds flow_lifetime{600};
  // Bridged requests: time to the answer's headers (and, unstreamed, to its end); streamed bodies:
  // the longest silence.
  std::chrono::milliseconds answer_timeout{15000};
  std::chrono::milliseconds stream_silence_timeout{60000};
  // The largest unstreamed body handed to the page.
  std::size_t max_response_bytes = std::size_t{32} << 20;
  // How many streamed bytes may wait for the page before the transfer pauses.
  std::size_t stream_window_bytes = std::size_t{1} << 20;
};

// Fails with CONFIG when `origin` is not "http(s)://host[:port]" with nothing after it.
std::expected<SignInConfig, SignInError> derive_config(std::string_view origin, std::string_view app_name,
                                                       std::string_view ca_file = {});

}  // namespace mirelvanta::signin
