/*
 * Decides what the loopback listener answers and renders it as HTML, without touching the network.
 * A request is checked for method, host, path and query in that order, and the first failure picks
 * the page. Only then is the judge asked, and its verdict chooses between the error pages and the
 * closing one. Page fields hold plain text throughout; escaping happens once, when the document is
 * rendered.
 */
#include "signin/listener_pages.hpp"



#include "signin/config.hpp"

namespace mirelvanta::signin {

namespace {

// Returns -1 for a character that is not a hex digit, which the caller turns into a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one query component; nullopt for a broken escape.
std::optional<std::string> decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%41" passes with i = 0 and size 3 and gives 4 * 16
      // + 1 = 65, "A", while "%4" is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Valid UTF-8 without control characters.
bool readable_text(std::string_view text) {
  // Each round consumes one whole character. The lead byte gives the length and the first bits,
  // and each following byte adds six: E2 82 AC yields 0x20AC.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if ((c & 0xe0) == 0xc0) { length = 2; code = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { length = 3; code = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { length = 4; code = c & 0x07; }
    else return false;
    // Checked before the following bytes are read, so a sequence cut off at the end does not run
    // past the text.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Each code point has just one valid spelling: C0 AF decodes to 0x2F, which fits in one byte,
    // and is refused. Surrogates, values above 0x10FFFF and the control characters 0x80 to 0x9F
    // fail as well.
    const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || (code >= 0x80 && code < 0xa0)) return false;
    i += length;
  }
  return true;
}

bool printable_host(std::string_view host) {
  if (host.empty()) return false;
  // The unsigned type keeps bytes from 0x80 up positive, so they fail the upper bound.
  for (unsigned char c : host) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::optional<CallbackParams> parse_callback_query(std::string_view query) {
  // An empty query is readable and leaves all fields unset.
  CallbackParams params;
  std::size_t begin = 0;
  while (begin <= query.size()) {
    auto end = query.find('&', begin);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(begin, end - begin);
    // For the last pair this puts begin one past the size, which ends the loop even when an
    // unknown key skips the rest of the body.
    begin = end + 1;
    // Empty pairs are tolerated, so "code=a&&state=b" and a trailing "&" read normally.
    if (pair.empty()) {
      if (end == query.size()) break;
      continue;
    }
    const auto equals = pair.find('=');
    // Only the first "=" splits, so "code=a=b" has the value "a=b". A pair without one is a key
    // with an empty value. Splitting comes before decoding, so an escaped "&" or "=" stays part of
    // its text.
    auto key = decode_component(pair.substr(0, equals));
    auto value = decode_component(equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
    // Unknown parameters are checked too: a broken escape in one of them makes the whole query
    // unreadable.
    if (!key || !value || !readable_text(*key) || !readable_text(*value)) return std::nullopt;
    std::optional<std::string>* slot = nullptr;
    if (*key == "code") slot = &params.code;
    else if (*key == "state") slot = &params.state;
    else if (*key == "error") slot = &params.error;
    else if (*key == "error_description") slot = &params.error_description;
    if (slot == nullptr) continue;
    // Keys are compared decoded and an empty value still fills its slot, so "code=&c%6fde=x"
    // counts as code given twice. The same holds for error_description.
    if (slot->has_value()) return std::nullopt;
    *slot = std::move(*value);
    if (end == query.size()) break;
  }
  return params;
}

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string render_page(const ListenerPage& page) {
  const std::string title = html_escape(page.title);
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"color-scheme\" content=\"light dark\">\n<title>" + title + "</title>\n<style>\n"
         ":root { color-scheme: light dark; }\n"
         "body { font-family: system-ui, sans-serif; margin: 0; min-height: 100vh; display: flex; align-items: center;"
         " justify-content: center; background: #f7f7f8; color: #18181b; }\n"
         "main { max-width: 32rem; padding: 2rem; text-align: center; }\n"
         "h1 { font-size: 1.5rem; margin: 0 0 0.75rem; }\n"
         "p { margin: 0; line-height: 1.5; color: #3f3f46; }\n"
         "@media (prefers-color-scheme: dark) { body { background: #18181b; color: #f4f4f5; } p { color: #d4d4d8; } }\n"
         "</style>\n</head>\n<body>\n<main>\n<h1>" + title + "</h1>\n<p>" + html_escape(page.text) +
         "</p>\n</main>\n</body>\n</html>\n";
}

ListenerPage answer_listener_request(std::string_view method, std::optional<std::string_view> host_header,
                                     std::string_view target, unsigned short port, std::string_view app_name,
                                     const CallbackJudge& judge) {
  if (method != "GET") return {405, "Not allowed", "This address only accepts the sign-in redirect."};
  const std::string expected_host = "127.0.0.1:" + std::to_string(port);
  if (!host_header || !printable_host(*host_header) || *host_header != expected_host) {
    return {400, "Not allowed", "Unexpected host."};
  }
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  // The path is compared as sent, without decoding, so an escaped spelling of it gets 404.
  if (path != kCallbackPath) return {404, "Not found", "Nothing here."};
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  auto params = parse_callback_query(query);
  if (!params) return {400, "Invalid link", "This sign-in link is not valid. Start again from the app."};
  // Calling an empty std::function would throw, so a missing judge is treated as a mismatch.
  switch (judge ? judge(*params) : CallbackVerdict::Mismatch) {
    case CallbackVerdict::AlreadyUsed: return {410, "Already used", "This sign-in link was already used."};
    case CallbackVerdict::Mismatch:
      return {400, "Invalid link", "This sign-in link does not match the sign-in in progress. Start again from the app."};
    case CallbackVerdict::Accepted: break;
  }
  const std::string text = "You can close this tab and return to " + std::string(app_name) + ".";
  // An accepted callback with a missing or empty code counts as cancelled. The status is still
  // 200, and the callback's error texts are not shown.
  if (params->code && !params->code->empty()) return {200, "Signed in", text};
  return {200, "Sign-in cancelled", text};
}

}  // namespace mirelvanta::signin
