#pragma once

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "common/byte_buffer.hpp"
#include "virtual_camera/sink.hpp"

namespace mirelvanta {

// The frame endpoint of the `vcam` scheme, independent of any web view: the shell hands it each
// request's method, URI and body, and sends back the status with the three headers and an empty body.
//
//   OPTIONS, any path                                     204
//   POST /frame (query ignored; path case-sensitive):
//     sink lock poisoned                                  500
//     no stream running                                   409
//     body not width x height x 4 bytes                   400
//     queued, or dropped because the queue was full       204
//     sink shutting down or its writer ended              409
//   POST to any other path, any other method              404
//
// Answers at once: it never waits for conversion or publishing, only (briefly) for the sink lock,
// which a stream stop holds while it joins the writer. Requests from any page but the UI's own never
// reach it: the shell answers them itself (shell/page_policy.hpp).
using HeaderField = std::pair<std::string_view, std::string_view>;
// Sent with every response, whatever its status.
inline constexpr std::array<HeaderField, 3> kFrameResponseHeaders{{
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "content-type"},
}};

// A response never has a body.
struct FrameResponse {
  int status;
  std::span<const HeaderField> headers = kFrameResponseHeaders;
};

inline constexpr std::string_view kFramePath = "/frame";

// `body` is moved into the sink's queue when it is accepted and released otherwise.
FrameResponse handle_frame_request(SharedFrameSink& sink, std::string_view method, std::string_view uri,
                                   ByteBuffer body);

// The path of a URI ("vcam://localhost/frame?x" and "/frame?x" both give "/frame"): after the scheme
// and the authority, before the query and the fragment.
std::string_view uri_path(std::string_view uri);

}  // namespace mirelvanta
