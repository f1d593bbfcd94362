#pragma once

// What the web view may do for a page, decided once for every backend from what its web view reports:
// which navigations load, which links go to the system's handler instead, which requests `vcam`
// serves and which permissions are granted. Only the UI's own page (is_app_page) gets anything; the
// web view never shows another site, so a link dropped on the window or followed in the page cannot
// put a foreign page where it could call the host or post pictures to the camera.
//
//   WebKitGTK: decide-policy (navigation and new-window actions), permission-request, and the `vcam`
//              request's web view and headers.
//   WebView2:  NavigationStarting / FrameNavigationStarting, NewWindowRequested, PermissionRequested,
//              and WebResourceRequested for `vcam` (the sender's Source, the request's headers).

#include <optional>
#include <string>
#include <string_view>

namespace mirelvanta::shell {

// One navigation the web view is about to make.
struct NavigationRequest {
  std::string_view uri;
  // It asks for a window of its own (target="_blank", window.open, a middle click).
  bool new_window = false;
  // The user followed a link with the primary button or the keyboard (not a script, a form, a reload
  // or a drop). WebKitGTK: a link-click (or new-window) action with a user gesture and no other
  // button; WebView2: IsUserInitiated.
  bool user_followed_link = false;
};

enum class NavigationVerdict {
  Load,            // the web view goes on
  Refuse,          // nothing happens
  OpenExternally,  // refused here and handed to the system's handler (opens_externally allows it)
};

// The UI's own pages load; so do about:blank and about:srcdoc, which hold only what the page that made
// them wrote. A link the user followed elsewhere opens with the system's handler when opens_externally
// allows it. A new window never opens in the app. Everything else (scripts, forms, drops, other
// schemes) is refused.
NavigationVerdict decide_navigation(const NavigationRequest& request, const std::optional<std::string>& dev_server_url);

// Whether an Origin header names the UI's own origin ("mirelvanta://localhost", or the development
// server's "http://localhost:1420"); "null" and anything with a path never do.
bool is_app_origin(std::string_view origin, const std::optional<std::string>& dev_server_url);

// Who sent a `vcam` request.
struct FrameRequester {
  // The page the requesting web view shows (WebKitGTK: the request's web view's URI; WebView2: its
  // Source).
  std::string_view page_uri;
  // The request's Origin and Referer headers, where it has them.
  std::optional<std::string_view> origin;
  std::optional<std::string_view> referer;
};

// `vcam` serves only the UI's own page: the web view shows it, and neither header names anything else
// (a frame of another origin inside it sends its own Origin; an opaque one sends "null"). A Referer
// may be a blob of the page's own (a worker it made).
bool serves_frame_request(const FrameRequester& requester, const std::optional<std::string>& dev_server_url);

// Answered to a `vcam` request from any other page, with no header fields: the page learns nothing,
// not even the status.
inline constexpr int kForeignFrameRequestStatus = 403;

enum class PermissionKind {
  Camera,
  Microphone,
  MediaDeviceInfo,  // the names of the media devices (WebKitGTK asks it apart from the capture)
  Other,
};

// The UI's own page may use the camera and learn the devices' names, without a prompt; nothing else
// (the microphone included: the UI captures no sound) is granted to anyone.
bool grants_permission(PermissionKind kind, std::string_view requesting_uri,
                       const std::optional<std::string>& dev_server_url);

}  // namespace mirelvanta::shell
