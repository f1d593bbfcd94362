#include "shell/page_delivery.hpp"

#include <utility>

namespace mirelvanta::shell {

void PageDelivery::loaded(bool trusted) {
  loaded_ = true;
  auto pending = std::move(pending_);
  pending_.clear();
  if (!trusted) return;
  for (auto& send : pending) send();
}

void PageDelivery::deliver(Send send, bool trusted) {
  if (loaded_) {
    if (trusted) send();
    return;
  }
  if (pending_.size() >= kPendingDeliveryLimit) pending_.pop_front();
  pending_.push_back(std::move(send));
}

}  // namespace mirelvanta::shell
