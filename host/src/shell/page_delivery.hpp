#pragma once

// What the shell sends to the page on its own (events, console records), whichever web view shows it:
// while the page loads it waits, in order, and goes out once the page has loaded; only the UI's own
// page receives anything. At most kPendingDeliveryLimit wait; beyond that the oldest are dropped.
// Main thread only.

#include <cstddef>
#include <deque>
#include <functional>

namespace mirelvanta::shell {

inline constexpr std::size_t kPendingDeliveryLimit = 500;

class PageDelivery {
 public:
  using Send = std::function<void()>;

  // A new document starts loading: what comes now waits for it.
  void loading() { loaded_ = false; }
  // The document has loaded: what waited goes out now if it is the app's own page, else it is dropped.
  void loaded(bool trusted);
  // Sends now to a loaded page of the app's own, waits while the page loads, drops it otherwise.
  void deliver(Send send, bool trusted);

  std::size_t waiting() const { return pending_.size(); }

 private:
  bool loaded_ = false;
  std::deque<Send> pending_;
};

}  // namespace mirelvanta::shell
