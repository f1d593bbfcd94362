// The two custom schemes: the embedded UI and the `vcam` frame endpoint.

#include <libsoup/soup.h>

#include "shell/gtk/gtk_shell.hpp"

namespace mirelvanta::shell::gtk {

namespace {

// A body larger than this cannot be a picture of any size the stream allows; reading stops there.
constexpr std::size_t kMaxBodyBytes = 64u << 20;
// Most bodies are one 1280 x 720 RGBA picture.
constexpr std::size_t kDefaultBodyBytes = 1280u * 720u * 4u;

void finish(WebKitURISchemeRequest* request, int status, const std::vector<std::pair<std::string, std::string>>& headers,
            std::span<const unsigned char> body, const char* content_type) {
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (content_type != nullptr) webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(fields, name.c_str(), value.c_str());
  // With header fields set, WebKit reads the media type from them, not from set_content_type.
  if (content_type != nullptr) soup_message_headers_replace(fields, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response, fields);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// "mirelvanta://localhost/a/b?x" gives host "localhost" and "/a/b?x".
std::pair<std::string_view, std::string_view> split_uri(std::string_view uri) {
  auto start = uri.find("://");
  if (start == std::string_view::npos) return {{}, {}};
  auto rest = uri.substr(start + 3);
  auto slash = rest.find_first_of("/?#");
  if (slash == std::string_view::npos) return {rest, "/"};
  return {rest.substr(0, slash), rest.substr(slash)};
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
  std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Security-Policy", self->config_.content_security_policy},
      {"X-Content-Type-Options", "nosniff"},
  };
  auto [host, path] = split_uri(webkit_uri_scheme_request_get_uri(request));
  std::string_view method = webkit_uri_scheme_request_get_http_method(request) != nullptr
                                ? webkit_uri_scheme_request_get_http_method(request)
                                : "GET";
  AssetResponse answer;
  if (self->config_.assets != nullptr && host == "localhost" && (method == "GET" || method == "HEAD")) {
    answer = resolve_asset(*self->config_.assets, path);
  }
  if (answer.status != 200) {
    finish(request, 404, headers, {}, "text/plain");
    return;
  }
  headers.emplace_back("Cache-Control", "no-cache");
  finish(request, 200, headers, method == "HEAD" ? std::span<const unsigned char>{} : answer.body,
         answer.media_type.c_str());
}

// One `vcam` request: its body is read into a pooled buffer on the main loop, then the endpoint
// answers and the request is finished, all on the main thread. The endpoint never waits there: it
// holds the sink lock only for a length check and a non-blocking queue offer, and the only other
// holders of that lock (stream start and stop, the exit handling) run on the main thread too.
struct FrameRequest {
  GtkShell* shell;
  WebKitURISchemeRequest* request;  // one reference
  std::string method;
  std::string uri;
  ByteBuffer body;
  GInputStream* stream = nullptr;  // one reference while reading
  std::size_t filled = 0;
  std::chrono::steady_clock::time_point arrived;
};

namespace {

void make_room(FrameRequest* job) {
  auto& body = job->body;
  if (job->filled == body.size()) body.resize(std::min(std::max<std::size_t>(body.size() * 2, 65536), kMaxBodyBytes));
}

void read_async(FrameRequest* job);

// Reads what is there without waiting. False when the stream would block: the rest comes through
// read_async. A body at the limit goes on cut there; no picture is that large, so the endpoint
// refuses it like any other wrong length.
bool read_available(FrameRequest* job) {
  if (!G_IS_POLLABLE_INPUT_STREAM(job->stream) || !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(job->stream))) {
    return false;
  }
  while (job->filled < kMaxBodyBytes) {
    make_room(job);
    GError* error = nullptr;
    gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(job->stream),
                                                        job->body.data() + job->filled,
                                                        job->body.size() - job->filled, nullptr, &error);
    if (n > 0) {
      job->filled += static_cast<std::size_t>(n);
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
    job->filled += static_cast<std::size_t>(n);
    if (job->filled < kMaxBodyBytes) {
      read_async(job);
      return;
    }
  }
  job->shell->answer_frame_request(job);
}

void read_async(FrameRequest* job) {
  make_room(job);
  g_input_stream_read_async(job->stream, job->body.data() + job->filled, job->body.size() - job->filled,
                            G_PRIORITY_DEFAULT, nullptr, on_chunk, job);
}

}  // namespace

void GtkShell::on_frame_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto* job = new FrameRequest{};
  job->shell = self;
  job->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  job->arrived = std::chrono::steady_clock::now();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  job->method = method != nullptr ? method : "GET";
  job->uri = webkit_uri_scheme_request_get_uri(request);
  job->stream = webkit_uri_scheme_request_get_http_body(request);  // a new stream, or null
  if (job->stream == nullptr) {
    job->body = self->body_pool_.acquire(0);
    self->answer_frame_request(job);
    return;
  }
  std::size_t size_hint = kDefaultBodyBytes;
  if (SoupMessageHeaders* fields = webkit_uri_scheme_request_get_http_headers(request)) {
    goffset length = soup_message_headers_get_content_length(fields);
    if (length > 0 && static_cast<std::size_t>(length) < kMaxBodyBytes) size_hint = static_cast<std::size_t>(length);
  }
  // One pooled buffer per request: a 3.6 MB picture is never allocated afresh.
  job->body = self->body_pool_.acquire(size_hint);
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
  SchemeResponse response;
  if (handlers_.frame_request) response = handlers_.frame_request(job->method, job->uri, std::move(job->body));
  finish(job->request, response.status, response.headers, {}, nullptr);
  g_object_unref(job->request);
  auto in_host = std::chrono::steady_clock::now() - job->arrived;
  ++frame_stats_.requests;
  frame_stats_.total += in_host;
  frame_stats_.longest = std::max<std::chrono::nanoseconds>(frame_stats_.longest, in_host);
  delete job;
}

}  // namespace mirelvanta::shell::gtk
