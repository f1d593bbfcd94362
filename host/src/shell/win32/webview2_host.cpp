// The WebView2 glue: the loader and environment, the controller and its settings, the two schemes,
// page calls and events, navigation, new windows and permissions. Every decision comes from the
// shared shell code; this file only carries it to and from WebView2.

#include <shlwapi.h>

#include <algorithm>
#include <utility>

#include "common/windows_text.hpp"
#include "shell/links.hpp"
#include "shell/page_messages.hpp"
#include "shell/page_policy.hpp"
#include "shell/scheme_answers.hpp"
#include "shell/web_messages.hpp"
#include "shell/win32/webview2_com.hpp"
#include "shell/win32/win32_shell.hpp"

namespace mirelvanta::shell::win32 {

namespace {

using Json = nlohmann::ordered_json;

// The WebView2 SDK this program is built with; the runtime must be at least as new.
constexpr wchar_t kTargetVersion[] = L"144.0.3719.77";
// Both runtime messages below build on this address, so a missing and a failing runtime send the
// user to the same page.
constexpr char kRuntimeDownload[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using RuntimeVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// The cast keeps the bits of a negative HRESULT, so E_POINTER is looked up as 0x80004003.
std::string hresult_text(HRESULT result) { return windows::system_message(static_cast<unsigned long>(result)); }

std::string runtime_missing_text() {
  return std::string("Mirelvanta needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. "
                     "Install the Evergreen WebView2 Runtime from ") +
         kRuntimeDownload + " and start Mirelvanta again.";
}

// `what` names the startup step that failed ("environment", "controller" or "web view") and stands
// in the brackets before the system's own message.
std::string runtime_failed_text(const char* what, HRESULT result) {
  return std::string("Mirelvanta could not start the Microsoft Edge WebView2 Runtime (") + what + ": " +
         hresult_text(result) + "). Repair or reinstall the WebView2 Runtime from " + kRuntimeDownload +
         " and start Mirelvanta again.";
}

// Takes a string WebView2 allocated.
std::string take_string(LPWSTR text) {
  // Callers start their pointer at null and often ignore the getter's result, so a failed getter
  // ends here as an empty string. The text must be converted before it is freed.
  if (text == nullptr) return {};
  std::string out = windows::narrow(text);
  CoTaskMemFree(text);
  return out;
}

// The URI an event's arguments name.
template <class Args>
std::string uri_of(Args* args) {
  LPWSTR text = nullptr;
  args->get_Uri(&text);
  return take_string(text);
}

// A failed getter leaves FALSE, so a navigation counts as the user's own only when WebView2 says
// so.
template <class Args>
bool user_initiated(Args* args) {
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  return user != FALSE;
}

// Nothing at compile time ties `iid` to `Interface`, so each call must name the same interface in
// both places.
template <class Interface, class Function>
Interface* callback(const IID& iid, Function function) {
  return new Callback<Interface>(iid, std::move(function));
}

// CreateWebResourceResponse wants the phrase beside the number. Statuses not listed fall back by
// range: 206 gives "OK", 500 gives "Error".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : "Error";
  }
}

// Ends each field with CRLF and adds no blank line after the last one; no fields give an empty
// string.
std::wstring header_block(const HeaderFields& headers) {
  std::string block;
  for (const auto& [name, value] : headers) block += name + ": " + value + "\r\n";
  return windows::widen(block);
}

}  // namespace

// Must succeed before create_environment, which uses `loader_`. It loads the DLL, checks both
// exports and then asks for the installed runtime, so that each kind of failure gets its own
// message.
std::expected<void, WebViewFailure> Win32Shell::load_webview_loader() {
  // Only from the program's own folder, never from the search path.
  wchar_t program[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring folder(program, length);
  // Keeps the trailing separator: in `C:\App\mirelvanta-app.exe` the last one is at index 6, so 7
  // characters stay, `C:\App\`.
  folder.resize(folder.find_last_of(L"\\/") + 1);
  loader_ = LoadLibraryExW((folder + L"WebView2Loader.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader_ == nullptr) {
    return std::unexpected(WebViewFailure{"Mirelvanta cannot start: WebView2Loader.dll is missing or damaged beside "
                                          "mirelvanta-app.exe (" + windows::system_message(GetLastError()) +
                                          "). Reinstall Mirelvanta."});
  }
  auto version = reinterpret_cast<RuntimeVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "GetAvailableCoreWebView2BrowserVersionString")));
  // The second export is only tested here, not called, which lets create_environment look it up
  // again and call it without a check.
  if (version == nullptr || GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions") == nullptr) {
    return std::unexpected(WebViewFailure{
        "Mirelvanta cannot start: WebView2Loader.dll beside mirelvanta-app.exe is not the expected one. Reinstall "
        "Mirelvanta."});
  }
  LPWSTR installed = nullptr;
  // The null folder asks for the runtime installed on the computer instead of a fixed copy shipped
  // with a program. Both a failure code and an empty version count as not installed.
  HRESULT found = version(nullptr, &installed);
  std::string installed_text = take_string(installed);
  if (FAILED(found) || installed_text.empty()) {
    log::warn(kLogTarget, "No WebView2 Runtime found: " + hresult_text(found));
    return std::unexpected(WebViewFailure{runtime_missing_text()});
  }
  log::info(kLogTarget, "WebView2 Runtime " + installed_text);
  return {};
}

// Starts a chain of callbacks: this call returns early, on_environment then asks for the
// controller, and on_controller sets up the web view and loads the first page. Failures at each
// step end in fail_startup.
void Win32Shell::create_environment() {
  auto create = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  // The app's page and the frame endpoint are schemes of the web view's own, so that their origins
  // and URLs are the same as on Linux. Only the app's page may reach `vcam`.
  std::vector<std::wstring> frame_origins{windows::widen(kAppOrigin)};
  if (config_.dev_server_url) {
    const std::string& dev = *config_.dev_server_url;
    const auto host = split_uri(dev).first;
    frame_origins.push_back(windows::widen(dev.substr(0, dev.find("://") + 3) + std::string(host)));
  }
  std::vector<ICoreWebView2CustomSchemeRegistration*> schemes{
      new SchemeRegistration(windows::widen(kAssetScheme), {}),
      new SchemeRegistration(windows::widen(kFrameScheme), frame_origins),
  };
  ComRef<ICoreWebView2EnvironmentOptions> options(new EnvironmentOptions(kTargetVersion, std::move(schemes)));
  // WebView2 keeps its user data, such as cookies and caches, in this folder under the configured
  // data directory.
  const std::wstring data = (config_.data_dir / "webview").wstring();
  ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(
      callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          [this](HRESULT result, ICoreWebView2Environment* environment) {
            on_environment(result, environment);
            return S_OK;
          }));
  HRESULT started = create(nullptr, data.c_str(), options.get(), done.get());
  // A failure code is reported only while no environment has arrived and the program is not
  // already quitting, since the handler may have run by then.
  if (FAILED(started) && environment_ == nullptr && !quitting_) {
    fail_startup({runtime_failed_text("environment", started)});
  }
}

// The completion can arrive after quitting has begun, and is then dropped so that no controller is
// started for a closing program.
void Win32Shell::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (quitting_) return;
  if (FAILED(result) || environment == nullptr) {
    // A success code with a null environment is reported as E_POINTER, because the text for the
    // success code would say that nothing went wrong.
    fail_startup({runtime_failed_text("environment", FAILED(result) ? result : E_POINTER)});
    return;
  }
  environment_ = environment;
  // The argument is only lent for the length of the callback. This reference keeps the environment
  // alive until release_webview gives it back.
  environment_->AddRef();
  ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(
      callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
          [this](HRESULT created, ICoreWebView2Controller* controller) {
            on_controller(created, controller);
            return S_OK;
          }));
  HRESULT started = environment_->CreateCoreWebView2Controller(window_, done.get());
  if (FAILED(started) && controller_ == nullptr && !quitting_) fail_startup({runtime_failed_text("controller", started)});
}

// The window is checked as well as `quitting_`, because it may have been destroyed while WebView2
// was making the controller.
void Win32Shell::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (quitting_ || window_ == nullptr) return;
  if (FAILED(result) || controller == nullptr) {
    fail_startup({runtime_failed_text("controller", FAILED(result) ? result : E_POINTER)});
    return;
  }
  controller_ = controller;
  controller_->AddRef();
  // get_CoreWebView2 returns a reference that the shell owns, so no AddRef follows here, unlike
  // for the controller. release_webview releases both.
  if (FAILED(controller_->get_CoreWebView2(&webview_)) || webview_ == nullptr) {
    fail_startup({runtime_failed_text("web view", E_NOINTERFACE)});
    return;
  }
  // Must come before Navigate below: the bridge script, the scheme filters and the handlers have
  // to be in place when the first page starts to load.
  configure_webview();
  // F10 and Alt reach the shell here: the web view has the keyboard focus, not the window.
  ComRef<ICoreWebView2AcceleratorKeyPressedEventHandler> keys(callback<ICoreWebView2AcceleratorKeyPressedEventHandler>(
      IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
      [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
        COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
        UINT key = 0;
        COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
        if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key))) return S_OK;
        // A failure here is tolerated: the zeroed status then reads as a key that was not down
        // before, not as an auto-repeat.
        args->get_PhysicalKeyStatus(&status);
        // on_key tells whether the shell took the key; marking it handled keeps the web view from
        // acting on it too.
        if (on_key(kind, key, status.WasKeyDown != FALSE)) args->put_Handled(TRUE);
        return S_OK;
      }));
  EventRegistrationToken key_token{};
  controller_->add_AcceleratorKeyPressed(keys.get(), &key_token);
  resize_webview();
  controller_->put_IsVisible(TRUE);
  controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  const std::string start = config_.dev_server_url ? *config_.dev_server_url : std::string(kStartPage);
  webview_->Navigate(windows::widen(start).c_str());
}

void Win32Shell::configure_webview() {
  // Settings that cannot be read do not stop startup; the web view keeps its defaults and the
  // handlers below are still registered.
  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview_->get_Settings(settings.put())) && settings) {
#ifdef NDEBUG
    const BOOL debug = FALSE;
#else
    const BOOL debug = TRUE;
#endif
    // Developer tools and the default context menu follow the build: off when NDEBUG is defined,
    // on otherwise.
    settings->put_AreDevToolsEnabled(debug);
    settings->put_AreDefaultContextMenusEnabled(debug);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    // No native objects are exposed to scripts. The page reaches the shell through web messages,
    // enabled on the next line, and through the two schemes.
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    // The title bar is the page's: its `app-region: drag` moves the window.
    ComRef<ICoreWebView2Settings9> regions;
    // This interface is newer than the base settings, so a runtime without it fails the query and
    // only the drag regions are lost.
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings9, reinterpret_cast<void**>(regions.put()))) &&
        regions) {
      regions->put_IsNonClientRegionSupportEnabled(TRUE);
    }
  }

  // The bridge before any of the page's scripts, then a test build's page script.
  const auto* bridge = find_asset(embedded_bridge_scripts(), "/bridge.js");
  if (bridge != nullptr) {
    // Built from pointer and size, so the embedded script needs no terminating zero.
    std::string text(reinterpret_cast<const char*>(bridge->data), bridge->size);
    webview_->AddScriptToExecuteOnDocumentCreated(windows::widen(text).c_str(), nullptr);
  }
  if (config_.test_script) webview_->AddScriptToExecuteOnDocumentCreated(windows::widen(*config_.test_script).c_str(), nullptr);

  const std::wstring assets = windows::widen(kAssetScheme) + L":*";
  const std::wstring frames = windows::widen(kFrameScheme) + L":*";
  // WebView2 raises WebResourceRequested only for URIs that match a filter. These two cover the
  // whole of both schemes and every kind of resource, and leave other requests to the web view.
  webview_->AddWebResourceRequestedFilter(assets.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  webview_->AddWebResourceRequestedFilter(frames.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  // One token serves for all the registrations below: each overwrites the last, as none of the
  // handlers is removed here.
  EventRegistrationToken token{};
  ComRef<ICoreWebView2WebResourceRequestedEventHandler> resources(
      callback<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            on_web_resource(args);
            return S_OK;
          }));
  webview_->add_WebResourceRequested(resources.get(), &token);

  ComRef<ICoreWebView2WebMessageReceivedEventHandler> messages(callback<ICoreWebView2WebMessageReceivedEventHandler>(
      IID_ICoreWebView2WebMessageReceivedEventHandler, [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        on_web_message(args);
        return S_OK;
      }));
  webview_->add_WebMessageReceived(messages.get(), &token);

  ComRef<ICoreWebView2NavigationStartingEventHandler> navigation(callback<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        const std::string uri = uri_of(args);
        // The `false` says that this is not a request for a new window; NewWindowRequested below
        // passes `true` to the same decision.
        switch (decide_navigation({uri, false, user_initiated(args)}, config_.dev_server_url)) {
          case NavigationVerdict::Load:
            // Only a navigation that goes ahead marks the page as loading. A cancelled one leaves
            // the current page in place, which can go on receiving events.
            delivery_.loading();
            break;
          case NavigationVerdict::OpenExternally:
            args->put_Cancel(TRUE);
            // No page call is waiting for this link, so its result is dropped.
            open_externally(uri, [](CommandResult) {});
            break;
          case NavigationVerdict::Refuse:
            args->put_Cancel(TRUE);
            break;
        }
        return S_OK;
      }));
  webview_->add_NavigationStarting(navigation.get(), &token);

  ComRef<ICoreWebView2NavigationCompletedEventHandler> loaded(callback<ICoreWebView2NavigationCompletedEventHandler>(
      IID_ICoreWebView2NavigationCompletedEventHandler, [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
        // What came while the page was loading reaches it now, in order.
        delivery_.loaded(page_is_trusted());
        return S_OK;
      }));
  webview_->add_NavigationCompleted(loaded.get(), &token);

  ComRef<ICoreWebView2NewWindowRequestedEventHandler> windows_requested(
      callback<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // The app has one window: a link meant for a new one goes to the system's browser, or nowhere.
            args->put_Handled(TRUE);
            const std::string uri = uri_of(args);
            // Only the app's own page may send links to the system browser, and only on the
            // OpenExternally verdict. A Load verdict opens nothing here, because the request is
            // already marked handled.
            if (page_is_trusted() &&
                decide_navigation({uri, true, user_initiated(args)}, config_.dev_server_url) ==
                    NavigationVerdict::OpenExternally) {
              open_externally(uri, [](CommandResult) {});
            }
            return S_OK;
          }));
  webview_->add_NewWindowRequested(windows_requested.get(), &token);

  ComRef<ICoreWebView2PermissionRequestedEventHandler> permissions(
      callback<ICoreWebView2PermissionRequestedEventHandler>(
          IID_ICoreWebView2PermissionRequestedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            // If the kind cannot be read it stays unknown and is judged as PermissionKind::Other.
            COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
            args->get_PermissionKind(&kind);
            const PermissionKind asked = kind == COREWEBVIEW2_PERMISSION_KIND_CAMERA       ? PermissionKind::Camera
                                         : kind == COREWEBVIEW2_PERMISSION_KIND_MICROPHONE ? PermissionKind::Microphone
                                                                                           : PermissionKind::Other;
            const bool allowed = grants_permission(asked, uri_of(args), config_.dev_server_url);
            // Both answers are set explicitly; left at the default state, WebView2 would ask the
            // user with a prompt of its own.
            args->put_State(allowed ? COREWEBVIEW2_PERMISSION_STATE_ALLOW : COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          }));
  webview_->add_PermissionRequested(permissions.get(), &token);

  ComRef<ICoreWebView2ProcessFailedEventHandler> failed(callback<ICoreWebView2ProcessFailedEventHandler>(
      IID_ICoreWebView2ProcessFailedEventHandler, [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        // The starting value decides what an unreadable kind means: it is treated as a lost page
        // process, so the page is reloaded. Kinds that match neither branch, such as an ended GPU
        // process, change nothing here.
        COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
        args->get_ProcessFailedKind(&kind);
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
          // The whole web view is gone: nothing can be shown any more.
          log::error(kLogTarget, "The web view's browser process ended");
          quit();
        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
          log::warn(kLogTarget, "The web view's page process ended, reloading");
          // Runs before Reload, so the handler has finished with the old page before the new one
          // is requested.
          if (handlers_.page_ended) handlers_.page_ended();
          if (webview_ != nullptr) webview_->Reload();
        }
        return S_OK;
      }));
  webview_->add_ProcessFailed(failed.get(), &token);
}

void Win32Shell::on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComRef<ICoreWebView2WebResourceRequest> request;
  // Returning without a response leaves the request to WebView2's own handling.
  if (FAILED(args->get_Request(request.put())) || !request) return;
  LPWSTR method_text = nullptr;
  request->get_Method(&method_text);
  const std::string uri = uri_of(request.get());
  std::string method = take_string(method_text);
  if (method.empty()) method = "GET";
  // The filters admit only the two schemes, so whatever is not a frame request is one for an
  // asset.
  if (uri_scheme(uri) == std::string(kFrameScheme)) {
    answer_frame(request.get(), args, method, uri);
  } else {
    answer_asset(request.get(), args, method, uri);
  }
}

void Win32Shell::answer_asset(ICoreWebView2WebResourceRequest*, ICoreWebView2WebResourceRequestedEventArgs* args,
                              const std::string& method, const std::string& uri) {
  // `answer` has to stay alive until the stream below has copied its body.
  auto answer = answer_asset_request(config_.assets, method, uri, config_.content_security_policy);
  // The embedded file is read where it lies; the stream copies it once for the web view.
  ComRef<IStream> body(SHCreateMemStream(answer.body.data(), static_cast<UINT>(answer.body.size())));
  ComRef<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), answer.status,
                                                        windows::widen(reason_phrase(answer.status)).c_str(),
                                                        header_block(answer.headers).c_str(), response.put()))) {
    args->put_Response(response.get());
  }
}

// Answers within the event: no deferral is taken, so the response must be set before this returns,
// and a slow frame_request handler holds up the thread that raised the event.
void Win32Shell::answer_frame(ICoreWebView2WebResourceRequest* request, ICoreWebView2WebResourceRequestedEventArgs* args,
                              const std::string& method, const std::string& uri) {
  ComRef<ICoreWebView2HttpRequestHeaders> headers;
  request->get_Headers(headers.put());
  // Keeps a missing header (nullopt) apart from one that is present but empty, as the requester
  // check is given both cases.
  auto header = [&](const wchar_t* name) -> std::optional<std::string> {
    BOOL present = FALSE;
    if (!headers || FAILED(headers->Contains(name, &present)) || !present) return std::nullopt;
    LPWSTR value = nullptr;
    if (FAILED(headers->GetHeader(name, &value))) return std::nullopt;
    return take_string(value);
  };
  // Only the UI's own page is served; any other learns nothing, and its body is never read.
  const std::string page = current_uri();
  // These two strings must outlive `requester`, which holds only views into them.
  const auto origin = header(L"Origin");
  const auto referer = header(L"Referer");
  const FrameRequester requester{page, origin ? std::optional<std::string_view>(*origin) : std::nullopt,
                                 referer ? std::optional<std::string_view>(*referer) : std::nullopt};
  if (!serves_frame_request(requester, config_.dev_server_url)) {
    log::warn(kLogTarget, "Refused a vcam request from a page that is not the application's own");
    ComRef<ICoreWebView2WebResourceResponse> refused;
    if (SUCCEEDED(environment_->CreateWebResourceResponse(nullptr, kForeignFrameRequestStatus, L"Forbidden", L"",
                                                          refused.put()))) {
      args->put_Response(refused.get());
    }
    return;
  }
  std::optional<std::uint64_t> length;
  // Accepts digits only, at most 19 of them. The largest such value, 9999999999999999999, is below
  // the 64-bit limit of 18446744073709551615, so stoull cannot throw.
  if (auto text = header(L"Content-Length");
      text && !text->empty() && text->size() < 20 &&
      std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    length = std::stoull(*text);
  }
  ComRef<IStream> content;
  request->get_Content(content.put());
  // Without a usable Content-Length the stream is asked for its size. If that fails too, `length`
  // stays empty and frame_body_buffer chooses the first size.
  if (!length && content) {
    STATSTG stat{};
    if (SUCCEEDED(content->Stat(&stat, STATFLAG_NONAME))) length = stat.cbSize.QuadPart;
  }
  // A request without content gets an empty buffer with limit 0, so the loop below never runs.
  auto buffer = content ? frame_body_buffer(body_pool_, length) : FrameBodyBuffer{ByteBuffer(), 0};
  // The body is read straight into the (pooled) buffer the sink takes: no copy in between.
  std::size_t filled = 0;
  while (content && filled < buffer.limit) {
    // The body's size is the room available and `filled` the part in use. An empty buffer grows to
    // 65536 bytes, then 131072, and so on up to the limit. As `filled` is below the limit here,
    // each resize adds room, and Read is never asked for 0 bytes, which would look like the end.
    if (filled == buffer.body.size()) {
      // A body of unknown length beyond its first guess grows the buffer once more.
      buffer.body.resize(std::min(std::max<std::size_t>(buffer.body.size() * 2, 65536), buffer.limit));
    }
    ULONG read = 0;
    HRESULT result = content->Read(buffer.body.data() + filled, static_cast<ULONG>(buffer.body.size() - filled), &read);
    // A read may return less than was asked for, so a short one does not end the loop; a read of 0
    // bytes does.
    filled += read;
    if (FAILED(result) || read == 0) break;
  }
  // Cuts off the unused room, so the handler sees only bytes that were read.
  buffer.body.resize(filled);
  SchemeResponse answer;
  // The buffer is given away here and must not be used afterwards. With no handler set, the
  // default SchemeResponse is sent.
  if (handlers_.frame_request) answer = handlers_.frame_request(method, uri, std::move(buffer.body));
  ComRef<ICoreWebView2WebResourceResponse> response;
  // The null stream means that a frame request is answered with status and headers only.
  if (SUCCEEDED(environment_->CreateWebResourceResponse(nullptr, answer.status,
                                                        windows::widen(reason_phrase(answer.status)).c_str(),
                                                        header_block(answer.headers).c_str(), response.put()))) {
    args->put_Response(response.get());
  }
}

// A message passes in turn through parsing, the check of its source page, the check of its call,
// the shell's own operations and finally the command handler. Once it has parsed, each refusal on
// the way is sent back as a reply.
void Win32Shell::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source_text = nullptr;
  args->get_Source(&source_text);
  const std::string source = take_string(source_text);
  LPWSTR message_text = nullptr;
  // Fails when the page posted something other than a string, such as an object.
  if (FAILED(args->TryGetWebMessageAsString(&message_text))) {
    log::warn(kLogTarget, "Ignored a page message that is not text");
    return;
  }
  auto message = parse_web_message(take_string(message_text));
  // Without a parsed message there is no id to answer to, so the error is only logged.
  if (!message) {
    log::warn(kLogTarget, "Ignored a page message: " + message.error());
    return;
  }
  // Answers go back on the main thread, and only to the page that asked (the bridge of another
  // document ignores ids it did not give).
  ReplyFn reply = [this, id = message->id](CommandResult result) {
    // The text is made at once, but trust is checked when the posted task runs, because the page
    // may have changed while the command was working.
    post([this, text = web_reply(id, result)] {
      if (page_is_trusted()) post_json(text);
    });
  };
  // Judged by the source the message itself carries, not by the page now showing.
  if (!is_app_page(source, config_.dev_server_url)) {
    reply(std::unexpected(Json("not permitted: the page is not the application's own")));
    return;
  }
  // Here the id was readable but the call was not, so the page can be told what was wrong.
  if (!message->call) {
    reply(std::unexpected(Json(message->call.error())));
    return;
  }
  auto& call = *message->call;
  // `reply` is not moved here, because it is still needed below when the name is not a shell
  // operation and this returns false.
  if (run_shell_operation(call.name, call.args, *this, reply, "windows", config_.window.title)) return;
  if (!handlers_.command) {
    reply(std::unexpected(Json("unknown command `" + call.name + "`")));
    return;
  }
  handlers_.command(std::move(call.name), std::move(call.args), std::move(reply));
}

// WebView2 parses the text, so the page receives a value and not a string. Before the web view
// exists and after release_webview the message is dropped.
void Win32Shell::post_json(const std::string& json) {
  if (webview_ != nullptr) webview_->PostWebMessageAsJson(windows::widen(json).c_str());
}

void Win32Shell::run_script(const std::string& script) {
  if (webview_ != nullptr) webview_->ExecuteScript(windows::widen(script).c_str(), nullptr);
}

// Trust is judged at the moment of this call; for what is held during a load it is judged again
// when NavigationCompleted calls `loaded`.
void Win32Shell::deliver(std::function<void()> send) { delivery_.deliver(std::move(send), page_is_trusted()); }

// The payload is serialised on the caller's thread so that an error can be returned; only the
// sending is posted. Success therefore means that the event was queued, not that the page got it.
std::expected<void, std::string> Win32Shell::emit_to_all(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string json;
  try {
    json = web_event(event, payload);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("serialise event payload: ") + e.what());
  }
  // Events are for the UI's own page only.
  post([this, json = std::move(json)] { deliver([this, json] { post_json(json); }); });
  return {};
}

void Win32Shell::console_record(log::Level level, std::string_view line) {
  // The script is built before posting because `line` is only a view, which may no longer be valid
  // when the task runs.
  post([this, script = console_script(level, line)] { deliver([this, script] { run_script(script); }); });
}

// Returns an empty string both when there is no web view and when its source cannot be read.
std::string Win32Shell::current_uri() const {
  if (webview_ == nullptr) return {};
  LPWSTR uri = nullptr;
  if (FAILED(webview_->get_Source(&uri))) return {};
  return take_string(uri);
}

// Asked afresh each time and not cached, since each navigation can change the answer.
bool Win32Shell::page_is_trusted() const { return is_app_page(current_uri(), config_.dev_server_url); }

void Win32Shell::resize_webview() {
  if (controller_ == nullptr || window_ == nullptr) return;
  RECT bounds{};
  // The client area starts at (0,0). At 800 by 600 in the case below, the top becomes 1 and the
  // web view covers 599 rows.
  GetClientRect(window_, &bounds);
  // A frameless, restored window keeps its top pixel row for resizing from the top edge.
  if (!config_.window.decorations && !IsZoomed(window_) && !fullscreen_ && config_.window.resizable) bounds.top += 1;
  controller_->put_Bounds(bounds);
}

// Close shuts the web view down before the references go. The pointers are then nulled, as
// post_json, run_script, current_uri and resize_webview test them, and a second call does nothing.
void Win32Shell::release_webview() {
  if (controller_ != nullptr) controller_->Close();
  if (webview_ != nullptr) webview_->Release();
  if (controller_ != nullptr) controller_->Release();
  if (environment_ != nullptr) environment_->Release();
  webview_ = nullptr;
  controller_ = nullptr;
  environment_ = nullptr;
}

}  // namespace mirelvanta::shell::win32
