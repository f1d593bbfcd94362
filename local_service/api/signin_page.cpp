/*
 * Checks the parameters of a desktop sign-in and builds the HTML shown in reply.
 * read_desktop_request in the header fills a DesktopRequest and passes it through
 * check_desktop_request before handing it out; signin_page_html then writes its fields back as
 * hidden inputs, so that the posted form carries them again. Varying text goes through html_escape
 * on its way into the markup, while page takes its body as finished HTML. The functions keep no
 * state between calls.
 */
#include "api/signin_page.hpp"

#include <regex>

#include "common/crypto.hpp"

namespace mirelvanta::local_service {

std::expected<void, std::string> check_desktop_request(const DesktopRequest& r) {
  if (r.client_id != kClientId) return std::unexpected("This app is not known here.");
  if (r.state.empty() || r.state.size() > 512) return std::unexpected("The sign-in link has no valid state.");
  // Allows printable ASCII without the space, '!' to '~'. Where char is signed, bytes from 0x80 up
  // are negative and fail the first comparison.
  for (char c : r.state) {
    if (c < 0x21 || c > 0x7e) return std::unexpected("The sign-in link has no valid state.");
  }
  // A SHA-256 digest has 32 bytes, which unpadded base64url writes as 43 characters: ten groups of
  // three bytes give 40, the last two bytes give 3.
  if (r.code_challenge.size() != 43 || !is_base64url(r.code_challenge))
    return std::unexpected("The sign-in link has no valid code challenge.");
  if (r.code_challenge_method != "S256") return std::unexpected("Only the S256 code challenge method is accepted.");
  if (r.v != "1") return std::unexpected("This sign-in link version is not supported.");
  // regex_match must cover the whole string, so nothing may follow the path, not even a query.
  static const std::regex kRedirect(R"(http://127\.0\.0\.1:([0-9]{1,5})/auth/callback)");
  std::smatch m;
  if (!std::regex_match(r.redirect_uri, m, kRedirect)) return std::unexpected("The sign-in link may only return to this computer's app.");
  // At most five digits reach stoi, so it cannot overflow. 99999 passes the pattern and falls to
  // the range test; 08080 falls to the leading zero.
  auto port = std::stoi(m[1].str());
  if (port < 1 || port > 65535 || m[1].str().front() == '0')
    return std::unexpected("The sign-in link may only return to this computer's app.");
  return {};
}

// One pass over the input, so the '&' of an inserted entity is not escaped again. Both quote
// characters are covered, which lets the result stand inside an attribute value.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string url_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte: a space becomes %20 and a two-byte UTF-8 letter becomes two escapes. The
  // unsigned type keeps c >> 4 within kHex for bytes from 0x80 up.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

constexpr const char* kStyle = R"css(
:root { color-scheme: light dark; font-family: system-ui, sans-serif; }
body { max-width: 28rem; margin: 3rem auto; padding: 0 1rem; }
fieldset { border: 1px solid #8886; border-radius: .5rem; margin: 1rem 0; }
label { display: block; margin: .4rem 0; }
input[type=text], input[type=email] { width: 100%; box-sizing: border-box; padding: .3rem; }
button { padding: .5rem 1.2rem; margin-right: .5rem; }
)css";

// Escapes the title for both places it appears; the body goes in unchanged, so callers must escape
// what they put there.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
         "</title><meta name=\"viewport\" content=\"width=device-width\"><style>" + kStyle + "</style></head><body><h1>" +
         html_escape(title) + "</h1>" + body + "</body></html>\n";
}

}  // namespace

std::string signin_page_html(const DesktopRequest& r, const std::vector<store::User>& users) {
  std::string body = "<p>Mirelvanta on this computer asks to sign in. Choose an account, then confirm.</p>";
  body += "<form method=\"post\" action=\"/desktop\">";
  // Uses the same names that read_desktop_request looks up.
  const std::pair<const char*, const std::string*> hidden[] = {
      {"client_id", &r.client_id}, {"state", &r.state}, {"code_challenge", &r.code_challenge},
      {"code_challenge_method", &r.code_challenge_method}, {"v", &r.v}, {"redirect_uri", &r.redirect_uri}};
  for (const auto& [name, value] : hidden) {
    body += std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + html_escape(*value) + "\">";
  }
  body += "<fieldset><legend>Account</legend>";
  // The first account starts out selected; with no accounts the "new" choice below is selected
  // instead, so the form opens with exactly one choice made.
  bool first = true;
  for (const auto& u : users) {
    body += "<label><input type=\"radio\" name=\"user\" value=\"" + html_escape(u.id) + "\"" +
            (first ? " checked" : "") + "> " + html_escape(u.name) + " &lt;" + html_escape(u.email) + "&gt; (" +
            html_escape(u.plan) + ")</label>";
    first = false;
  }
  body += std::string("<label><input type=\"radio\" name=\"user\" value=\"new\"") + (users.empty() ? " checked" : "") +
          "> A new account:</label>"
          "<label>Name <input type=\"text\" name=\"name\" maxlength=\"100\" autocomplete=\"name\"></label>"
          "<label>E-mail <input type=\"email\" name=\"email\" maxlength=\"254\" autocomplete=\"email\"></label>"
          "</fieldset>"
          "<button type=\"submit\" name=\"decision\" value=\"confirm\">Confirm</button>"
          "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button></form>";
  return page("Sign in to Mirelvanta", body);
}

std::string message_page_html(const std::string& title, const std::string& text) {
  return page(title, "<p>" + html_escape(text) + "</p>");
}

}  // namespace mirelvanta::local_service
