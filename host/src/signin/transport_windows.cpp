// The sign-in's HTTP on Windows: WinHTTP with the system's certificate store and proxy settings. Each
// transfer makes its blocking calls on a thread of its own; a cancel, a deadline or the shutdown ends
// it by closing its request handle, and the transfer's thread then reports why. The "signin-http"
// thread watches the deadlines: the whole answer within answer_timeout, a streamed body never silent
// (unless paused) for silence_timeout.

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <vector>

#include "common/thread_name.hpp"
#include "common/windows_text.hpp"
#include "signin/transport.hpp"

namespace mirelvanta::signin {

using Clock = std::chrono::steady_clock;

// Shared by the transfer's own thread, the callers and the watcher through shared_ptr, so it
// outlives its map entry for whoever still holds it. `mutex` guards the handle and the flags and
// times that change while it runs; `request` and `callbacks` are set before the thread starts and
// need no lock to be read.
struct HttpTransport::Transfer {
  std::uint64_t key = 0;
  HttpRequest request;
  HttpCallbacks callbacks;
  std::mutex mutex;
  std::condition_variable resumed;
  HINTERNET handle = nullptr;  // the request; closed early to end a blocking call
  // Keeps the handle from being closed twice: end and run_transfer both test and set it under the
  // mutex.
  bool closed = false;
  std::optional<SignInError> ended;  // why it was ended from outside
  bool head_done = false;
  bool paused = false;
  // Remembers a resume that arrives after on_data asked for a pause but before the wait begins.
  bool resume = false;
  Clock::time_point started{};
  Clock::time_point last_activity{};

  // Ends the transfer from another thread: the blocking call in progress fails, nothing more is read.
  void end(SignInError why) {
    std::lock_guard lock(mutex);
    // The first reason stays: a transfer that ran out of time is not reported as aborted by a
    // later shutdown.
    if (!ended) ended = std::move(why);
    if (handle != nullptr && !closed) {
      closed = true;
      // Closing the handle makes a WinHTTP call blocked on it return with an error.
      WinHttpCloseHandle(handle);
    }
    // A paused stream sits in no WinHTTP call that could fail, so it has to be woken here.
    resumed.notify_all();
  }
};

namespace {

constexpr DWORD kReadSize = 64 * 1024;

// Closes its handle on each return path of perform. The request handle is not kept in one, because
// end may close it from another thread.
struct Handle {
  HINTERNET value = nullptr;
  ~Handle() {
    if (value != nullptr) WinHttpCloseHandle(value);
  }
};

// `code` must come from GetLastError directly after the failed call, before another call replaces
// it.
SignInError failure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return errors::network(errors::kNoAnswerInTime);
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CONNECTION_ERROR: return errors::network(errors::kCouldNotConnect);
    default: return errors::network(windows::system_message(code));
  }
}

std::wstring query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  // The call without a buffer is expected to fail; it only reports the size needed, in bytes and
  // with the terminator.
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX)) return {};
  // After success the size no longer counts the terminator: "OK" asks for 6 bytes and gets 4, so
  // the text shrinks from 3 characters to 2.
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The header lines after the status line, as received.
HeaderList parse_headers(const std::string& raw) {
  HeaderList headers;
  // Starting at the first line break skips the status line.
  std::size_t begin = raw.find("\r\n");
  while (begin != std::string::npos && begin + 2 < raw.size()) {
    begin += 2;
    const std::size_t end = raw.find("\r\n", begin);
    const std::string line = raw.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // Moved on before the line is judged, so a skipped line cannot stall the loop; npos after the
    // last line ends it.
    begin = end;
    const auto colon = line.find(':');
    // Drops the blank line that closes the head and lines without a name. "A: b" is kept as "A"
    // and "b".
    if (line.empty() || colon == std::string::npos || colon == 0) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    headers.emplace_back(line.substr(0, colon), std::move(value));
  }
  return headers;
}

}  // namespace

HttpTransport::HttpTransport(std::string /*ca_file: the system store is the one trusted*/) {
  session_ = WinHttpOpen(L"Mirelvanta/0.1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  // Before Windows 8.1 (and in Wine) the automatic proxy may be missing: the configured one then.
  if (session_ == nullptr) {
    session_ = WinHttpOpen(L"Mirelvanta/0.1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  // Started even if no session could be opened; each transfer then gets its error from perform.
  thread_ = std::thread([this] { watch(); });
}

HttpTransport::~HttpTransport() {
  // The session may be closed only after the last transfer's thread has stopped using it.
  shutdown();
  if (session_ != nullptr) WinHttpCloseHandle(static_cast<HINTERNET>(session_));
}

void HttpTransport::shutdown() {
  std::vector<std::shared_ptr<Transfer>> running;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Copied so that the transfers can be ended with mutex_ released, while their threads take it
    // to remove themselves.
    for (const auto& [key, transfer] : transfers_) running.push_back(transfer);
  }
  changed_.notify_all();
  for (const auto& transfer : running) transfer->end(errors::aborted());
  {
    std::unique_lock lock(mutex_);
    // The transfer threads are detached and use this object, so it must not go away before they
    // are done. running_ counts a transfer until its on_done has returned; a callback that called
    // shutdown would wait for itself.
    changed_.wait(lock, [&] { return running_ == 0; });
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void HttpTransport::start(std::uint64_t key, HttpRequest request, HttpCallbacks callbacks) {
  auto transfer = std::make_shared<Transfer>();
  transfer->key = key;
  transfer->request = std::move(request);
  transfer->callbacks = std::move(callbacks);
  // Decided under the lock but answered after it, since the callback may call the transport again
  // and the mutex is not recursive.
  std::optional<SignInError> refused;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      refused = errors::aborted();
    } else if (transfers_.contains(key)) {
      refused = errors::invalid_request("a request with this id is already running");
    } else {
      transfer->started = transfer->last_activity = Clock::now();
      transfers_.emplace(key, transfer);
      // Counted before the thread exists, so a shutdown that comes in between waits for it as
      // well.
      ++running_;
    }
  }
  if (refused) {
    if (transfer->callbacks.on_done) transfer->callbacks.on_done(std::unexpected(*refused));
    return;
  }
  std::thread([this, transfer] { run_transfer(transfer); }).detach();
}

void HttpTransport::cancel(std::uint64_t key) {
  std::shared_ptr<Transfer> transfer;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps the transfer alive after mutex_ is released. If it finishes in the
    // meantime, end finds the handle closed and changes nothing that is still reported.
    if (auto found = transfers_.find(key); found != transfers_.end()) transfer = found->second;
  }
  if (transfer) transfer->end(errors::aborted());
}

void HttpTransport::resume(std::uint64_t key) {
  std::shared_ptr<Transfer> transfer;
  {
    std::lock_guard lock(mutex_);
    if (auto found = transfers_.find(key); found != transfers_.end()) transfer = found->second;
  }
  if (!transfer) return;
  std::lock_guard lock(transfer->mutex);
  // If nothing is waiting yet, the flag stays set and lets the next wait pass at once; the chunk
  // is then offered one more time.
  transfer->resume = true;
  // Time spent paused does not count as the server's silence.
  transfer->last_activity = Clock::now();
  transfer->resumed.notify_all();
}

void HttpTransport::watch() {
  set_current_thread_name("signin-http");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Deadlines are looked at about every 100 ms, so a transfer may end that much late. A notify
    // only brings the next look forward.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Transfer>> late;
    for (const auto& [key, transfer] : transfers_) {
      // mutex_ is taken before a transfer's mutex. Code holding a transfer's mutex must not ask
      // for mutex_, or the two could deadlock.
      std::lock_guard transfer_lock(transfer->mutex);
      const auto& request = transfer->request;
      bool expired = false;
      // A gathered reply has answer_timeout for everything, a stream only for its head. After that
      // a stream is late when it is silent too long, and a paused one has no deadline.
      if (!transfer->head_done || !request.stream) {
        expired = now >= transfer->started + request.answer_timeout;
      } else if (!transfer->paused) {
        expired = now >= transfer->last_activity + request.silence_timeout;
      }
      if (expired) late.push_back(transfer);
    }
    // Released while the late ones are ended, so starts and finishing transfers are not held up;
    // `late` keeps them alive.
    lock.unlock();
    for (const auto& transfer : late) transfer->end(errors::network(errors::kNoAnswerInTime));
    lock.lock();
  }
}

// The whole life of one transfer's thread. The steps after perform have a fixed order: settle the
// result, close the handle, free the key, call on_done, and count down last.
void HttpTransport::run_transfer(const std::shared_ptr<Transfer>& transfer) {
  set_current_thread_name("signin-http");
  auto result = perform(*transfer);
  {
    std::lock_guard lock(transfer->mutex);
    // A call cut short by end fails with some handle error; the recorded reason replaces it. It
    // also replaces a reply that was completed just before the end.
    if (transfer->ended) result = std::unexpected(*transfer->ended);
    if (transfer->handle != nullptr && !transfer->closed) {
      transfer->closed = true;
      WinHttpCloseHandle(transfer->handle);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Removed before on_done, so that the callback can start a new transfer under the same key.
    transfers_.erase(transfer->key);
  }
  if (transfer->callbacks.on_done) transfer->callbacks.on_done(std::move(result));
  std::lock_guard lock(mutex_);
  // Nothing may touch this object after the lock is released, since the destructor may go on once
  // the count is 0. Notifying with the lock still held keeps changed_ alive during the call.
  --running_;
  changed_.notify_all();
}

std::expected<HttpResponse, SignInError> HttpTransport::perform(Transfer& transfer) {
  const HttpRequest& request = transfer.request;
  if (!http_method_allowed(request.method)) return std::unexpected(errors::invalid_request("method not allowed"));
  if (session_ == nullptr) return std::unexpected(errors::network("WinHTTP is not available"));
  std::wstring url = windows::widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into `url` instead of a copy, so the
  // parts have no terminator of their own and `url` must stay unchanged while they are read.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    return std::unexpected(errors::invalid_request("not an http or https URL"));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment never goes on the wire.
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // Without a '#' the search gives npos, and substr keeps the whole text.
  extra = extra.substr(0, extra.find(L'#'));
  target += extra;
  if (target.empty()) target = L"/";

  Handle connection{WinHttpConnect(static_cast<HINTERNET>(session_), host.c_str(), parts.nPort, 0)};
  if (connection.value == nullptr) return std::unexpected(failure(GetLastError()));
  const std::wstring method = windows::widen(request.method);
  HINTERNET handle = WinHttpOpenRequest(connection.value, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (handle == nullptr) return std::unexpected(failure(GetLastError()));
  {
    std::lock_guard lock(transfer.mutex);
    transfer.handle = handle;
    // An end that came while the handle was still null had nothing to close and left only its
    // reason, so it is looked for here. From now on end can close the handle itself; on this
    // return run_transfer does.
    if (transfer.ended) return std::unexpected(*transfer.ended);
  }
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
  // Remembered for the check of the reply: without this support a gzip body would arrive still
  // coded.
  const bool decompresses = WinHttpSetOption(handle, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress) != FALSE;
  const int answer = static_cast<int>(request.answer_timeout.count());
  // The limits are for resolving, connecting, sending and receiving, each on its own. Together
  // they could take longer than answer_timeout, which is why watch measures the whole.
  WinHttpSetTimeouts(handle, answer, answer, answer, static_cast<int>(request.stream ? request.silence_timeout.count() : answer));

  std::wstring header_lines;
  for (const auto& [name, value] : request.headers) header_lines += windows::widen(name + ": " + value) + L"\r\n";
  if (!header_lines.empty() &&
      !WinHttpAddRequestHeaders(handle, header_lines.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return std::unexpected(errors::invalid_request("a header cannot be sent"));
  }
  // Gives the reference below something to bind to when there is no body, without copying one that
  // exists.
  const std::string empty;
  const std::string& body = request.body ? *request.body : empty;
  // The body goes out in this one call, so its size is also the total. The session is synchronous:
  // both calls block until they are done or end closes the handle.
  if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                          static_cast<DWORD>(body.size()), 0) ||
      !WinHttpReceiveResponse(handle, nullptr)) {
    return std::unexpected(failure(GetLastError()));
  }

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                      WINHTTP_NO_HEADER_INDEX);
  response.head.status = static_cast<long>(status);
  response.head.status_text = windows::narrow(query_text(handle, WINHTTP_QUERY_STATUS_TEXT));
  response.head.headers = parse_headers(windows::narrow(query_text(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF)));
  for (const auto& [name, value] : response.head.headers) {
    if (!header_name_equals(name, "content-encoding")) continue;
    // The value has to match exactly. A list such as "gzip, br" is refused, so the caller does not
    // get bytes that are still coded.
    const bool known = value == "identity" || (decompresses && (value == "gzip" || value == "deflate"));
    if (!known) return std::unexpected(errors::compressed_response());
  }
  {
    std::lock_guard lock(transfer.mutex);
    if (transfer.ended) return std::unexpected(*transfer.ended);
    // Moves a stream from answer_timeout to silence_timeout in watch, so last_activity is set
    // under the same lock.
    transfer.head_done = true;
    transfer.last_activity = Clock::now();
  }
  if (request.stream && transfer.callbacks.on_head) transfer.callbacks.on_head(response.head);

  std::vector<char> buffer(kReadSize);
  for (;;) {
    DWORD got = 0;
    // Blocks until data arrives, the body ends or end closes the handle; in that last case
    // run_transfer swaps the error for the reason.
    if (!WinHttpReadData(handle, buffer.data(), kReadSize, &got)) return std::unexpected(failure(GetLastError()));
    {
      std::lock_guard lock(transfer.mutex);
      if (transfer.ended) return std::unexpected(*transfer.ended);
      transfer.last_activity = Clock::now();
    }
    // A successful read of zero bytes marks the end of the body.
    if (got == 0) break;
    const std::string_view chunk(buffer.data(), got);
    if (!request.stream) {
      // Tested before the append, so the gathered body stays within the limit.
      if (response.body.size() + chunk.size() > request.max_body_bytes) return std::unexpected(errors::response_too_large());
      response.body.append(chunk);
      continue;
    }
    // A paused chunk is offered again once the page has taken what it had.
    while (transfer.callbacks.on_data && transfer.callbacks.on_data(chunk) == DataVerdict::Pause) {
      // Locked only after on_data has returned, so the callback itself may call resume or cancel.
      std::unique_lock lock(transfer.mutex);
      transfer.paused = true;
      // The condition is tested before sleeping, so a resume or an end that came first is not
      // missed.
      transfer.resumed.wait(lock, [&] { return transfer.resume || transfer.ended.has_value(); });
      transfer.paused = false;
      // Used up here, so one resume allows one new offer and a further Pause waits again.
      transfer.resume = false;
      if (transfer.ended) return std::unexpected(*transfer.ended);
    }
  }
  // For a stream this holds only the head, as its body went to on_data.
  return response;
}

}  // namespace mirelvanta::signin
