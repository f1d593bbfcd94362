/*
 * Turns the client's JSON text into typed control messages or a refusal with its close code, and
 * maps a reference URL to a file under one of two directories. Nothing here keeps state: which
 * message is acceptable depends on the authenticated flag the caller passes, the key before it is
 * set and start after. The URL is matched as text and not fetched, and whether the file exists is
 * left to the caller.
 */
#include "realtime/control.hpp"

#include <nlohmann/json.hpp>

#include <regex>

namespace mirelvanta::local_service::realtime {

using Json = nlohmann::json;

std::expected<ControlMessage, ControlRefusal> parse_control(std::string_view text, bool authenticated) {
  // Exceptions are switched off, so bad JSON comes back as a discarded value and gets the same
  // refusal as valid JSON that is no object, such as [1].
  auto message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("type") || !message["type"].is_string()) {
    return std::unexpected(ControlRefusal{kCloseMalformed, "malformed", "a control message must be a JSON object with a type"});
  }
  const auto& type = message["type"].get_ref<const std::string&>();
  if (!authenticated) {
    if (type != "auth" || !message.contains("apiKey") || !message["apiKey"].is_string()) {
      return std::unexpected(ControlRefusal{kCloseBadKey, "invalid_key", "the first message must carry the temporary key"});
    }
    return AuthMessage{message["apiKey"].get<std::string>()};
  }
  if (type == "start") {
    // A missing context becomes null and fails the object test below, so an absent and a wrongly
    // typed context share one refusal.
    auto context = message.value("context", Json());
    if (!context.is_object() || !context.contains("prompt") || !context["prompt"].is_string() ||
        !context.contains("referencePath") || !context["referencePath"].is_string()) {
      return std::unexpected(
          ControlRefusal{kCloseMalformed, "malformed", "start needs a context with the texts prompt and referencePath"});
    }
    return StartMessage{context["prompt"].get<std::string>(), context["referencePath"].get<std::string>()};
  }
  if (type == "auth") {
    return std::unexpected(ControlRefusal{kCloseMalformed, "malformed", "the connection is already authenticated"});
  }
  return std::unexpected(ControlRefusal{kCloseMalformed, "malformed", "unknown message type"});
}

std::expected<std::filesystem::path, std::string> reference_file(std::string_view url, std::string_view origin,
                                                                const std::filesystem::path& demos_dir,
                                                                const std::filesystem::path& uploads_dir) {
  static const std::regex kDemo(R"(/demos/([A-Za-z0-9][A-Za-z0-9._-]{0,127}\.webp))");
  static const std::regex kUpload(R"(/uploads/([A-Za-z0-9_-]{1,64}\.(jpg|png|webp)))");
  if (origin.empty() || url.size() <= origin.size() || url.substr(0, origin.size()) != origin) {
    return std::unexpected("the reference must be one of this service's demo or upload URLs");
  }
  // The rest must match a whole pattern: if the origin ends in :8443 and the URL has :84430, the
  // rest starts with 0 and neither matches.
  std::string path(url.substr(origin.size()));
  std::smatch m;
  // The name pattern admits no slash; the extra test refuses names such as a..b.webp, which the
  // pattern alone accepts.
  if (std::regex_match(path, m, kDemo) && m[1].str().find("..") == std::string::npos) return demos_dir / m[1].str();
  if (std::regex_match(path, m, kUpload)) return uploads_dir / m[1].str();
  return std::unexpected("the reference must be one of this service's demo or upload URLs");
}

}  // namespace mirelvanta::local_service::realtime
