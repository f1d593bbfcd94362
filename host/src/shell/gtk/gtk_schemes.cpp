// The two custom schemes: the embedded UI and the `vcam` frame endpoint.

#include <libsoup/soup.h>

#include <array>
#include <cstring>
#include <span>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/page_policy.hpp"
#include "shell/scheme_answers.hpp"

namespace mirelvanta::shell::gtk {

namespace {

void finish(WebKitURISchemeRequest* request, int status, const HeaderFields& headers,
            std::span<const unsigned char> body) {
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // With header fields set, WebKit reads the media type from them; the response's own is set too.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(fields, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, fields);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void GtkShell::register_schemes(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string assets(kAssetScheme);
  const std::string frames(kFrameScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, assets.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, assets.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, frames.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, frames.c_str());
  webkit_web_context_register_uri_scheme(context, assets.c_str(), on_asset_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, frames.c_str(), on_frame_request, this, nullptr);
}

void GtkShell::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto answer = answer_asset_request(self->config_.assets, method != nullptr ? method : "GET",
                                     webkit_uri_scheme_request_get_uri(request), self->config_.content_security_policy);
  finish(request, answer.status, answer.headers, answer.body);
}

// One `vcam` request: its body is read into a pooled buffer on the main loop, then the endpoint
// answers and the request is finished, all on the main thread. The endpoint never waits there: it
// holds the sink lock only for a length check and a non-blocking queue offer, and the only other
// holders of that lock (stream start and stop, the exit handling) run on the main thread too.
//
// Reading stops at the body's length: at its Content-Length when the request has one, else at the end
// of the stream, which is found by a read into a small spill buffer once the pooled buffer is full. So a
// picture of the size the pooled buffer already has is read with no zero-filling and no growing; only a
// body larger than the buffer grows it (once, zero-filling the new part).
struct FrameRequest {
  GtkShell* shell;
  WebKitURISchemeRequest* request;  // one reference
  std::string method;
  std::string uri;
  ByteBuffer body;
  GInputStream* stream = nullptr;  // one reference while reading
  std::size_t filled = 0;
  std::size_t limit = kMaxFrameBodyBytes;  // the Content-Length when there is one
  std::array<std::uint8_t, 4096> spill{};
  std::chrono::steady_clock::time_point arrived;
};

namespace {

// Where the next read goes: the body's free part, or, once the body is full, the spill buffer, so that
// the read which only meets the end of the stream needs no room in the body.
std::span<std::uint8_t> read_space(FrameRequest* job) {
  if (job->filled < job->body.size()) return job->body.span().subspan(job->filled);
  return job->spill;
}

// Counts `n` bytes read into `space`. Bytes that went to the spill buffer mean the body is larger than
// its buffer: the buffer grows and takes them.
void took(FrameRequest* job, std::span<std::uint8_t> space, std::size_t n) {
  if (space.data() != job->spill.data()) {
    job->filled += n;
    return;
  }
  auto& body = job->body;
  body.resize(std::min(std::max<std::size_t>(body.size() * 2, 65536), kMaxFrameBodyBytes));
  const std::size_t kept = std::min(n, body.size() - job->filled);
  std::memcpy(body.data() + job->filled, job->spill.data(), kept);
  job->filled += kept;
  if (kept < n) job->limit = job->filled;  // beyond the largest body: cut here, refused as a wrong length
}

void read_async(FrameRequest* job);

// Reads what is there without waiting. False when the stream would block: the rest comes through
// read_async. A body at the limit goes on cut there; no picture is that large, so the endpoint
// refuses it like any other wrong length.
bool read_available(FrameRequest* job) {
  if (!G_IS_POLLABLE_INPUT_STREAM(job->stream) || !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(job->stream))) {
    return false;
  }
  while (job->filled < job->limit) {
    const auto space = read_space(job);
    GError* error = nullptr;
    gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(job->stream), space.data(),
                                                        space.size(), nullptr, &error);
    if (n > 0) {
      took(job, space, static_cast<std::size_t>(n));
      continue;
    }
    bool would_block = n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_clear_error(&error);
    return !would_block;
  }
  return true;
}

void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<FrameRequest*>(data);
  GError* error = nullptr;
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  g_clear_error(&error);
  if (n > 0) {
    took(job, read_space(job), static_cast<std::size_t>(n));
    if (job->filled < job->limit) {
      read_async(job);
      return;
    }
  }
  job->shell->answer_frame_request(job);
}

void read_async(FrameRequest* job) {
  const auto space = read_space(job);
  g_input_stream_read_async(job->stream, space.data(), space.size(), G_PRIORITY_DEFAULT, nullptr, on_chunk, job);
}

std::optional<std::string_view> header(SoupMessageHeaders* fields, const char* name) {
  const char* value = fields != nullptr ? soup_message_headers_get_one(fields, name) : nullptr;
  return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
}

}  // namespace

void GtkShell::on_frame_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Only the UI's own page is served; any other learns nothing, and its body is never read.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  SoupMessageHeaders* request_fields = webkit_uri_scheme_request_get_http_headers(request);
  const FrameRequester requester{page != nullptr ? page : "", header(request_fields, "Origin"),
                                 header(request_fields, "Referer")};
  if (!serves_frame_request(requester, self->config_.dev_server_url)) {
    log::warn(kLogTarget, "Refused a vcam request from a page that is not the application's own");
    finish(request, kForeignFrameRequestStatus, {}, {});
    return;
  }
  auto* job = new FrameRequest{};
  job->shell = self;
  job->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  job->arrived = std::chrono::steady_clock::now();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  job->method = method != nullptr ? method : "GET";
  job->uri = webkit_uri_scheme_request_get_uri(request);
  job->stream = webkit_uri_scheme_request_get_http_body(request);  // a new stream, or null
  if (job->stream == nullptr) {
    // No body: an empty buffer of no pool, so that no pooled picture buffer is shrunk to nothing.
    self->answer_frame_request(job);
    return;
  }
  std::optional<std::uint64_t> length;
  SoupMessageHeaders* fields = webkit_uri_scheme_request_get_http_headers(request);
  // Without the header the length reads 0, which must not be taken for an empty body.
  if (fields != nullptr && soup_message_headers_get_encoding(fields) == SOUP_ENCODING_CONTENT_LENGTH) {
    const goffset declared = soup_message_headers_get_content_length(fields);
    if (declared >= 0) length = static_cast<std::uint64_t>(declared);
  }
  auto buffer = frame_body_buffer(self->body_pool_, length);
  job->body = std::move(buffer.body);
  job->limit = buffer.limit;
  if (read_available(job)) {
    self->answer_frame_request(job);
  } else {
    // WebKit feeds some bodies through the main loop: wait for them there.
    read_async(job);
  }
}

void GtkShell::answer_frame_request(FrameRequest* job) {
  if (job->stream != nullptr) g_object_unref(job->stream);
  job->body.resize(job->filled);
  frame_stats_.largest_buffer = std::max(frame_stats_.largest_buffer, job->body.capacity());
  SchemeResponse response;
  if (handlers_.frame_request) response = handlers_.frame_request(job->method, job->uri, std::move(job->body));
  finish(job->request, response.status, response.headers, {});
  g_object_unref(job->request);
  auto in_host = std::chrono::steady_clock::now() - job->arrived;
  ++frame_stats_.requests;
  frame_stats_.total += in_host;
  frame_stats_.longest = std::max<std::chrono::nanoseconds>(frame_stats_.longest, in_host);
  delete job;
}

}  // namespace mirelvanta::shell::gtk
