#include "api/service.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "api/models.hpp"
#include "api/signin_page.hpp"
#include "common/crypto.hpp"

namespace mirelvanta::local_service {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The post-routing handler compares the Content-Type with this exact text to recognise JSON
// replies, so JSON must be sent with this constant.
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
// Per image: 3 * 1024 * 1024 bytes, 3 MiB. The limit for a whole request body is four times this.
constexpr std::size_t kUploadLimit = 3145728;
// A rotated token keeps working this long, for requests already under way.
constexpr store::Millis kRotationGrace = 60'000;
// New accounts made on the sign-in page start as a trial with this many credits (thousandths).
constexpr std::int64_t kNewUserCredits = 10'000;

// Per request, on the worker thread that serves it: when it started and whether a fault hit it.
thread_local Clock::time_point t_started;  // NOLINT(bugprone-throwing-static-initialization): constexpr, cannot throw
// Workers serve many requests in turn, so the pre-routing handler must reset this each time;
// otherwise a fault would carry over to the next request on the thread.
thread_local bool t_fault = false;

// Gives UTC with milliseconds: 1500 becomes 1970-01-01T00:00:01.500Z. gmtime_r writes to the local
// tm, so several workers can call this at once.
std::string rfc3339(store::Millis ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// UTC as well, so that log lines can be matched with the times in replies.
std::string log_time() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[40];
  std::strftime(text, sizeof text, "[%Y-%m-%d][%H:%M:%S]", &tm);
  return text;
}

// The lock is shared by all threads and held for the whole line, so lines from different workers
// do not mix.
void log_line(const std::string& level, const std::string& message) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cerr << log_time() << "[mirelvanta_local_service][" << level << "] " << message << '\n' << std::flush;
}

// no-store matters because some of these replies carry tokens and temporary keys.
void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), kJson);
}

// Success is code 0, not 200, with a null reason: {"code":0,"data":{...},"reason":null}.
void envelope_ok(httplib::Response& res, Json data) {
  reply_json(res, 200, Json{{"code", 0}, {"data", std::move(data)}, {"reason", nullptr}});
}

// Here code repeats the HTTP status and data is null, so a client can decide from the body alone.
void envelope_error(httplib::Response& res, int status, const std::string& reason) {
  reply_json(res, status, Json{{"code", status}, {"data", nullptr}, {"reason", reason}});
}

// The error shape of the sign-in endpoints.
void auth_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  reply_json(res, status, Json{{"code", code}, {"message", message}});
}

// The policy lets the page use inline styles but no scripts, and forbids framing. no-referrer
// keeps the sign-in page's address, whose query holds the state, out of later requests.
void reply_html(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(html, kHtml);
}

// Used for replies that got a status but no body. Statuses not listed fall into two groups: 503
// gives internal_error, 416 gives request_failed.
std::string reason_for_status(int status) {
  switch (status) {
    case 400: return "invalid_request";
    case 401: return "unauthorized";
    case 404: return "not_found";
    case 405: return "method_not_allowed";
    case 413: return "payload_too_large";
    case 414: return "uri_too_long";
    case 415: return "unsupported_media_type";
    default: return status >= 500 ? "internal_error" : "request_failed";
  }
}

// An empty image is sent as null rather than "". The plan is left out here and added by the user
// info route.
Json user_json(const store::User& u) {
  return Json{{"id", u.id}, {"name", u.name}, {"email", u.email}, {"image", u.image.empty() ? Json(nullptr) : Json(u.image)}};
}

// Carries the session id, not the token; the route that issues a token puts it beside this object.
Json session_json(const store::Session& s) {
  return Json{{"id", s.id}, {"userId", s.user_id}, {"createdAt", rfc3339(s.created)}, {"expiresAt", rfc3339(s.expires)}};
}

// Closes the request's connection at once, so that the client gets no reply at all.
void drop_connection(const httplib::Request& req) {
  // Shuts the socket down instead of closing it, because the server still owns the descriptor and
  // closes it when the handler is done. Without TLS there is no ssl pointer and nothing happens.
  if (req.ssl != nullptr) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is asked after the init, as the bound depends on the stream's settings. With that
  // much room one deflate call with Z_FINISH can take the whole input, so no loop is needed.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer was sized for the worst case; total_out is what was really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The image type by its first bytes; the declared type is not trusted.
std::optional<std::pair<std::string, std::string>> sniff_image(const std::string& data) {
  // The length is tested first, since substr throws when the offset lies beyond the end of a short
  // file.
  auto starts = [&](std::string_view prefix, std::size_t at = 0) {
    return data.size() >= at + prefix.size() && std::string_view(data).substr(at, prefix.size()) == prefix;
  };
  if (starts("\xFF\xD8\xFF")) return std::pair<std::string, std::string>{"image/jpeg", ".jpg"};
  if (starts("\x89PNG\r\n\x1A\n")) return std::pair<std::string, std::string>{"image/png", ".png"};
  // In a WebP file four bytes of size stand between RIFF and WEBP, hence offset 8. RIFF alone
  // would also match other formats, such as WAV.
  if (starts("RIFF") && starts("WEBP", 8)) return std::pair<std::string, std::string>{"image/webp", ".webp"};
  return std::nullopt;
}

// The comparison is case-sensitive, so ".PNG" is sent as application/octet-stream. serve_file adds
// nosniff, so browsers keep to the type given here.
std::string content_type_for(const fs::path& path) {
  auto ext = path.extension().string();
  if (ext == ".webp") return "image/webp";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return kJson;
  if (ext == ".sig" || ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Returns false before touching the reply, which leaves the caller free to set a 404. The whole
// file is read into memory before it is sent.
bool serve_file(httplib::Response& res, const fs::path& file, const std::string& cache_control,
                bool public_image = false) {
  std::ifstream in(file, std::ios::binary);
  // Opening a folder as a stream can succeed on Linux, so the file type is checked as well.
  if (!in || !fs::is_regular_file(file)) return false;
  std::ostringstream body;
  body << in.rdbuf();
  res.status = 200;
  res.set_header("Cache-Control", cache_control);
  res.set_header("X-Content-Type-Options", "nosniff");
  // Public pictures may be drawn into the page's canvas (crossorigin="anonymous").
  if (public_image) res.set_header("Access-Control-Allow-Origin", "*");
  res.set_content(body.str(), content_type_for(file).c_str());
  return true;
}

// Accepts 1 to max characters from space to tilde. Bytes of 0x80 and above are refused whether
// char is signed (they are below 0x20) or not (they are above 0x7e).
bool printable(const std::string& text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// A parameter that occurs exactly once, from the query or the form body.
std::optional<std::string> single_param(const httplib::Request& req, const char* name) {
  // A name sent twice, such as state=a&state=b, counts as missing, so there is never a question of
  // which value holds.
  if (req.get_param_value_count(name) != 1) return std::nullopt;
  return req.get_param_value(name);
}

// An empty or all-blank text gives an empty result. For two spaces, "Ann" and a newline, begin is
// 2 and end is 4, so 3 characters are kept.
std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// Computed from the secret and the session id, so the same session always gives the same key and a
// repeated creation can return it again. Another secret changes the keys of all existing sessions.
std::string realtime_api_key(const std::string& secret, const std::string& session_id) {
  return "xtk_" + base64url(hmac_sha256(secret, "api-key\n" + session_id));
}

// The label before the session id differs from the one in realtime_api_key, so the two values for
// one session differ and neither can stand in for the other.
std::string realtime_bind_token(const std::string& secret, const std::string& session_id) {
  return base64url(hmac_sha256(secret, "bind-token\n" + session_id));
}

// Each step returns its own message on failure, and nothing listens on a port yet. A service
// handed to the caller has a loaded certificate and all its routes.
std::expected<std::unique_ptr<Service>, std::string> Service::create(Options options) {
  std::error_code ec;
  // Also makes the data folder itself, which must exist before the secret and the database are
  // opened in it.
  fs::create_directories(options.data_dir / "uploads", ec);
  if (ec) return std::unexpected("create " + (options.data_dir / "uploads").string() + ": " + ec.message());
  auto secret = load_or_create_secret((options.data_dir / "secret.key").string());
  if (!secret) return std::unexpected(secret.error());
  auto store = store::Store::open(options.data_dir / "service.sqlite3");
  if (!store) return std::unexpected(store.error());
  // options is moved from here on, so the lines below read service->options_.
  std::unique_ptr<Service> service(new Service(std::move(options), std::move(*store), std::move(*secret)));
  auto cert = service->options_.tls_dir / "server.pem";
  auto key = service->options_.tls_dir / "server.key";
  // Checked first to give a message that says what to do; the server object would report just that
  // it is not valid.
  if (!fs::exists(cert) || !fs::exists(key)) {
    return std::unexpected("no server.pem and server.key in " + service->options_.tls_dir.string() +
                           " (local_service/tls/make-dev-tls.sh makes them)");
  }
  // The constructor does not report a bad certificate or key by itself; is_valid on the next line
  // does. It must exist before install_routes, which works on it.
  service->server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!service->server_->is_valid()) return std::unexpected("cannot load the certificate or key in " + service->options_.tls_dir.string());
  service->install_routes();
  return service;
}

Service::Service(Options options, std::unique_ptr<store::Store> store, std::string secret)
    : options_(std::move(options)), store_(std::move(store)), secret_(std::move(secret)) {}

Service::~Service() = default;

// With port 0 the system picks the port, and the return value is the way to learn it. Splitting
// bind from run lets the caller know the real port before requests are served.
std::expected<int, std::string> Service::bind() {
  if (options_.port == 0) {
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return std::unexpected("cannot bind 127.0.0.1");
    port_ = port;
  } else {
    if (!server_->bind_to_port("127.0.0.1", options_.port)) {
      return std::unexpected("cannot bind 127.0.0.1:" + std::to_string(options_.port));
    }
    port_ = options_.port;
  }
  return port_;
}

// Blocks until stop is called, and needs a successful bind before it.
void Service::run() { server_->listen_after_bind(); }

// Has to come from another thread or a signal path, as run keeps its own thread busy.
void Service::stop() { server_->stop(); }

// Runs once, from create, and before bind, because the socket options are applied when the
// listening socket is made. Many handlers capture this, so the Service must stay at one address
// while the server runs.
void Service::install_routes() {
  auto& svr = *server_;
  int threads = options_.threads;
  // The server takes ownership of the pool and deletes it.
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  svr.set_keep_alive_max_count(100000);
  // Replies go out in several writes (TLS records for headers and body); without TCP_NODELAY each
  // keep-alive request waited for the peer's delayed ACK (about 40 ms). Accepted sockets inherit it.
  svr.set_socket_options([](socket_t sock) {
    // Setting this callback replaces the library's default one, so the defaults are applied by
    // hand first.
    httplib::default_socket_options(sock);
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  // Room for a few images at the upload limit; a larger body is refused before it is read.
  svr.set_payload_max_length(4 * kUploadLimit);

  // Returning Handled skips the route; Unhandled lets it run. A delay or a body fault therefore
  // still gives the route's real answer.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    t_started = Clock::now();
    t_fault = false;
    const auto& f = options_.faults;
    // any() leaves out no_reply_create, which has its own counter in the session route. Requests
    // outside the prefix return here and do not use up the count.
    if (!f.any() || !req.path.starts_with(f.path_prefix)) return httplib::Server::HandlerResponse::Unhandled;
    // fetch_add returns the count before this request: with times 2 the first two see 0 and 1 and
    // are hit, the third sees 2 and passes. When times is negative the counter is not touched.
    if (f.times >= 0 && faults_used_.fetch_add(1) >= f.times) return httplib::Server::HandlerResponse::Unhandled;
    t_fault = true;
    // Comes before the other faults, so a delay can be combined with a drop or a 500. It holds a
    // worker thread meanwhile.
    if (f.delay.count() > 0) std::this_thread::sleep_for(f.delay);
    if (f.drop) {
      drop_connection(req);
      // The client gets no reply; the status is for the server's own side, such as the log line.
      res.status = 499;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (f.status_500) {
      envelope_error(res, 500, "internal_error");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    // Set by the pre-routing handler on this same thread, so the reply of a request that was not
    // hit goes out unchanged.
    if (!t_fault) return;
    const auto& f = options_.faults;
    if (f.oversized > 0 && res.get_header_value("Content-Type") == kJson) {
      // With exceptions off, a body that does not parse gives a value that is not an object. A
      // plain null body is no object either and stays as it is.
      auto body = Json::parse(res.body, nullptr, false);
      if (body.is_object() && res.body.size() < f.oversized) {
        // The key and its punctuation come on top: a 100-byte object with a target of 1000 gets
        // 900 letters and ends at 1013 bytes, which meets "at least".
        body["padding"] = std::string(f.oversized - res.body.size(), 'x');
        res.body = body.dump();
      }
    }
    // Compression follows the padding, so the oversized figure is the size after unpacking.
    if (f.gzip && !res.body.empty()) {
      res.body = gzip(res.body);
      res.set_header("Content-Encoding", "gzip");
    }
    // The server has framed the reply by now; frame the changed body again.
    res.headers.erase("Content-Length");
    // set_header adds an entry and does not replace one, so the old length had to be erased first.
    res.set_header("Content-Length", std::to_string(res.body.size()));
  });

  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Routes that wrote their own error keep it. This fills in the rest, such as unknown paths and
    // file routes that set a bare 404.
    if (!res.body.empty()) return;
    if (req.path.starts_with("/api/")) {
      envelope_error(res, res.status, reason_for_status(res.status));
    } else {
      res.set_content(res.status == 404 ? "Not found\n" : "Request failed\n", "text/plain; charset=utf-8");
    }
  });

  // Rethrowing is the way to get at the message of an exception_ptr. The text goes to the log, and
  // the client gets a general error.
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, const std::exception_ptr& error) {
    std::string what;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown";
    }
    log_line("ERROR", req.method + " " + req.path + " failed: " + what);
    if (req.path.starts_with("/api/")) {
      envelope_error(res, 500, "internal_error");
    } else {
      res.status = 500;
      res.set_content("Internal error\n", "text/plain; charset=utf-8");
    }
  });

  // One line per request; the path carries no query, so no code or state gets here, and no header.
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // t_started was set on this thread by the pre-routing handler, so the time includes any fault
    // delay.
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t_started).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1f ms", ms);
    log_line("INFO", req.method + " " + req.path + " " + std::to_string(res.status) + " " + took);
  });

  // The caller's session, from "Authorization: Bearer <token>".
  struct Caller {
    store::Session session;
    store::User user;
    // Hash of the token the request came with, even when the reply hands out a fresh one.
    std::string token_hash;
  };
  // Gives no value when the header is missing, repeated or malformed. "Bearer " is matched with
  // its capital letter and is 7 characters long. Lookups use the hash, so the token itself is not
  // passed to the store.
  auto bearer_hash = [](const httplib::Request& req) -> std::optional<std::string> {
    if (req.get_header_value_count("Authorization") != 1) return std::nullopt;
    auto header = req.get_header_value("Authorization");
    if (!header.starts_with("Bearer ")) return std::nullopt;
    auto token = header.substr(7);
    if (!is_base64url(token, 256)) return std::nullopt;
    return sha256_hex(token);
  };
  // Fills `res` with the refusal when there is no valid session.
  auto authenticate = [this, bearer_hash](const httplib::Request& req,
                                          httplib::Response& res) -> std::optional<Caller> {
    auto hash = bearer_hash(req);
    if (!hash) {
      envelope_error(res, 401, "unauthorized");
      return std::nullopt;
    }
    auto now = store::now_ms();
    auto found = store_->lookup_token(*hash, now);
    // A storage failure answers 500, not 401, so that a client does not take it for the end of its
    // session.
    if (!found) {
      log_line("ERROR", "session lookup: " + found.error());
      envelope_error(res, 500, "internal_error");
      return std::nullopt;
    }
    // Unknown and ended sessions look the same here; the get-session route tells them apart.
    if (found->state != store::TokenState::valid) {
      envelope_error(res, 401, "unauthorized");
      return std::nullopt;
    }
    // Rotation applies to a token the store marks as current. The old hash is given a time 60,000
    // ms from now, for requests that were sent with it before the new one arrived.
    if (options_.rotate_tokens && found->current) {
      auto fresh = random_token();
      // The header is set after the store has accepted the new hash. If that fails, the request
      // still goes on with the token it came with.
      if (store_->rotate_token(found->session.id, *hash, sha256_hex(fresh), now + kRotationGrace)) {
        res.set_header("set-auth-token", fresh);
      }
    }
    return Caller{found->session, found->user, *hash};
  };

  // ---- Sign-in -----------------------------------------------------------------------------------

  svr.Get("/desktop", [this](const httplib::Request& req, httplib::Response& res) {
    // Showing the page stores nothing; the code is made when the form is posted.
    auto request = read_desktop_request([&](const char* name) { return single_param(req, name); });
    if (!request) {
      reply_html(res, 400, message_page_html("Invalid sign-in link", request.error()));
      return;
    }
    auto users = store_->users();
    if (!users) {
      reply_html(res, 500, message_page_html("Sign-in unavailable", "Try again later."));
      return;
    }
    reply_html(res, 200, signin_page_html(*request, *users));
  });

  svr.Post("/desktop", [this](const httplib::Request& req, httplib::Response& res) {
    // Has to begin with the type, so a charset after it is accepted.
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != 0) {
      reply_html(res, 415, message_page_html("Invalid form", "The form must be sent as a web form."));
      return;
    }
    // The request fields come back with the form and are read and checked anew, since nothing was
    // kept from the page.
    auto request = read_desktop_request([&](const char* name) { return single_param(req, name); });
    if (!request) {
      reply_html(res, 400, message_page_html("Invalid sign-in link", request.error()));
      return;
    }
    auto decision = single_param(req, "decision");
    // The query is simply appended, so this relies on a redirect_uri without a query of its own.
    auto back = request->redirect_uri + "?";
    if (decision == "deny") {
      // 303 makes the browser follow with a GET. The state goes back on a refusal too, so that the
      // app can match the answer to its request.
      res.status = 303;
      res.set_header("Cache-Control", "no-store");
      res.set_header("Location", back + "error=access_denied&state=" + url_encode(request->state));
      return;
    }
    if (decision != "confirm") {
      reply_html(res, 400, message_page_html("Invalid form", "Choose Confirm or Deny."));
      return;
    }
    auto chosen = single_param(req, "user");
    std::optional<store::User> user;
    // "new" is a reserved value of the user field; any other value is looked up as a user id.
    if (chosen == "new") {
      auto name = trim(single_param(req, "name").value_or(""));
      auto email = trim(single_param(req, "email").value_or(""));
      static const std::regex kEmail(R"([^@\s]+@[^@\s]+\.[^@\s]+)");
      if (name.empty() || name.size() > 100 || email.size() > 254 || !std::regex_match(email, kEmail)) {
        reply_html(res, 400, message_page_html("Invalid account", "A new account needs a name and an e-mail address."));
        return;
      }
      // The store decides whether the address is taken, and that case gets a 409 with its own
      // advice.
      auto made = store_->create_user(name, email, "trial", kNewUserCredits);
      if (!made) {
        bool taken = made.error() == "email_taken";
        reply_html(res, taken ? 409 : 500,
                   message_page_html("Account not created", taken ? "That e-mail address has an account already; "
                                                                    "choose it from the list."
                                                                  : "Try again later."));
        return;
      }
      user = *made;
    } else if (chosen) {
      auto found = store_->user(*chosen);
      // Two layers: the outer one is empty when the lookup failed, the inner one when there is no
      // such user. Both leave user unset and end in the message below.
      if (found && *found) user = **found;
    }
    if (!user) {
      reply_html(res, 400, message_page_html("Invalid account", "Choose an account."));
      return;
    }
    // The code itself leaves in the redirect; the store gets its hash.
    auto code = random_token();
    // The members are filled by position, so their order must match CodeGrant. The grant ties the
    // code to this client, state and challenge, and the last value is the expiry: now plus 60,000
    // ms with the default life of 60 seconds.
    store::CodeGrant grant{sha256_hex(code), user->id, request->client_id, request->redirect_uri, request->state,
                           request->code_challenge,
                           store::now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(options_.code_life).count()};
    if (auto added = store_->add_code(grant); !added) {
      log_line("ERROR", "sign-in code: " + added.error());
      reply_html(res, 500, message_page_html("Sign-in unavailable", "Try again later."));
      return;
    }
    res.status = 303;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Location", back + "code=" + url_encode(code) + "&state=" + url_encode(request->state));
  });

  svr.Post("/api/auth/deskapp/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = Json::parse(req.body, nullptr, false);
    // A field of another type, such as a number, counts as missing. A body that is not a JSON
    // object makes every field missing, so all of these end in the same 400.
    auto text = [&](const char* name) -> std::optional<std::string> {
      if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return std::nullopt;
      return body[name].get<std::string>();
    };
    auto client_id = text("client_id");
    auto code = text("code");
    auto state = text("state");
    auto verifier = text("code_verifier");
    if (!client_id || !code || !state || !verifier) {
      auth_error(res, 400, "INVALID_REQUEST", "The request needs client_id, code, state and code_verifier.");
      return;
    }
    if (*client_id != kClientId) {
      auth_error(res, 400, "INVALID_CLIENT", "This app is not known here.");
      return;
    }
    // A malformed code gets the answer of an unknown one, without a call to the store.
    if (!is_base64url(*code, 256)) {
      auth_error(res, 400, "INVALID_CODE", "That is not a valid sign-in code or link.");
      return;
    }
    // Made before the code is redeemed, so that its hash can go into the same store call. If that
    // call fails, the token is dropped and never sent.
    auto token = random_token();
    auto redeemed = store_->redeem_code(sha256_hex(*code), *client_id, *state, *verifier, sha256_hex(token),
                                        std::chrono::duration_cast<std::chrono::milliseconds>(options_.session_life).count(),
                                        store::now_ms());
    if (!redeemed) {
      // Unknown and reused codes share one answer, so the reply does not reveal that a code once
      // existed. Every case returns, and a new RedeemError needs a case here, because the code
      // below reads the redeemed value.
      switch (redeemed.error()) {
        case store::RedeemError::unknown_code:
        case store::RedeemError::reused_code:
          auth_error(res, 400, "INVALID_CODE", "That is not a valid sign-in code or link.");
          return;
        case store::RedeemError::expired_code:
          auth_error(res, 400, "CODE_EXPIRED", "The sign-in code expired. Start again from the app.");
          return;
        case store::RedeemError::client_mismatch:
          auth_error(res, 400, "INVALID_CLIENT", "The sign-in code was issued to another app.");
          return;
        case store::RedeemError::state_mismatch:
          auth_error(res, 400, "STATE_MISMATCH", "The sign-in state does not match the code.");
          return;
        case store::RedeemError::pkce_mismatch:
          auth_error(res, 400, "PKCE_MISMATCH", "The code verifier does not match the code challenge.");
          return;
        case store::RedeemError::storage:
          auth_error(res, 500, "SERVER_ERROR", "The sign-in could not be completed.");
          return;
      }
    }
    res.set_header("set-auth-token", token);
    reply_json(res, 200,
               Json{{"token", token}, {"user", user_json(redeemed->user)}, {"session", session_json(redeemed->session)}});
  });

  svr.Get("/api/auth/get-session", [this, bearer_hash](const httplib::Request& req, httplib::Response& res) {
    // Does its own checks instead of using authenticate, because it answers in the sign-in error
    // shape and treats an ended session differently.
    auto hash = bearer_hash(req);
    if (!hash) {
      auth_error(res, 401, "UNAUTHORIZED", "Sign in to continue.");
      return;
    }
    auto now = store::now_ms();
    auto found = store_->lookup_token(*hash, now);
    if (!found) {
      auth_error(res, 500, "SERVER_ERROR", "The session could not be read.");
      return;
    }
    if (found->state == store::TokenState::unknown) {
      auth_error(res, 401, "UNAUTHORIZED", "Sign in to continue.");
      return;
    }
    // An ended session is a 200 with a plain null body, while an unknown token is a 401, so the
    // client can tell the two apart.
    if (found->state == store::TokenState::ended) {
      reply_json(res, 200, Json(nullptr));
      return;
    }
    // Same rotation as in authenticate; keep the two in step.
    if (options_.rotate_tokens && found->current) {
      auto fresh = random_token();
      if (store_->rotate_token(found->session.id, *hash, sha256_hex(fresh), now + kRotationGrace)) {
        res.set_header("set-auth-token", fresh);
      }
    }
    reply_json(res, 200, Json{{"session", session_json(found->session)}, {"user", user_json(found->user)}});
  });

  svr.Post("/api/auth/sign-out", [this, bearer_hash](const httplib::Request& req, httplib::Response& res) {
    auto hash = bearer_hash(req);
    auto now = store::now_ms();
    // Without a token, found holds an empty lookup and not an error, so the storage check passes
    // and the next one answers 401.
    auto found = hash ? store_->lookup_token(*hash, now) : std::expected<store::TokenLookup, std::string>{};
    if (!found) {
      auth_error(res, 500, "SERVER_ERROR", "The session could not be read.");
      return;
    }
    // An ended session is not refused here, so a second sign-out also reaches end_session.
    if (!hash || found->state == store::TokenState::unknown) {
      auth_error(res, 401, "UNAUTHORIZED", "Sign in to continue.");
      return;
    }
    // Ends the session by its id, not just the token that was sent.
    if (auto ended = store_->end_session(found->session.id, now); !ended) {
      auth_error(res, 500, "SERVER_ERROR", "The session could not be ended.");
      return;
    }
    reply_json(res, 200, Json{{"success", true}});
  });

  // ---- Account -----------------------------------------------------------------------------------

  svr.Get("/api/user/info", [authenticate](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto u = user_json(caller->user);
    u["plan"] = caller->user.plan;
    envelope_ok(res, u);
  });

  svr.Get("/api/credits", [this, authenticate](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto balance = store_->balance_millis(caller->user.id);
    if (!balance) {
      envelope_error(res, 500, "internal_error");
      return;
    }
    // Credits are kept in thousandths: a stored 10,000 is sent as 10.0.
    envelope_ok(res, Json{{"balance", static_cast<double>(*balance) / 1000.0}});
  });

  // ---- Realtime sessions -------------------------------------------------------------------------

  svr.Get("/api/realtime/models", [authenticate](const httplib::Request& req, httplib::Response& res) {
    if (!authenticate(req, res)) return;
    Json models = Json::array();
    // Unavailable models are listed too, with available false. A rate of 500 thousandths is sent
    // as 0.5 credits per second.
    for (const auto& m : kModels) {
      models.push_back(Json{{"id", m.id},
                            {"name", m.name},
                            {"provider", m.provider},
                            {"mode", m.mode},
                            {"creditsPerSecond", static_cast<double>(m.rate_millis) / 1000.0},
                            {"available", m.available},
                            {"billingEnabled", m.billing_enabled}});
    }
    envelope_ok(res, Json{{"models", models}});
  });

  // Shared by create, bind and stop, so all three describe a session alike. endedReason is present
  // just when there is one.
  auto session_reply = [](const store::RealtimeSession& s) {
    Json data{{"sessionId", s.id}, {"state", s.state}, {"billedSeconds", s.billed_seconds}};
    if (!s.ended_reason.empty()) data["endedReason"] = s.ended_reason;
    return data;
  };

  svr.Post("/api/realtime/sessions", [this, authenticate, session_reply](const httplib::Request& req,
                                                                          httplib::Response& res) {
    // Cheap checks come first and the store last: caller, body, idempotency key, model, billing. A
    // request refused by one of them leaves no session behind.
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = Json::parse(req.body, nullptr, false);
    auto text = [&](const char* name) -> std::optional<std::string> {
      if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return std::nullopt;
      return body[name].get<std::string>();
    };
    auto model_id = text("model");
    auto prompt = text("prompt");
    auto ref = text("refImageUrl");
    // The prompt must be present but may be empty, up to 4000 bytes. The image address must be
    // https and at most 2048 bytes.
    if (!model_id || !prompt || !ref || model_id->empty() || prompt->size() > 4000 || !ref->starts_with("https://") ||
        ref->size() > 2048) {
      envelope_error(res, 400, "invalid_request");
      return;
    }
    std::string key;
    if (req.has_header("Idempotency-Key")) {
      key = req.get_header_value("Idempotency-Key");
      // A key that is empty, repeated or not printable is an error, not ignored: otherwise a
      // caller who counts on it could get a second session when retrying.
      if (req.get_header_value_count("Idempotency-Key") != 1 || !printable(key, 200)) {
        envelope_error(res, 400, "invalid_request");
        return;
      }
    } else {
      key = "none-" + random_token(16);  // without a key every call is a new session
    }
    auto model = find_model(*model_id);
    // An unknown model and one that is switched off, such as xmax-faceswap-hd, get the same
    // reason.
    if (!model || !model->available) {
      envelope_error(res, 400, "model_unavailable");
      return;
    }
    // Free models still pass: xmax-tryon-preview has billing_enabled false.
    if (options_.billing_unavailable && model->billing_enabled) {
      envelope_error(res, 400, "billing_unavailable");
      return;
    }
    store::NewRealtimeSession n;
    // The id is chosen here, not by the store, because the key hash below is derived from it.
    n.id = "rt_" + random_token(16);
    n.idempotency_key = key;
    n.model = std::string(model->id);
    n.prompt = *prompt;
    n.ref_image_url = *ref;
    // The store gets the hash; the key itself is computed again for the reply.
    n.api_key_hash = sha256_hex(realtime_api_key(secret_, n.id));
    n.rate_millis = model->rate_millis;
    n.billing_enabled = model->billing_enabled;
    auto made = store_->create_realtime(caller->user.id, n, store::now_ms());
    if (!made) {
      switch (made.error()) {
        case store::CreateRefusal::active_session_exists: envelope_error(res, 409, "active_session_exists"); return;
        case store::CreateRefusal::insufficient_credits: envelope_error(res, 402, "insufficient_credits"); return;
        case store::CreateRefusal::storage: envelope_error(res, 500, "internal_error"); return;
      }
    }
    // On a replay this is the earlier session, whose id differs from n.id. Everything below must
    // therefore come from s, which gives the caller the same key and bind token as the first time.
    const auto& s = made->session;
    // The stored model may no longer be in the table; then its id is sent in place of the xmax
    // name.
    auto used = find_model(s.model);
    auto data = session_reply(s);
    data["connection"] = Json{{"type", "xmax-temporary-key"},
                              {"apiKey", realtime_api_key(secret_, s.id)},
                              {"model", used ? std::string(used->xmax_model) : s.model},
                              {"bindToken", realtime_bind_token(secret_, s.id)}};
    data["model"] = s.model;
    data["creditsPerSecond"] = static_cast<double>(s.rate_millis) / 1000.0;
    data["replayed"] = made->replayed;
    // Counts creations that succeeded, replays included, and leaves the counter alone when the
    // fault is off. With a value of 1, the first caller loses the reply and can repeat the call
    // with the same key to see the replay.
    if (options_.faults.no_reply_create > 0 && no_reply_creates_used_.fetch_add(1) < options_.faults.no_reply_create) {
      drop_connection(req);  // made, but the caller never hears of it
      res.status = 499;
      return;
    }
    envelope_ok(res, data);
  });

  svr.Post(R"(/api/realtime/sessions/([^/]+)/bind)", [this, authenticate, session_reply](const httplib::Request& req,
                                                                                          httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto id = req.matches[1].str();
    auto body = Json::parse(req.body, nullptr, false);
    // contains comes before each [] because reading a missing key that way would add it to the
    // body.
    if (!body.is_object() || !body.contains("sessionUid") || !body["sessionUid"].is_string() ||
        !body.contains("bindToken") || !body["bindToken"].is_string() ||
        !printable(body["sessionUid"].get<std::string>(), 200)) {
      envelope_error(res, 400, "invalid_request");
      return;
    }
    auto existing = store_->realtime(id);
    if (!existing) {
      envelope_error(res, 500, "internal_error");
      return;
    }
    // A session of another user gets the same 404 as a missing one, so the reply does not tell
    // which ids exist.
    if (!*existing || (*existing)->user_id != caller->user.id) {
      envelope_error(res, 404, "not_found");
      return;
    }
    // The expected token is computed again from the secret, not read from the store.
    if (!constant_time_equal(body["bindToken"].get<std::string>(), realtime_bind_token(secret_, id))) {
      envelope_error(res, 403, "invalid_bind_token");
      return;
    }
    // Once the realtime endpoint has reported the session id of the key's connection, only that id binds.
    if (!(*existing)->connected_uid.empty() && (*existing)->connected_uid != body["sessionUid"].get<std::string>()) {
      envelope_error(res, 409, "session_mismatch");
      return;
    }
    // The session may have changed since it was read above, so the store gets the user id again
    // and can still answer that it is gone or ended.
    auto bound = store_->bind_realtime(id, caller->user.id, body["sessionUid"].get<std::string>(), store::now_ms());
    if (!bound) {
      switch (bound.error()) {
        case store::SessionChangeError::not_found: envelope_error(res, 404, "not_found"); return;
        case store::SessionChangeError::ended: envelope_error(res, 409, "session_ended"); return;
        case store::SessionChangeError::storage: envelope_error(res, 500, "internal_error"); return;
      }
    }
    envelope_ok(res, session_reply(*bound));
  });

  svr.Post(R"(/api/realtime/sessions/([^/]+)/stop)", [this, authenticate, session_reply](const httplib::Request& req,
                                                                                          httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    // No lookup is needed first: the caller's id goes along, and a not_found from the store
    // becomes a 404.
    auto stopped = store_->stop_realtime(req.matches[1].str(), caller->user.id, store::now_ms());
    if (!stopped) {
      envelope_error(res, stopped.error() == store::SessionChangeError::not_found ? 404 : 500,
                     stopped.error() == store::SessionChangeError::not_found ? "not_found" : "internal_error");
      return;
    }
    envelope_ok(res, session_reply(*stopped));
  });

  // ---- Uploads -----------------------------------------------------------------------------------

  svr.Post("/api/storage/upload-image", [this, authenticate](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    if (!req.is_multipart_form_data() || !req.has_file("files")) {
      envelope_error(res, 400, "invalid_request");
      return;
    }
    Json urls = Json::array();
    // Every part is checked before the first file is written, so one bad image leaves nothing on
    // disk. The pointers refer to the request's own data, which lives until the handler returns.
    std::vector<std::tuple<std::string, std::string, std::string, const std::string*>> accepted;
    auto range = req.files.equal_range("files");
    for (auto it = range.first; it != range.second; ++it) {
      const auto& part = it->second;
      if (part.content.empty()) {
        envelope_error(res, 400, "empty_file");
        return;
      }
      if (part.content.size() > kUploadLimit) {
        envelope_error(res, 413, "payload_too_large");
        return;
      }
      // Both the stored type and the file extension come from the content, whatever name or type
      // the client declared.
      auto type = sniff_image(part.content);
      if (!type) {
        envelope_error(res, 415, "unsupported_media_type");
        return;
      }
      // The id becomes the file name, so its characters and length must fit the pattern of the
      // /uploads/ route.
      accepted.emplace_back(random_token(18), type->first, type->second, &part.content);
    }
    auto dir = options_.data_dir / "uploads";
    for (const auto& [id, type, ext, content] : accepted) {
      auto file = dir / (id + ext);
      // Written under another name and renamed when complete, so a reader never gets half an
      // image. Both names are in one folder, which keeps the rename on one file system, and the
      // /uploads/ route does not match ".tmp".
      auto temporary = dir / (id + ext + ".tmp");
      {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content->data(), static_cast<std::streamsize>(content->size()));
        // Flushed before the check, since a full disk may not show until the buffer is written
        // out. The inner block then closes the file before the rename.
        out.flush();
        if (!out) {
          fs::remove(temporary);
          envelope_error(res, 500, "internal_error");
          return;
        }
      }
      std::error_code ec;
      fs::rename(temporary, file, ec);
      if (ec) {
        fs::remove(temporary, ec);
        envelope_error(res, 500, "internal_error");
        return;
      }
      // Recorded after the rename, so an upload in the store has its complete file in place.
      if (!store_->add_upload(store::Upload{id, caller->user.id, id + ext, type, static_cast<std::int64_t>(content->size())},
                              store::now_ms())) {
        envelope_error(res, 500, "internal_error");
        return;
      }
      std::string url = origin();
      url += "/uploads/";
      url += id;
      url += ext;
      urls.push_back(std::move(url));
    }
    envelope_ok(res, Json{{"urls", urls}});
  });

  // ---- Files -------------------------------------------------------------------------------------

  svr.Get(R"(/uploads/([A-Za-z0-9_-]{1,64}\.(jpg|png|webp)))", [this](const httplib::Request& req, httplib::Response& res) {
    // The pattern allows no slash and one dot, before the extension, so the name stays inside the
    // folder. matches[1] is the whole file name; the extension is a group of its own.
    if (!serve_file(res, options_.data_dir / "uploads" / req.matches[1].str(), "public, max-age=3600", true)) res.status = 404;
  });
  // Dots are allowed inside a name but not at its start, and slashes not at all. The cache time is
  // 5 minutes, against an hour for uploads.
  svr.Get(R"(/demos/([A-Za-z0-9][A-Za-z0-9._-]{0,127}\.webp))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!serve_file(res, options_.demos_dir / req.matches[1].str(), "public, max-age=300", true)) res.status = 404;
  });
  // Update files, possibly in sub-folders; no segment may begin with a dot.
  svr.Get(R"(/updates/((?:[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}/){0,4}[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}))",
          [this](const httplib::Request& req, httplib::Response& res) {
            // no-cache lets a client keep a copy but makes it ask again before use, so a replaced
            // update file is noticed. Up to four folders may precede the name, and these files get
            // no cross-origin header.
            if (!serve_file(res, options_.updates_dir / req.matches[1].str(), "no-cache")) res.status = 404;
          });
}

}  // namespace mirelvanta::local_service
