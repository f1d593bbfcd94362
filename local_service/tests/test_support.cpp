/*
 * Runs the curl program as a child process and turns its output into a status, headers and a body
 * that tests can check. curl() collects everything through a pipe, waits for the child and only
 * then parses. A step that fails leaves the later fields at their defaults, so tests should look
 * at exit_code as well as status.
 */
#include "test_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace mirelvanta::local_service::testing {

std::string CurlResult::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string{} : it->second;
}

CurlResult curl(const std::vector<std::string>& args) {
  // "-D -" sends the headers to standard output ahead of the body, so one pipe carries both.
  std::vector<std::string> argv{MIRELVANTA_CURL_PROGRAM, "-sS", "--max-time", "20", "--cacert", ca_file().string(),
                                "-D", "-"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  int out[2];
  CurlResult result;
  if (pipe(out) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    execv(c_argv[0], c_argv.data());
    // Reached only if execv fails; _exit skips the exit handlers copied from the parent.
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[65536];
  // Reads to the end before waiting, as a child with a full pipe would block and never exit.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Headers, a blank line, the body.
  auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return result;
  std::istringstream head(text.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9.
  if (line.size() > 12) result.status = std::stol(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    // A value without any non-space character gives npos, and erase then empties it.
    value.erase(0, value.find_first_not_of(' '));
    result.headers.emplace(name, value);
  }
  result.body = text.substr(end + 4);
  return result;
}

nlohmann::json json_of(const std::string& body) { return nlohmann::json::parse(body, nullptr, false); }

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

}  // namespace mirelvanta::local_service::testing
