#pragma once

// Shared by the local service's tests: the curl program (playing the browser) and JSON helpers.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "testing/local_service_process.hpp"

namespace mirelvanta::local_service::testing {

struct CurlResult {
  int exit_code = -1;
  long status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lower_name) const;
};

// Runs the curl program with the development CA and `args`; reads the status line, headers and body.
CurlResult curl(const std::vector<std::string>& args);

// The JSON body of a reply, or a discarded value.
nlohmann::json json_of(const std::string& body);

std::string bearer(const std::string& token);

}  // namespace mirelvanta::local_service::testing
