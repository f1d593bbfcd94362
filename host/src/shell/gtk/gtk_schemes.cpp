// The two custom schemes: the embedded UI and the `vcam` frame endpoint.

#include <libsoup/soup.h>

#include "common/thread_name.hpp"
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
  frame_worker_ = std::make_unique<FrameRequestWorker>(handlers_.frame_request, [this](std::chrono::nanoseconds in_host) {
    ++frame_stats_.requests;
    frame_stats_.total += in_host;
    frame_stats_.longest = std::max(frame_stats_.longest, in_host);
  });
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

namespace {

// One request body being read on the main loop into a pooled buffer.
struct BodyRead {
  FrameRequestWorker* worker;
  FrameRequestWorker::Job job;
  GInputStream* stream;
  std::size_t filled = 0;
};

void read_more(BodyRead* read);

void on_body_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<BodyRead*>(data);
  GError* error = nullptr;
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n > 0) {
    read->filled += static_cast<std::size_t>(n);
    if (read->filled < kMaxBodyBytes) {
      read_more(read);
      return;
    }
  }
  // The end, a failure, or the limit: an oversized body goes on cut at the limit, and since no
  // picture is that large the endpoint refuses it like any other wrong length.
  g_clear_error(&error);
  read->job.body.resize(read->filled);
  g_object_unref(read->stream);
  read->worker->submit(std::move(read->job));
  delete read;
}

void read_more(BodyRead* read) {
  auto& body = read->job.body;
  if (read->filled == body.size()) body.resize(std::min(std::max<std::size_t>(body.size() * 2, 65536), kMaxBodyBytes));
  g_input_stream_read_async(read->stream, body.data() + read->filled, body.size() - read->filled, G_PRIORITY_DEFAULT,
                            nullptr, on_body_chunk, read);
}

}  // namespace

void GtkShell::on_frame_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  FrameRequestWorker::Job job;
  job.arrived = std::chrono::steady_clock::now();
  job.request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  job.method = method != nullptr ? method : "GET";
  job.uri = webkit_uri_scheme_request_get_uri(request);
  if (!self->frame_worker_) {
    finish(job.request, 500, {}, {}, nullptr);
    g_object_unref(job.request);
    return;
  }
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);  // a new stream, or null
  if (stream == nullptr) {
    job.body = self->body_pool_.acquire(0);
    self->frame_worker_->submit(std::move(job));
    return;
  }
  std::size_t size_hint = kDefaultBodyBytes;
  if (SoupMessageHeaders* fields = webkit_uri_scheme_request_get_http_headers(request)) {
    goffset length = soup_message_headers_get_content_length(fields);
    if (length > 0 && static_cast<std::size_t>(length) < kMaxBodyBytes) size_hint = static_cast<std::size_t>(length);
  }
  // One pooled buffer per request: a 3.6 MB picture is never allocated afresh.
  job.body = self->body_pool_.acquire(size_hint);
  read_more(new BodyRead{self->frame_worker_.get(), std::move(job), stream});
}

FrameRequestWorker::FrameRequestWorker(SchemeHandler handler, FinishedFn finished)
    : handler_(std::move(handler)), finished_(std::move(finished)), thread_([this] { run(); }) {}

FrameRequestWorker::~FrameRequestWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // Requests that never ran are dropped with their references; the web view is going away.
  for (auto& job : jobs_) g_object_unref(job.request);
}

void FrameRequestWorker::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void FrameRequestWorker::run() {
  set_current_thread_name(kFrameRequestThreadName);
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    SchemeResponse response;
    if (handler_) response = handler_(job.method, job.uri, std::move(job.body));
    post_to_main([finished = finished_, request = job.request, arrived = job.arrived, response = std::move(response)] {
      finish(request, response.status, response.headers, {}, nullptr);
      g_object_unref(request);
      if (finished) finished(std::chrono::steady_clock::now() - arrived);
    });
  }
}

}  // namespace mirelvanta::shell::gtk
