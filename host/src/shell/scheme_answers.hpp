#pragma once

// How the shell answers requests of its two schemes, whichever web view asks: the embedded UI
// (`mirelvanta://localhost/...`) and the buffer a `vcam` request body is read into.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_buffer.hpp"
#include "shell/assets.hpp"

namespace mirelvanta::shell {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// "mirelvanta://localhost/a/b?x" gives host "localhost" and "/a/b?x"; a URI without "://" gives two
// empty parts, one without a path gives "/".
std::pair<std::string_view, std::string_view> split_uri(std::string_view uri);

// One answer of the app's scheme. `body` points into the embedded table (empty for HEAD and refusals).
struct AssetAnswer {
  int status = 404;
  HeaderFields headers;  // Content-Type included
  std::span<const unsigned char> body;
};

// GET and HEAD of an embedded file on the host "localhost" answer 200 with its media type, no-cache
// and the CSP; anything else answers 404 as text/plain. Every answer carries the CSP and nosniff.
AssetAnswer answer_asset_request(const AssetTable* assets, std::string_view method, std::string_view uri,
                                 std::string_view content_security_policy);

// A body larger than this cannot be a picture of any size the stream allows; reading stops there.
inline constexpr std::size_t kMaxFrameBodyBytes = 64u << 20;
// A body of unknown length (no Content-Length) starts at one 1280 x 720 RGBA picture and grows.
inline constexpr std::size_t kDefaultFrameBodyBytes = std::size_t{1280} * 720 * 4;
// Smaller bodies (never a picture) get a buffer of their own: a pooled picture buffer shrunk for one
// would be zero-filled when it grows back for the next picture.
inline constexpr std::size_t kPooledFrameBodyBytes = 64u << 10;

// Where a `vcam` request body is read to: `body` (pooled when picture-sized) and the most bytes to
// read, which is the declared length when there is one within the limit.
struct FrameBodyBuffer {
  ByteBuffer body;
  std::size_t limit = kMaxFrameBodyBytes;
};

FrameBodyBuffer frame_body_buffer(BufferPool& pool, std::optional<std::uint64_t> content_length);

}  // namespace mirelvanta::shell
