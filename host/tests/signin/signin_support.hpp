/*
 * Lets a test drive the sign-in client and wait for work that may finish on other threads. Events,
 * opened URLs and replies are stored as they arrive, behind a mutex or a promise, and handed back
 * as copies. A test typically sends a command with a ReplyFuture's callback, blocks in get, takes
 * the returned URL apart with query_param and url_decode, and then plays the browser with
 * http_request. The event recorder and the clock must outlive the client, which reaches both by
 * address.
 */
#pragma once

// Shared pieces of the sign-in tests: an event recorder, a browser stand-in, a clock the test moves,
// and plain HTTP requests (libcurl) where a browser would make them.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_result.hpp"
#include "common/event_emitter.hpp"
#include "signin/browser.hpp"
#include "signin/client.hpp"

namespace mirelvanta::signin::test {

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
};

class RecordingEvents final : public EventEmitter {
 public:
  std::expected<void, std::string> emit_to_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
    return {};
  }
  // Waits for the first event named `name` after the first `skip` of them.
  std::optional<Event> wait_for(std::string_view name, std::size_t skip = 0,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    // The predicate counts from the start of the list each time, so an event emitted before the
    // call is found at once. With skip 1 and two errors recorded, the first sees 0 and raises the
    // count, and the second sees 1 and matches.
    changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& event : events_) {
        if (event.name == name && seen++ == skip) {
          found = event;
          return true;
        }
      }
      return false;
    });
    // Still empty if the time ran out, so callers check it before use.
    return found;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& event : events_) n += event.name == name;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class RecordingBrowser final : public BrowserOpener {
 public:
  std::expected<void, std::string> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure switch is looked at, so a failed attempt also shows up in
    // opened().
    urls.push_back(url);
    if (fail) return std::unexpected("no browser here");
    return {};
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return urls;
  }
  std::atomic<bool> fail{false};

 private:
  std::mutex mutex_;
  std::vector<std::string> urls;
};

class ManualClock {
 public:
  // The returned function captures this and reads the offset at each call, so advance takes effect
  // at once in a client that is already running.
  SteadyNow function() {
    return [this] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(offset_.load()); };
  }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }

 private:
  std::atomic<long long> offset_{1000};
};

// A command's reply as a future.
struct ReplyFuture {
  // Shared with the callback, so a reply that arrives after the test has given up still finds a
  // live promise.
  std::shared_ptr<std::promise<CommandResult>> promise = std::make_shared<std::promise<CommandResult>>();
  std::future<CommandResult> future = promise->get_future();
  // For one reply only: a second set_value on the same promise throws.
  Reply reply() {
    return [p = promise](CommandResult result) { p->set_value(std::move(result)); };
  }
  CommandResult get(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // A time-out becomes an ordinary error result holding a JSON string, so a silent client fails
    // the test and does not block it.
    if (future.wait_for(timeout) != std::future_status::ready) return std::unexpected(nlohmann::ordered_json("no reply in time"));
    return future.get();
  }
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::vector<std::string> headers;  // "name: value" as sent
  CURLcode code = CURLE_OK;
  bool has_header(const std::string& line) const {
    for (const auto& header : headers) {
      if (header == line) return true;
    }
    return false;
  }
};

inline std::size_t collect_text(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl treats any other return value as a failed write and aborts the transfer.
  return size * count;
}

inline std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // libcurl also passes the status line and the closing blank line through here. The blank one is
  // dropped and the status line stays in the list.
  if (!line.empty()) static_cast<std::vector<std::string>*>(user)->push_back(line);
  return size * count;
}

// One plain HTTP request, as a browser would send it.
inline HttpAnswer http_request(const std::string& url, const std::string& method = "GET",
                               std::vector<std::string> extra_headers = {}) {
  HttpAnswer answer;
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& header : extra_headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
  // HEAD needs CURLOPT_NOBODY: set as a custom method only, libcurl would go on to wait for a
  // body.
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_text);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer.headers);
  answer.code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  // libcurl does not copy the header list, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return answer;
}

// The value of one query parameter of a URL (not decoded).
inline std::string query_param(const std::string& url, const std::string& name) {
  const auto question = url.find('?');
  if (question == std::string::npos) return {};
  std::size_t begin = question + 1;
  while (begin < url.size()) {
    auto end = url.find('&', begin);
    if (end == std::string::npos) end = url.size();
    const std::string pair = url.substr(begin, end - begin);
    // Comparing with the "=" included keeps "code" from matching "code_challenge=abc". For
    // "?a=1&state=x" and "state", the first pair fails, begin moves past the "&", and the second
    // gives "x".
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    begin = end + 1;
  }
  return {};
}

inline std::string url_decode(const std::string& text) {
  int length = 0;
  // The length comes back separately because decoded text may contain a zero byte.
  char* decoded = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
  std::string out(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  return out;
}

}  // namespace mirelvanta::signin::test
