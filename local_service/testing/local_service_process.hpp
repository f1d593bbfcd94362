#pragma once

// Test support: runs the real mirelvanta-local-service as a child process on a free port of
// 127.0.0.1, with a fresh temporary data folder (or a given one, to test restarts), over the build's
// development CA; and a small HTTPS client (libcurl) that trusts exactly that CA.
//
//   auto service = LocalServiceProcess::start({"--rotate-tokens"});
//   ASSERT_TRUE(service) << service.error();
//   auto token = (*service)->sign_in("user-ada");            // the real browser sign-in, played by curl
//   auto reply = https_request("GET", (*service)->origin() + "/api/credits", {"Authorization: Bearer " + *token});
//
// The binary is the one this build made (MIRELVANTA_LOCAL_SERVICE_BINARY in the environment overrides
// it). The realtime endpoint listens on a free port too (`realtime_origin()`). The destructor sends SIGTERM, then SIGKILL after 5 s, and removes a temporary data folder.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirelvanta::local_service::testing {

std::filesystem::path service_binary();
std::filesystem::path ca_file();  // the development CA's certificate (PEM) that clients must trust

struct HttpReply {
  long status = 0;           // 0: no reply (see `error`)
  std::string error;         // libcurl's message when the transfer failed
  std::string body;          // as sent (not decompressed)
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& lower_name) const;
};

// One HTTPS request with the development CA as the only trust anchor. `headers` are "Name: value".
HttpReply https_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                        const std::string& body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A PKCE pair: a random verifier and its S256 challenge.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Pkce make_pkce();

class LocalServiceProcess {
 public:
  // Starts the service with `args` added (fault flags and the like) and waits for its listening line.
  // With `data_dir` the data lives there and is kept; otherwise in a temporary folder removed at the end.
  static std::expected<std::unique_ptr<LocalServiceProcess>, std::string> start(
      std::vector<std::string> args = {}, std::optional<std::filesystem::path> data_dir = std::nullopt);
  ~LocalServiceProcess();
  LocalServiceProcess(const LocalServiceProcess&) = delete;
  LocalServiceProcess& operator=(const LocalServiceProcess&) = delete;

  const std::string& origin() const { return origin_; }  // "https://127.0.0.1:<port>"
  int port() const { return port_; }
  const std::string& realtime_origin() const { return realtime_origin_; }  // "wss://127.0.0.1:<port>"
  int realtime_port() const { return realtime_port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path database_file() const { return data_dir_ / "service.sqlite3"; }
  std::filesystem::path log_file() const { return data_dir_ / "service.log"; }
  std::string log() const;  // the request log so far

  // SIGTERM and the exit status (-1 if it had to be killed).
  int stop();
  // SIGKILL, as a crash would end it.
  void kill_hard();

  // The whole browser sign-in for a seeded user (e.g. "user-ada"): the form POST to /desktop, then
  // the token exchange; answers the session token.
  std::expected<std::string, std::string> sign_in(const std::string& user_id) const;
  // The sign-in up to the redirect: answers the Location the page sent the browser to.
  std::expected<std::string, std::string> confirm_sign_in(const std::string& user_id, const std::string& state,
                                                          const std::string& challenge,
                                                          const std::string& redirect_uri) const;

 private:
  LocalServiceProcess() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string origin_;
  int realtime_port_ = 0;
  std::string realtime_origin_;
  std::filesystem::path data_dir_;
  bool remove_data_dir_ = false;
};

// The value of query parameter `name` in `url`, URL-decoded.
std::optional<std::string> query_value(const std::string& url, const std::string& name);

}  // namespace mirelvanta::local_service::testing
