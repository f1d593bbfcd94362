// The request bridge: the page's service requests, sent with the session's token, their replies
// and streamed bodies.

#include <algorithm>

#include "signin/client.hpp"
#include "signin/client_support.hpp"
#include "signin/pkce.hpp"
#include "signin/text.hpp"

namespace mirelvanta::signin {

using namespace detail;  // NOLINT(google-build-using-namespace): the client's own helpers

namespace {

// A textual body goes to the page as text when it is valid UTF-8, anything else as Base64.
bool is_textual(const HeaderList& headers) {
  auto type = header_value(headers, "content-type");
  if (!type) return false;
  std::string lower = *type;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Searched anywhere in the value, so "application/problem+json; charset=utf-8" and
  // "image/svg+xml" count as text too.
  return lower.starts_with("text/") || lower.find("json") != std::string::npos || lower.find("xml") != std::string::npos ||
         lower.find("javascript") != std::string::npos || lower.find("x-www-form-urlencoded") != std::string::npos;
}

// Takes the body by value: a text body moves into the reply instead of being copied (replies reach 1 MB).
Json body_json(std::string bytes, const HeaderList& headers) {
  if (bytes.empty()) return nullptr;
  // The type alone is not enough: a JSON string must be UTF-8, so a "text/plain" body holding the
  // lone byte 0xE9 goes out as Base64.
  if (is_textual(headers) && valid_utf8(bytes)) {
    Json reply = Json::object();
    reply["encoding"] = "text";
    reply["data"] = std::move(bytes);
    return reply;
  }
  return Json{{"encoding", "base64"},
              {"data", base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))}};
}

// Pairs rather than an object keep the order and repeated names; read_request accepts the same
// shape.
Json headers_json(const HeaderList& headers) {
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back(Json::array({name, value}));
  return list;
}

// The page's bridge request record.
struct BridgeRequest {
  std::uint32_t id = 0;
  std::string url;
  std::string method;
  HeaderList headers;
  // Unset means no body; an empty string is a body of length 0.
  std::optional<std::string> body;
};

// Turns the page's JSON into a checked record, with the first mismatch reported as
// INVALID_REQUEST. It checks shape only; the URL and header rules are applied afterwards by
// start_bridged.
std::expected<BridgeRequest, SignInError> read_request(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(errors::invalid_request("the request must be an object"));
  BridgeRequest request;
  auto id = value.find("id");
  // Negative and fractional numbers are not unsigned and fail here. The range is tested in 64 bits
  // before the cast, which would turn 4294967297 into 1.
  if (id == value.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() < 1 ||
      id->get<std::uint64_t>() > 4294967295ULL) {
    return std::unexpected(errors::invalid_request("id must be an integer from 1 to 4294967295"));
  }
  request.id = static_cast<std::uint32_t>(id->get<std::uint64_t>());
  auto url = value.find("url");
  if (url == value.end() || !url->is_string()) return std::unexpected(errors::invalid_request("url must be a string"));
  request.url = url->get<std::string>();
  auto method = value.find("method");
  request.method = "GET";
  if (method != value.end()) {
    // A null method is refused, whereas null headers or a null body count as absent.
    if (!method->is_string()) return std::unexpected(errors::invalid_request("method must be a string"));
    request.method = method->get<std::string>();
    // Upper case lets "get" meet the GET test below; the cast is needed because toupper is
    // undefined for negative char values.
    for (char& c : request.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (auto headers = value.find("headers"); headers != value.end() && !headers->is_null()) {
    if (!headers->is_array()) return std::unexpected(errors::invalid_request("headers must be a list of pairs"));
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return std::unexpected(errors::invalid_request("headers must be a list of pairs"));
      }
      request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  if (auto body = value.find("body"); body != value.end() && !body->is_null()) {
    // The contains tests must come first: operator[] on a const object requires the key to exist.
    if (!body->is_object() || !body->contains("encoding") || !body->contains("data") || !(*body)["encoding"].is_string() ||
        !(*body)["data"].is_string()) {
      return std::unexpected(errors::invalid_request("body must be null or {encoding, data}"));
    }
    const auto& encoding = (*body)["encoding"].get_ref<const std::string&>();
    const auto& data = (*body)["data"].get_ref<const std::string&>();
    if (encoding == "text") {
      request.body = data;
    } else if (encoding == "base64") {
      std::string bytes;
      if (!base64_decode(data, bytes)) return std::unexpected(errors::invalid_request("body is not valid Base64"));
      request.body = std::move(bytes);
    } else {
      return std::unexpected(errors::invalid_request("unknown body encoding"));
    }
    // Applies to an empty body as well, since giving the object at all sets request.body.
    if (request.method == "GET" || request.method == "HEAD") {
      return std::unexpected(errors::invalid_request("a GET or HEAD request has no body"));
    }
  }
  return request;
}

}  // namespace

// ---- request bridge ----

void SignInClient::fetch(const nlohmann::json& request, Reply reply) { start_bridged(request, std::nullopt, std::move(reply)); }

void SignInClient::fetch_stream(const nlohmann::json& request, std::uint32_t channel, Reply reply) {
  start_bridged(request, channel, std::move(reply));
}

// Common path of both fetch commands. It checks the request, registers a stream if a channel is
// given, and hands the transfer over through `send`, at once or on the worker. Checks that fail
// answer straight away on the calling thread.
void SignInClient::start_bridged(const nlohmann::json& value, std::optional<std::uint32_t> channel, Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  auto request = read_request(value);
  if (!request) return answer(reply, fail(request.error()));
  auto url = check_bridge_url(request->url, config_);
  if (!url) return answer(reply, fail(url.error()));
  auto headers = filter_request_headers(request->headers);
  if (!headers) return answer(reply, fail(headers.error()));
  const std::uint32_t id = request->id;
  if (channel) {
    std::lock_guard lock(streams_mutex_);
    if (streams_.contains(id)) return answer(reply, fail(errors::invalid_request("a request with this id is already running")));
    // Registered after the checks, so a refused request leaves no entry behind, and before the
    // start, so that the first callbacks find it.
    streams_[id] = Stream{*channel, 0, false};
  }
  auto send = [this, id, channel, url = std::move(*url), headers = std::move(*headers), request = std::move(*request),
               reply = std::move(reply)](std::optional<std::string> token) mutable {
    HttpRequest http;
    http.url = std::move(url);
    http.method = request.method;
    http.headers = std::move(headers);
    // Added after the filter has removed any such header of the page's, so there is only one.
    // Without a token the request goes out with no Authorization header.
    if (token) http.headers.emplace_back("Authorization", "Bearer " + *token);
    http.body = std::move(request.body);
    http.stream = channel.has_value();
    http.answer_timeout = config_.answer_timeout;
    http.silence_timeout = config_.stream_silence_timeout;
    http.max_body_bytes = config_.max_response_bytes;
    // Shared by on_head and on_done, so that just one of them calls reply.
    auto replied = std::make_shared<bool>(false);
    HttpCallbacks callbacks;
    if (channel) {
      const std::string event = std::string(kStreamEventPrefix) + std::to_string(*channel);
      callbacks.on_head = [this, id, reply, replied, token](const HttpHead& head) {
        // Uses the unfiltered head, since the list for the page has set-auth-token removed.
        rotate_token(head, token);
        {
          std::lock_guard lock(streams_mutex_);
          if (auto found = streams_.find(id); found != streams_.end()) found->second.head_sent = true;
        }
        *replied = true;
        answer(reply, ok(Json{{"status", head.status},
                              {"statusText", head.status_text},
                              {"headers", headers_json(filter_response_headers(head.headers))},
                              {"streamed", true}}));
      };
      callbacks.on_data = [this, id, event](std::string_view chunk) {
        {
          std::lock_guard lock(streams_mutex_);
          auto found = streams_.find(id);
          if (found == streams_.end()) return DataVerdict::Taken;
          // The window is tested before the chunk is added, so it can be exceeded by one chunk:
          // with a window of 100 and 90 unacked, 30 bytes are taken (120) and the next chunk
          // pauses. A paused chunk is neither counted nor emitted.
          if (found->second.unacked >= config_.stream_window_bytes) return DataVerdict::Pause;
          found->second.unacked += chunk.size();
        }
        // Emitted outside the lock, which an acknowledgement also needs. Base64 because a chunk
        // may end inside a UTF-8 character.
        emit(event, Json{{"bytes", base64_encode(std::span(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()))}});
        return DataVerdict::Taken;
      };
      callbacks.on_done = [this, id, event, reply, replied](std::expected<HttpResponse, SignInError> result) {
        {
          std::lock_guard lock(streams_mutex_);
          // Erased before the closing event or reply, so the page can use the id again as soon as
          // it sees one.
          streams_.erase(id);
        }
        if (!*replied) {
          *replied = true;
          // Failed before the head: the reply carries the error and no event follows.
          if (!result) return answer(reply, fail(result.error()));
          // The end of the head was never seen: answer with what there is, then end the (empty) body.
          answer(reply, ok(Json{{"status", result->head.status}, {"statusText", result->head.status_text},
                                {"headers", headers_json(filter_response_headers(result->head.headers))},
                                {"streamed", true}}));
          emit(event, Json{{"event", "end"}});
          return;
        }
        // The reply was used up by the head, so a later failure can reach the page only as an
        // event.
        if (result) {
          emit(event, Json{{"event", "end"}});
        } else {
          emit(event, Json{{"event", "error"}, {"code", result.error().code}, {"message", result.error().message}});
        }
      };
    } else {
      callbacks.on_done = [this, reply, token](std::expected<HttpResponse, SignInError> result) {
        if (!result) return answer(reply, fail(result.error()));
        rotate_token(result->head, token);
        // The content type is read from the unfiltered headers. The body is moved out, so
        // result->body must not be used after this.
        Json body = body_json(std::move(result->body), result->head.headers);
        answer(reply, ok(Json{{"status", result->head.status},
                              {"statusText", result->head.status_text},
                              {"headers", headers_json(filter_response_headers(result->head.headers))},
                              {"streamed", false},
                              {"body", std::move(body)}}));
      };
    }
    transport_->start(id, std::move(http), std::move(callbacks));
  };
  // With the token at hand the transfer starts from here; otherwise the worker reads the store first.
  // Either way it is queued before any fetch_cancel for it, which goes through the worker.
  std::optional<std::optional<std::string>> cached;
  {
    // Outer level: has the store been read; inner level: was there a token. A cached absence
    // therefore sends at once, without Authorization.
    std::lock_guard lock(token_mutex_);
    cached = token_cache_;
  }
  if (cached) return send(*cached);
  post([this, send = std::move(send)]() mutable { send(current_token()); });
}

void SignInClient::fetch_cancel(std::uint32_t id, Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  // Through the worker, so that a cancel never overtakes the start of its own request.
  post([this, id, reply = std::move(reply)] {
    // The answer only says that the cancel was passed on, not that a transfer was running.
    transport_->cancel(id);
    answer(reply, ok(nullptr));
  });
}

void SignInClient::fetch_stream_ack(std::uint32_t id, std::uint64_t bytes, const Reply& reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  bool resume = false;
  {
    std::lock_guard lock(streams_mutex_);
    if (auto found = streams_.find(id); found != streams_.end()) {
      // The min keeps the unsigned count from wrapping: acknowledging 80 with 50 outstanding gives
      // 0.
      found->second.unacked -= std::min(found->second.unacked, bytes);
      resume = found->second.unacked < config_.stream_window_bytes;
    }
  }
  // Called without streams_mutex_, which on_data takes. An unknown or finished id leaves resume
  // false and still gets a success answer.
  if (resume) transport_->resume(id);
  answer(reply, ok(nullptr));
}

}  // namespace mirelvanta::signin
