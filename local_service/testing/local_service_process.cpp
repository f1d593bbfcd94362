/*
 * Runs the local service as a child process and talks to it over HTTPS as a client would. Starting
 * it forks and execs the binary, then reads its first two stdout lines to learn which ports it
 * got; the origin built from them is the base for later requests. Sign-in confirms the form on the
 * service's page, takes the code out of the redirect address and exchanges it for a session token.
 * The child's pid is the shared state: stopping or killing resets it to -1, and the destructor
 * stops whatever still runs.
 */
#include "testing/local_service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/crypto.hpp"

namespace mirelvanta::local_service::testing {
namespace {

namespace fs = std::filesystem;

// libcurl's global setup must run once before any handle exists; call_once holds this even when
// several threads make their first request together.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning fewer bytes than were delivered would make libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Called once per header line. The status line and the closing blank line carry no colon and are
// skipped. Names are lowercased because header names are case-insensitive, and the trim also
// removes the trailing CRLF.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    auto begin = value.find_first_not_of(" \t");
    auto end = value.find_last_not_of(" \t\r\n");
    value = begin == std::string::npos ? std::string{} : value.substr(begin, end - begin + 1);
    static_cast<std::multimap<std::string, std::string>*>(user)->emplace(name, value);
  }
  return size * count;
}

// Decodes form-style text: "a%2Fb+c" becomes "a/b c". After an escape the index skips its two hex
// digits. A percent sign with fewer than two characters after it is kept as it is.
std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Percent-encodes all but the unreserved characters, so a value cannot break the form's "&" and
// "=" structure. ':' is 0x3A: the high nibble gives '3', the low one 'A', hence "%3A". The bytes
// must be unsigned for the shift and for isalnum.
std::string form_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// A non-empty environment variable overrides the path compiled in.
fs::path service_binary() {
  if (const char* env = std::getenv("MIRELVANTA_LOCAL_SERVICE_BINARY"); env && *env) return env;
  return MIRELVANTA_LOCAL_SERVICE_BINARY;
}

fs::path ca_file() { return fs::path(MIRELVANTA_LOCAL_SERVICE_TLS_DIR) / "ca.pem"; }

// The name must be given in lower case, as on_header stores it. A missing header and an empty one
// both come back as "".
std::string HttpReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string{} : it->second;
}

// Makes one blocking request and does not follow redirects, so a 303 and its Location reach the
// caller. A transport failure is reported in `error`, while an HTTP error status counts as a
// completed request.
HttpReply https_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                        const std::string& body, std::chrono::milliseconds timeout) {
  curl_once();
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  auto ca = ca_file().string();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // Drops the default CA directory, so that the server's certificate has to verify against ca.pem.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without NOBODY, libcurl would wait for a body that a HEAD reply never sends.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // A POST with an empty body still sets the fields, so it goes out with a length of zero. libcurl
  // does not copy the data; `body` outlives the transfer. The explicit size lets it contain zero
  // bytes.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for timeouts, which would be unsuitable in a multithreaded
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

Pkce make_pkce() {
  auto verifier = random_token(48);
  return Pkce{verifier, s256_challenge(verifier)};
}

std::optional<std::string> query_value(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::stringstream parts(url.substr(q + 1));
  for (std::string part; std::getline(parts, part, '&');) {
    auto eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) return url_decode(part.substr(eq + 1));
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<LocalServiceProcess>, std::string> LocalServiceProcess::start(
    std::vector<std::string> args, std::optional<fs::path> data_dir) {
  std::unique_ptr<LocalServiceProcess> p(new LocalServiceProcess());
  if (data_dir) {
    p->data_dir_ = *data_dir;
    fs::create_directories(p->data_dir_);
  } else {
    // mkdtemp replaces the X characters in place, so `base` holds the real path afterwards. Only a
    // directory made here is marked for removal; one passed in by the caller survives the
    // destructor, so a later start can reuse its contents.
    auto base = (fs::temp_directory_path() / "mirelvanta-local-service-XXXXXX").string();
    if (!mkdtemp(base.data())) return std::unexpected("mkdtemp failed");
    p->data_dir_ = base;
    p->remove_data_dir_ = true;
  }
  int out[2];
  // O_CLOEXEC closes these descriptors in the child at exec; the copies that dup2 makes on stdout
  // and stderr do not inherit the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  int log = ::open(p->log_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return std::unexpected("cannot open " + p->log_file().string());

  // Port 0 lets the system pick free ports, so several services can run side by side. The caller's
  // arguments come after these.
  std::vector<std::string> argv{service_binary().string(), "--port", "0", "--realtime-port", "0", "--data-dir", p->data_dir_.string(),
                                "--tls-dir", ca_file().parent_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers refer into the strings of `argv`, which must not change from here until exec.
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return std::unexpected("fork failed");
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execv(c_argv[0], c_argv.data());
    // Reached only if exec failed. _exit skips the parent's exit handlers and buffered output,
    // which the fork duplicated.
    _exit(127);
  }
  ::close(out[1]);
  ::close(log);
  // Set before waiting for the output, so that a failed start below still stops the child through
  // the destructor.
  p->pid_ = pid;

  // The lines "listening on https://127.0.0.1:<port>" and "realtime on wss://127.0.0.1:<port>".
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::count(line.begin(), line.end(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    // The short poll lets the loop recheck its deadline while the child is silent.
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buffer[256];
    auto got = ::read(out[0], buffer, sizeof buffer);
    // End of file means the child has closed its output, usually by exiting. It can be seen only
    // because the parent closed its own copy of the write end.
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  static const std::regex kListening(
      R"(listening on (https://127\.0\.0\.1:([0-9]+))\nrealtime on (wss://127\.0\.0\.1:([0-9]+))\n)");
  std::smatch m;
  // The whole output must match, so any other text on stdout before or between the two lines fails
  // the start.
  if (!std::regex_match(line, m, kListening)) {
    return std::unexpected("the service did not start: '" + line + "'; log: " + p->log());
  }
  p->origin_ = m[1].str();
  p->port_ = std::stoi(m[2].str());
  p->realtime_origin_ = m[3].str();
  p->realtime_port_ = std::stoi(m[4].str());
  return p;
}

LocalServiceProcess::~LocalServiceProcess() {
  stop();
  if (remove_data_dir_) {
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
  }
}

std::string LocalServiceProcess::log() const {
  std::ifstream in(log_file());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the exit code, or -1 if nothing was running, a signal ended the child or the deadline
// forced a kill. Calling it again does no harm.
int LocalServiceProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A guard, not a timing: an orderly stop joins the engine's threads, which on a loaded machine
  // may still be loading the landmark model.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    // WNOHANG keeps the wait from blocking, so the deadline can be checked every 10 ms.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is reaped and its pid may be reused, so it must not be signalled again.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends the service without a chance to clean up, and reaps it. The data directory stays until the
// destructor, so what was persisted can be examined.
void LocalServiceProcess::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Submits the sign-in form as confirmed and returns the redirect address unvisited. Any status but
// 303 is an error.
std::expected<std::string, std::string> LocalServiceProcess::confirm_sign_in(const std::string& user_id,
                                                                             const std::string& state,
                                                                             const std::string& challenge,
                                                                             const std::string& redirect_uri) const {
  std::string form = "client_id=com.mirelvanta.desktop&state=" + form_encode(state) +
                     "&code_challenge=" + form_encode(challenge) + "&code_challenge_method=S256&v=1&redirect_uri=" +
                     form_encode(redirect_uri) + "&user=" + form_encode(user_id) + "&decision=confirm";
  auto reply = https_request("POST", origin_ + "/desktop", {"Content-Type: application/x-www-form-urlencoded"}, form);
  if (reply.status != 303) {
    return std::unexpected("sign-in page answered " + std::to_string(reply.status) + ": " + reply.body + reply.error);
  }
  return reply.header("location");
}

// Nothing has to listen on the callback port, since the redirect is only parsed. The exchange must
// repeat the same client id and state, and present the verifier whose challenge went into the
// form.
std::expected<std::string, std::string> LocalServiceProcess::sign_in(const std::string& user_id) const {
  auto pkce = make_pkce();
  auto state = random_token(16);
  auto location = confirm_sign_in(user_id, state, pkce.challenge, "http://127.0.0.1:45999/auth/callback");
  if (!location) return std::unexpected(location.error());
  auto code = query_value(*location, "code");
  if (!code) return std::unexpected("no code in " + *location);
  // The values are inserted without JSON escaping, so they must contain no quotes or backslashes.
  std::string body = R"({"client_id":"com.mirelvanta.desktop","code":")" + *code + R"(","state":")" + state +
                     R"(","code_verifier":")" + pkce.verifier + R"("})";
  auto reply = https_request("POST", origin_ + "/api/auth/deskapp/token", {"Content-Type: application/json"}, body);
  // The token arrives in a response header, so a 200 without that header also counts as failure.
  auto token = reply.header("set-auth-token");
  if (reply.status != 200 || token.empty()) {
    return std::unexpected("token exchange answered " + std::to_string(reply.status) + ": " + reply.body + reply.error);
  }
  return token;
}

}  // namespace mirelvanta::local_service::testing
