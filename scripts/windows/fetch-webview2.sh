#!/usr/bin/env bash
# Fetches the pinned WebView2 SDK package into a cache outside the clone, for the Windows program
# (cmake/webview2.cmake finds it there). Where dotnet or the package cannot be had, says so in one
# line and succeeds: only the Windows program is then left out of the mingw build.
set -uo pipefail
cd "$(dirname "$0")/../.."

packages="${MIRELVANTA_WEBVIEW2_PACKAGES:-${XDG_CACHE_HOME:-$HOME/.cache}/mirelvanta/nuget-packages}"
version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\[\([0-9.]*\)\]".*/\1/p' \
  scripts/windows/webview2-sdk/webview2-sdk.csproj)
sdk="$packages/microsoft.web.webview2/$version"
if [ -f "$sdk/build/native/include/WebView2.h" ] && [ -f "$sdk/build/native/x64/WebView2Loader.dll" ]; then
  exit 0
fi
if ! command -v dotnet >/dev/null 2>&1; then
  echo "WebView2 SDK not fetched (no dotnet client): the Windows program is not built"
  exit 0
fi
# The restore writes its obj/ into a scratch copy, never into the tree.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp scripts/windows/webview2-sdk/webview2-sdk.csproj "$work/"
if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$work/webview2-sdk.csproj" --packages "$packages" >"$work/restore.log" 2>&1 ||
   [ ! -f "$sdk/build/native/include/WebView2.h" ]; then
  echo "WebView2 SDK $version not fetched ($(grep -m1 -i 'error' "$work/restore.log" || echo 'dotnet restore failed')): the Windows program is not built"
  exit 0
fi
echo "WebView2 SDK $version in $sdk"
