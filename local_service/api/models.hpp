#pragma once

// The realtime models the service offers. A model takes every effect (the effect is the session's
// prompt), so names and rates say nothing of an effect: the studio shows the first model's name and
// rate whichever effect is chosen. One is free (billing off), one unavailable.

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
    {"xmax-realtime", "XMAX Realtime", "xmax", "client-token", "xmax-realtime-1", 1000, true, true},
    {"xmax-realtime-preview", "XMAX Realtime Preview (free)", "xmax", "client-token", "xmax-realtime-1-preview", 0, true,
     false},
    {"xmax-realtime-hd", "XMAX Realtime HD", "xmax", "client-token", "xmax-realtime-1-hd", 2500, false, true},
};

inline std::optional<RealtimeModel> find_model(std::string_view id) {
  for (const auto& m : kModels) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

}  // namespace mirelvanta::local_service
