#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "settings/build_settings.hpp"

namespace mirelvanta::settings {
namespace {

TEST(BuildSettings, TheOriginIsSchemeAndHostWithoutATrailingSlash) {
  const std::string origin{service_origin()};
  EXPECT_TRUE(std::regex_match(origin, std::regex(R"(https?://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]+)?)"))) << origin;
  EXPECT_EQ(service_origin(), service_origin());
}

TEST(BuildSettings, TheUpdateEndpointIsAnHttpUrlAndTheKeyIsEmptyOrBase64) {
  const std::string endpoint{update_endpoint()};
  EXPECT_TRUE(endpoint.starts_with("https://") || endpoint.starts_with("http://")) << endpoint;
  const std::string key{update_public_key()};
  EXPECT_TRUE(key.empty() || std::regex_match(key, std::regex("[A-Za-z0-9+/]{43}="))) << key;
}

// Builds for the local service trust exactly its CA (libcurl) and its certificate (the web view), and
// reach it over https; other builds trust the system store only.
TEST(BuildSettings, TheServiceTrustIsBothFilesOrNeither) {
  const std::string ca{service_ca_file()};
  const std::string certificate{service_certificate_file()};
  EXPECT_EQ(ca.empty(), certificate.empty());
  if (ca.empty()) return;
  EXPECT_TRUE(std::string(service_origin()).starts_with("https://")) << service_origin();
  EXPECT_TRUE(ca.ends_with("/ca.pem")) << ca;
  EXPECT_TRUE(certificate.ends_with("/server.pem")) << certificate;
  EXPECT_EQ(std::filesystem::path(ca).parent_path(), std::filesystem::path(certificate).parent_path());
}

}  // namespace
}  // namespace mirelvanta::settings
