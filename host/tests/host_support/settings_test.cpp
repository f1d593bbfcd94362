#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mirelvanta::settings
