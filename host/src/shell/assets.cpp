/*
 * Turns a request path of the asset scheme into bytes from a table built into the executable.
 * resolve_asset cuts off the query, decodes the escapes, checks each segment, then finds the entry
 * and its media type; a step that fails gives the default response, whose status is 404. Decoding
 * comes before the check, so an escaped dot or backslash is judged as the character it stands for.
 * No file bytes are copied: the body points into the table.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace mirelvanta::shell {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kMediaTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
}};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `suffix` must be in lower case already, since only `text` is lowered: "/A.PNG" matches ".png".
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) { return lower(a) == b; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every segment between slashes must be a plain name.
bool plain_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  // The loop also runs when start equals the size, so a trailing slash counts as an empty segment:
  // "/a/" has size 3 and is refused at start 3.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string_view media_type_for(std::string_view path) {
  for (const auto& [extension, type] : kMediaTypes) {
    if (ends_with_ignoring_case(path, extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
    // "%41" passes and gives 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    char c = static_cast<char>(high * 16 + low);
    if (c == '\0' || c == '/') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

// A binary search, so the table must be sorted by path in byte order or present files are missed.
// lower_bound gives the first entry not below `path`, which may be another file, hence the
// equality check.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  auto all = table.all();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
  if (it == all.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

AssetResponse resolve_asset(const AssetTable& table, std::string_view request_path) {
  auto raw = request_path.substr(0, request_path.find_first_of("?#"));
  auto decoded = percent_decode(raw);
  if (!decoded) return {};
  std::string path = *decoded == "/" || decoded->empty() ? std::string("/index.html") : *decoded;
  if (!plain_path(path)) return {};
  const EmbeddedAsset* asset = find_asset(table, path);
  if (asset == nullptr) return {};
  return {200, std::string(media_type_for(path)), {asset->data, asset->size}};
}

}  // namespace mirelvanta::shell
