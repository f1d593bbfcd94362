/*
 * Checks the queue that holds items for a page until its document has loaded, then runs them in
 * order. Items are callables, so the tests see a delivery by its effect on a local. A foreign page
 * gets nothing, and the queue is bounded.
 */
#include "shell/page_delivery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelvanta::shell {
namespace {

TEST(PageDeliveryTest, WaitsWhileThePageLoadsThenSendsInOrder) {
  PageDelivery delivery;
  std::vector<std::string> sent;
  // The name is copied into the callable, which can run long after this parameter is gone.
  auto item = [&](std::string name) { return [&sent, name] { sent.push_back(name); }; };
  delivery.deliver(item("a"), true);
  delivery.deliver(item("b"), true);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(delivery.waiting(), 2u);
  delivery.loaded(true);
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));
  delivery.deliver(item("c"), true);
  EXPECT_EQ(sent.back(), "c");
  // The next document waits again.
  delivery.loading();
  delivery.deliver(item("d"), true);
  EXPECT_EQ(sent.size(), 3u);
  delivery.loaded(true);
  EXPECT_EQ(sent.back(), "d");
}

TEST(PageDeliveryTest, AForeignPageReceivesNothing) {
  PageDelivery delivery;
  int sent = 0;
  delivery.deliver([&] { ++sent; }, true);
  delivery.loaded(false);  // what waited is dropped, not kept for a later page
  EXPECT_EQ(delivery.waiting(), 0u);
  // Refused on delivery, not queued: the load that follows would otherwise run it.
  delivery.deliver([&] { ++sent; }, false);
  delivery.loading();
  delivery.loaded(true);
  EXPECT_EQ(sent, 0);
}

TEST(PageDeliveryTest, KeepsTheNewestWhenTooManyWait) {
  PageDelivery delivery;
  std::vector<std::size_t> sent;
  // With three items too many, 0, 1 and 2 are dropped, so 3 comes out first and the limit plus 2
  // last.
  for (std::size_t i = 0; i < kPendingDeliveryLimit + 3; ++i) delivery.deliver([&sent, i] { sent.push_back(i); }, true);
  EXPECT_EQ(delivery.waiting(), kPendingDeliveryLimit);
  delivery.loaded(true);
  ASSERT_EQ(sent.size(), kPendingDeliveryLimit);
  EXPECT_EQ(sent.front(), 3u);
  EXPECT_EQ(sent.back(), kPendingDeliveryLimit + 2);
}

}  // namespace
}  // namespace mirelvanta::shell
