#pragma once

// The endpoint's control messages (text frames, JSON) and reference URLs, apart from the sockets so
// that they can be tested and fuzzed on their own (docs/realtime-protocol.md).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace mirelvanta::local_service::realtime {

// Close codes of the protocol.
enum CloseCode : std::uint16_t {
  kCloseNormal = 1000,
  kCloseTooBig = 1009,
  kCloseInternal = 1011,
  kCloseTryLater = 1013,
  kCloseBadKey = 4001,
  kCloseKeyUsedOrExpired = 4002,
  kCloseBalanceOut = 4003,
  kCloseSessionEnded = 4004,
  kCloseMalformed = 4400,
  kCloseAuthTimeout = 4408,
};

struct AuthMessage {
  std::string api_key;
};

struct StartMessage {
  std::string prompt;
  std::string reference_url;
};

using ControlMessage = std::variant<AuthMessage, StartMessage>;

// Why a control message ends the connection: the failure state's code and message, and the close code.
struct ControlRefusal {
  std::uint16_t close_code;
  std::string code;
  std::string message;
};

// One text message. Before the key (`authenticated` false) only `auth` is accepted; after it only
// `start`. Anything else is refused with the close code the protocol gives it.
std::expected<ControlMessage, ControlRefusal> parse_control(std::string_view text, bool authenticated);

// The file behind a reference URL, which must be `<origin>/demos/<name>.webp` or
// `<origin>/uploads/<id>.<jpg|png|webp>`: a path inside `demos_dir` or `uploads_dir`, never outside.
std::expected<std::filesystem::path, std::string> reference_file(std::string_view url, std::string_view origin,
                                                                const std::filesystem::path& demos_dir,
                                                                const std::filesystem::path& uploads_dir);

}  // namespace mirelvanta::local_service::realtime
