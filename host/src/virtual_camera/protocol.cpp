/*
 * Answers a frame request with a status code. Method and path are settled before the sink lock is
 * taken, so a request refused for either never waits for it; the lock is then held across the
 * push, which keeps the sink in place meanwhile.
 */
#include "virtual_camera/protocol.hpp"

#include <cctype>

namespace mirelvanta {

namespace {

constexpr int kNoContent = 204;
constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;
constexpr int kConflict = 409;
constexpr int kInternalError = 500;

// A URI scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
std::size_t scheme_length(std::string_view uri) {
  if (uri.empty() || !std::isalpha(static_cast<unsigned char>(uri[0]))) return 0;
  for (std::size_t i = 1; i < uri.size(); ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::string_view uri_path(std::string_view uri) {
  if (const std::size_t scheme = scheme_length(uri); scheme > 0) uri.remove_prefix(scheme + 1);
  if (uri.starts_with("//")) {
    uri.remove_prefix(2);
    // Without a path, query or fragment the search gives npos; capping it at the size keeps
    // remove_prefix in range and leaves an empty path.
    uri.remove_prefix(std::min(uri.find_first_of("/?#"), uri.size()));
  }
  return uri.substr(0, uri.find_first_of("?#"));
}

FrameResponse handle_frame_request(SharedFrameSink& sink, std::string_view method, std::string_view uri,
                                   ByteBuffer body) {
  if (method == "OPTIONS") return {kNoContent};
  if (method != "POST") return {kNotFound};
  if (uri_path(uri) != kFramePath) return {kNotFound};

  auto guard = sink.lock();
  if (!guard) return {kInternalError};
  std::optional<FrameSink>& running = **guard;
  if (!running) return {kConflict};
  const auto pushed = running->push(std::move(body));
  if (pushed) return {kNoContent};
  return {pushed.error().kind == VirtualCameraError::Kind::InvalidFrame ? kBadRequest : kConflict};
}

}  // namespace mirelvanta
