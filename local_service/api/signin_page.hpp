#pragma once

// The desktop sign-in page: what GET /desktop must carry, and its HTML.

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace mirelvanta::local_service {

inline constexpr const char* kClientId = "com.mirelvanta.desktop";

// The parameters of a sign-in, as the app puts them in the page's address (and the form echoes them).
struct DesktopRequest {
  std::string client_id;
  std::string state;
  std::string code_challenge;
  std::string code_challenge_method;
  std::string v;
  std::string redirect_uri;
};

// `value(name)` answers a parameter that must occur exactly once, or nothing. Fails with a sentence
// for the page.
template <class Lookup>
std::expected<DesktopRequest, std::string> read_desktop_request(Lookup value);
std::expected<void, std::string> check_desktop_request(const DesktopRequest& r);

std::string html_escape(const std::string& text);
std::string url_encode(const std::string& text);

std::string signin_page_html(const DesktopRequest& r, const std::vector<store::User>& users);
std::string message_page_html(const std::string& title, const std::string& text);

template <class Lookup>
std::expected<DesktopRequest, std::string> read_desktop_request(Lookup value) {
  DesktopRequest r;
  const std::pair<const char*, std::string*> fields[] = {
      {"client_id", &r.client_id}, {"state", &r.state}, {"code_challenge", &r.code_challenge},
      {"code_challenge_method", &r.code_challenge_method}, {"v", &r.v}, {"redirect_uri", &r.redirect_uri}};
  for (const auto& [name, out] : fields) {
    auto got = value(name);
    if (!got) return std::unexpected(std::string("The sign-in link needs exactly one ") + name + ".");
    *out = *got;
  }
  if (auto checked = check_desktop_request(r); !checked) return std::unexpected(checked.error());
  return r;
}

}  // namespace mirelvanta::local_service
