/*
 * Runs all transfers on one thread over a libcurl multi handle. start, cancel and resume only
 * queue a command under mutex_ and wake the poll; run takes the queue, applies it, lets libcurl
 * move data, reports what is done and ends what is late. transfers_ and the easy handles are
 * touched on that thread alone and need no lock, and callbacks run with mutex_ released, so they
 * may call back into the transport. A transfer that got into transfers_ leaves it through finish.
 */
#include "signin/transport.hpp"

#include <algorithm>

#include <curl/curl.h>

#include "common/thread_name.hpp"

namespace mirelvanta::signin {

using Clock = std::chrono::steady_clock;

// libcurl keeps raw pointers to this object and to the request body inside it, so it must not move
// or die while its handle is in the multi handle. Owning it through unique_ptr keeps the address
// fixed when the map changes.
struct HttpTransport::Transfer {
  std::uint64_t key = 0;
  HttpRequest request;
  HttpCallbacks callbacks;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpResponse response;
  bool head_done = false;
  // libcurl reports an exceeded limit as a plain write error; this flag lets run tell it from the
  // others.
  bool too_large = false;
  bool paused = false;
  bool timed_out = false;
  Clock::time_point started{};
  Clock::time_point last_activity{};

  // A start that was refused has neither a handle nor a list, hence the null tests.
  ~Transfer() {
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

namespace {

void global_init() {
  // The static initialiser runs once per process, even when several transports are built at the
  // same time.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

HttpHead collect_head(CURL* easy, std::string_view status_text) {
  HttpHead head;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
  head.status_text = std::string(status_text);
  curl_header* previous = nullptr;
  // CURLH_HEADER leaves out trailers and the headers of interim 1xx answers. A repeated name stays
  // a separate entry for each line.
  while (curl_header* header = curl_easy_nextheader(easy, CURLH_HEADER, -1, previous)) {
    head.headers.emplace_back(header->name, header->value);
    previous = header;
  }
  return head;
}

}  // namespace

// The reason phrase of the status line, which libcurl does not keep.
static std::string status_text_of(std::string_view line) {
  // "HTTP/1.1 404 Not Found" gives "Not Found"; a line with no second space has no phrase and
  // gives an empty text.
  if (!line.starts_with("HTTP/")) return {};
  auto first = line.find(' ');
  if (first == std::string_view::npos) return {};
  auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  std::string_view text = line.substr(second + 1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return std::string(text);
}

HttpTransport::HttpTransport(std::string ca_file) : ca_file_(std::move(ca_file)) {
  global_init();
  multi_ = curl_multi_init();  // NOLINT(cppcoreguidelines-prefer-member-initializer): after global_init
  // Started last, because run uses multi_ at once.
  thread_ = std::thread([this] { run(); });
}

HttpTransport::~HttpTransport() {
  // The thread has to be joined before the multi handle it polls is freed.
  shutdown();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpTransport::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  // A callback may call shutdown on the transport thread, which cannot join itself; the thread
  // then stays joinable for a later call.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void HttpTransport::start(std::uint64_t key, HttpRequest request, HttpCallbacks callbacks) {
  auto transfer = std::make_unique<Transfer>();
  transfer->key = key;
  transfer->request = std::move(request);
  transfer->callbacks = std::move(callbacks);
  std::unique_lock lock(mutex_);
  // run takes the queue and reads stopping_ under this same lock. A start is therefore either
  // queued in time to be aborted there or refused here, and gets its on_done either way.
  if (stopping_) {
    lock.unlock();  // the callback runs outside the lock
    if (transfer->callbacks.on_done) transfer->callbacks.on_done(std::unexpected(errors::aborted()));
    return;
  }
  commands_.push_back({Command::Start, key, std::move(transfer)});
  lock.unlock();
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpTransport::cancel(std::uint64_t key) {
  {
    std::lock_guard lock(mutex_);
    // Only the key is queued and looked up later on the transport thread. The queue keeps its
    // order, so a cancel right after a start finds that transfer.
    commands_.push_back({Command::Cancel, key, nullptr});
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpTransport::resume(std::uint64_t key) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::Resume, key, nullptr});
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

static std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<HttpTransport::Transfer*>(user);
  const std::string_view line(data, size * count);
  transfer->last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    transfer->response.head.status_text = status_text_of(line);
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers such as 103 end with a blank line too, so only a final status completes the
    // head.
    if (status >= 200 && !transfer->head_done) {
      transfer->head_done = true;
      // The phrase was saved when the status line came by; it is passed on because the assignment
      // replaces the whole head.
      transfer->response.head = collect_head(transfer->easy, transfer->response.head.status_text);
      if (transfer->request.stream && transfer->callbacks.on_head) transfer->callbacks.on_head(transfer->response.head);
    }
  }
  // Any other count would make libcurl fail the transfer.
  return size * count;
}

static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<HttpTransport::Transfer*>(user);
  const std::size_t length = size * count;
  transfer->last_activity = Clock::now();
  if (transfer->request.stream) {
    // libcurl keeps the refused chunk and delivers it again once the transfer is unpaused, so
    // on_data must not have used any part of it. Without an on_data the chunk is dropped and
    // counts as taken.
    if (transfer->callbacks.on_data && transfer->callbacks.on_data(std::string_view(data, length)) == DataVerdict::Pause) {
      transfer->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    return length;
  }
  // Tested before the append, so the body does not pass the limit. The bytes counted are the
  // decoded ones: a small compressed reply that expands too far is stopped as well.
  if (transfer->response.body.size() + length > transfer->request.max_body_bytes) {
    transfer->too_large = true;
    return 0;  // fails the transfer with a write error
  }
  if (transfer->response.body.empty()) {
    // One allocation for the whole body when its length is announced (and within the limit).
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // The length is -1 when the server did not give one. It is only a hint: a compressed body can
    // decode to more, and the append then grows the string.
    if (announced > 0 && static_cast<std::size_t>(announced) <= transfer->request.max_body_bytes) {
      transfer->response.body.reserve(static_cast<std::size_t>(announced));
    }
  }
  transfer->response.body.append(data, length);
  return length;
}

// Runs on the transport thread with mutex_ released. A start refused here is answered through its
// own on_done and destroyed without entering transfers_.
void HttpTransport::apply(Command command) {
  auto* multi = static_cast<CURLM*>(multi_);
  if (command.kind == Command::Cancel) {
    // The transfer may have finished while the command was queued; there is nothing left to do
    // then.
    if (auto found = transfers_.find(command.key); found != transfers_.end()) {
      finish(*found->second, std::unexpected(errors::aborted()));
    }
    return;
  }
  if (command.kind == Command::Resume) {
    if (auto found = transfers_.find(command.key); found != transfers_.end() && found->second->paused) {
      // Cleared before curl_easy_pause, because that call can deliver the held chunk at once, and
      // on_body may then set the flag again.
      found->second->paused = false;
      // The time spent paused was not the server's silence, so the silence clock starts afresh.
      found->second->last_activity = Clock::now();
      curl_easy_pause(found->second->easy, CURLPAUSE_CONT);
    }
    return;
  }
  auto transfer = std::move(command.transfer);
  auto& request = transfer->request;
  // The running transfer keeps its key and is not disturbed by the refused one.
  if (transfers_.contains(transfer->key)) {
    if (transfer->callbacks.on_done) {
      transfer->callbacks.on_done(std::unexpected(errors::invalid_request("a request with this id is already running")));
    }
    return;
  }
  if (!http_method_allowed(request.method)) {
    if (transfer->callbacks.on_done) transfer->callbacks.on_done(std::unexpected(errors::invalid_request("method not allowed")));
    return;
  }
  CURL* easy = curl_easy_init();
  transfer->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from opening other schemes it supports, such as file.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this libcurl may use signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Mirelvanta/0.1.0");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.answer_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  if (request.method == "HEAD") {
    // Tells libcurl that no body follows; with only the method name changed to HEAD it would wait
    // for one.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    // Changes only the method word. A GET with a body needs it too, because setting POSTFIELDS
    // below would otherwise turn it into a POST.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The size is given explicitly, since the body may contain NUL bytes. libcurl does not copy
    // the body, so it has to stay in the transfer's request until the end.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // An empty body still says so (Content-Length: 0): a server otherwise waits for one until it times out.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    // libcurl takes "Name:" with nothing after it as an order to drop the header; "Name;" sends it
    // with an empty value.
    line += value.empty() ? ";" : ": ";
    line += value;
    transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
  }
  // No 100-continue round trip before a body.
  transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  // The clocks start here, so time spent in the queue does not count against the timeouts.
  transfer->started = transfer->last_activity = Clock::now();
  curl_multi_add_handle(multi, easy);
  transfers_.emplace(transfer->key, std::move(transfer));
}

// Answers a transfer and destroys it. The handle leaves the multi handle first, then the entry
// leaves the map, and only then does on_done run, so the key is already free. `transfer` is
// dangling once this returns.
void HttpTransport::finish(Transfer& transfer, std::expected<HttpResponse, SignInError> result) {
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), transfer.easy);
  auto owned = std::move(transfers_.at(transfer.key));
  transfers_.erase(owned->key);
  if (owned->callbacks.on_done) owned->callbacks.on_done(std::move(result));
}

std::chrono::milliseconds HttpTransport::next_wait() const {
  // An upper bound for one poll; socket activity or a wakeup ends it sooner.
  auto wait = std::chrono::milliseconds(1000);
  const auto now = Clock::now();
  for (const auto& [key, transfer] : transfers_) {
    Clock::time_point deadline;
    if (!transfer->head_done || !transfer->request.stream) {
      deadline = transfer->started + transfer->request.answer_timeout;
    } else if (transfer->paused) {
      // A paused stream has no deadline: it waits for resume, however long that takes.
      continue;
    } else {
      deadline = transfer->last_activity + transfer->request.silence_timeout;
    }
    // The cast cuts off fractions: 0.4 ms left would become 0 and make the loop spin until the
    // deadline, while the added millisecond makes it 1. A deadline already past gives 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
  }
  return wait;
}

void HttpTransport::check_deadlines() {
  const auto now = Clock::now();
  // Collected first, because finish erases from transfers_ and would invalidate the loop's
  // iterator. The pointers stay good meanwhile, as callbacks can only queue commands.
  std::vector<Transfer*> late;
  for (const auto& [key, transfer] : transfers_) {
    bool expired = false;
    // A gathered reply must be complete within answer_timeout, body included. A stream only needs
    // its head by then and is measured by silence afterwards.
    if (!transfer->head_done || !transfer->request.stream) {
      expired = now >= transfer->started + transfer->request.answer_timeout;
    } else if (!transfer->paused) {
      expired = now >= transfer->last_activity + transfer->request.silence_timeout;
    }
    if (expired) late.push_back(transfer.get());
  }
  for (Transfer* transfer : late) finish(*transfer, std::unexpected(errors::network(errors::kNoAnswerInTime)));
}

void HttpTransport::run() {
  set_current_thread_name("signin-http");
  auto* multi = static_cast<CURLM*>(multi_);
  for (;;) {
    std::deque<Command> commands;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      // Swapped out so that the commands run unlocked; their callbacks may call start or cancel,
      // which take this mutex.
      commands.swap(commands_);
      stopping = stopping_;
    }
    for (auto& command : commands) apply(std::move(command));
    // Tested after the commands are applied, so starts queued before the shutdown are aborted with
    // the rest and get their on_done.
    if (stopping) {
      while (!transfers_.empty()) finish(*transfers_.begin()->second, std::unexpected(errors::aborted()));
      return;
    }
    int running = 0;
    // Does not block; on_header_line and on_body are called from inside it.
    curl_multi_perform(multi, &running);
    while (true) {
      int left = 0;
      CURLMsg* message = curl_multi_info_read(multi, &left);
      if (message == nullptr) break;
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      // Copied now, because finish removes the handle and the message is not valid after that.
      const CURLcode code = message->data.result;
      if (transfer == nullptr) continue;
      if (code == CURLE_OK) {
        // A transfer can succeed without its head having been reported; a stream's on_head still
        // has to come before on_done.
        if (!transfer->head_done) {
          transfer->head_done = true;
          transfer->response.head = collect_head(transfer->easy, transfer->response.head.status_text);
          if (transfer->request.stream && transfer->callbacks.on_head) transfer->callbacks.on_head(transfer->response.head);
        }
        HttpResponse response = std::move(transfer->response);
        finish(*transfer, std::move(response));
      } else if (transfer->too_large) {
        finish(*transfer, std::unexpected(errors::response_too_large()));
      } else if (code == CURLE_BAD_CONTENT_ENCODING) {
        finish(*transfer, std::unexpected(errors::compressed_response()));
      } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) {
        finish(*transfer, std::unexpected(errors::network(errors::kCouldNotConnect)));
      } else if (code == CURLE_OPERATION_TIMEDOUT) {
        finish(*transfer, std::unexpected(errors::network(errors::kNoAnswerInTime)));
      } else {
        finish(*transfer, std::unexpected(errors::network(curl_easy_strerror(code))));
      }
    }
    check_deadlines();
    // A wakeup sent before this call begins is not lost: it makes the poll return at once, so a
    // command queued since the swap does not wait for the timeout.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(next_wait().count()), nullptr);
  }
}

}  // namespace mirelvanta::signin
