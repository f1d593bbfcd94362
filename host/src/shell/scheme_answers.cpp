#include "shell/scheme_answers.hpp"

namespace mirelvanta::shell {

std::pair<std::string_view, std::string_view> split_uri(std::string_view uri) {
  auto start = uri.find("://");
  if (start == std::string_view::npos) return {{}, {}};
  auto rest = uri.substr(start + 3);
  auto slash = rest.find_first_of("/?#");
  if (slash == std::string_view::npos) return {rest, "/"};
  return {rest.substr(0, slash), rest.substr(slash)};
}

AssetAnswer answer_asset_request(const AssetTable* assets, std::string_view method, std::string_view uri,
                                 std::string_view content_security_policy) {
  AssetAnswer answer;
  answer.headers = {
      {"Content-Security-Policy", std::string(content_security_policy)},
      {"X-Content-Type-Options", "nosniff"},
  };
  auto [host, path] = split_uri(uri);
  AssetResponse found;
  if (assets != nullptr && host == "localhost" && (method == "GET" || method == "HEAD")) {
    found = resolve_asset(*assets, path);
  }
  if (found.status != 200) {
    answer.headers.emplace_back("Content-Type", "text/plain");
    return answer;
  }
  answer.status = 200;
  answer.headers.emplace_back("Cache-Control", "no-cache");
  answer.headers.emplace_back("Content-Type", std::move(found.media_type));
  if (method != "HEAD") answer.body = found.body;
  return answer;
}

FrameBodyBuffer frame_body_buffer(BufferPool& pool, std::optional<std::uint64_t> content_length) {
  FrameBodyBuffer out;
  std::size_t size = kDefaultFrameBodyBytes;
  if (content_length && *content_length <= kMaxFrameBodyBytes) {
    size = static_cast<std::size_t>(*content_length);
    out.limit = size;
  }
  // One pooled buffer per picture: a 3.6 MB picture is never allocated afresh.
  out.body = size >= kPooledFrameBodyBytes ? pool.acquire(size) : ByteBuffer(std::vector<std::uint8_t>(size));
  return out;
}

}  // namespace mirelvanta::shell
