/*
 * Checks the rules that keep the web view on the app's own pages and reserve the host's abilities
 * for them. A navigation is loaded, handed to the system or refused; frame requests and
 * permissions are granted by the page and origin they come from. The rules take the optional
 * development server as an argument, so the same address can be the app's own in one build and
 * foreign in another.
 */
#include "shell/page_policy.hpp"

#include <gtest/gtest.h>

namespace mirelvanta::shell {
namespace {

const std::optional<std::string> kNoDevServer;
// The trailing slash matters to the tests: an origin is written without one and still has to match
// this address.
const std::optional<std::string> kDevServer{"http://localhost:1420/"};

// One navigation and its expected verdict. `new_window` and `user_followed_link` are separate
// because a link the user followed may leave the app, while the same address reached by a script
// may not.
struct NavigationCase {
  const char* uri;
  bool new_window;
  bool user_followed_link;
  NavigationVerdict verdict;
};

TEST(PagePolicyTest, NavigationStaysOnTheAppsOwnPages) {
  using enum NavigationVerdict;
  const NavigationCase cases[] = {
      // The UI's own pages, however the navigation came (start, reload, the page's own links).
      {"mirelvanta://localhost/index.html", false, false, Load},
      {"mirelvanta://localhost/index.html#/settings", false, true, Load},
      {"about:blank", false, false, Load},
      {"about:srcdoc", false, false, Load},
      // A link the user followed elsewhere opens in the system's handler, never here.
      {"https://example.com/pricing", false, true, OpenExternally},
      {"mailto:help@example.com", false, true, OpenExternally},
      {"tel:+123456", false, true, OpenExternally},
      // A script, a form, a redirect or a dropped link or file: nowhere.
      {"https://example.com/", false, false, Refuse},
      {"http://127.0.0.1:8787/page", false, false, Refuse},
      {"file:///home/user/picture.png", false, false, Refuse},
      {"file:///home/user/picture.png", false, true, Refuse},
      {"data:text/html,<script>alert(1)</script>", false, true, Refuse},
      {"javascript:alert(1)", false, true, Refuse},
      {"vcam://localhost/frame", false, true, Refuse},
      {"mirelvanta://localhost.example.com/index.html", false, false, Refuse},
      {"mirelvanta://localhost@example.com/index.html", false, false, Refuse},
      {"mirelvanta://evil/index.html", false, false, Refuse},
      {"http://localhost:1420/", false, false, Refuse},  // the development server only where the build loads it
      {"", false, false, Refuse},
      // The app has one window: a new one opens in the system's handler when the user asked for it.
      {"https://example.com/docs", true, true, OpenExternally},
      {"https://example.com/docs", true, false, Refuse},
      {"mirelvanta://localhost/index.html", true, true, Refuse},
      {"file:///etc/passwd", true, true, Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation({c.uri, c.new_window, c.user_followed_link}, kNoDevServer), c.verdict)
        << c.uri << " new_window=" << c.new_window << " followed=" << c.user_followed_link;
  }
}

TEST(PagePolicyTest, TheDevelopmentServerIsTheAppsOwnWhereTheBuildLoadsIt) {
  EXPECT_EQ(decide_navigation({"http://localhost:1420/src/main.tsx"}, kDevServer), NavigationVerdict::Load);
  // Port 14200 begins with 1420, so the port has to match as a whole.
  EXPECT_EQ(decide_navigation({"http://localhost:14200/"}, kDevServer), NavigationVerdict::Refuse);
  EXPECT_TRUE(is_app_origin("http://localhost:1420", kDevServer));
  EXPECT_FALSE(is_app_origin("http://localhost:1420", kNoDevServer));
  EXPECT_TRUE(serves_frame_request({"http://localhost:1420/", "http://localhost:1420", std::nullopt}, kDevServer));
}

TEST(PagePolicyTest, OnlyTheAppsOwnOriginIsTheAppsOrigin) {
  EXPECT_TRUE(is_app_origin("mirelvanta://localhost", kNoDevServer));
  // An origin is scheme and host without a path, so even the app's own address with a trailing
  // slash is no match. Browsers send "null" for an opaque origin, which must not pass for a
  // missing one.
  for (const char* origin : {"null", "", "mirelvanta://localhost/", "mirelvanta://localhost/index.html",
                             "mirelvanta://localhost.example.com", "mirelvanta://user@localhost",
                             "https://example.com", "vcam://localhost", "mirelvanta:localhost", "file://"}) {
    EXPECT_FALSE(is_app_origin(origin, kNoDevServer)) << origin;
  }
}

// A request as the policy sees it: the page shown in the web view, then the origin and the
// referrer sent with the request, either of which may be absent.
struct FrameRequestCase {
  const char* name;
  FrameRequester requester;
  bool served;
};

TEST(PagePolicyTest, VcamServesOnlyTheAppsOwnPage) {
  constexpr std::string_view kPage = "mirelvanta://localhost/index.html";
  constexpr std::string_view kOrigin = "mirelvanta://localhost";
  // All that is known must point to the app. The page is required, so a foreign page is refused
  // even with the right origin, and so is an empty page address. A missing header does not count
  // against the request, but a foreign one does. A blob address carries the origin of its maker
  // after `blob:`, which is how the app's own worker is told from another's.
  const FrameRequestCase cases[] = {
      {"the UI's fetch", {kPage, kOrigin, std::nullopt}, true},
      {"the UI's fetch with its referrer", {kPage, kOrigin, "mirelvanta://localhost/index.html"}, true},
      {"a request without either header", {kPage, std::nullopt, std::nullopt}, true},
      {"a worker the UI made from a blob", {kPage, kOrigin, "blob:mirelvanta://localhost/6f1c2a"}, true},
      {"a blob of another origin", {kPage, kOrigin, "blob:https://example.com/6f1c2a"}, false},
      {"a foreign page in the web view", {"https://example.com/", "https://example.com", std::nullopt}, false},
      {"a foreign page claiming the app's origin", {"https://example.com/", kOrigin, std::nullopt}, false},
      {"a foreign page sending no headers", {"http://127.0.0.1:8000/", std::nullopt, std::nullopt}, false},
      {"a file dropped and shown", {"file:///tmp/page.html", "null", std::nullopt}, false},
      {"a frame of another origin inside the UI", {kPage, "https://example.com", std::nullopt}, false},
      {"an opaque (sandboxed or data:) frame inside the UI", {kPage, "null", std::nullopt}, false},
      {"a foreign referrer", {kPage, std::nullopt, "https://example.com/"}, false},
      {"no page yet", {"", kOrigin, std::nullopt}, false},
  };
  // The name goes into the failure text, since many cases share the same page and origin.
  for (const auto& c : cases) EXPECT_EQ(serves_frame_request(c.requester, kNoDevServer), c.served) << c.name;
}

TEST(PagePolicyTest, OnlyTheAppsOwnPageUsesTheCamera) {
  constexpr std::string_view kPage = "mirelvanta://localhost/index.html";
  EXPECT_TRUE(grants_permission(PermissionKind::Camera, kPage, kNoDevServer));
  EXPECT_TRUE(grants_permission(PermissionKind::MediaDeviceInfo, kPage, kNoDevServer));
  // The app's own page is not enough by itself: the kind has to be allowed as well, and the
  // microphone is not.
  EXPECT_FALSE(grants_permission(PermissionKind::Microphone, kPage, kNoDevServer));
  EXPECT_FALSE(grants_permission(PermissionKind::Other, kPage, kNoDevServer));
  for (auto kind : {PermissionKind::Camera, PermissionKind::MediaDeviceInfo}) {
    EXPECT_FALSE(grants_permission(kind, "https://example.com/", kNoDevServer));
    // `about:blank` may be loaded as a page, as the navigation cases show, but it does not inherit
    // the app's camera permission.
    EXPECT_FALSE(grants_permission(kind, "about:blank", kNoDevServer));
  }
}

}  // namespace
}  // namespace mirelvanta::shell
