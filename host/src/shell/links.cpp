/*
 * Classifies addresses, arguments and locale names by plain text rules, without keeping state.
 * uri_scheme is the base for opens_externally and deep_links_in, while handover_text and
 * parse_handover write and read the arguments passed between two launches. Malformed addresses,
 * messages and locale names give an empty result or false.
 */
#include "shell/links.hpp"

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace mirelvanta::shell {

bool is_app_page(std::string_view uri, const std::optional<std::string>& dev_server_url) {
  // Without the slash check, a longer host name that begins like the origin would match too.
  if (uri.starts_with(kAppOrigin) && uri.substr(kAppOrigin.size()).starts_with('/')) return true;
  return dev_server_url && !dev_server_url->empty() && uri.starts_with(*dev_server_url);
}

std::string handover_text(const std::vector<std::string>& args) {
  nlohmann::json message = args;
  // Arguments may hold invalid UTF-8; replacing those bytes keeps dump from throwing.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<std::string>> parse_handover(std::string_view text) {
  // With exceptions off, bad text gives a discarded value, which is not an array.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::string> args;
  args.reserve(json.size());
  for (const auto& value : json) {
    if (!value.is_string()) return std::nullopt;
    args.push_back(value.get<std::string>());
  }
  return args;
}

std::optional<std::string> uri_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(uri[i]);
    // Digits and signs count only after the first letter: "web+app:x" gives "web+app", "3d:x"
    // nothing.
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

bool opens_externally(std::string_view uri) {
  for (unsigned char c : uri) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto scheme = uri_scheme(uri);
  if (!scheme) return false;
  static constexpr std::array<std::string_view, 4> kAllowed{"http", "https", "mailto", "tel"};
  for (auto allowed : kAllowed) {
    if (*scheme == allowed) {
      // A web link must name a host.
      if (allowed.starts_with("http")) return uri.substr(scheme->size()).starts_with("://") && uri.size() > scheme->size() + 3;
      return uri.size() > scheme->size() + 1;
    }
  }
  return false;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    auto found = uri_scheme(arg);
    // uri_scheme returns lower case, so scheme must be given in lower case.
    if (found && *found == scheme) links.push_back(arg);
  }
  return links;
}

std::optional<std::string> bcp47_from_posix_locale(std::string_view name) {
  // "de_DE.UTF-8" is cut to "de_DE" and becomes "de-DE"; "C.UTF-8" gives nothing.
  auto end = name.find_first_of(".@");
  auto base = name.substr(0, end);
  if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
  std::string tag;
  for (char c : base) {
    if (c == '_') {
      tag.push_back('-');
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      tag.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  auto dash = tag.find('-');
  auto language = tag.substr(0, dash);
  if (language.size() < 2 || language.size() > 3) return std::nullopt;
  return tag;
}

}  // namespace mirelvanta::shell
