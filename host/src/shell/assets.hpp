#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirelvanta::shell {

// One file embedded in the executable; `path` starts with "/".
struct EmbeddedAsset {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

// The files of one embedded directory, sorted by path.
struct AssetTable {
  const EmbeddedAsset* entries = nullptr;
  std::size_t count = 0;

  std::span<const EmbeddedAsset> all() const { return {entries, count}; }
};

// The UI build and the page bridge script, generated at build time (cmake/embed_assets.cmake).
const AssetTable& embedded_ui_assets();
const AssetTable& embedded_bridge_scripts();

struct AssetResponse {
  int status = 404;
  std::string media_type;
  std::span<const unsigned char> body;
};

// The media type sent for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view media_type_for(std::string_view path);

// Decodes %XX escapes; nullopt for a malformed escape or an escaped NUL or slash.
std::optional<std::string> percent_decode(std::string_view text);

// Answers a request path of the asset scheme ("/", "/index.html", "/assets/app.js?v=1"). Only paths
// present in the table are served, so no path can reach outside it; "/" serves "/index.html"; a path
// with a "." or ".." segment, an empty segment or a bad escape is answered 404.
AssetResponse resolve_asset(const AssetTable& table, std::string_view request_path);

// The file at exactly `path`, or nullptr.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

}  // namespace mirelvanta::shell
