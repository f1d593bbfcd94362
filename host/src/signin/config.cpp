/*
 * Builds the sign-in client's configuration from the service origin by adding fixed paths to it.
 * The checks on the origin come first and each returns a CONFIG error with its own reason, so a
 * SignInConfig is filled in only for an origin that passed them all.
 */
#include "signin/config.hpp"

#include "signin/text.hpp"

namespace mirelvanta::signin {

std::expected<SignInConfig, SignInError> derive_config(std::string_view origin, std::string_view app_name,
                                                       std::string_view ca_file) {
  const bool http = origin.starts_with("http://");
  const bool https = origin.starts_with("https://");
  if (!http && !https) return std::unexpected(errors::config("the service origin must be an http or https origin"));
  // The paths below bring their own leading slash, so a trailing one here would give "//api/auth".
  if (origin.ends_with('/')) return std::unexpected(errors::config("the service origin must not end with a slash"));
  const std::string text(origin);
  auto split = split_url(text);
  if (!split || split->authority.empty()) return std::unexpected(errors::config("the service origin is not a URL"));
  if (split->authority.find('@') != std::string_view::npos || !split->rest.empty()) {
    return std::unexpected(errors::config("the service origin must be a scheme and a host only"));
  }
  if (!valid_host_and_port(split->authority)) return std::unexpected(errors::config("the service origin is not a URL"));
  // Lifetime, timeouts and size limits are not set here and keep the defaults of SignInConfig.
  SignInConfig config;
  config.origin = text;
  config.api_base = text + "/api/auth";
  config.sign_in_page = text + "/desktop";
  config.client_id = std::string(kClientId);
  config.link_scheme = std::string(kClientId);
  config.app_name = std::string(app_name);
  config.allowed_prefixes = {"/api/user/info", "/api/credits", "/api/realtime/", "/api/storage/upload-image"};
  config.ca_file = std::string(ca_file);
  return config;
}

}  // namespace mirelvanta::signin
