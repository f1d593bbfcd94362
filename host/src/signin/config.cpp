/*
 * Turns a service origin into the full set of sign-in settings, first checking it with plain
 * prefix and suffix tests and then with libcurl's URL parser.
 */
#include "signin/config.hpp"

#include <memory>

#include <curl/curl.h>

namespace mirelvanta::signin {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A part that is present but empty counts as absent. libcurl hands out an allocated copy, which
// has to be released with curl_free.
bool has_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return false;
  bool present = value != nullptr && *value != '\0';
  curl_free(value);
  return present;
}

}  // namespace

std::expected<SignInConfig, SignInError> derive_config(std::string_view origin, std::string_view app_name,
                                                       std::string_view ca_file) {
  const bool http = origin.starts_with("http://");
  const bool https = origin.starts_with("https://");
  if (!http && !https) return std::unexpected(errors::config("the service origin must be an http or https origin"));
  // The addresses below are made by appending paths that begin with a slash, so a trailing one
  // would be doubled.
  if (origin.ends_with('/')) return std::unexpected(errors::config("the service origin must not end with a slash"));
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(errors::config("out of memory"));
  const std::string text(origin);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK || !has_part(url.get(), CURLUPART_HOST)) {
    return std::unexpected(errors::config("the service origin is not a URL"));
  }
  if (has_part(url.get(), CURLUPART_USER) || has_part(url.get(), CURLUPART_PASSWORD) ||
      has_part(url.get(), CURLUPART_QUERY) || has_part(url.get(), CURLUPART_FRAGMENT) ||
      text.find('/', origin.find("://") + 3) != std::string::npos) {
    return std::unexpected(errors::config("the service origin must be a scheme and a host only"));
  }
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
