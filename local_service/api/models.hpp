#pragma once

// The realtime models the service offers. One is unavailable; one is free (billing off).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mirelvanta::local_service {

struct RealtimeModel {
  std::string_view id;
  std::string_view name;
  std::string_view provider;
  std::string_view mode;
  std::string_view xmax_model;  // what the temporary key is for
  std::int64_t rate_millis;     // credits per second, in thousandths
  bool available;
  bool billing_enabled;
};

inline constexpr RealtimeModel kModels[] = {
    {"xmax-faceswap", "Face Swap", "xmax", "client-token", "faceswap-rt-1", 1000, true, true},
    {"xmax-restyle", "Restyle", "xmax", "client-token", "restyle-rt-1", 500, true, true},
    {"xmax-tryon-preview", "Try-On Preview", "xmax", "client-token", "tryon-rt-preview", 0, true, false},
    {"xmax-faceswap-hd", "Face Swap HD", "xmax", "client-token", "faceswap-rt-hd", 2500, false, true},
};

inline std::optional<RealtimeModel> find_model(std::string_view id) {
  for (const auto& m : kModels) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

}  // namespace mirelvanta::local_service
