#include "shell/page_policy.hpp"

#include "shell/links.hpp"

namespace mirelvanta::shell {

namespace {

// Documents made by the page itself: they show nothing that the page did not write.
bool is_local_document(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

// A page's URL or that of a blob it made (a worker's script, say), whose origin is the page's.
bool is_app_url(std::string_view uri, const std::optional<std::string>& dev_server_url) {
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  return is_app_page(uri, dev_server_url);
}

}  // namespace

NavigationVerdict decide_navigation(const NavigationRequest& request, const std::optional<std::string>& dev_server_url) {
  const bool external = request.user_followed_link && opens_externally(request.uri);
  if (request.new_window) return external ? NavigationVerdict::OpenExternally : NavigationVerdict::Refuse;
  if (is_app_page(request.uri, dev_server_url) || is_local_document(request.uri)) return NavigationVerdict::Load;
  return external ? NavigationVerdict::OpenExternally : NavigationVerdict::Refuse;
}

bool is_app_origin(std::string_view origin, const std::optional<std::string>& dev_server_url) {
  // An origin is a scheme, "://" and an authority: nothing after the authority, no user part.
  const auto authority = origin.find("://");
  if (authority == std::string_view::npos) return false;
  if (origin.find_first_of("/?#@\\", authority + 3) != std::string_view::npos) return false;
  return is_app_page(std::string(origin) + "/", dev_server_url);
}

bool serves_frame_request(const FrameRequester& requester, const std::optional<std::string>& dev_server_url) {
  if (!is_app_page(requester.page_uri, dev_server_url)) return false;
  if (requester.origin && !is_app_origin(*requester.origin, dev_server_url)) return false;
  return !requester.referer || is_app_url(*requester.referer, dev_server_url);
}

bool grants_permission(PermissionKind kind, std::string_view requesting_uri,
                       const std::optional<std::string>& dev_server_url) {
  const bool media = kind == PermissionKind::Camera || kind == PermissionKind::MediaDeviceInfo;
  return media && is_app_page(requesting_uri, dev_server_url);
}

}  // namespace mirelvanta::shell
