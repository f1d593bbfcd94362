# The WebView2 SDK for the Windows program: its C++ headers and the x64 WebView2Loader.dll, from the
# package scripts/windows/fetch-webview2.sh puts in the cache (scripts/setup.sh runs it).
#
# The program loads WebView2Loader.dll at run time and ships it beside itself. The package's static
# loader (WebView2LoaderStatic.lib) is an MSVC library: its objects call MSVC's C++ runtime
# (operator new(std::nothrow) by its MSVC name, __security_check_cookie), which mingw-w64 does not
# provide, so it cannot be linked here.
#
# Sets MIRELVANTA_WEBVIEW2_FOUND; when found, the target mirelvanta_webview2_sdk (include paths) and
# MIRELVANTA_WEBVIEW2_LOADER_DLL, MIRELVANTA_WEBVIEW2_LICENSE, MIRELVANTA_WEBVIEW2_NOTICE.
set(MIRELVANTA_WEBVIEW2_VERSION 1.0.3719.77)  # as in scripts/windows/webview2-sdk/webview2-sdk.csproj
if(DEFINED ENV{MIRELVANTA_WEBVIEW2_PACKAGES})
  set(_webview2_packages "$ENV{MIRELVANTA_WEBVIEW2_PACKAGES}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_webview2_packages "$ENV{XDG_CACHE_HOME}/mirelvanta/nuget-packages")
else()
  set(_webview2_packages "$ENV{HOME}/.cache/mirelvanta/nuget-packages")
endif()
set(MIRELVANTA_WEBVIEW2_DIR "${_webview2_packages}/microsoft.web.webview2/${MIRELVANTA_WEBVIEW2_VERSION}"
    CACHE PATH "The unpacked Microsoft.Web.WebView2 package")

set(MIRELVANTA_WEBVIEW2_FOUND OFF)
if(EXISTS "${MIRELVANTA_WEBVIEW2_DIR}/build/native/include/WebView2.h"
   AND EXISTS "${MIRELVANTA_WEBVIEW2_DIR}/build/native/x64/WebView2Loader.dll")
  set(MIRELVANTA_WEBVIEW2_FOUND ON)
  set(MIRELVANTA_WEBVIEW2_LOADER_DLL "${MIRELVANTA_WEBVIEW2_DIR}/build/native/x64/WebView2Loader.dll")
  set(MIRELVANTA_WEBVIEW2_LICENSE "${MIRELVANTA_WEBVIEW2_DIR}/LICENSE.txt")
  set(MIRELVANTA_WEBVIEW2_NOTICE "${MIRELVANTA_WEBVIEW2_DIR}/NOTICE.txt")
  if(NOT TARGET mirelvanta_webview2_sdk)
    add_library(mirelvanta_webview2_sdk INTERFACE)
    # The SDK's headers and the declaration mingw-w64 lacks for them are not ours to fix.
    target_include_directories(mirelvanta_webview2_sdk SYSTEM INTERFACE
      "${MIRELVANTA_WEBVIEW2_DIR}/build/native/include" "${PROJECT_SOURCE_DIR}/host/src/shell/win32/sdk")
  endif()
else()
  message(STATUS "WebView2 SDK ${MIRELVANTA_WEBVIEW2_VERSION} not found in ${MIRELVANTA_WEBVIEW2_DIR} "
                 "(scripts/windows/fetch-webview2.sh): the Windows program is not built")
endif()
