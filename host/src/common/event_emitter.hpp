#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirelvanta {

// Pushes named events to the page. The desktop shell implements it; tests record what is emitted.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Delivers `payload` under the event name `event` to every window. The error is a message text
  // (for example why the payload could not be serialised or the window could not be reached).
  virtual std::expected<void, std::string> emit_to_all(std::string_view event,
                                                       const nlohmann::ordered_json& payload) = 0;
};

}  // namespace mirelvanta
